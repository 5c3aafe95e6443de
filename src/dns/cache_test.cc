/*
 * Exercises the cache through put, get, size and clear, with real wire messages and a hand-driven
 * clock. Each test builds a query and its answer, stores the pair at the fake clock's time,
 * advances that clock and asks again through a freshly built query, so expiry is tested to the
 * millisecond without waiting. Hits are parsed again to check the ID, rcode and TTLs. The last
 * tests fill the cache to its limit and count what can still be found.
 */
#include "dns/cache.h"

#include <gtest/gtest.h>

#include "dns/build.h"

namespace vorel::dns {
namespace {

using namespace std::chrono_literals;

// A query and an answer built for it, both kept alive for the views over them.
struct Exchange {
  Bytes queryWire;
  Bytes answer;
  // Parsed anew on each call because a Message views queryWire; a Message kept as a member could
  // point at the old buffer once the Exchange is copied or moved.
  Message query() const { return Message::parse(queryWire).value(); }
};

// Adds one A record per entry of `ttls`, so an empty list gives an answer without records.
Exchange answerWith(const char* name, std::vector<uint32_t> ttls, uint8_t rc = rcode::kNoError,
                    uint16_t qtype = type::kA, uint16_t qclass = klass::kIN) {
  Exchange e;
  e.queryWire = buildQuery(name, qtype, 0x1111).value();
  // The question ends the query and its class is the last field, so the class is the final two
  // bytes. It must be patched before the builder reads the query.
  writeU16(&e.queryWire[e.queryWire.size() - 2], qclass);
  ReplyBuilder b(e.query());
  b.setRcode(rc);
  for (uint32_t ttl : ttls) b.addA(ttl, {192, 0, 2, 1});
  e.answer = std::move(b).finish();
  return e;
}

// TTLs of every record in message order, OPT included.
std::vector<uint32_t> ttlsOf(const Bytes& wire) {
  std::vector<uint32_t> out;
  auto m = Message::parse(wire);  // kept: records() is a view into it
  for (const Record& r : m->records()) out.push_back(r.ttl);
  return out;
}

std::optional<Bytes> ask(const DnsCache& cache, const FakeClock& clock, const char* name, uint16_t id = 0x2222,
                         uint16_t qtype = type::kA) {
  // Needs a name of its own: the parsed Message views these bytes while get() runs.
  Bytes wire = buildQuery(name, qtype, id).value();
  return cache.get(Message::parse(wire).value(), clock.steady());
}

TEST(DnsCache, LifetimeIsTheSmallestTtlCappedAt300) {
  struct Case {
    std::vector<uint32_t> ttls;
    std::chrono::milliseconds lives;  // still a hit at this age, gone a moment later
  } cases[] = {{{30, 3600}, 30s}, {{86400}, 300s}, {{1}, 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lives.count());
    FakeClock clock;
    DnsCache cache;
    Exchange e = answerWith("a.test.", c.ttls);
    cache.put(e.query(), e.answer, clock.steady());
    // Lands exactly on the expiry: TTLs 30 and 3600 give 30 s, a hit at 30.000 s and a miss at
    // 30.001 s.
    clock.advance(c.lives);
    EXPECT_TRUE(ask(cache, clock, "a.test.")) << "an entry whose expiry is now still hits";
    clock.advance(1ms);
    EXPECT_FALSE(ask(cache, clock, "a.test."));
    EXPECT_EQ(cache.size(), 1u) << "expired entries stay until replaced or evicted";
  }
}

TEST(DnsCache, UncacheableAnswers) {
  FakeClock clock;
  struct Case {
    const char* name;
    Exchange e;
  } cases[] = {
      {"ttl 0", answerWith("a.test.", {60, 0})},
      {"servfail", answerWith("a.test.", {}, rcode::kServFail)},
      {"refused", answerWith("a.test.", {}, rcode::kRefused)},
      {"class CH", answerWith("a.test.", {60}, rcode::kNoError, type::kA, klass::kCH)},
  };
  // With TTLs 60 and 0 the smallest is 0, so the whole answer is refused. SERVFAIL and REFUSED
  // have no records either, but their rcodes keep them from counting as negative answers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsCache cache;
    cache.put(c.e.query(), c.e.answer, clock.steady());
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(DnsCache, HitCarriesTheAskersIdAndCountsTtlsDown) {
  FakeClock clock;
  DnsCache cache;
  // A 300-second entry (the answer's TTL) with an additional record of TTL 120.
  Exchange e = answerWith("Example.COM.", {300});
  ReplyBuilder b(e.query());
  b.addA(300, {192, 0, 2, 1});
  // The result tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(b.addRecord(Section::kAdditional, "ns.example.com.", type::kA, klass::kIN, 120, Bytes{192, 0, 2, 53}));
  e.answer = std::move(b).finish();
  cache.put(e.query(), e.answer, clock.steady());
  clock.advance(100400ms);
  auto hit = ask(cache, clock, "example.com.", 0xbeef);
  ASSERT_TRUE(hit);
  EXPECT_EQ(Message::parse(*hit)->id(), 0xbeef);
  // At 100.4 s, 199.6 s remain, cut to 199. A TTL is lowered to the remaining lifetime, not
  // reduced by the age, so 300 becomes 199 while 120 is already below it and stays.
  EXPECT_EQ(ttlsOf(*hit), (std::vector<uint32_t>{199, 120}));
  EXPECT_FALSE(ask(cache, clock, "example.com.", 1, type::kAAAA)) << "another type is another entry";
  // The stored copy is untouched by hits.
  clock.advance(100s);
  // At 200.4 s, 99.6 s remain, which is now below both TTLs, so both read 99.
  EXPECT_EQ(ttlsOf(*ask(cache, clock, "EXAMPLE.com.")), (std::vector<uint32_t>{99, 99}));
}

TEST(DnsCache, NegativeAnswersLiveAMinuteAndKeepOptAlone) {
  FakeClock clock;
  DnsCache cache;
  Exchange e = answerWith("gone.test.", {}, rcode::kNxDomain);
  ReplyBuilder b(e.query());
  b.setRcode(rcode::kNxDomain);
  ASSERT_FALSE(b.addRecord(Section::kAuthority, "test.", type::kSOA, klass::kIN, 900,
                           Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}));
  // OPT: UDP size 1232, DO bit set in its TTL field.
  ASSERT_FALSE(b.addRecord(Section::kAdditional, ".", type::kOPT, 1232, 0x8000, {}));
  e.answer = std::move(b).finish();
  cache.put(e.query(), e.answer, clock.steady());
  clock.advance(20s);
  auto hit = ask(cache, clock, "gone.test.");
  ASSERT_TRUE(hit);
  EXPECT_EQ(Message::parse(*hit)->rcode(), rcode::kNxDomain);
  // The SOA's 900 plays no part in the lifetime: 60 s less 20 s leaves 40. OPT's TTL field holds
  // flags, so lowering 0x8000 to 40 would lose the DO bit.
  EXPECT_EQ(ttlsOf(*hit), (std::vector<uint32_t>{40, 0x8000}));
  clock.advance(40001ms);
  EXPECT_FALSE(ask(cache, clock, "gone.test."));
}

TEST(DnsCache, EvictsBeforeStoringIntoAFullCache) {
  FakeClock clock;
  DnsCache cache;
  // The last of these stores finds 8,191 entries, so nothing is evicted yet. The clock stands
  // still throughout, so a later miss means eviction, not expiry.
  for (size_t i = 0; i < DnsCache::kMaxEntries; ++i) {
    Exchange e = answerWith(("n" + std::to_string(i) + ".test.").c_str(), {60});
    cache.put(e.query(), e.answer, clock.steady());
  }
  ASSERT_EQ(cache.size(), 8192u);
  Exchange more = answerWith("one-more.test.", {60});
  cache.put(more.query(), more.answer, clock.steady());
  // 8,192 less a batch of 1,024, plus the new entry.
  EXPECT_EQ(cache.size(), 7169u);
  EXPECT_TRUE(ask(cache, clock, "one-more.test."));
  size_t kept = 0;
  // Which entries go is arbitrary, so the survivors are counted rather than named.
  for (size_t i = 0; i < DnsCache::kMaxEntries; ++i) {
    kept += ask(cache, clock, ("n" + std::to_string(i) + ".test.").c_str()).has_value();
  }
  EXPECT_EQ(kept, 7168u) << "an eviction loses no entry it did not count out";
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(ask(cache, clock, "one-more.test."));
}

TEST(DnsCache, ANewAnswerReplacesTheStoredOne) {
  FakeClock clock;
  DnsCache cache;
  Exchange first = answerWith("a.test.", {30});
  Exchange second = answerWith("a.test.", {200, 200});
  cache.put(first.query(), first.answer, clock.steady());
  cache.put(second.query(), second.answer, clock.steady());
  EXPECT_EQ(cache.size(), 1u);
  // Past the first answer's 30 s, so a hit can only come from the second, with 200 - 31 = 169 s
  // left.
  clock.advance(31s);
  auto hit = ask(cache, clock, "a.test.");
  ASSERT_TRUE(hit);
  EXPECT_EQ(ttlsOf(*hit), (std::vector<uint32_t>{169, 169}));
}

TEST(DnsCache, EveryEntryCountedIsFoundAcrossEvictions) {
  FakeClock clock;
  DnsCache cache;
  const size_t stored = DnsCache::kMaxEntries * 3;
  for (size_t i = 0; i < stored; ++i) {
    Exchange e = answerWith(("n" + std::to_string(i) + ".test.").c_str(), {60});
    cache.put(e.query(), e.answer, clock.steady());
  }
  size_t found = 0;
  for (size_t i = 0; i < stored; ++i) found += ask(cache, clock, ("n" + std::to_string(i) + ".test.").c_str()).has_value();
  // An entry still counted but cut off from its probe sequence by an eviction would make `found`
  // the smaller number.
  EXPECT_EQ(found, cache.size());
  // A store that evicts leaves 8,192 - 1,024 + 1 = 7,169 entries, the lowest size once the cache
  // has filled, so the strict bound of 7,168 holds.
  EXPECT_GT(cache.size(), DnsCache::kMaxEntries - DnsCache::kEvictBatch);
}

}  // namespace
}  // namespace vorel::dns
