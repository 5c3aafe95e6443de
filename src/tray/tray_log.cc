#include "tray/tray_log.h"

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "tray/user_files.h"

namespace vorel {

namespace fs = std::filesystem;

Result<std::string> trayLogPath(std::string_view localAppData, std::string_view tempDir) {
  const fs::path dir = fs::path(localAppData.empty() ? tempDir : localAppData) / "Vorel";
  if (Error err = makeUserFolder(dir)) return err;
  return (dir / "vorel-tray.log").string();
}

Error openTrayLog(const std::string& path, long pid) {
  std::error_code ec;
  // Strictly larger: a file of exactly the limit is appended to.
  if (const uintmax_t size = fs::file_size(path, ec); !ec && size > kTrayLogLimit) fs::remove(path, ec);
  std::string why;
  std::shared_ptr<LogSink> sink = fileThenStderrLogSink(path, &why);
  if (!sink) return makeError(why);
  setLogSink(std::move(sink));
  logf("[tray] --- started (pid {}) ---", pid);
  return Error();
}

std::string trayLogHint(const Result<std::string>& path) {
  if (!path || path->empty()) return "";
  return "If you contact support, mention this file: " + *path;
}

}  // namespace vorel
