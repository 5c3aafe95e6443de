#include "platform/command.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(WindowsCommandLine, QuotesSoTheRuntimeSplitsBackTheSameArguments) {
  struct Case {
    const char* arg;
    const char* quoted;
  } kCases[] = {
      {"netsh", "netsh"},
      {"", "\"\""},
      {"Wi-Fi 2", "\"Wi-Fi 2\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\Vorel\\", "\"C:\\Program Files\\Vorel\\\\\""},
      {"a\\\\b", "a\\\\b"},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
  }
  EXPECT_EQ(windowsCommandLine({"sc.exe", "create", "voreld", "binPath=", "\"C:\\\\x y\\\\v.exe\" run --service"}),
            "sc.exe create voreld binPath= \"\\\"C:\\\\x y\\\\v.exe\\\" run --service\"");
}

TEST(ExitStatus, CarriedThroughWrapping) {
  Error err = exitStatusError(1060);
  EXPECT_EQ(err.text(), "exit status 1060");
  Error wrapped = wrapf(err, "sc delete: {} (output)", err);
  EXPECT_EQ(exitStatusOf(wrapped), 1060);
  EXPECT_EQ(exitStatusOf(makeError("exit status 1060")), std::nullopt) << "the type carries it, not the text";
}

}  // namespace
}  // namespace vorel
