#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/command.h"

namespace vorel {
namespace {

TEST(RunCommand, ArgumentsAreNotShellWordsAndOutputIsCombined) {
  CommandOutput out = runCommand({"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2", "sh", "two words", "$HOME", ";x"});
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.output, "two words|$HOME|;x|oops\n");
}

TEST(RunCommand, FailuresNameWhatHappened) {
  CommandOutput exited = runCommand({"sh", "-c", "echo no such link; exit 3"});
  EXPECT_EQ(exited.err.text(), "exit status 3");
  EXPECT_EQ(exitStatusOf(exited.err), 3);
  EXPECT_EQ(exited.output, "no such link\n");

  CommandOutput missing = runCommand({"vorel-no-such-tool"});
  EXPECT_EQ(missing.err.text(), "start vorel-no-such-tool: No such file or directory");
  EXPECT_EQ(exitStatusOf(missing.err), std::nullopt);

  auto start = std::chrono::steady_clock::now();
  CommandOutput hung = runCommand({"sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_EQ(hung.err.text(), "sleep did not finish within 200ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the tool must be killed";
}

TEST(RunCommand, TheToolInheritsNoSocketOfOurs) {
  // A bound socket without close-on-exec, as Asio opens them: the tool must not hold it.
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // The shell names what each of its descriptors is: /dev/null and the output pipe, no socket.
  // (The glob's own listing of the folder is closed by the time readlink looks: `|| :`.)
  CommandOutput out = runCommand({"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || :; done"});
  ::close(held);
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_NE(out.output.find("/dev/null\n"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("socket:"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace vorel
