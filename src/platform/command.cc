#include "platform/command.h"

#include "base/text.h"

namespace vorel {

ExitStatusError::ExitStatusError(long status)
    : ErrorNode(fmt::format("exit status {}", status)), status_(status) {}

Error exitStatusError(long status) { return makeTypedError<ExitStatusError>(status); }

std::optional<long> exitStatusOf(const Error& err) {
  if (auto* exit = err.as<ExitStatusError>()) return exit->status();
  return std::nullopt;
}

CommandOutput runCommand(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  if (args.empty()) return CommandOutput{.output = "", .err = makeError("run: no program given")};
  return runProgram(args, limit);
}

Error commandTimeoutError(const std::string& tool, std::chrono::milliseconds limit) {
  return errorf("{} did not finish within {} and was stopped", tool, formatDuration(limit));
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it: double them too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArg(arg);
  }
  return line;
}

}  // namespace vorel
