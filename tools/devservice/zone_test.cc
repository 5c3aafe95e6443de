/*
 * Parses blocklist and zone text held in memory, then checks the errors for bad lines, the name
 * lookups and the DNS replies. The zone tests work on wire bytes: buildQuery makes a query,
 * Message::parse reads it, Zone::answer replies, and the reply is parsed again before its records
 * are compared.
 */
#include "devservice/zone.h"

#include <gtest/gtest.h>

#include "dns/message.h"

namespace vorel::devservice {
namespace {

TEST(DevBlocklist, BlocksNamesAndEverythingUnderThem) {
  // The carriage return in the last entry has to go with the surrounding space, or a file with
  // CRLF line ends would list names that no query matches.
  auto list = Blocklist::parse(
      "# comment line\n"
      "\n"
      "  Ads.Example   # trailing comment, surrounding space\n"
      "tracker.test.\r\n");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
  struct Case {
    const char* name;  // as Message::questionName() gives it: lower case, trailing dot
    bool blocked;
  } cases[] = {
      {"ads.example.", true},
      {"x.ads.example.", true},
      {"a.b.c.ads.example.", true},
      {"tracker.test.", true},
      {"example.", false},        // a parent is not blocked by its child
      {"xads.example.", false},   // a longer label is another name
      {"ads.example.org.", false},
      {"test.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup drops one leading label at a time: "a.b.c.ads.example." matches on the fourth
    // try, while "xads.example." goes straight to "example." and ends there.
    EXPECT_EQ(list->blocks(c.name), c.blocked);
  }
}

// Comment and empty lines count towards the number, so it matches what an editor shows. One bad
// line fails the whole parse, even after good ones.
TEST(DevBlocklist, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    // A part of the message, searched for anywhere in it, since the full text also quotes the
    // input.
    const char* error;
  } cases[] = {
      {"ok.test\ntwo names.test\n", "line 2: one name per line"},
      {"# c\nbad..name\n", "line 2:"},
      {".\n", "line 1: the root name is not allowed"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test\n", "line 1:"},  // 64-octet label
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = Blocklist::parse(c.text);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().text().find(c.error), std::string::npos) << list.error().text();
  }
}

// The order of checks decides the message. The MX line has four fields, so it passes the count
// check, and its type is refused before "mail.test" would be read as a ttl.
TEST(DevZone, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a.test A\n", "line 1: want: name TYPE value [ttl]"},
      {"a.test A 192.0.2.1 60 extra\n", "line 1: want"},
      {"a.test A 2001:db8::1\n", "line 1: bad A address"},
      {"a.test AAAA 192.0.2.1\n", "line 1: bad AAAA address"},
      {"a.test A 192.0.2.1 soon\n", "line 1: bad ttl"},
      {"a.test MX 10 mail.test\n", "unsupported type"},
      {"# fine\na.test TXT \"unterminated\n", "line 2: unterminated quoted value"},
      {"a.test CNAME bad..target\n", "line 1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto zone = Zone::parse(c.text);
    ASSERT_FALSE(zone);
    EXPECT_NE(zone.error().text().find(c.error), std::string::npos) << zone.error().text();
  }
}

TEST(DevZone, Answers) {
  // The first two lines differ in case and trailing dot but must land under one name, as the
  // two-record answer shows.
  auto zone = Zone::parse(
      "# name TYPE value [ttl]\n"
      "Www.Zone.Test.  A     192.0.2.10\n"
      "www.zone.test   A     192.0.2.11   60\n"
      "www.zone.test   AAAA  2001:db8::10\n"
      "alias.zone.test CNAME www.zone.test\n"
      "far.zone.test   CNAME elsewhere.test\n"
      "note.zone.test  TXT   \"hello # world\" 120\n");
  ASSERT_TRUE(zone) << zone.error().text();
  struct Case {
    const char* name;
    uint16_t type;
    bool inZone;
    // The numbers are DNS types: 1 A, 5 CNAME, 16 TXT, 28 AAAA. Asking the alias for A gives its
    // CNAME first and then both addresses of the target; asking it for CNAME matches directly, so
    // the chain is not followed.
    std::vector<std::string> answers;  // "owner TYPE ttl" of each answer record, in order
  } cases[] = {
      {"WWW.zone.test.", dns::type::kA, true, {"www.zone.test. 1 300", "www.zone.test. 1 60"}},
      {"www.zone.test.", dns::type::kAAAA, true, {"www.zone.test. 28 300"}},
      {"www.zone.test.", dns::type::kTXT, true, {}},  // the name exists: NOERROR, no data
      {"alias.zone.test.", dns::type::kA, true, {"alias.zone.test. 5 300", "www.zone.test. 1 300", "www.zone.test. 1 60"}},
      {"alias.zone.test.", dns::type::kCNAME, true, {"alias.zone.test. 5 300"}},
      {"far.zone.test.", dns::type::kA, true, {"far.zone.test. 5 300"}},  // the target is not ours
      {"note.zone.test.", dns::type::kTXT, true, {"note.zone.test. 16 120"}},
      {"other.zone.test.", dns::type::kA, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = dns::buildQuery(c.name, c.type, 0x5151).value();
    auto q = dns::Message::parse(query);
    ASSERT_TRUE(q);
    auto answer = zone->answer(*q);
    ASSERT_EQ(answer.has_value(), c.inZone);
    if (!answer) continue;
    auto m = dns::Message::parse(*answer);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->id(), 0x5151);
    EXPECT_TRUE(m->aa());
    EXPECT_EQ(m->rcode(), dns::rcode::kNoError);
    std::vector<std::string> got;
    for (const dns::Record& r : m->answers()) got.push_back(fmt::format("{} {} {}", m->nameAt(r.nameOffset, true), r.type, r.ttl));
    EXPECT_EQ(got, c.answers);
  }
}

TEST(DevZone, RecordData) {
  auto zone = Zone::parse(
      "a.test A 192.0.2.10\n"
      "a.test AAAA 2001:db8::10\n"
      "t.test TXT \"hello # world\"\n"
      "loop1.test CNAME loop2.test\n"
      "loop2.test CNAME loop1.test\n");
  ASSERT_TRUE(zone);
  // Takes value() at each stage, so it is only for names the zone holds.
  auto ask = [&](const char* name, uint16_t type) {
    auto query = dns::buildQuery(name, type, 1).value();
    return zone->answer(dns::Message::parse(query).value()).value();
  };
  auto a = ask("a.test.", dns::type::kA);
  auto am = dns::Message::parse(a).value();
  EXPECT_EQ(dns::formatIpv4(*am.ipv4(am.answers()[0])), "192.0.2.10");
  auto aaaa = ask("a.test.", dns::type::kAAAA);
  auto aaaam = dns::Message::parse(aaaa).value();
  EXPECT_EQ(dns::formatIpv6(*aaaam.ipv6(aaaam.answers()[0])), "2001:db8::10");
  auto txt = ask("t.test.", dns::type::kTXT);
  auto txtm = dns::Message::parse(txt).value();
  auto data = txtm.rdata(txtm.answers()[0]);
  // The data starts with a length byte, 0x0d for the 13 characters. The hex escape ends at the 'h'
  // because that is no hex digit; a text starting with a to f would be swallowed by it.
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("\x0dhello # world"));
  // A loop ends after a bounded number of steps instead of running forever.
  auto loop = ask("loop1.test.", dns::type::kA);
  // No A record ever matches, so each step adds one CNAME, loop1 and loop2 in turn, and the count
  // equals the step limit of 8.
  EXPECT_EQ(dns::Message::parse(loop).value().answerCount(), Zone::kMaxChain);
}

}  // namespace
}  // namespace vorel::devservice
