#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorel
