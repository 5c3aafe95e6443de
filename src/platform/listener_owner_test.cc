#include "platform/listener_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorel {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kPort = 8453;

PortListener rootOn(uint32_t address) { return PortListener{.address = address, .port = kPort, .uid = 0}; }
PortListener userOn(uint32_t address, uint32_t uid, std::string name) {
  return PortListener{.address = address, .port = kPort, .uid = uid, .name = std::move(name)};
}
PortListener processOn(uint32_t address, uint32_t pid, std::string name, bool agent) {
  return PortListener{.address = address, .port = kPort, .pid = pid, .name = std::move(name), .agent = agent};
}

TEST(ListenerVerdict, OnlyTheAgentsListenersAreBelieved) {
  const std::string impostor = "Something other than the Vorel agent is listening on 127.0.0.1:8453 (";
  const std::string tail = "), so nothing was sent to it. Restart the computer; if this comes back, contact support.";
  const std::string unknown =
      "Couldn't tell which program is listening on 127.0.0.1:8453, so nothing was sent to it. Try again in a minute.";
  PortListener own = userOn(kLoopback, 1000, "ann");
  own.ours = true;
  struct Case {
    const char* name;
    std::vector<PortListener> listeners;
    std::string err;  // "" when believed
  } cases[] = {
      {"root on loopback (Linux)", {rootOn(kLoopback)}, ""},
      {"root on any address", {rootOn(0)}, ""},
      {"the service's process (Windows)", {processOn(kLoopback, 4242, "voreld.exe", true)}, ""},
      {"this process's own listener", {own}, ""},
      {"another user on loopback", {userOn(kLoopback, 65534, "nobody")},
       impostor + "a program of user nobody, id 65534" + tail},
      {"a user the system cannot name", {userOn(kLoopback, 4321, "")}, impostor + "a program of user id 4321" + tail},
      {"another process (Windows)", {processOn(kLoopback, 77, "evil.exe", false)},
       impostor + "evil.exe, process 77" + tail},
      {"a process without a name", {processOn(0, 78, "", false)}, impostor + "process 78" + tail},
      {"an owner nobody reports", {PortListener{.address = kLoopback, .port = kPort}},
       impostor + "a program the system does not name" + tail},
      // A listener on the any address takes loopback connections too, whoever holds 127.0.0.1.
      {"the agent, and another user on any address", {rootOn(kLoopback), userOn(0, 1000, "ann")},
       impostor + "a program of user ann, id 1000" + tail},
      {"others elsewhere do not matter",
       {rootOn(kLoopback), userOn(0x7f000002, 1000, "ann"), PortListener{.address = 0, .port = 80, .uid = 1000}}, ""},
      {"nothing on the port", {PortListener{.address = 0, .port = 80, .uid = 0}}, unknown},
      {"no listeners at all", {}, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = listenerVerdict(c.listeners, kPort);
    EXPECT_EQ(err.text(), c.err);
    if (c.err.empty()) continue;
    const ListenerRefusedError* refused = err.as<ListenerRefusedError>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->listener.has_value(), c.err != unknown);
  }
}

TEST(ProcNetTcp, ReadsTheListenersWithTheirOwners) {
  // As Linux prints them on a little-endian machine: 127.0.0.1:8453 (root), 0.0.0.0:8453 (65534),
  // an established connection, and a listener on 127.0.0.53:53.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2105 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4101 1 0 100 0 0 "
      "10 0\n"
      "   1: 00000000:2105 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4102 1 0 100 0 0 "
      "10 0\n"
      "   2: 0100007F:2105 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 4103 1 0 20 4 30 "
      "10 -1\n"
      "   3: 3500007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 4104 1 0 100 0 0 "
      "10 0\n";
  const std::string rest = " 0A 00000000:00000000 00:00000000 00000000  1000        0 ";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2105 00000000000000000000000000000000:0000" + rest + "5101 1\n"
      "   1: 0000000000000000FFFF00000100007F:2105 00000000000000000000000000000000:0000" + rest + "5102 1\n"
      "   2: 00000000000000000000000001000000:2105 00000000000000000000000000000000:0000" + rest + "5103 1\n";
  if constexpr (std::endian::native == std::endian::big) GTEST_SKIP() << "the sample is a little-endian machine's";
  Result<std::vector<PortListener>> rows = parseProcNetTcp(v4, false);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<PortListener>{
                       {.address = kLoopback, .port = kPort, .uid = 0, .inode = 4101},
                       {.address = 0, .port = kPort, .uid = 65534, .inode = 4102},
                       {.address = 0x7f000035, .port = 53, .uid = 101, .inode = 4104},
                   }));
  // [::] and [::ffff:127.0.0.1] take IPv4 connections; [::1] does not.
  rows = parseProcNetTcp(v6, true);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<PortListener>{
                       {.address = 0, .port = kPort, .uid = 1000, .inode = 5101},
                       {.address = kLoopback, .port = kPort, .uid = 1000, .inode = 5102},
                   }));
  for (const char* bad : {"h\n   0: 0100007F:2105 00000000:0000 0A\n",
                          "h\n   0: 0100007F:21Z5 00000000:0000 0A 0:0 0:0 0 0 0 9 1\n",
                          "h\n   0: 0100007F:2105 00000000:0000 0A 0:0 0:0 0 x 0 9 1\n"}) {
    EXPECT_FALSE(parseProcNetTcp(bad, false)) << bad;
  }
}

// The system's own table, read for a listener of this process: it is believed, and a port where
// nothing listens is not.
TEST(CheckAgentListener, ThisProcesssOwnListenerIsBelievedAndAnEmptyPortIsNot) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  Error err = checkAgentListener(port);
  EXPECT_FALSE(err) << err.text();
  listener.close();
  err = checkAgentListener(port);
  ASSERT_TRUE(err.as<ListenerRefusedError>()) << err.text();
  EXPECT_FALSE(err.as<ListenerRefusedError>()->listener);
}

}  // namespace
}  // namespace vorel
