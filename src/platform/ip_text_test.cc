#include "platform/ip_text.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(IpText, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } kCases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::", "fe80::"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"12345::", nullptr},
      {"::g", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto ip = parseIp(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(formatIp(*ip), c.out);
  }
}

TEST(IpText, LoopbackAndMapped) {
  EXPECT_TRUE(parseIp("127.8.9.10")->isLoopback());
  EXPECT_TRUE(parseIp("::1")->isLoopback());
  EXPECT_TRUE(parseIp("::ffff:127.0.0.1")->isLoopback());
  EXPECT_FALSE(parseIp("::2")->isLoopback());
  EXPECT_FALSE(parseIp("128.0.0.1")->isLoopback());
  EXPECT_TRUE(parseIp("::ffff:1.2.3.4")->isV4Mapped());
  EXPECT_FALSE(parseIp("1.2.3.4")->isV4Mapped());
}

}  // namespace
}  // namespace vorel
