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

  DnsCache() = default;
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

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
  // One allocation per answer, key included: this header, then the name in lower case, then the
  // wire form (ID 0), then the offsets of every record's TTL but OPT's, as native uint16_t. A full
  // cache holds thousands of these; a hash map node with its own key string and answer buffer was
  // three allocations and about twice the bytes per name.
  struct Stored {
    SteadyTime expires;
    uint16_t qtype;
    uint16_t nameSize;
    uint16_t wireSize;
    uint16_t ttlCount;

    const uint8_t* tail() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* tail() { return reinterpret_cast<uint8_t*>(this + 1); }
    std::string_view name() const { return {reinterpret_cast<const char*>(tail()), nameSize}; }
    const uint8_t* wire() const { return tail() + nameSize; }
    const uint8_t* ttlOffsets() const { return wire() + wireSize; }
  };
  struct FreeStored {
    void operator()(Stored* s) const noexcept { ::operator delete(s); }
  };
  using StoredPtr = std::unique_ptr<Stored, FreeStored>;

  // The table: open addressing with linear probing over a power-of-two number of slots, at most
  // three quarters full. Beside each slot a tag byte, 0 for an empty slot, else the top bit set and
  // seven bits of the key's hash, so a probe reads the key of an entry only when its tag matches.
  // Entries leave only by eviction and clear, and an eviction shifts the entries after it back, so
  // no probe sequence is ever cut short and there are no tombstones.
  static size_t hashOf(std::string_view name, uint16_t qtype) noexcept {
    return std::hash<std::string_view>{}(name) ^ (size_t{qtype} * 0x9e3779b97f4a7c15ULL);
  }
  static uint8_t tagOf(size_t hash) noexcept { return static_cast<uint8_t>(0x80 | (hash >> 57)); }
  static constexpr size_t kNotFound = SIZE_MAX;
  size_t find(std::string_view name, uint16_t qtype, size_t hash) const;
  void insert(StoredPtr entry, size_t hash);
  void grow();
  void evictAt(size_t slot);
  void evictBatch();

  mutable std::shared_mutex mu_;
  std::vector<uint8_t> tags_;
  std::vector<StoredPtr> slots_;
  size_t count_ = 0;
};

}  // namespace vorel::dns
