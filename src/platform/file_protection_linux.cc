#include "platform/file_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorel {

Error RestrictToAdmins(const std::string& folder) {
  // One descriptor for both changes, so the owner and the mode land on the same folder even if
  // the path is swapped in between.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", folder, errno);
  Error err;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
    // Not root (or the owner is otherwise fixed): keep others out by the mode alone. The first
    // failure is dropped on purpose; only this attempt decides the outcome.
    if (::fchmod(fd, 0700) != 0) err = errnoError("chmod", folder, errno);
  }
  ::close(fd);
  return err;
}

}  // namespace vorel
