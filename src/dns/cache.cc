#include "dns/cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vorel::dns {

std::optional<DnsCache::Key> DnsCache::keyOf(const Message& query) {
  if (query.questionCount() != 1 || query.question().klass != klass::kIN) return std::nullopt;
  return Key{query.questionName(), query.question().type};
}

std::optional<std::vector<uint8_t>> DnsCache::get(const Message& query, SteadyTime now) const {
  if (query.questionCount() != 1) return std::nullopt;
  std::vector<uint8_t> out;
  if (!appendTo(query, query.questionName(), now, out)) return std::nullopt;
  return out;
}

bool DnsCache::appendTo(const Message& query, std::string_view lowerName, SteadyTime now,
                        std::vector<uint8_t>& out) const {
  if (query.questionCount() != 1 || query.question().klass != klass::kIN) return false;
  // The answer is copied and patched under the shared lock (a hundred bytes or so) instead of
  // taking a reference to it out: a reference count that every hit on every thread touches costs
  // more than the copy.
  std::shared_lock lock(mu_);
  auto it = entries_.find(KeyView{lowerName, query.question().type});
  if (it == entries_.end() || now > it->second.expires) return false;
  const uint32_t remaining =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count());
  const Entry& entry = it->second;
  const size_t at = out.size();
  out.insert(out.end(), entry.bytes.get(), entry.bytes.get() + entry.wireSize);
  uint8_t* answer = out.data() + at;
  writeU16(answer, query.id());
  const uint8_t* offsets = entry.bytes.get() + entry.wireSize;
  for (uint16_t i = 0; i < entry.ttlCount; ++i) {
    uint16_t offset;
    std::memcpy(&offset, offsets + i * sizeof offset, sizeof offset);
    if (readU32(answer + offset) > remaining) writeU32(answer + offset, remaining);
  }
  return true;
}

void DnsCache::put(const Message& query, std::span<const uint8_t> answer, SteadyTime now) {
  std::optional<Key> key = keyOf(query);
  if (!key) return;
  auto parsed = Message::parse(answer);
  if (!parsed) return;
  std::chrono::seconds lifetime;
  if (parsed->rcode() == rcode::kNoError && parsed->answerCount() > 0) {
    std::optional<uint32_t> smallest;
    for (const Record& r : parsed->answers()) {
      if (r.type != type::kOPT) smallest = std::min(smallest.value_or(r.ttl), r.ttl);
    }
    if (!smallest || *smallest == 0) return;
    lifetime = std::min<std::chrono::seconds>(std::chrono::seconds(*smallest), kMaxLifetime);
  } else if (parsed->rcode() == rcode::kNoError || parsed->rcode() == rcode::kNxDomain) {
    lifetime = kNegativeLifetime;
  } else {
    return;
  }
  // A DNS message never exceeds 65,535 bytes; a longer body is not one to replay.
  if (answer.size() > UINT16_MAX) return;
  uint16_t ttlCount = 0;
  for (const Record& r : parsed->records()) ttlCount += r.type != type::kOPT;
  Entry entry{.bytes = std::make_unique_for_overwrite<uint8_t[]>(answer.size() + ttlCount * sizeof(uint16_t)),
              .wireSize = static_cast<uint16_t>(answer.size()),
              .ttlCount = ttlCount,
              .expires = now + lifetime};
  std::memcpy(entry.bytes.get(), answer.data(), answer.size());
  writeU16(entry.bytes.get(), 0);
  uint8_t* offsets = entry.bytes.get() + answer.size();
  for (const Record& r : parsed->records()) {
    if (r.type == type::kOPT) continue;
    const uint16_t offset = r.ttlOffset;
    std::memcpy(offsets, &offset, sizeof offset);
    offsets += sizeof offset;
  }

  std::unique_lock lock(mu_);
  if (entries_.size() >= kMaxEntries) {
    // Arbitrary entries, in the map's own order: no promise is made about which go.
    size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end() && removed < kEvictBatch; ++removed) it = entries_.erase(it);
  }
  entries_.insert_or_assign(std::move(*key), std::move(entry));
}

void DnsCache::clear() {
  std::unique_lock lock(mu_);
  entries_ = decltype(entries_)();  // frees the buckets too, which clear() keeps
}

size_t DnsCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace vorel::dns
