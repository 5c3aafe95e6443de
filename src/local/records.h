// The records of the local API on 127.0.0.1:8453, shared by the agent (which serves them) and the
// tray and command line (which read them through LocalClient): the status record, a refusal, and
// the answers to pair, pause and resume.
//
// JSON keys, their order and the omitted-when-empty rules are fixed: the tray and the page decode
// what the agent writes, across versions. Every encoder writes one compact object and a newline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel {

struct Status {
  bool Paired = false;
  bool Protected = false;
  bool Paused = false;
  bool PauseUnreported = false;  // omitted when false
  bool TimedPause = false;       // omitted when false
  int64_t PauseUntil = 0;        // omitted when 0
  bool FailOpen = false;
  bool DNSDrifted = false;
  bool ResolverBypassed = false;    // omitted when false
  bool ResolverProbeArmed = false;  // omitted when false
  std::string Server;
  int64_t UptimeSecs = 0;
  int64_t Queries = 0;
  int64_t Bypassed = 0;
  int64_t FailedOpen = 0;
  int64_t CacheHits = 0;
  int64_t Blocked7d = 0;         // omitted when 0
  bool Blocked7dKnown = false;   // omitted when false
  bool Disowned = false;         // omitted when false
  std::string UpdateAvailable;   // omitted when empty
  std::string UpdateURL;         // omitted when empty
  std::string UpdateSHA256;      // omitted when empty
  // A browser's own DNS-over-HTTPS could not be turned off by policy. Shown on the page the agent
  // renders; never a key of the JSON record, so the tray and the command line do not see it.
  bool BrowsersUnmanaged = false;

  bool operator==(const Status&) const = default;
};

// A refusal of the local API; as an error its text is Message and Reason stays readable.
class LocalError : public ErrorNode {
 public:
  LocalError(std::string reason, std::string message);
  std::string Reason;
  std::string Message;
};

struct PairResponse {
  uint16_t Categories = 0;
  std::string Warning;  // omitted when empty

  bool operator==(const PairResponse&) const = default;
};

struct PauseResponse {
  bool Paused = false;
  bool Reported = false;
  int64_t Until = 0;  // omitted when 0

  bool operator==(const PauseResponse&) const = default;
};

// The encoders: one compact JSON object and a newline. Text that is not valid UTF-8 (a server
// name read from a hand-edited file) becomes U+FFFD rather than an exception.
std::string toJSON(const Status& s);
std::string toJSON(const LocalError& e);
std::string toJSON(const PairResponse& r);
std::string toJSON(const PauseResponse& r);

// The decoders take the whole text: one JSON object, white space around it allowed. Keys they do
// not know are skipped and missing ones keep their zero value, so that a tray and an agent of
// different versions still understand each other; a known key holding the wrong type is an error.
Result<Status> decodeStatus(std::string_view text);
Result<PairResponse> decodePairResponse(std::string_view text);
Result<PauseResponse> decodePauseResponse(std::string_view text);
// A refusal is an error node (not copyable): it comes back ready to become an Error.
Result<std::shared_ptr<const LocalError>> decodeLocalError(std::string_view text);

}  // namespace vorel
