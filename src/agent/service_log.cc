#include "agent/service_log.h"

#include <sys/stat.h>

#include "base/files.h"
#include "config/config.h"
#include "platform/file_protection.h"

namespace vorel {

std::shared_ptr<LogSink> openServiceLog(const std::string& dataFolder) {
  if (makeDirs(dataFolder)) return nullptr;
  (void)RestrictToAdmins(dataFolder);  // best effort: the log must not stop the service
  const std::string path = joinFor(dataFolder, "voreld.log", kWindowsPaths);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kServiceLogLimit) {
    if (writeFile(path, "", kFileMode)) return nullptr;
  }
  std::string error;
  return fileThenStderrLogSink(path, &error);
}

}  // namespace vorel
