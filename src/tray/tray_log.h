// The tray's own log file, per user: "<LOCALAPPDATA or the temporary folder>/Vorel/vorel-tray.log".
// It is started afresh once it grows past 1 MiB, so a tray that runs for years never fills a disk.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel {

inline constexpr uintmax_t kTrayLogLimit = 1048576;

// The log file's path; its folder is made (mode 0700) on every call.
Result<std::string> trayLogPath(std::string_view localAppData, std::string_view tempDir);
// Sends every log line to the file, then to standard error, and logs the start line with `pid`.
Error openTrayLog(const std::string& path, long pid);
// "If you contact support, mention this file: <path>", or "" without a path.
std::string trayLogHint(const Result<std::string>& path);

}  // namespace vorel
