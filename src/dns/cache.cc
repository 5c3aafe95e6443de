#include "dns/cache.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace vorel::dns {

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
  const uint16_t qtype = query.question().type;
  const size_t hash = hashOf(lowerName, qtype);
  std::shared_lock lock(mu_);
  const size_t slot = find(lowerName, qtype, hash);
  if (slot == kNotFound) return false;
  const Stored& entry = *slots_[slot];
  if (now > entry.expires) return false;
  const uint32_t remaining =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now).count());
  const size_t at = out.size();
  out.insert(out.end(), entry.wire(), entry.wire() + entry.wireSize);
  uint8_t* answer = out.data() + at;
  writeU16(answer, query.id());
  const uint8_t* offsets = entry.ttlOffsets();
  for (uint16_t i = 0; i < entry.ttlCount; ++i) {
    uint16_t offset;
    std::memcpy(&offset, offsets + i * sizeof offset, sizeof offset);
    if (readU32(answer + offset) > remaining) writeU32(answer + offset, remaining);
  }
  return true;
}

void DnsCache::put(const Message& query, std::span<const uint8_t> answer, SteadyTime now) {
  if (query.questionCount() != 1 || query.question().klass != klass::kIN) return;
  const std::string name = query.questionName();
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
  // A DNS message never exceeds 65,535 bytes; a longer body is not one to replay. A name's text
  // form (escapes included) stays far below that.
  if (answer.size() > UINT16_MAX || name.size() > UINT16_MAX) return;
  uint16_t ttlCount = 0;
  for (const Record& r : parsed->records()) ttlCount += r.type != type::kOPT;
  const size_t bytes = sizeof(Stored) + name.size() + answer.size() + ttlCount * sizeof(uint16_t);
  StoredPtr entry(new (::operator new(bytes)) Stored{.expires = now + lifetime,
                                                     .qtype = query.question().type,
                                                     .nameSize = static_cast<uint16_t>(name.size()),
                                                     .wireSize = static_cast<uint16_t>(answer.size()),
                                                     .ttlCount = ttlCount});
  uint8_t* at = entry->tail();
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  std::memcpy(at, answer.data(), answer.size());
  writeU16(at, 0);
  at += answer.size();
  for (const Record& r : parsed->records()) {
    if (r.type == type::kOPT) continue;
    const uint16_t offset = r.ttlOffset;
    std::memcpy(at, &offset, sizeof offset);
    at += sizeof offset;
  }
  const size_t hash = hashOf(name, entry->qtype);

  std::unique_lock lock(mu_);
  if (count_ >= kMaxEntries) evictBatch();
  insert(std::move(entry), hash);
}

size_t DnsCache::find(std::string_view name, uint16_t qtype, size_t hash) const {
  if (slots_.empty()) return kNotFound;
  const size_t mask = slots_.size() - 1;
  const uint8_t tag = tagOf(hash);
  // Ends: the table always keeps empty slots.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (tags_[i] == 0) return kNotFound;
    if (tags_[i] == tag && slots_[i]->qtype == qtype && slots_[i]->name() == name) return i;
  }
}

void DnsCache::insert(StoredPtr entry, size_t hash) {
  if (slots_.empty() || (count_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t mask = slots_.size() - 1;
  const uint8_t tag = tagOf(hash);
  size_t i = hash & mask;
  for (; tags_[i] != 0; i = (i + 1) & mask) {
    if (tags_[i] == tag && slots_[i]->qtype == entry->qtype && slots_[i]->name() == entry->name()) {
      slots_[i] = std::move(entry);  // a newer answer for the same question replaces the old one
      return;
    }
  }
  tags_[i] = tag;
  slots_[i] = std::move(entry);
  ++count_;
}

void DnsCache::grow() {
  const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<StoredPtr> old = std::exchange(slots_, std::vector<StoredPtr>(capacity));
  tags_.assign(slots_.size(), 0);
  const size_t mask = slots_.size() - 1;
  for (StoredPtr& entry : old) {
    if (!entry) continue;
    const size_t hash = hashOf(entry->name(), entry->qtype);
    size_t i = hash & mask;
    while (tags_[i] != 0) i = (i + 1) & mask;
    tags_[i] = tagOf(hash);
    slots_[i] = std::move(entry);
  }
}

void DnsCache::evictAt(size_t slot) {
  // Backward-shift deletion: each entry after the hole that could sit in it (its home slot is not
  // between the hole and itself) moves back, so every probe still meets it before an empty slot.
  const size_t mask = slots_.size() - 1;
  slots_[slot].reset();
  tags_[slot] = 0;
  --count_;
  for (size_t j = (slot + 1) & mask; tags_[j] != 0; j = (j + 1) & mask) {
    const size_t home = hashOf(slots_[j]->name(), slots_[j]->qtype) & mask;
    if (((j - home) & mask) < ((j - slot) & mask)) continue;
    tags_[slot] = std::exchange(tags_[j], 0);
    slots_[slot] = std::move(slots_[j]);
    slot = j;
  }
}

void DnsCache::evictBatch() {
  // Arbitrary entries, in the table's own order: no promise is made about which go. An entry
  // shifted back into the slot just emptied is looked at again.
  size_t removed = 0;
  for (size_t i = 0; i < slots_.size() && removed < kEvictBatch;) {
    if (tags_[i] == 0) {
      ++i;
      continue;
    }
    evictAt(i);
    ++removed;
  }
}

void DnsCache::clear() {
  std::unique_lock lock(mu_);
  slots_ = std::vector<StoredPtr>();  // frees the table too, which clear() would keep
  tags_ = std::vector<uint8_t>();
  count_ = 0;
}

size_t DnsCache::size() const {
  std::shared_lock lock(mu_);
  return count_;
}

}  // namespace vorel::dns
