// The answer cache: answers the filtering service gave over DoH, so a name asked again within its
// lifetime is answered on the computer. Keys are the question's name in lower case and its type;
// only queries with one question of class IN are looked up or stored.
//
// Answers are kept in wire form with the offsets of their TTLs found once when stored, so a hit
// is one copy plus byte patches (the asker's ID, TTLs lowered to the remaining lifetime) — no
// parsing and no allocation per record. A stored answer is never changed or handed out.
//
// Lifetimes: the smallest answer-section TTL (OPT excluded) capped at 300 s, not stored when 0;
// negative answers (NXDOMAIN, or NOERROR with no answers) 60 s; other rcodes are not stored.
// Expired entries stay until replaced, evicted or cleared. Before a store into a cache that holds
// 8,192 or more entries, up to 1,024 arbitrary entries are evicted.
//
// Thread-safe: lookups share a reader/writer lock, stores and clear take it alone, and the lock is
// held only for the map operation itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "dns/message.h"

namespace vorel::dns {

class DnsCache {
 public:
  static constexpr std::chrono::seconds kMaxLifetime{300};
  static constexpr std::chrono::seconds kNegativeLifetime{60};
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kEvictBatch = 1024;

  // A ready-to-send answer for the query at time `now`, or nothing.
  std::optional<std::vector<uint8_t>> get(const Message& query, SteadyTime now) const;
  // The same appended to `out` (true), for a caller that already has the question's name in lower
  // case and a buffer to reuse: a hit then allocates nothing. `out` is left as it was on a miss.
  bool appendTo(const Message& query, std::string_view lowerName, SteadyTime now, std::vector<uint8_t>& out) const;
  // Stores a copy of the answer, as of `now`, when it is cacheable.
  void put(const Message& query, std::span<const uint8_t> answer, SteadyTime now);
  void clear();
  size_t size() const;

 private:
  struct Key {
    std::string name;
    uint16_t qtype;
  };
  // Lookups use a view of the name, so a hit builds no key.
  struct KeyView {
    std::string_view name;
    uint16_t qtype;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const KeyView& k) const noexcept {
      return std::hash<std::string_view>{}(k.name) ^ (size_t{k.qtype} * 0x9e3779b97f4a7c15ULL);
    }
    size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.name, k.qtype}); }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.name, k.qtype}; }
    static KeyView view(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a).name == view(b).name && view(a).qtype == view(b).qtype;
    }
  };
  // One allocation per answer: the wire form (ID 0) followed by the offsets of every record's TTL
  // but OPT's, as native uint16_t. A full cache holds thousands of these, and two vectors behind a
  // shared pointer cost three allocations and about 110 bytes more each.
  struct Entry {
    std::unique_ptr<uint8_t[]> bytes;
    uint16_t wireSize = 0;
    uint16_t ttlCount = 0;
    SteadyTime expires;
  };
  static std::optional<Key> keyOf(const Message& query);

  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Entry, KeyHash, KeyEqual> entries_;
};

}  // namespace vorel::dns
