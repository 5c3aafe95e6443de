// The status page at http://127.0.0.1:8453/: a pairing form while the computer is not paired (or
// was removed from its account), else the state with its headline, guidance, two figures and the
// one action that fits. Rendered on the agent from a status record through `PageData` into one
// template held in the program; its fonts are served by the agent and its script talks only to
// the agent, so the page needs nothing from the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local/records.h"

namespace vorel {

struct PageRow {
  std::string Label, Value;
  std::string Detail;  // may be empty
  std::string Speak;   // may be empty: what a screen reader says instead of the value
};

struct PauseChoice {
  std::string Label;
  int Minutes = 0;
};

struct PageData {
  bool Pairing = false;
  std::string Headline;
  std::string Tone;  // "ok", "warn" or "bad"
  std::string Banner;
  std::vector<PageRow> Rows;
  std::string Guidance;  // prepared markup
  std::string Pause, PauseFn;
  std::vector<PauseChoice> PauseChoices;
  std::string PauseCaveat, PauseNote;
  bool Reconnect = false;
  std::string ReconnectNote;
  std::string Update;  // prepared markup
  std::string Foot;    // prepared markup
  std::string Watch;   // prepared script text: a JSON object
};

// What the page shows for `s`.
PageData pageData(const Status& s);

// The guidance text escaped for HTML, its first "tell us" a link to the website's support page.
std::string guidanceHTML(std::string_view text);
// The paragraph announcing a newer release, or "" when `version` is empty.
std::string updateNote(std::string_view version);
// The part of the state whose change makes the page reload itself, as a JSON object that is safe
// inside a <script> element; "{}" when it cannot be encoded.
std::string watchFor(bool pairing, const Status& s);

// Parses the page's template; the agent refuses to start when this fails.
Error checkPageTemplate();
// Appends the page for `s` to `out`; on an error, what was appended stays.
Error renderPage(std::string& out, const Status& s);

// The bytes of a font served under /assets/ ("inter.woff2", "space-grotesk.woff2"), or nothing
// for any other name.
std::optional<std::string_view> pageAsset(std::string_view name);

}  // namespace vorel
