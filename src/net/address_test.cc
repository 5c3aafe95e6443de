/*
 * Checks splitHostPort against a table of accepted and rejected strings, with joinHostPort as its
 * inverse, and then the endpoint parsers on a name and a literal.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace vorel::net {
namespace {

TEST(Address, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    uint16_t port;
  } cases[] = {
      {"192.0.2.53:53", "192.0.2.53", 53},
      {"[2001:db8::53]:53", "2001:db8::53", 53},
      {"dns.vorel.example:443", "dns.vorel.example", 443},
      {"192.0.2.53", nullptr, 0},
      {"2001:db8::53:53", nullptr, 0},
      {"[2001:db8::53]", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:5x", nullptr, 0},
  };
  // The rejected rows lack a port, leave an IPv6 address unbracketed, or carry a bad port: 65536
  // is one past what uint16_t holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    if (!c.host) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining must restore the brackets that splitting removed.
    EXPECT_EQ(joinHostPort(hp->host, hp->port), c.in);
  }
  EXPECT_FALSE(parseUdpEndpoint("dns.vorel.example:53")) << "only IP literals";
  EXPECT_EQ(parseTcpEndpoint("[::1]:53")->address().to_string(), "::1");
}

}  // namespace
}  // namespace vorel::net
