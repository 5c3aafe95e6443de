// The DNS data the devservice answers from its own files: the blocklist (names it refuses, with
// everything under them) and the zone (names it answers itself). Both are read once at start and
// only read afterwards, so any number of requests may use them without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "dns/build.h"
#include "dns/message.h"

namespace vorel::devservice {

// One name per line, '#' starts a comment. A name blocks itself and every name under it; names
// compare without regard to case and with or without their trailing dot.
class Blocklist {
 public:
  static Result<Blocklist> parse(std::string_view text);
  static Result<Blocklist> load(const std::string& path);

  // `name` in the lower-case text form with its trailing dot, as Message::questionName() gives it.
  bool blocks(std::string_view name) const { return listedAs(name).has_value(); }
  // The listed name that blocks `name` (itself or the nearest parent); nullopt when none does.
  std::optional<std::string> listedAs(std::string_view name) const;
  size_t size() const { return names_.size(); }

 private:
  std::unordered_set<std::string> names_;  // lower case, trailing dot
};

// Records the devservice serves with authority, one per line:
//   name TYPE value [ttl]
// TYPE is A, AAAA, CNAME or TXT; a TXT value with spaces is written in double quotes; ttl defaults
// to 300. Several lines may give the same name and type. '#' starts a comment outside quotes.
class Zone {
 public:
  static constexpr uint32_t kDefaultTtl = 300;
  // CNAME chains inside the zone are followed this far, which also ends a loop.
  static constexpr int kMaxChain = 8;

  static Result<Zone> parse(std::string_view text);
  static Result<Zone> load(const std::string& path);

  // The authoritative answer to `query` (exactly one question) when its name is in the zone;
  // nullopt when it is not, so the caller goes on to other sources. A name in the zone without
  // records of the asked type gets NOERROR with an empty answer; a CNAME is followed within the zone.
  std::optional<dns::Bytes> answer(const dns::Message& query) const;
  size_t size() const { return names_.size(); }

 private:
  struct Rr {
    uint16_t type;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
    std::string target;  // CNAME only: the canonical name, lower case with its dot
  };
  std::map<std::string, std::vector<Rr>> names_;  // lower case, trailing dot
};

// A name from a file in the form the lookups use: lower case, trailing dot. Errors for names the
// wire format cannot carry.
Result<std::string> canonicalName(std::string_view text);

}  // namespace vorel::devservice
