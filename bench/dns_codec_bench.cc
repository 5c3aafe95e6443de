// Micro-benchmarks of the two DNS codec paths every query takes: parsing the client's query and
// answering a cache hit by copying the stored answer and patching its ID and TTLs in place; and
// the answer cache itself: a hit through its lookup, and the heap it holds per cached name.
//
// operator new is replaced below so that each benchmark can report, and insist on, the number of
// heap allocations its measured step makes.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dns/build.h"
#include "dns/cache.h"
#include "dns/message.h"
#include "dns/name.h"

namespace {
std::atomic<size_t> gAllocations{0};
}  // namespace

// GCC flags free() on memory from operator new even when that operator new is this malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorel::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the wire form of each argument: numbers as 16-bit fields unless wrapped in U8/U32, texts
// as names, byte vectors as they are.
struct U8 { uint8_t v; };
struct U32 { uint32_t v; };
void put(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put(Bytes& b, U8 v) { b.push_back(v.v); }
void put(Bytes& b, U32 v) {
  put(b, static_cast<int>(v.v >> 16));
  put(b, static_cast<int>(v.v & 0xFFFF));
}
void put(Bytes& b, const char* name) {
  if (appendNameFromText(name, b)) std::abort();
}
void put(Bytes& b, const Bytes& raw) { b.insert(b.end(), raw.begin(), raw.end()); }
template <typename... Args>
void append(Bytes& b, Args... args) {
  (put(b, args), ...);
}

// The query a stub resolver sends: "www.example.com." A, RD, with an OPT record (1232 bytes, DO).
Bytes typicalQuery() {
  Bytes b;
  append(b, 0x2a51, 0x0100, 1, 0, 0, 1, "www.example.com.", type::kA, klass::kIN);
  append(b, U8{0}, type::kOPT, 1232, U32{0x8000}, 0);
  return b;
}

// A 512-byte answer as a recursive resolver returns it: "www.example.com." A through a CNAME to
// a CDN name with six addresses, four name servers in the authority section with their IPv4 and
// IPv6 glue, and an OPT record whose padding option rounds the message up to 512 bytes.
Bytes typicalAnswer() {
  Bytes b;
  append(b, 0x2a51, 0x8180, 1, 7, 4, 9, "www.example.com.", type::kA, klass::kIN);
  Bytes target;
  put(target, "www.cdn.example.net.");
  const int cdn = static_cast<int>(b.size()) + 12;  // where the CNAME's data, its target, starts
  append(b, 0xC00C, type::kCNAME, klass::kIN, U32{3600}, static_cast<int>(target.size()), target);
  for (uint8_t i = 1; i <= 6; ++i) append(b, 0xC000 | cdn, type::kA, klass::kIN, U32{60}, 4, U32{0xC6336400u | i});
  std::vector<int> servers;
  for (uint8_t i = 1; i <= 4; ++i) {
    append(b, 0xC000 | (cdn + 4), type::kNS, klass::kIN, U32{172800}, 6, U8{3}, U8{'n'}, U8{'s'}, U8{static_cast<uint8_t>('0' + i)});
    servers.push_back(static_cast<int>(b.size()) - 4);
    append(b, 0xC000 | (cdn + 4));
  }
  for (size_t i = 0; i < 4; ++i) append(b, 0xC000 | servers[i], type::kA, klass::kIN, U32{172800}, 4, U32{0xC0000235u + static_cast<uint32_t>(i)});
  for (size_t i = 0; i < 4; ++i) {
    append(b, 0xC000 | servers[i], type::kAAAA, klass::kIN, U32{172800}, 16, U32{0x20010db8}, U32{0}, U32{0});
    append(b, U32{0x35u + static_cast<uint32_t>(i)});
  }
  const int padding = 512 - static_cast<int>(b.size()) - 11 - 4;
  append(b, U8{0}, type::kOPT, 1232, U32{0}, padding + 4, 12, padding, Bytes(static_cast<size_t>(padding), 0));
  return b;
}

void BM_ParseQuery(benchmark::State& state) {
  const Bytes wire = typicalQuery();
  std::string name;
  name.reserve(kMaxNameWireLength * 4);
  size_t allocations = 0;
  for (auto _ : state) {
    size_t before = gAllocations.load(std::memory_order_relaxed);
    auto m = Message::parse(wire);
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    if (!m) state.SkipWithError("the query did not parse");
    name.clear();
    appendNameText(m->wire(), m->question().nameOffset, name, true);
    benchmark::DoNotOptimize(name.data());
    benchmark::DoNotOptimize(m->opt());
  }
  if (name != "www.example.com.") state.SkipWithError("wrong question name");
  if (allocations != 0) state.SkipWithError("parsing a query touched the heap");
  state.counters["bytes"] = static_cast<double>(wire.size());
  state.counters["allocs/parse"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseQuery);

// What the cache keeps beside an answer: where the TTLs are (OPT's field is no TTL) and their
// values when the answer arrived.
struct TtlSlot {
  uint16_t offset;
  uint32_t ttl;
};

void BM_CopyAndPatchAnswer(benchmark::State& state) {
  const Bytes answer = typicalAnswer();
  auto m = Message::parse(answer);
  if (!m || answer.size() != 512) {
    state.SkipWithError("the answer did not parse or is not 512 bytes");
    return;
  }
  std::vector<TtlSlot> slots;
  for (const Record& r : m->records()) {
    if (r.type != type::kOPT) slots.push_back({r.ttlOffset, r.ttl});
  }
  std::vector<uint8_t> out(kMaxMessageSize);
  uint16_t id = 0;
  uint32_t age = 0;
  size_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::memcpy(out.data(), answer.data(), answer.size());
    setMessageId(out, ++id);
    age = (age + 1) & 0x3F;
    for (const TtlSlot& s : slots) writeU32(&out[s.offset], s.ttl > age ? s.ttl - age : 0);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  size_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
  if (allocations != 0) state.SkipWithError("copying an answer touched the heap");
  state.counters["bytes"] = static_cast<double>(answer.size());
  state.counters["ttls"] = static_cast<double>(slots.size());
  state.counters["allocs/copy"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CopyAndPatchAnswer);

// Names as bench/idle_memory.py asks them (m0.bench.test. …), each answered with one A record.
struct CachedName {
  Bytes query;
  Bytes answer;
};
CachedName cachedName(size_t i) {
  CachedName c;
  c.query = buildQuery("m" + std::to_string(i) + ".bench.test.", type::kA, 0x1111).value();
  ReplyBuilder b(Message::parse(c.query).value());
  b.addA(300, {192, 0, 2, 80});
  c.answer = std::move(b).finish();
  return c;
}

// A hit the way the proxy answers one: the lower-case name at hand, the answer appended to the
// listener's buffer, in a cache holding 8,000 names.
void BM_CacheHit(benchmark::State& state) {
  constexpr size_t kNames = 8000;
  DnsCache cache;
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (size_t i = 0; i < kNames; ++i) {
    CachedName c = cachedName(i);
    cache.put(Message::parse(c.query).value(), c.answer, now);
  }
  std::vector<CachedName> asked;
  for (size_t i = 0; i < 64; ++i) asked.push_back(cachedName(i * 97 % kNames));
  std::vector<Message> queries;
  std::vector<std::string> names;
  for (const CachedName& c : asked) {
    queries.push_back(Message::parse(c.query).value());
    names.push_back(queries.back().questionName());
  }
  std::vector<uint8_t> out;
  out.reserve(kMaxMessageSize);
  size_t i = 0;
  size_t misses = 0;
  size_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    const size_t k = i++ & 63;
    misses += !cache.appendTo(queries[k], names[k], now + std::chrono::seconds(10), out);
    benchmark::DoNotOptimize(out.data());
  }
  size_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
  if (misses != 0) state.SkipWithError("a cached name missed");
  if (allocations != 0) state.SkipWithError("a hit touched the heap");
  state.counters["allocs/hit"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CacheHit);

// The heap a cache of 8,000 such names holds, per name: entries, keys, answers, the hash table and
// malloc's own headers (glibc's count of bytes in use, its mapped blocks included, before and after
// filling it).
void BM_CacheBytesPerName(benchmark::State& state) {
  constexpr size_t kNames = 8000;
  std::vector<CachedName> names;
  for (size_t i = 0; i < kNames; ++i) names.push_back(cachedName(i));
  std::vector<Message> queries;
  for (const CachedName& c : names) queries.push_back(Message::parse(c.query).value());
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  double perName = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    auto cache = std::make_unique<DnsCache>();
    for (size_t i = 0; i < kNames; ++i) cache->put(queries[i], names[i].answer, now);
    perName = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before) / kNames;
    if (cache->size() != kNames) state.SkipWithError("not every name was stored");
  }
  state.counters["bytes/name"] = perName;
  state.counters["answer bytes"] = static_cast<double>(names[4000].answer.size());
}
BENCHMARK(BM_CacheBytesPerName)->Iterations(3);

}  // namespace
}  // namespace vorel::dns
