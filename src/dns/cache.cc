#include "dns/cache.h"

#include <algorithm>
#include <mutex>

namespace vorel::dns {

std::optional<DnsCache::Key> DnsCache::keyOf(const Message& query) {
  if (query.questionCount() != 1 || query.question().klass != klass::kIN) return std::nullopt;
  return Key{query.questionName(), query.question().type};
}

std::optional<std::vector<uint8_t>> DnsCache::get(const Message& query, SteadyTime now) const {
  if (query.questionCount() != 1) return std::nullopt;
  return get(query, query.questionName(), now);
}

std::optional<std::vector<uint8_t>> DnsCache::get(const Message& query, std::string_view lowerName,
                                                  SteadyTime now) const {
  if (query.questionCount() != 1 || query.question().klass != klass::kIN) return std::nullopt;
  Entry entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(KeyView{lowerName, query.question().type});
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  if (now > entry.expires) return std::nullopt;
  const uint32_t remaining =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now).count());
  std::vector<uint8_t> out = entry.stored->wire;
  setMessageId(out, query.id());
  for (uint16_t offset : entry.stored->ttlOffsets) {
    if (readU32(&out[offset]) > remaining) writeU32(&out[offset], remaining);
  }
  return out;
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
  auto stored = std::make_shared<Stored>();
  stored->wire.assign(answer.begin(), answer.end());
  setMessageId(stored->wire, 0);
  for (const Record& r : parsed->records()) {
    if (r.type != type::kOPT) stored->ttlOffsets.push_back(r.ttlOffset);
  }
  const SteadyTime expires = now + lifetime;

  std::unique_lock lock(mu_);
  if (entries_.size() >= kMaxEntries) {
    // Arbitrary entries, in the map's own order: no promise is made about which go.
    size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end() && removed < kEvictBatch; ++removed) it = entries_.erase(it);
  }
  entries_.insert_or_assign(std::move(*key), Entry{std::move(stored), expires});
}

void DnsCache::clear() {
  std::unique_lock lock(mu_);
  entries_ = {};
}

size_t DnsCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace vorel::dns
