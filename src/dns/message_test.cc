/*
 * Checks parsing, name text and address formatting against small hand-written messages. Most tests
 * build bytes from hex, parse them and compare what the accessors return; the name and IPv6 tables
 * call the converters directly. ASSERT guards each parse whose result is used afterwards, because
 * the following lines dereference it. In the hex strings the first 12 bytes are the header, so
 * c00c points at whatever comes right after it.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include "dns/name.h"
#include "dns/testdata.h"

namespace vorel::dns {
namespace {

using testdata::fromHex;

TEST(Message, ParsesQueryHeaderQuestionAndOpt) {
  auto m = Message::parse(testdata::kQuery);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id(), 0x1234);
  EXPECT_FALSE(m->qr());
  EXPECT_EQ(m->opcode(), opcode::kQuery);
  EXPECT_TRUE(m->rd());
  EXPECT_TRUE(m->cd());
  EXPECT_FALSE(m->tc());
  EXPECT_EQ(m->rcode(), 0);
  EXPECT_EQ(m->questionCount(), 1);
  EXPECT_EQ(m->questionName(), "example.com.");
  // nameAt() keeps the case as sent, while questionName() above lowers it.
  EXPECT_EQ(m->nameAt(m->question().nameOffset), "Example.COM.");
  EXPECT_EQ(m->question().type, type::kA);
  EXPECT_EQ(m->question().klass, klass::kIN);
  ASSERT_NE(m->opt(), nullptr);
  EXPECT_EQ(m->opt()->klass, 1232);
  EXPECT_EQ(m->opt()->ttl, 0x8000u);
  EXPECT_EQ(m->opt()->section, Section::kAdditional);
}

TEST(Message, ParsesCompressedAnswerWithTtlOffsets) {
  // A mutable copy, since the TTL and the ID are overwritten below.
  std::vector<uint8_t> wire = testdata::kCnameAnswer;
  auto m = Message::parse(wire);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->answers().size(), 2u);
  const Record& cname = m->answers()[0];
  const Record& a = m->answers()[1];
  EXPECT_EQ(cname.type, type::kCNAME);
  EXPECT_EQ(cname.ttl, 3600u);
  EXPECT_EQ(m->nameAt(cname.nameOffset), "www.example.com.");
  // The data of a CNAME is itself a name, so its data offset works as a name offset.
  EXPECT_EQ(m->nameAt(cname.rdataOffset), "example.com.");
  EXPECT_EQ(m->nameAt(a.nameOffset), "example.com.");
  ASSERT_TRUE(m->ipv4(a));
  EXPECT_EQ(formatIpv4(*m->ipv4(a)), "93.184.216.34");
  EXPECT_FALSE(m->ipv6(a));
  EXPECT_EQ(m->opt(), nullptr);
  // The TTL offsets point at the TTLs: patching them there is what a re-parse sees.
  writeU32(&wire[a.ttlOffset], 7);
  setMessageId(wire, 0x0102);
  // Parsing again is needed to see the new TTL: m decoded its TTLs into the index, although its
  // id() reads the live bytes.
  auto patched = Message::parse(wire);
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->answers()[1].ttl, 7u);
  EXPECT_EQ(patched->answers()[0].ttl, 3600u);
  EXPECT_EQ(patched->id(), 0x0102);
}

TEST(Message, ManyRecordsSpillOutOfTheInlineIndex) {
  std::vector<uint8_t> wire = fromHex("0001 8180 0001 0014 0000 0000 01 61 00 0001 0001");
  // Low byte of the answer count, which must match the number of records appended below.
  wire[7] = 20;
  for (uint8_t i = 0; i < 20; ++i) {
    auto rr = fromHex("c00c 0001 0001 0000003c 0004 0a000000");
    rr.back() = i;
    wire.insert(wire.end(), rr.begin(), rr.end());
  }
  auto m = Message::parse(wire);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->records().size(), 20u);
  EXPECT_EQ(formatIpv4(*m->ipv4(m->records()[19])), "10.0.0.19");
  // The copy must bring the heap index along, not just the inline array.
  Message copy = *m;
  EXPECT_EQ(copy.records().size(), 20u);
}

TEST(Message, NameTextEscapesSpecialBytes) {
  // Labels "A.b" and "\x01 z" under the root.
  auto wire = fromHex("0000 0000 0001 0000 0000 0000 03 412e62 03 01207a 00 0001 0001");
  auto m = Message::parse(wire);
  ASSERT_TRUE(m) << m.error().text();
  // The dot inside the first label is escaped, or it would read as a label break; bytes 1 and 32
  // become three decimal digits.
  EXPECT_EQ(m->questionName(), "a\\.b.\\001\\032z.");
  struct Case {
    const char* name;
    const char* wire;
    const char* asSent;
    const char* lowered;
  } cases[] = {
      {"root", "00", ".", "."},
      {"presentation specials", "07 222829 3b40245c 00", "\\\"\\(\\)\\;\\@\\$\\\\.", "\\\"\\(\\)\\;\\@\\$\\\\."},
      {"bytes outside printable ASCII", "05 00 7f ff 41 7e 00", "\\000\\127\\255A~.", "\\000\\127\\255a~."},
      {"two labels", "03 576557 03 436f4d 00", "WeW.CoM.", "wew.com."},
  };
  // These bare names are passed at offset 0 with no header around them. The root has no labels, so
  // its single dot comes from a special case in appendNameText().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> name = fromHex(c.wire);
    std::string asSent = "kept:", lowered;
    appendNameText(name, 0, asSent, false);
    appendNameText(name, 0, lowered, true);
    EXPECT_EQ(asSent, std::string("kept:") + c.asSent) << "appends to what the buffer holds";
    EXPECT_EQ(lowered, c.lowered);
  }
}

TEST(Message, RejectsMalformed) {
  std::string longName;
  // The scan stops at the 64th label, at 256 octets, before it sees the root. With 63 labels the
  // name would be 63 * 4 + 1 = 253 and pass.
  for (int i = 0; i < 64; ++i) longName += "03616161";  // 64 labels of 4 octets: 257 with the root
  // Offsets matter in the pointer cases. In the ping-pong case the first question sits at 12 and
  // points to 18, where the second points back to 12. In the looping CNAME the data starts at 23
  // (0x17), so c017 points to itself. In the last case the data is only 03 61, so the label needs
  // two bytes that lie beyond the record.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    const char* want;
  } cases[] = {
      {"short header", fromHex("1234 0100 0001"), "shorter than a header"},
      {"missing question", fromHex("1234 0100 0001 0000 0000 0000"), "name runs past the end"},
      {"label past end", fromHex("1234 0100 0001 0000 0000 0000 05 6162"), "label runs past the end"},
      {"question cut", fromHex("1234 0100 0001 0000 0000 0000 00 0001"), "question runs past the end"},
      {"pointer to itself", fromHex("1234 0100 0001 0000 0000 0000 c00c 0001 0001"), "compression pointer loop"},
      {"pointer ping-pong", fromHex("1234 0100 0002 0000 0000 0000 c012 0001 0001 c00c 0001 0001"),
       "compression pointer loop"},
      {"pointer past end", fromHex("1234 0100 0001 0000 0000 0000 c0ff 0001 0001"), "pointer past the end"},
      {"pointer cut", fromHex("1234 0100 0001 0000 0000 0000 c0"), "pointer runs past the end"},
      {"extended label type", fromHex("1234 0100 0001 0000 0000 0000 41 00 0001 0001"), "unsupported label type"},
      {"name over 255", fromHex("1234 0100 0001 0000 0000 0000" + longName + "00 0001 0001"),
       "name longer than 255 octets"},
      {"counts exceed data", fromHex("1234 8100 0000 ffff 0000 0000"), "record counts exceed the message"},
      {"record data past end", fromHex("1234 8100 0000 0001 0000 0000 00 0001 0001 00000000 0004 0102"),
       "record data runs past the end"},
      {"A of five bytes", fromHex("1234 8100 0000 0001 0000 0000 00 0001 0001 00000000 0005 0102030405"),
       "longer than its type allows"},
      {"AAAA of four bytes", fromHex("1234 8100 0000 0001 0000 0000 00 001c 0001 00000000 0004 01020304"),
       "too short for its type"},
      {"CNAME with a looping name", fromHex("1234 8100 0000 0001 0000 0000 00 0005 0001 00000000 0002 c017"),
       "compression pointer loop"},
      {"CNAME name past its data", fromHex("1234 8100 0000 0001 0000 0000 00 0005 0001 00000000 0002 0361 6263 00"),
       "label runs past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::parse(c.wire);
    ASSERT_FALSE(m);
    // Looks for a fragment, because parse() wraps the reason in a prefix and a byte offset.
    EXPECT_NE(m.error().text().find(c.want), std::string::npos) << m.error().text();
  }
  std::vector<uint8_t> huge(65536, 0);
  // Sets the question count to 1; the zeros after the header then form a complete root question,
  // so only the size, one byte over the limit, is wrong.
  huge[5] = 1;
  EXPECT_FALSE(Message::parse(huge));
}

TEST(Message, FormatsIpv6) {
  // The fourth case has a lone zero group, which stays "0", and a pair, which shrinks; the fifth
  // ends in its longest run.
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"20010db8000000000000000000000053", "2001:db8::53"},
      {"00000000000000000000000000000001", "::1"},
      {"00000000000000000000000000000000", "::"},
      {"20010db8000100000001000000000001", "2001:db8:1:0:1::1"},
      {"20010db8000000010000000000000000", "2001:db8:0:1::"},
  };
  for (const Case& c : cases) {
    auto bytes = fromHex(c.hex);
    std::array<uint8_t, 16> a;
    // Each hex string must give exactly 16 bytes, as the copy takes them all and the array holds
    // no more.
    std::copy(bytes.begin(), bytes.end(), a.begin());
    EXPECT_EQ(formatIpv6(a), c.want);
  }
}

}  // namespace
}  // namespace vorel::dns
