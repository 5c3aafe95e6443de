"""The agent's status page in a real browser (Debian's Chromium, driven through browser.py), as a
person uses it: what each view shows and in which order, in light and dark and at 200 % zoom
(screenshots kept under tests/browser/artifacts/); pairing with a code from the phone, pausing,
a timed pause, resuming and reconnecting, each with the keyboard alone; the page following the
agent by itself without reloading in a loop; and what a failed action tells the person.

Every page opened here records every request it makes; none may go anywhere but the agent."""

from __future__ import annotations

import json
import re
import time
from dataclasses import dataclass, field

import pytest

import stack
from browser import ARTIFACTS, ORIGIN, Driver, Page, normal_hex, rgb
from clients import kdig, local_api, outbox_lines
from test_dns_guard import DRIFTED, POINT_ETH0, POINTED, REPAIRED, VpnClient
from test_local_api import (QUIET, Bench, disowned, drifted, fail_open, paused_unreported, start,  # noqa: F401
                            timed_pause, unpaired, update_offered)
from test_pairing_and_pause import network_for_pairing

# --- what the page says ------------------------------------------------------------------------

PAIR_LINE = "Pair with your phone or tablet"
BANNER = ("This computer was removed from the Vorel account, so nothing is being filtered or reported. "
          "Pair it again to continue.")
LEAD = ("In Vorel on your phone or tablet, open Settings → Add a computer, then enter the code here. "
        "Codes last 10 minutes and work once. This computer joins the same account — same filtering.")
GET_APP = "No Vorel on your phone or tablet? Get it at "
CODE_LABEL = "Pairing code from your phone or tablet"

PROTECTED = "Protected"
PAUSED = "Paused"
DRIFTED_LINE = "Not protected — network settings were changed"
FAIL_OPEN_LINE = "Not protected — Vorel can't be reached right now"

GUIDE_TIMED = ("Nothing is blocked on this computer while paused. Vorel turns back on by itself at the time "
               "above, or choose Turn back on now.")
GUIDE_UNREPORTED = "Filtering is off on this computer. Choose Resume when you're ready — that isn't emailed."
GUIDE_PAUSED = ("Filtering is off on this computer. If you have an accountability partner, Vorel is emailing "
                "them. Choose Resume when you're ready — that isn't emailed.")
GUIDE_DRIFTED = ("Another program changed this computer's network settings, so lookups aren't reaching Vorel. "
                 "A VPN or a second filtering app is the usual cause. Close it, then choose Reconnect Vorel. "
                 "Nothing is being blocked or counted meanwhile.")
GUIDE_FAIL_OPEN = ("Vorel's servers can't be reached right now — often hotel or airport Wi-Fi before you've "
                   "signed in. The internet keeps working, unfiltered. Once you're back online, Vorel takes "
                   "over again by itself within a minute or two. You don't need to do anything.")

ROW_CHECKED = "Sites checked on this computer"
ROW_BLOCKED = "Blocked in the last 7 days (all your devices)"
PAUSE_NOTE = "If you have an accountability partner, pausing emails them. Resuming doesn't."
CHOICES_NOTE = ("Nothing is blocked while paused. Afterwards your partner gets one email saying how long it "
                "lasted and which blocked categories came up, never the sites.")
CAVEAT = "Paused, but your partner couldn't be emailed yet. Vorel keeps trying."
RECONNECT = "Reconnect Vorel"
RECONNECT_NOTE = ("Reconnect makes sure this computer is set to use Vorel, then checks right away. "
                  "It doesn't email anyone.")
MANAGE = "Manage categories and partners in Vorel on your phone or tablet. All your devices share one account."
FOOT = "If you have an accountability partner, pausing or removing Vorel emails them."
UNREACHABLE = ("Couldn't reach Vorel on this computer. Try again in a minute. If this page won't open then, "
               "restart the computer.")
CHOICES = ["15 minutes", "1 hour"]


def update_note(version: str) -> str:
    return (f"Vorel {version} is available. Right-click the Vorel icon next to the clock (behind the ^ arrow) "
            f"and choose Update to {version}… — Windows will ask for permission and show Quillbarrow Labs LLC "
            "as the publisher. Your pairing is kept, and updating never emails your partner.")


def pause_clock(unix: int) -> str:
    """The clock time the agent prints for a pause's end: this computer's zone, 12-hour clock."""
    t = time.localtime(unix)
    return f"{(t.tm_hour + 11) % 12 + 1}:{t.tm_min:02d} {'AM' if t.tm_hour < 12 else 'PM'}"


PALETTE = {
    "light": {"--ink": "#0b1220", "--muted": "#5b6b85", "--line": "#d6deea", "--paper": "#fbfcfe",
              "--surface": "#fff", "--frost": "#e8eef7", "--glacier": "#1a4d7a", "--on-glacier": "#fff",
              "--ok": "#0a7d33", "--warn": "#a86500", "--bad": "#b3261e"},
    "dark": {"--ink": "#e9eef6", "--muted": "#9aabc4", "--line": "#243044", "--paper": "#0b1220",
             "--surface": "#111b2c", "--frost": "#16233a", "--glacier": "#7fb3e0", "--on-glacier": "#0b1220",
             "--ok": "#5cc98a", "--warn": "#e0a84a", "--bad": "#f08b83"},
}

# The watch reads /status.json every 15 s; a change shows within one turn, and a bit.
WATCH_TURN = 15.0
WITHIN_A_TURN = WATCH_TURN + 6.0
# After a status read the page compares and reloads at once: a reload it was going to make shows
# well within this.
SETTLE_AFTER_READ = 2.0

# --- the browser ---------------------------------------------------------------------------------


class _ScreenshotsNote:
    def pytest_terminal_summary(self, terminalreporter):
        shots = sorted(ARTIFACTS.glob("*.png"))
        if shots:
            terminalreporter.write_line(f"status page screenshots ({len(shots)}): {ARTIFACTS}")


@pytest.fixture(scope="module")
def browser(request, tmp_path_factory):
    """One Chromium for the module; each test opens pages (contexts) of its own."""
    for old in ARTIFACTS.glob("*.png"):
        old.unlink()
    if not request.config.pluginmanager.has_plugin("vorel-screenshots"):
        request.config.pluginmanager.register(_ScreenshotsNote(), "vorel-screenshots")
    driver = Driver(tmp_path_factory.mktemp("browser") / "driver.log")
    yield driver
    driver.close()


def off_origin(requests: list[dict]) -> list[str]:
    return [r["url"] for r in requests if not (r["url"] == ORIGIN or r["url"].startswith(ORIGIN + "/")
                                               or r["url"].startswith("data:"))]


@pytest.fixture
def open_page(browser):
    """Opens pages for one test; afterwards, every request each made must have gone to the agent,
    and none may have thrown a script error."""
    opened: list[Page] = []

    def open_page(**options) -> Page:
        page = browser.open(**options)
        opened.append(page)
        return page

    yield open_page
    problems = []
    for page in opened:
        events = page.events()
        page.close()
        elsewhere = off_origin([e for e in events if e["kind"] == "request"])
        if elsewhere:
            problems.append(f"requests beyond the agent: {elsewhere}")
        errors = [e["text"] for e in events if e["kind"] == "pageerror"]
        if errors:
            problems.append(f"script errors: {errors}")
    assert not problems, "\n".join(problems)


# --- the agent's state ---------------------------------------------------------------------------

# The record's fields the page is drawn from, with their values when the record leaves them out.
SHOWN = {"paired": False, "disowned": False, "protected": False, "paused": False, "pause_unreported": False,
         "fail_open": False, "dns_drifted": False, "timed_pause": False, "pause_until": 0,
         "update_available": "", "blocked_7d_known": False}


def status() -> dict:
    code, record = local_api("GET", "/status.json")
    assert code == 200, record
    return record


def reach(want: dict, timeout: float = 30.0) -> dict:
    """Waits until the agent's record holds `want` (a missing key reads as its empty value)."""
    last = {}

    def there():
        nonlocal last
        last = status()
        return all(last.get(k, SHOWN.get(k)) == v for k, v in want.items())

    try:
        stack.wait_until(f"the record to hold {want}", there, timeout, every=0.2)
    except TimeoutError as e:
        pytest.fail(f"{e}; last: {last}")
    return last


def heard_from_the_service(bench) -> None:
    """The agent has asked the service whether it offers timed pauses (until then it says no)."""
    bench.devservice.wait_for_log(f"GET /v1/users/{bench.device.uuid}/status → 200", timeout=15)


def protected_without_timed_pauses(bench):
    bench.control.call("POST", f"/devices/{bench.device.uuid}/timed-pause", {"enabled": False})
    bench.start()
    heard_from_the_service(bench)
    return {}


def protected_with_timed_pauses(bench):
    bench.start()
    heard_from_the_service(bench)
    return {}


# --- keyboard ------------------------------------------------------------------------------------


def tab_to(page: Page, name: str, limit: int = 25) -> dict:
    """Moves focus with Tab, as a person without a mouse would, until the control named `name` has
    it; fails unless its focus shows as a ring."""
    passed = []
    for _ in range(limit):
        page.press("Tab")
        focus = page.focused()
        if focus and focus["name"] == name:
            assert focus["ring"], f"{name!r} has focus but shows no 2px --glacier ring: {focus['style']}"
            return focus
        passed.append(focus and focus["name"])
    pytest.fail(f"{name!r} is never reached with Tab; focus went through {passed}")


def press(page: Page, name: str) -> None:
    tab_to(page, name)
    page.press("Enter")


def tab_through(page: Page, limit: int = 30) -> list[dict]:
    """Every stop of focus from the top of the page to its end, opening a closed disclosure on the
    way (Enter on its summary) so that what it holds is reached too."""
    page.eval("document.activeElement && document.activeElement.blur()")
    stops = []
    for _ in range(limit):
        page.press("Tab")
        focus = page.focused()
        if focus is None or (stops and focus["index"] == stops[0]["index"]):
            break
        stops.append(focus)
        if focus["tag"] == "summary" and not focus["open"]:
            page.press("Enter")
    return stops


# --- each view ---------------------------------------------------------------------------------


@dataclass
class View:
    """What a person sees in one state: the state line, then the texts that follow it in order,
    the controls shown (and those behind the "Pause" disclosure), and texts drawn in a colour."""

    headline: str
    tone: str | None  # the state line's colour: ok, warn, bad; None in the pairing view
    sections: list[str]
    controls: list[str]
    choices: list[str] = field(default_factory=list)
    coloured: dict = field(default_factory=dict)  # text → palette property
    bold: list[str] = field(default_factory=list)

    @property
    def pairing(self) -> bool:
        return self.headline == PAIR_LINE


def status_view(headline, tone, *middle, guidance=None, **more) -> View:
    sections = [*([guidance] if guidance else []), ROW_CHECKED, ROW_BLOCKED, *middle, MANAGE, FOOT]
    return View(headline, tone, sections, **more)


PAIRING = View(PAIR_LINE, None, [LEAD, GET_APP, "Pair"], ["Pair"])

VIEWS = [
    pytest.param(unpaired, {"paired": False}, lambda got: PAIRING, id="unpaired"),
    pytest.param(disowned, {"disowned": True},
                 lambda got: View(PAIR_LINE, None, [BANNER, LEAD, GET_APP, "Pair"], ["Pair"], coloured={BANNER: "--bad"}),
                 id="disowned"),
    pytest.param(protected_with_timed_pauses, {"protected": True, "timed_pause": True, "blocked_7d_known": True},
                 lambda got: status_view(PROTECTED, "ok", "Pause", CHOICES_NOTE, controls=["Pause"], choices=CHOICES),
                 id="protected"),
    pytest.param(protected_without_timed_pauses,
                 {"protected": True, "timed_pause": False, "blocked_7d_known": True},
                 lambda got: status_view(PROTECTED, "ok", "Pause protection", PAUSE_NOTE,
                                         controls=["Pause protection"]),
                 id="protected, no timed pauses"),
    pytest.param(paused_unreported, {"paused": True, "pause_unreported": True},
                 lambda got: status_view(PAUSED, "warn", "Resume protection", CAVEAT, guidance=GUIDE_UNREPORTED,
                                         controls=["Resume protection"], coloured={CAVEAT: "--warn"}),
                 id="paused, partner not told"),
    pytest.param(timed_pause, {"paused": True},
                 lambda got: status_view(f"Paused until {pause_clock(got['pause_until'])}", "warn",
                                         "Turn back on now", guidance=GUIDE_TIMED, controls=["Turn back on now"]),
                 id="timed pause"),
    pytest.param(fail_open, {"fail_open": True},
                 lambda got: status_view(FAIL_OPEN_LINE, "warn", RECONNECT, RECONNECT_NOTE, guidance=GUIDE_FAIL_OPEN,
                                         controls=[RECONNECT]),
                 id="fail open"),
    pytest.param(drifted, {"dns_drifted": True},
                 lambda got: status_view(DRIFTED_LINE, "bad", RECONNECT, RECONNECT_NOTE, guidance=GUIDE_DRIFTED,
                                         controls=[RECONNECT]),
                 id="drifted"),
    pytest.param(update_offered, {"protected": True, "timed_pause": True, "blocked_7d_known": True},
                 lambda got: status_view(PROTECTED, "ok", "Pause", CHOICES_NOTE, update_note(got["update_available"]),
                                         controls=["Pause"], choices=CHOICES,
                                         bold=[f"Update to {got['update_available']}…", "Quillbarrow Labs LLC"]),
                 id="update offered"),
]


@dataclass
class Mode:
    name: str
    scheme: str
    width: int
    height: int
    scale: float


# 200 % zoom lays a 1280×800 window out as 640×400 CSS pixels at two device pixels each.
MODES = [Mode("light", "light", 1280, 800, 1), Mode("dark", "dark", 1280, 800, 1),
         Mode("zoom200", "light", 640, 400, 2)]

GROUPED = r"-?\d{1,3}(?:,\d{3})*"
UPTIME = r"less than a minute|\d+ (?:minute|hour|day)s?(?:, \d+ (?:minute|hour)s?)?"


def grouped(n: int) -> str:
    return f"{n:,}"


def in_order(text: str, sections: list[str]) -> str:
    """Empty when every section is in `text`, in that order; else what is missing or misplaced."""
    at = 0
    for section in sections:
        found = text.find(section, at)
        if found < 0:
            where = text.find(section)
            return f"{section!r} {'comes too early' if where >= 0 else 'is missing'}"
        at = found + len(section)
    return ""


def check_colours(page: Page, mode: Mode, view: View) -> None:
    colours = PALETTE[mode.scheme]
    seen = page.palette(list(colours))
    props = {name: normal_hex(value) for name, value in seen["props"].items()}
    assert props == {name: normal_hex(value) for name, value in colours.items()}, f"{mode.name} palette: {props}"
    assert rgb(colours["--paper"]) in (seen["body"], seen["root"]), f"{mode.name} background: {seen}"
    assert seen["text"] == rgb(colours["--ink"]), f"{mode.name} text colour: {seen}"
    texts = {**({view.headline: f"--{view.tone}"} if view.tone else {}), **view.coloured}
    for text, prop in texts.items():
        style = page.style_of(text)
        assert style, f"{text!r} is not on the page"
        assert style["color"] == rgb(colours[prop]), f"{mode.name}: {text!r} is {style['color']}, not {prop}"


def check_what_it_says(page: Page, view: View, record: dict) -> None:
    assert page.eval("[document.title, document.documentElement.lang]") == ["Vorel", "en"]
    assert page.eval("!!document.querySelector('meta[name=viewport]') && !!document.querySelector('svg')")
    text = page.text()
    # The brand line comes first, then the state line.
    assert re.match(r"\s*Vorel\s", text), text[:200]
    assert page.style_of(view.headline), f"no line reads exactly {view.headline!r}:\n{text}"
    problem = in_order(text, [view.headline, *view.sections])
    assert not problem, f"{problem}; the page reads:\n{text}"
    assert page.controls() == view.controls
    if not view.pairing:
        figures = re.search(rf"{re.escape(ROW_CHECKED)}\s+(?P<checked>{GROUPED})\s*·\s*since it started "
                            rf"(?P<uptime>{UPTIME}) ago\s+{re.escape(ROW_BLOCKED)}\s+(?P<blocked>{GROUPED}|—)", text)
        assert figures, f"the figures are not as they should be:\n{text}"
        assert 0 <= int(figures["checked"].replace(",", "")) <= status()["queries_since_start"]
        known = record.get("blocked_7d_known", False)
        assert figures["blocked"] == (grouped(record.get("blocked_7d", 0)) if known else "—")
    for text_in_bold in view.bold:
        style = page.style_of(text_in_bold)
        assert style and style["weight"] >= 600, f"{text_in_bold!r} is not bold: {style}"


def check_fonts(page: Page, view: View) -> None:
    loaded = {f["family"] for f in page.fonts() if f["status"] == "loaded"}
    assert {"Inter", "Space Grotesk"} <= loaded, page.fonts()
    assert page.style_of(view.headline)["font"].strip("\"'").startswith("Space Grotesk")
    assert page.palette([])["font"].strip("\"'").startswith("Inter")
    fonts = {e["url"]: e for e in page.events() if e["kind"] == "response" and "/assets/" in e["url"]}
    for name in ["inter.woff2", "space-grotesk.woff2"]:
        answer = fonts.get(f"{ORIGIN}/assets/{name}")
        assert answer and answer["status"] == 200, f"/assets/{name}: {answer}"
        assert answer["headers"].get("content-type") == "font/woff2", answer["headers"]


def check_for_assistive_technology(page: Page, view: View) -> None:
    snapshot = page.aria()
    names = re.findall(r'^\s*- [\w-]+(?: "((?:[^"\\]|\\.)*)")?(?: \[[^\]]*\])*(?:: (.*))?$', snapshot, re.M)
    spoken = {text.strip('"') for pair in names for text in pair if text}
    assert view.headline in spoken, f"the state line is not named:\n{snapshot}"
    for control in view.controls:
        if control == "Pause" and view.choices:
            assert "Pause" in spoken, f"the Pause disclosure is not named:\n{snapshot}"
        else:
            assert f'button "{control}"' in snapshot, f"no button named {control!r}:\n{snapshot}"
    if view.pairing:
        assert f'textbox "{CODE_LABEL}"' in snapshot, snapshot


def check_keyboard(page: Page, view: View) -> None:
    stops = tab_through(page)
    reached = [stop["name"] for stop in stops]
    wanted = [*view.controls, *view.choices] + ([CODE_LABEL] if view.pairing else [])
    assert set(wanted) <= set(reached), f"not reached with Tab: {set(wanted) - set(reached)}; stops: {reached}"
    unseen = [(stop["name"], stop["style"]) for stop in stops if not (stop["ring"] and stop["shown"])]
    assert not unseen, f"focus that does not show as a 2px --glacier ring: {unseen}"
    if view.choices:
        assert page.controls() == [*view.controls, *view.choices]


def check_pairing_form(page: Page) -> None:
    field = page.eval("(() => { const f = document.getElementById('code'); if (!f) return null;"
                      " return {placeholder: f.placeholder, autocomplete: f.getAttribute('autocomplete'),"
                      " spellcheck: f.getAttribute('spellcheck'), max: f.maxLength, type: f.type,"
                      " go: document.getElementById('go') && document.getElementById('go').innerText.trim(),"
                      " msg: document.getElementById('msg') && document.getElementById('msg').innerText}; })()")
    assert field == {"placeholder": "XXXX-XXXX", "autocomplete": "off", "spellcheck": "false", "max": 12,
                     "type": "text", "go": "Pair", "msg": ""}, field
    link = page.eval("(() => { const a = [...document.links].find(l => l.hash === '#get'); return a &&"
                     " {path: a.pathname, target: a.target, rel: a.rel, text: a.closest('p, div').innerText}; })()")
    assert link and link["path"] == "/" and link["target"] == "_blank" and "noopener" in link["rel"].split(), link
    assert link["text"].startswith(GET_APP) and len(link["text"]) > len(GET_APP), link


@pytest.mark.timeout(150)
@pytest.mark.parametrize("set_up, want, expect", VIEWS)
def test_each_view_in_light_and_dark_and_zoomed(request, open_page, start, device, control, front, fake_resolved,
                                                 devservice, set_up, want, expect):
    bench = Bench(start, device, control, front, fake_resolved, devservice, request.addfinalizer)
    got = set_up(bench)
    want = {**want, **{k: v for k, v in got.items() if k in SHOWN}}
    record = reach(want)
    view = expect({**record, **got})
    name = re.sub(r"[^a-z0-9]+", "-", request.node.callspec.id.lower()).strip("-")

    for mode in MODES:
        page = open_page(scheme=mode.scheme, width=mode.width, height=mode.height, scale=mode.scale)
        assert page.goto() == 200
        check_colours(page, mode, view)
        assert page.overflow() == 0, f"{mode.name}: the page is wider than the window"
        shot = page.screenshot(f"{name}-{mode.name}")
        print(f"{mode.name}: {shot}")
        if mode.name != "light":
            continue
        check_what_it_says(page, view, record)
        check_fonts(page, view)
        check_for_assistive_technology(page, view)
        if view.pairing:
            check_pairing_form(page)
        check_keyboard(page, view)
        page.emulate(reducedMotion="reduce")
        assert page.moving() == [], "transitions or animations left on for a person who asked for less motion"
        # What the visit loaded came from the agent (the fixture checks it again for every page).
        requests = page.requests()
        assert {r["url"] for r in requests} >= {ORIGIN + "/", f"{ORIGIN}/assets/inter.woff2"}, requests
        assert off_origin(requests) == []


# --- pairing -----------------------------------------------------------------------------------


@pytest.fixture
def unpaired_agent(start, fake_resolved):
    """An agent without a configuration, on a network that pairing can take resolvers from."""
    network_for_pairing(fake_resolved)
    return start(paired=False)


def the_pair_request(page: Page) -> dict:
    posts = [p for p in page.posts() if p["url"] == f"{ORIGIN}/pair"]
    assert posts, "the page sent no pairing request"
    return posts[-1]


@pytest.mark.timeout(90)
def test_pairing_from_the_page_turns_it_to_protected_by_itself(open_page, control, account, unpaired_agent):
    page = open_page()
    page.goto()
    page.line(re.escape(PAIR_LINE))
    code = control.mint_code(account)

    tab_to(page, CODE_LABEL)
    page.type(code)
    press(page, "Pair")

    post = the_pair_request(page)
    assert post["headers"].get("x-vorel-local") == "1", post["headers"]
    assert post["headers"].get("content-type", "").startswith("application/json"), post["headers"]
    assert json.loads(post["body"]) == {"code": code}
    # The page reloads after the pairing, and again by itself if the state moves on; no hand
    # touches it until it says Protected.
    page.line(PROTECTED, timeout=WITHIN_A_TURN)
    assert page.dialogs() == []
    assert status()["paired"] is True


@pytest.mark.timeout(90)
def test_a_refused_code_is_explained_and_the_form_stays_usable(open_page, control, account, unpaired_agent):
    page = open_page()
    page.goto()
    page.line(re.escape(PAIR_LINE))

    # Nothing typed: nothing is sent.
    press(page, "Pair")
    assert page.posts() == []

    # A wrong code: the agent's own message, in the message paragraph, and no reload.
    tab_to(page, CODE_LABEL)
    page.type("WRONG-CODE")
    press(page, "Pair")
    refusal = page.wait_for("the refusal", "(() => { const m = document.getElementById('msg').innerText.trim();"
                                           " return m && m !== 'Pairing…' ? m : null; })()", timeout=15)
    answers = page.answers("/pair")
    assert answers and answers[-1]["status"] == 502, answers
    assert refusal == json.loads(answers[-1]["body"])["message"]
    assert page.eval("document.getElementById('go').disabled") is False
    assert len(page.loads()) == 1

    # The same form, corrected, pairs.
    code = control.mint_code(account)
    tab_to(page, CODE_LABEL)
    page.press("Control+A")
    page.type(code)
    press(page, "Pair")
    assert json.loads(the_pair_request(page)["body"]) == {"code": code}
    page.line(PROTECTED, timeout=WITHIN_A_TURN)


def test_the_code_field_takes_at_most_12_characters(open_page, unpaired_agent):
    page = open_page()
    page.goto()
    tab_to(page, CODE_LABEL)
    page.type("ABCD-2345-EFGH-6789")
    assert page.eval("document.getElementById('code').value") == "ABCD-2345-EF"


# --- pausing, resuming, reconnecting --------------------------------------------------------------


def the_post(page: Page, path: str) -> dict:
    posts = [p for p in page.posts() if p["url"] == ORIGIN + path]
    assert len(posts) == 1, f"{path}: {posts}"
    post = posts[0]
    assert post["headers"].get("x-vorel-local") == "1", post["headers"]
    return post


def emails(devservice, uuid: str) -> list[dict]:
    return outbox_lines(devservice.outbox, uuid)


@pytest.mark.timeout(90)
def test_pause_then_resume_where_only_an_untimed_pause_is_offered(request, open_page, start, device, control, front,
                                                                  fake_resolved, devservice):
    bench = Bench(start, device, control, front, fake_resolved, devservice, request.addfinalizer)
    protected_without_timed_pauses(bench)
    reach({"protected": True, "timed_pause": False})
    page = open_page()
    page.goto()
    page.line(PROTECTED)

    press(page, "Pause protection")
    page.line(PAUSED)
    post = the_post(page, "/pause")
    assert not post["body"], f"an untimed pause is posted without a body: {post['body']!r}"
    assert GUIDE_PAUSED in page.text()
    assert page.controls() == ["Resume protection"]
    stack.wait_until("the partner's e-mail", lambda: emails(devservice, device.uuid), 10)
    assert [e["kind"] for e in emails(devservice, device.uuid)] == ["pause"]

    press(page, "Resume protection")
    page.line(PROTECTED)
    the_post(page, "/resume")
    assert page.controls() == ["Pause protection"]
    assert reach({"protected": True, "paused": False})
    assert [e["kind"] for e in emails(devservice, device.uuid)] == ["pause"], "a resume e-mails nobody"
    assert page.dialogs() == []


@pytest.mark.timeout(90)
@pytest.mark.parametrize("choice, minutes", [pytest.param("15 minutes", 15, id="15 minutes"),
                                             pytest.param("1 hour", 60, id="1 hour")])
def test_a_timed_pause_chosen_from_the_page(open_page, start, device, devservice, choice, minutes):
    start()
    reach({"protected": True, "timed_pause": True})
    page = open_page()
    page.goto()
    page.line(PROTECTED)

    press(page, "Pause")  # opens the disclosure
    press(page, choice)
    until = reach({"paused": True})["pause_until"]
    assert until > time.time() + (minutes - 1) * 60
    page.line(re.escape(f"Paused until {pause_clock(until)}"))
    post = the_post(page, "/pause")
    assert post["headers"].get("content-type", "").startswith("application/json"), post["headers"]
    assert json.loads(post["body"]) == {"minutes": minutes}
    assert page.controls() == ["Turn back on now"]
    sent = emails(devservice, device.uuid)
    assert [(e["kind"], e.get("pause_minutes")) for e in sent] == [("timed_pause", minutes)], sent

    press(page, "Turn back on now")
    page.line(PROTECTED)
    the_post(page, "/resume")
    assert reach({"paused": False, "protected": True})
    assert page.dialogs() == []


@pytest.mark.timeout(90)
def test_reconnect_while_another_program_holds_the_network_settings(open_page, start, fake_resolved):
    agent = start(f"{QUIET} drift-every=1s")
    stack.wait_until("the links pointed at the agent", lambda: fake_resolved.changes()[-4:] == POINTED, 10)
    with VpnClient(fake_resolved):
        agent.wait_for_log(DRIFTED, timeout=15)
        page = open_page()
        page.goto()
        page.line(DRIFTED_LINE)
    # The other program is closed, as the page asks, before the person reconnects.
    pointed = fake_resolved.calls().count(POINT_ETH0)
    press(page, RECONNECT)
    page.line(PROTECTED)
    the_post(page, "/repair")
    assert fake_resolved.calls().count(POINT_ETH0) == pointed + 1
    # The agent's own check (every second here) may read the repaired links before the repair
    # reads them back; that check then logs the return instead of the repair.
    assert REPAIRED in agent.text() or "[agent] system DNS points at the agent again" in agent.text()
    assert page.dialogs() == []


# --- the page on its own -------------------------------------------------------------------------


def reads_after(page: Page, at: int) -> list[dict]:
    return [e for e in page.events() if e["kind"] == "response" and e["url"] == f"{ORIGIN}/status.json"
            and e["at"] > at]


def no_reload_after_a_read(page: Page, loads: int, since: int) -> None:
    """Waits for the watch's next status read after `since` and a moment more; fails if the page
    reloaded meanwhile (its count of loads is not `loads`)."""
    def loaded_at() -> list[int]:
        return [load["at"] for load in page.loads()]

    deadline = time.monotonic() + WITHIN_A_TURN
    while not reads_after(page, since):
        assert len(loaded_at()) == loads, f"reloaded without a change; loads at {loaded_at()} ms"
        assert time.monotonic() < deadline, "the page never read /status.json"
        time.sleep(0.25)
    read = reads_after(page, since)[0]["at"]
    settle_until = time.monotonic() + SETTLE_AFTER_READ
    while time.monotonic() < settle_until:
        assert len(loaded_at()) == loads, f"reloaded after a status read at {read} ms that changed nothing; " \
                                          f"loads at {loaded_at()} ms"
        time.sleep(0.25)


@pytest.mark.timeout(120)
def test_the_page_follows_the_agent_by_itself_and_never_reloads_in_a_loop(open_page, start):
    start()
    reach({"protected": True, "timed_pause": True, "blocked_7d_known": True})
    page = open_page()
    page.goto()
    page.line(PROTECTED)
    # Counters and uptime move; none of that is a reason to reload.
    kdig(stack.AGENT_ADDRESS, "www.example.com", "A")
    no_reload_after_a_read(page, 1, since=0)

    # Paused from elsewhere (the tray, the command line): the page follows within a turn.
    code, answer = local_api("POST", "/pause", {"minutes": 15})
    assert code == 200, answer
    page.line(re.escape(f"Paused until {pause_clock(answer['until'])}"), timeout=WITHIN_A_TURN)
    loads = page.loads()
    assert len(loads) == 2, loads
    no_reload_after_a_read(page, 2, since=loads[-1]["at"])


# --- when an action fails --------------------------------------------------------------------------


NO_CONNECTION = "Can't reach Vorel right now. Pausing needs a connection."


def the_service_is_unreachable(agent, front) -> None:
    front.stop()


def the_agent_is_gone(agent, front) -> None:
    agent.stop()


@pytest.mark.timeout(90)
@pytest.mark.parametrize("fault, message", [
    pytest.param(the_service_is_unreachable, NO_CONNECTION, id="the service is unreachable"),
    pytest.param(the_agent_is_gone, UNREACHABLE, id="the agent is gone"),
])
def test_a_failed_action_tells_the_person_why_then_reloads(open_page, start, front, fault, message):
    agent = start()
    reach({"protected": True, "timed_pause": True})
    page = open_page()
    page.goto()
    page.line(PROTECTED)
    fault(agent, front)

    press(page, "Pause")
    press(page, "15 minutes")
    stack.wait_until("an alert", page.dialogs, 30, every=0.2)
    assert page.dialogs() == [message]
    stack.wait_until("the reload after the alert", lambda: len(page.loads()) == 2, 10)
