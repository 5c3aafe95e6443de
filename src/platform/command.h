// Running a system tool (resolvectl, systemctl, netsh, sc.exe): an argument list, never a shell,
// so an adapter or link name with spaces or quotes stays one argument and cannot become a command.
// The tool's standard output and standard error come back together, as the user would see them
// in a console, because they go into error texts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorel {

struct CommandOutput {
  std::string output;  // standard output and standard error, interleaved as written
  Error err;           // could not start, timed out, or a non-zero exit status
};

// The run-a-command operation, replaceable so that plans run against a recording fake.
using CommandRunner = std::function<CommandOutput(const std::vector<std::string>& args)>;

// A tool that ended with a non-zero exit status: "exit status 1060". Found through wrapping with
// err.as<ExitStatusError>().
class ExitStatusError : public ErrorNode {
 public:
  explicit ExitStatusError(long status);
  long status() const { return status_; }

 private:
  long status_;
};

Error exitStatusError(long status);

// The exit status carried by `err` or anything it wraps.
std::optional<long> exitStatusOf(const Error& err);

// A tool that has not ended this long after its start is killed: no system tool the agent runs
// needs more, and a hung one must not hold a stop or a repair forever.
inline constexpr std::chrono::seconds kCommandTimeLimit{60};

// Starts args[0] (looked up on PATH when it has no folder) with the rest as its arguments, waits
// for it within `limit`, and returns its combined output.
CommandOutput runCommand(const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = kCommandTimeLimit);

// The OS halves of runCommand: start, collect and wait for a non-empty argument list, and the
// error of a tool that ran out of time.
CommandOutput runProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit);
Error commandTimeoutError(const std::string& tool, std::chrono::milliseconds limit);

// Windows has no argument vector: a program receives one command line and splits it with the
// C runtime's rules. These build a line that splits back into exactly `args` (2n backslashes
// before a quote, quotes around anything with spaces, tabs or quotes, "" for the empty string).
std::string quoteWindowsArg(std::string_view arg);
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace vorel
