/*
 * Checks the message builders mainly by parsing what they wrote and reading it through Message,
 * and compares raw bytes where the whole output is short and fixed. Parsed messages are views, so
 * the wire bytes are kept in named variables for as long as the view is read. The last tests cover
 * unpacking compressed names, including a result too large to be a message.
 */
#include "dns/build.h"

#include <gtest/gtest.h>

#include <set>

#include "dns/name.h"
#include "dns/testdata.h"

namespace vorel::dns {
namespace {

using testdata::fromHex;

// The views below refer to bytes that the test keeps alive.
Message parsed(const Bytes& b) {
  auto m = Message::parse(b);
  EXPECT_TRUE(m) << m.error().text();
  return *m;
}

TEST(Build, ReplySkeletonFromQuery) {
  // The query also has AD set: only RD and CD are copied.
  Bytes query = testdata::kQuery;
  // 0x20 in the second flags byte is the AD bit.
  query[3] |= 0x20;
  Message q = parsed(query);
  Bytes reply = replySkeleton(q);
  Message r = parsed(reply);
  Bytes failure = failureReply(q);
  EXPECT_EQ(r.id(), 0x1234);
  EXPECT_TRUE(r.qr());
  EXPECT_EQ(r.opcode(), opcode::kQuery);
  EXPECT_TRUE(r.rd());
  EXPECT_TRUE(r.cd());
  EXPECT_FALSE(r.ad());
  EXPECT_EQ(r.rcode(), rcode::kNoError);
  EXPECT_EQ(r.questionCount(), 1);
  // Letter case is kept as the client sent it, since some resolvers compare the echoed name
  // exactly.
  EXPECT_EQ(r.nameAt(r.question().nameOffset), "Example.COM.") << "the question as asked";
  EXPECT_EQ(r.question().type, type::kA);
  EXPECT_TRUE(r.records().empty());
  EXPECT_EQ(parsed(failure).rcode(), rcode::kServFail);
}

TEST(Build, ReplySkeletonForOtherOpcodesAndNoQuestion) {
  // NOTIFY with RD set: the opcode is kept, RD is not copied.
  Bytes notifyWire = fromHex("0042 2100 0001 0000 0000 0000 01 61 00 0006 0001");
  Bytes reply = replySkeleton(parsed(notifyWire));
  Message r = parsed(reply);
  EXPECT_EQ(r.opcode(), opcode::kNotify);
  EXPECT_FALSE(r.rd());
  // Every count is zero, so the reply must end after its header and not read a question.
  Bytes emptyWire = fromHex("0043 0100 0000 0000 0000 0000");
  Bytes failure = failureReply(parsed(emptyWire));
  Message e = parsed(failure);
  EXPECT_EQ(e.questionCount(), 0);
  EXPECT_EQ(e.rcode(), rcode::kServFail);
}

TEST(Build, HeaderOnlyReplies) {
  EXPECT_EQ(formErrReply(0xabcd), fromHex("abcd 8001 0000 0000 0000 0000"));
  // a804 is QR (0x8000), opcode 5 shifted left by 11 (0x2800) and rcode 4.
  EXPECT_EQ(notImpReply(0xabcd, opcode::kUpdate), fromHex("abcd a804 0000 0000 0000 0000"));
}

TEST(Build, QueryRoundTripsWithRandomIds) {
  std::set<uint16_t> ids;
  // Four draws keep a chance failure out of reach: four equal 16-bit IDs come up about once in
  // 2^48 runs if the source is uniform.
  for (int i = 0; i < 4; ++i) {
    auto q = buildQuery("is-vorel.dns.vorel.example", type::kA);
    ASSERT_TRUE(q) << q.error().text();
    Message m = parsed(q.value());
    EXPECT_TRUE(m.rd());
    EXPECT_FALSE(m.qr());
    EXPECT_EQ(m.questionName(), "is-vorel.dns.vorel.example.");
    EXPECT_EQ(m.question().klass, klass::kIN);
    ids.insert(m.id());
  }
  EXPECT_GT(ids.size(), 1u) << "IDs come from the random source";
  // A given ID makes the output fixed, so it can be compared byte for byte. Type 001c is 28, AAAA.
  EXPECT_EQ(*buildQuery("a.", type::kAAAA, 7), fromHex("0007 0100 0001 0000 0000 0000 01 61 00 001c 0001"));
}

// An escaped dot stays inside its label, and an unprintable byte is written as a backslash and
// three decimal digits. So \25 is too short, and \300 is more than a byte can hold.
TEST(Build, NamesFromText) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: valid, and its text form reads back as `text` with a final dot
  } cases[] = {
      {"printer.lan.", nullptr},
      {"a\\.b.\\001c.", nullptr},
      {".", nullptr},
      {"a..b.", "empty label"},
      {"", "empty domain name"},
      {std::string(64, 'x') + ".", "longer than 63"},
      {"a\\25", "bad \\DDD escape"},
      {"a\\300.", "bad \\DDD escape"},
  };
  std::string name255;
  for (int i = 0; i < 4; ++i) name255 += std::string(63, 'x') + ".";  // 256 octets with the root
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes wire;
    Error err = appendNameFromText(c.text, wire);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      // A refused name leaves nothing behind in an empty buffer, even when labels before the error
      // were good.
      EXPECT_TRUE(wire.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    std::string back;
    appendNameText(wire, 0, back, false);
    EXPECT_EQ(back, c.text);
  }
  Bytes wire;
  EXPECT_TRUE(appendNameFromText(name255, wire));
}

TEST(Build, ReplyBuilderAddsAnswers) {
  Message q = parsed(testdata::kQuery);
  ReplyBuilder b(q);
  b.addA(300, {192, 0, 2, 42}).addAAAA(60, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
  // The data is a minimal SOA: two root names of one zero byte each, then five 32-bit numbers, 22
  // bytes in all.
  ASSERT_FALSE(b.addRecord(Section::kAuthority, "example.com.", type::kSOA, klass::kIN, 900,
                           fromHex("00 00 0000000100000002000000030000000400000005")));
  // Flags can be set after records are added, because this only rewrites two bytes of the header.
  b.setFlag(flag::kAA, true);
  Bytes out = std::move(b).finish();
  Message r = parsed(out);
  EXPECT_TRUE(r.aa());
  ASSERT_EQ(r.answers().size(), 2u);
  // The owner is stored as a pointer, so it reads back in the question's own spelling.
  EXPECT_EQ(r.nameAt(r.answers()[0].nameOffset), "Example.COM.");
  EXPECT_EQ(formatIpv4(*r.ipv4(r.answers()[0])), "192.0.2.42");
  EXPECT_EQ(r.answers()[0].ttl, 300u);
  EXPECT_EQ(formatIpv6(*r.ipv6(r.answers()[1])), "2001:db8::53");
  ASSERT_EQ(r.authorityCount(), 1);
  EXPECT_EQ(r.records()[2].section, Section::kAuthority);
  EXPECT_EQ(r.records()[2].ttl, 900u);
}

TEST(Build, PackWritesNamesInFull) {
  Message m = parsed(testdata::kCnameAnswer);
  Bytes packed = pack(m);
  EXPECT_GT(packed.size(), testdata::kCnameAnswer.size());
  Message p = parsed(packed);
  EXPECT_EQ(p.id(), m.id());
  EXPECT_EQ(p.flags(), m.flags());
  EXPECT_EQ(p.questionName(), m.questionName());
  EXPECT_EQ(p.question().type, m.question().type);
  ASSERT_EQ(p.records().size(), m.records().size());
  for (size_t i = 0; i < p.records().size(); ++i) {
    const Record &a = m.records()[i], &b = p.records()[i];
    // Names are compared as text, because their offsets move once the pointers are expanded.
    EXPECT_EQ(p.nameAt(b.nameOffset), m.nameAt(a.nameOffset));
    EXPECT_EQ(b.type, a.type);
    EXPECT_EQ(b.ttl, a.ttl);
  }
  // The CNAME target is no longer a pointer, and packing again changes nothing.
  EXPECT_EQ(p.rdata(p.answers()[0]).size(), 13u);
  // The data of a CNAME is a single name, so its offset can be read as one. Written in full it
  // takes 1 + 7 + 1 + 3 + 1 = 13 bytes.
  EXPECT_EQ(p.nameAt(p.answers()[0].rdataOffset), "example.com.");
  EXPECT_EQ(pack(p), packed);
}

TEST(Build, PackCanOutgrowAMessage) {
  // A 251-octet question name and 300 empty NULL records that point at it: 3.6 KB as sent,
  // about 78 KB with every owner written out.
  Bytes wire = fromHex("0001 8180 0001 012c 0000 0000");
  for (int i = 0; i < 5; ++i) {
    wire.push_back(49);
    wire.insert(wire.end(), 49, 'a');
  }
  wire.push_back(0);
  for (uint8_t b : fromHex("000a 0001")) wire.push_back(b);
  for (int i = 0; i < 300; ++i) {
    // Each record takes 12 bytes: a pointer to the question, type, class, a TTL of 60 and a data
    // length of zero.
    for (uint8_t b : fromHex("c00c 000a 0001 0000003c 0000")) wire.push_back(b);
  }
  Message m = parsed(wire);
  ASSERT_EQ(m.records().size(), 300u);
  Bytes packed = pack(m);
  // Each record grows to 251 + 10 = 261 bytes, so 300 of them take 78300. The header and question
  // add 267, which gives 78567 against a limit of 65535.
  EXPECT_GT(packed.size(), kMaxMessageSize);
  EXPECT_FALSE(Message::parse(packed)) << "too long for a message, and refused as one";
}

}  // namespace
}  // namespace vorel::dns
