#include "status/page.h"

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "local/wording.h"
#include "status/page_template.h"

namespace vorel {

namespace embedded {
extern const unsigned char page_html[];
extern const size_t page_html_size;
extern const unsigned char inter_woff2[];
extern const size_t inter_woff2_size;
extern const unsigned char space_grotesk_woff2[];
extern const size_t space_grotesk_woff2_size;
}  // namespace embedded

namespace {

constexpr char kUnreachable[] =
    "Couldn't reach Vorel on this computer. Try again in a minute. If this page won't open then, restart the "
    "computer.";

std::string_view bytes(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

const std::vector<FieldSpec>& pageSchema() {
  static const std::vector<FieldSpec> schema = {
      {"Pairing", FieldKind::kFlag, {}},
      {"Headline", FieldKind::kText, {}},
      {"Tone", FieldKind::kText, {}},
      {"Banner", FieldKind::kText, {}},
      {"Rows",
       FieldKind::kList,
       {{"Label", FieldKind::kText, {}},
        {"Value", FieldKind::kText, {}},
        {"Detail", FieldKind::kText, {}},
        {"Speak", FieldKind::kText, {}}}},
      {"Guidance", FieldKind::kMarkup, {}},
      {"Pause", FieldKind::kText, {}},
      {"PauseFn", FieldKind::kText, {}},
      {"PauseChoices", FieldKind::kList, {{"Label", FieldKind::kText, {}}, {"Minutes", FieldKind::kNumber, {}}}},
      {"PauseCaveat", FieldKind::kText, {}},
      {"PauseNote", FieldKind::kText, {}},
      {"Reconnect", FieldKind::kFlag, {}},
      {"ReconnectNote", FieldKind::kText, {}},
      {"Update", FieldKind::kMarkup, {}},
      {"Foot", FieldKind::kMarkup, {}},
      {"Watch", FieldKind::kMarkup, {}},
      {"Website", FieldKind::kText, {}},
      {"Unreachable", FieldKind::kText, {}},
  };
  return schema;
}

// Parsed on first use; the agent's start calls checkPageTemplate, so a fault shows there.
const Result<PageTemplate>& pageTemplate() {
  static const Result<PageTemplate> parsed =
      PageTemplate::parse(bytes(embedded::page_html, embedded::page_html_size), pageSchema());
  return parsed;
}

TemplateData templateData(const PageData& p) {
  TemplateData d;
  auto& f = d.fields;
  f["Pairing"] = p.Pairing;
  f["Headline"] = p.Headline;
  f["Tone"] = p.Tone;
  f["Banner"] = p.Banner;
  std::vector<TemplateData> rows;
  for (const PageRow& r : p.Rows) {
    rows.push_back(TemplateData{{{"Label", r.Label}, {"Value", r.Value}, {"Detail", r.Detail}, {"Speak", r.Speak}}});
  }
  f["Rows"] = std::move(rows);
  f["Guidance"] = Markup{p.Guidance};
  f["Pause"] = p.Pause;
  f["PauseFn"] = p.PauseFn;
  std::vector<TemplateData> choices;
  for (const PauseChoice& c : p.PauseChoices) {
    choices.push_back(TemplateData{{{"Label", c.Label}, {"Minutes", int64_t{c.Minutes}}}});
  }
  f["PauseChoices"] = std::move(choices);
  f["PauseCaveat"] = p.PauseCaveat;
  f["PauseNote"] = p.PauseNote;
  f["Reconnect"] = p.Reconnect;
  f["ReconnectNote"] = p.ReconnectNote;
  f["Update"] = Markup{p.Update};
  f["Foot"] = Markup{p.Foot};
  f["Watch"] = Markup{p.Watch};
  f["Website"] = std::string(build::kWebsiteHost);
  f["Unreachable"] = std::string(kUnreachable);
  return d;
}

}  // namespace

std::string guidanceHTML(std::string_view text) {
  std::string html = escapeHTML(text);
  constexpr std::string_view kAnchor = "tell us";
  const size_t at = html.find(kAnchor);
  if (at == std::string::npos) return html;
  const std::string link = "<a href=\"https://" + escapeHTML(build::kWebsiteHost) +
                           "/support\" target=\"_blank\" rel=\"noopener\">tell us</a>";
  return html.replace(at, kAnchor.size(), link);
}

std::string updateNote(std::string_view version) {
  if (version.empty()) return "";
  const std::string v = escapeHTML(version);
  return "<p class=\"note\">Vorel " + v +
         " is available. Right-click the Vorel icon next to the clock (behind the ^ arrow) and choose <b>Update to " +
         v +
         "…</b> — Windows will ask for permission and show <b>Quillbarrow Labs LLC</b> as the publisher. Your pairing "
         "is kept, and updating never emails your partner.</p>";
}

std::string watchFor(bool pairing, const Status& s) {
  nlohmann::ordered_json w;
  w["paired"] = s.Paired;
  w["disowned"] = s.Disowned;
  w["protected"] = s.Protected;
  w["paused"] = s.Paused;
  w["pause_unreported"] = s.PauseUnreported;
  w["fail_open"] = s.FailOpen;
  w["dns_drifted"] = s.DNSDrifted;
  w["timed_pause"] = s.TimedPause;
  w["pause_until"] = s.PauseUntil;
  if (!pairing) {
    w["update_available"] = s.UpdateAvailable;
    w["blocked_7d_known"] = s.Blocked7dKnown;
  }
  std::string json;
  try {
    // ASCII only, so U+2028 and U+2029 arrive escaped; bytes that are not UTF-8 become U+FFFD.
    json = w.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception&) {
    return "{}";
  }
  // These can only stand inside strings, where their escapes read the same; outside them they
  // could end the script element or open a comment.
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

PageData pageData(const Status& s) {
  PageData p;
  p.Foot = "If you have an accountability partner, pausing or removing Vorel emails them.";
  if (!s.Paired || s.Disowned) {
    p.Pairing = true;
    if (s.Paired) {
      p.Banner =
          "This computer was removed from the Vorel account, so nothing is being filtered or reported. Pair it again "
          "to continue.";
    }
    p.Watch = watchFor(true, s);
    return p;
  }
  p.Headline = Headline(s);
  p.Tone = s.DNSDrifted ? "bad" : (!s.Protected || s.Paused) ? "warn" : "ok";
  p.Guidance = guidanceHTML(Guidance(s));
  p.Rows.push_back(PageRow{.Label = "Sites checked on this computer",
                           .Value = groupThousands(s.Queries),
                           .Detail = "since it started " + humanUptime(std::chrono::seconds(s.UptimeSecs)) + " ago"});
  auto [blocked, known] = BlockedThisWeek(s);
  p.Rows.push_back(PageRow{.Label = "Blocked in the last 7 days (all your devices)",
                           .Value = known ? groupThousands(blocked) : "—",
                           .Speak = known ? "" : "Not loaded yet"});
  if (s.Paused && s.PauseUntil > 0) {
    p.Pause = "Turn back on now";
    p.PauseFn = "resume";
  } else if (s.Paused) {
    p.Pause = "Resume protection";
    p.PauseFn = "resume";
    if (s.PauseUnreported) p.PauseCaveat = "Paused, but your partner couldn't be emailed yet. Vorel keeps trying.";
  } else if (s.Protected && s.TimedPause) {
    p.PauseChoices = {PauseChoice{"15 minutes", 15}, PauseChoice{"1 hour", 60}};
    p.PauseNote =
        "Nothing is blocked while paused. Afterwards your partner gets one email saying how long it lasted and which "
        "blocked categories came up, never the sites.";
  } else if (s.Protected) {
    p.Pause = "Pause protection";
    p.PauseFn = "pause";
    p.PauseNote = "If you have an accountability partner, pausing emails them. Resuming doesn't.";
  } else {
    p.Reconnect = true;
    p.ReconnectNote =
        "Reconnect makes sure this computer is set to use Vorel, then checks right away. It doesn't email "
        "anyone.";
  }
  p.Update = updateNote(s.UpdateAvailable);
  p.Watch = watchFor(false, s);
  return p;
}

Error checkPageTemplate() {
  const Result<PageTemplate>& t = pageTemplate();
  return t ? Error() : t.error();
}

Error renderPage(std::string& out, const Status& s) {
  const Result<PageTemplate>& t = pageTemplate();
  if (!t) return t.error();
  return t->render(templateData(pageData(s)), out);
}

std::optional<std::string_view> pageAsset(std::string_view name) {
  if (name == "inter.woff2") return bytes(embedded::inter_woff2, embedded::inter_woff2_size);
  if (name == "space-grotesk.woff2") return bytes(embedded::space_grotesk_woff2, embedded::space_grotesk_woff2_size);
  return std::nullopt;
}

}  // namespace vorel
