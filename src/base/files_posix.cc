#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace vorel {
namespace {

Error writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Opens for writing with exactly `mode` (the umask would otherwise narrow it, and an existing file
// keeps its old mode unless told).
Result<int> openForWrite(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", path, errno);
  if (::fchmod(fd, mode) != 0) {
    Error err = errnoError("chmod", path, errno);
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errnoError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return wrapf(fileTooLargeError(), "read {}: {} ({} bytes at most)", path, fileTooLargeError(), limit);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Result<int> fd = openForWrite(path, mode);
  if (!fd) return fd.error();
  Error err = writeAllFd(*fd, data, path);
  if (::close(*fd) != 0 && !err) err = errnoError("close", path, errno);
  return err;
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, const std::string& tmpPath) {
  const std::string tmp = tmpPath.empty() ? path + ".tmp" : tmpPath;
  Result<int> fd = openForWrite(tmp, mode);
  if (!fd) return fd.error();
  Error err = writeAllFd(*fd, data, tmp);
  // Flush before the rename: a crash must not leave the new name pointing at an empty file.
  if (!err && ::fsync(*fd) != 0) err = errnoError("sync", tmp, errno);
  if (::close(*fd) != 0 && !err) err = errnoError("close", tmp, errno);
  if (err) {
    // A part-written file (a full disk) is worth nothing, and it may hold a secret: nothing is left.
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename", tmp + " " + path, errno);
  // Make the rename itself durable; a failure here changes nothing the caller can act on.
  int dir = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Error();
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return Error();  // made by someone else meanwhile
    return errnoError("mkdir", path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) return errnoError("chmod", path, errno);
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return Error();
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorel
