#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/executable.h"

namespace vorel {

// The kernel's own link is absolute and survives a relative argv[0] or a changed working folder.
Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return errnoError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) == sizeof buf) return errorf("readlink /proc/self/exe: path longer than {}", PATH_MAX);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vorel
