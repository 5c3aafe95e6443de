"""The agent's status page in a real browser: Debian's Chromium, driven by playwright-core through
tests/browser/driver.mjs (one JSON command per line on its standard input, one answer per line on
its standard output). The driver runs inside the test namespace, so the page is the agent's own
on 127.0.0.1:8453 and nothing the browser does can reach past loopback.

`Driver` owns the Node process and one Chromium; `Page` is one browser context with one tab, and
knows the few questions the tests ask of a page (its text, its controls, its colours, where focus
is) without knowing the page's markup.
"""

from __future__ import annotations

import json
import os
import queue
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import stack

BROWSER_DIR = stack.REPO / "tests" / "browser"
DRIVER = BROWSER_DIR / "driver.mjs"
CHROMIUM = Path(os.environ.get("VOREL_CHROMIUM", "/usr/bin/chromium"))
# Screenshots of each view; kept out of git (.gitignore), rewritten by every run.
ARTIFACTS = Path(os.environ.get("VOREL_BROWSER_ARTIFACTS", BROWSER_DIR / "artifacts"))
ORIGIN = f"http://{stack.AGENT_ADDRESS}:{stack.LOCAL_API_PORT}"

# Bounds: starting Chromium on a loaded 2-core machine, and one ordinary step (a load, a click).
LAUNCH_TIMEOUT = 60.0
STEP_TIMEOUT = 30.0


class BrowserError(AssertionError):
    """A command the driver could not carry out (a selector, a load, an evaluation failed)."""


def missing_prerequisites() -> list[str]:
    """What `scripts/setup` installs for these tests and is not here."""
    missing = []
    if not CHROMIUM.exists():
        missing.append(f"{CHROMIUM} (Debian package chromium)")
    if shutil.which("node") is None:
        missing.append("node (Debian package nodejs)")
    if not (BROWSER_DIR / "node_modules" / "playwright-core" / "package.json").exists():
        missing.append("tests/browser/node_modules (npm ci in tests/browser)")
    return missing


class Driver:
    """tests/browser/driver.mjs and the Chromium it launched."""

    def __init__(self, log: Path):
        missing = missing_prerequisites()
        if missing:
            raise RuntimeError(f"the browser tests need {', '.join(missing)}; run scripts/setup")
        self.log = log
        log.parent.mkdir(parents=True, exist_ok=True)
        with open(log, "ab") as err:
            # The parent-death signal takes the driver along if pytest is killed outright; the
            # driver's end closes Chromium's pipe, and Chromium exits with it.
            self.popen = subprocess.Popen(
                ["node", str(DRIVER)], cwd=BROWSER_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=err, text=True, bufsize=1, preexec_fn=stack._die_with_parent,
                env=dict(os.environ, VOREL_CHROMIUM=str(CHROMIUM)))
        self.pid = self.popen.pid
        self._answers: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, name="browser driver", daemon=True).start()
        self._last = 0
        self.version = self.call("version", timeout=LAUNCH_TIMEOUT)

    def _read(self) -> None:
        for line in self.popen.stdout:
            self._answers.put(line)
        self._answers.put(None)

    def log_tail(self, lines: int = 40) -> str:
        try:
            return "\n".join(self.log.read_text(errors="replace").splitlines()[-lines:])
        except FileNotFoundError:
            return ""

    def call(self, op: str, *, timeout: float = STEP_TIMEOUT, **args):
        """Sends one command and returns its value; fails after `timeout` seconds without one."""
        self._last += 1
        ident = self._last
        try:
            self.popen.stdin.write(json.dumps({"id": ident, "op": op, **args}) + "\n")
            self.popen.stdin.flush()
        except BrokenPipeError:
            raise RuntimeError(f"the browser driver has exited; its log:\n{self.log_tail()}") from None
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._answers.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"the browser gave no answer to {op} within {timeout:g}s; "
                                   f"its log:\n{self.log_tail()}") from None
            if line is None:
                raise RuntimeError(f"the browser driver exited during {op}; its log:\n{self.log_tail()}")
            reply = json.loads(line)
            if reply.get("id") != ident:
                continue  # the late answer of a command that timed out here
            if not reply["ok"]:
                raise BrowserError(f"{op}: {reply['error']}")
            return reply["value"]

    def open(self, *, scheme: str = "light", width: int = 1280, height: int = 800, scale: float = 1,
             reduced_motion: str = "no-preference") -> "Page":
        ident = self.call("open", colorScheme=scheme, width=width, height=height, scale=scale,
                          reducedMotion=reduced_motion)
        return Page(self, ident)

    def policies(self) -> list[dict]:
        """The Chrome policies chrome://policy shows with a value, each as the page words it:
        {name, value, source, scope, level, status}, e.g. source "Platform", scope "Machine",
        level "Mandatory", status "OK". Chromium takes a few seconds to see a policy file change
        while it runs; a new Driver reads the folders afresh."""
        return self.call("policies")

    def close(self) -> None:
        """Asks the driver to close Chromium and leave; stops it by PID if it does not."""
        if self.popen.poll() is None:
            try:
                self.popen.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.popen.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.popen.wait(15)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)


# Run in the page. The deepest element whose rendered text is exactly `text`.
_ELEMENT_WITH_TEXT = """(text => {
  const all = [...document.body.querySelectorAll('*')]
    .filter(e => e.checkVisibility() && e.innerText && e.innerText.trim() === text);
  return all.length ? all[all.length - 1] : null;
})"""


class Page:
    """One tab in a context of its own (colour scheme, size, zoom), and what it recorded."""

    def __init__(self, driver: Driver, ident: int):
        self.driver = driver
        self.ident = ident

    def _call(self, op: str, timeout: float = STEP_TIMEOUT, **args):
        return self.driver.call(op, page=self.ident, timeout=timeout, **args)

    def goto(self, path: str = "/") -> int:
        """Loads the page (and its fonts); returns the HTTP status."""
        return self._call("goto", url=ORIGIN + path)

    def eval(self, expression: str):
        return self._call("eval", expression=expression)

    def wait_for(self, what: str, expression: str, timeout: float):
        """Waits until `expression` is truthy in the page (across reloads) and returns it."""
        try:
            return self._call("waitFor", timeout=timeout + 15, expression=expression,
                              timeoutMs=int(timeout * 1000))
        except BrowserError as e:
            raise AssertionError(f"gave up after {timeout:g}s waiting for {what} ({e}); "
                                 f"the page shows:\n{self.text_or_error()}") from None

    def press(self, key: str) -> None:
        self._call("press", key=key)

    def type(self, text: str) -> None:
        self._call("type", text=text)

    def focused(self) -> dict | None:
        """The element with keyboard focus: tag, id, name, `ring` (a 2px ring in --glacier shows),
        `open` for a disclosure's summary; None when nothing in the page has focus."""
        return self._call("focused")

    def emulate(self, **media) -> None:
        self._call("emulate", **media)

    def aria(self) -> str:
        """Playwright's accessibility snapshot of the page (roles and names, as YAML)."""
        return self._call("aria")

    def screenshot(self, name: str) -> Path:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        return Path(self._call("screenshot", path=str(ARTIFACTS / f"{name}.png")))

    def close(self) -> None:
        self._call("close")

    # --- what the page recorded ---------------------------------------------------------------

    def events(self) -> list[dict]:
        """Every request, response, dialog, console error and script error, oldest first; `at`
        is milliseconds since the page was opened."""
        return self._call("events")

    def requests(self) -> list[dict]:
        return [e for e in self.events() if e["kind"] == "request"]

    def loads(self) -> list[dict]:
        """The documents the tab loaded: the first one and every reload since."""
        return [e for e in self.requests() if e["type"] == "document" and e["navigation"]]

    def posts(self) -> list[dict]:
        return [e for e in self.requests() if e["method"] == "POST"]

    def answers(self, path: str) -> list[dict]:
        return [e for e in self.events() if e["kind"] == "response" and e["url"] == ORIGIN + path]

    def dialogs(self) -> list[str]:
        return [e["message"] for e in self.events() if e["kind"] == "dialog"]

    # --- what the page shows ------------------------------------------------------------------

    def text(self) -> str:
        return self.eval("document.body.innerText")

    def text_or_error(self) -> str:
        try:
            return self.text()[:1500]
        except (BrowserError, TimeoutError) as e:
            return f"(unreadable: {e})"

    def line(self, pattern: str, timeout: float = 10.0) -> str:
        """Waits until an element's whole text matches `pattern` (a regular expression, matched
        in full), and returns that text."""
        source = json.dumps(f"^(?:{pattern})$")
        expression = (f"(() => {{ const re = new RegExp({source}); return [...document.body.querySelectorAll('*')]"
                      ".filter(e => e.checkVisibility() && e.innerText)"
                      ".map(e => e.innerText.trim()).find(t => re.test(t)) || null; })()")
        return self.wait_for(f"a line reading /{pattern}/", expression, timeout)

    def controls(self) -> list[str]:
        """The labels of the buttons (and disclosure summaries) shown, in page order."""
        return self.eval("[...document.querySelectorAll('button, summary, [role=button], input[type=submit]')]"
                         ".filter(e => e.checkVisibility())"
                         ".map(e => (e.innerText || e.value || '').trim())")

    def style_of(self, text: str) -> dict | None:
        """Computed colour, font and weight of the deepest element whose text is exactly `text`."""
        return self.eval(f"(() => {{ const e = {_ELEMENT_WITH_TEXT}({json.dumps(text)}); if (!e) return null;"
                         " const cs = getComputedStyle(e); return {tag: e.tagName.toLowerCase(), color: cs.color,"
                         " font: cs.fontFamily, weight: parseInt(cs.fontWeight, 10)}; })()")

    def palette(self, names: list[str]) -> dict:
        """The custom properties' values as the page resolves them, with the page's own colours."""
        return self.eval(f"(() => {{ const body = getComputedStyle(document.body);"
                         f" const root = getComputedStyle(document.documentElement);"
                         f" const props = Object.fromEntries({json.dumps(names)}.map(n => [n, body.getPropertyValue(n).trim()]));"
                         " return {props, text: body.color, body: body.backgroundColor, root: root.backgroundColor,"
                         " font: body.fontFamily}; })()")

    def fonts(self) -> list[dict]:
        return self.eval("[...document.fonts].map(f => ({family: f.family.replace(/[\"']/g, ''),"
                         " status: f.status, weight: f.weight}))")

    def moving(self) -> list[str]:
        """Elements that still have a transition or an animation of some length."""
        return self.eval("[...document.querySelectorAll('*')].filter(e => { const cs = getComputedStyle(e);"
                         " const long = v => v.split(',').some(d => parseFloat(d) > 0);"
                         " return long(cs.transitionDuration) || (cs.animationName !== 'none' && long(cs.animationDuration)); })"
                         ".map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : ''))")

    def overflow(self) -> int:
        """How many CSS pixels the page is wider than the window (0 when it fits)."""
        return self.eval("Math.max(0, document.documentElement.scrollWidth - window.innerWidth)")


def rgb(hex_colour: str) -> str:
    """"#1a4d7a" or "#fff" as the browser writes a computed colour: "rgb(26, 77, 122)"."""
    h = normal_hex(hex_colour)[1:]
    return f"rgb({int(h[0:2], 16)}, {int(h[2:4], 16)}, {int(h[4:6], 16)})"


def normal_hex(value: str) -> str:
    """A hex colour in lower case with six digits; other values as they are."""
    value = value.strip().lower()
    if re.fullmatch(r"#[0-9a-f]{3}", value):
        return "#" + "".join(c * 2 for c in value[1:])
    return value
