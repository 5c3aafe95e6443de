#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "base/files.h"

// Windows keeps no Unix modes: the `mode` arguments are unused, and the agent's folders get their
// access list from RestrictToAdmins (platform/file_protection.h), which new files inherit. Paths
// are UTF-8 and reach the system as UTF-16, so any folder name works; the C runtime's wide calls
// keep errno, which isNotExist() reads.

namespace vorel {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The errno nearest to a Win32 error, for the one call made outside the C runtime.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

Error writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return errnoError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// _O_NOINHERIT: the tools the agent starts never hold its files open (Windows would then refuse to
// rename or delete them).
Result<int> openForWrite(const std::string& path) {
  int fd =
      ::_wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errnoError("open", path, errno);
  return fd;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      Error err = errnoError("read", path, errno);
      ::_close(fd);
      return err;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      ::_close(fd);
      return wrapf(fileTooLargeError(), "read {}: {} ({} bytes at most)", path, fileTooLargeError(), limit);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::_close(fd);
  return data;
}

Error writeFile(const std::string& path, std::string_view data, unsigned /*mode*/) {
  Result<int> fd = openForWrite(path);
  if (!fd) return fd.error();
  Error err = writeAllFd(*fd, data, path);
  if (::_close(*fd) != 0 && !err) err = errnoError("close", path, errno);
  return err;
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/, const std::string& tmpPath) {
  const std::string tmp = tmpPath.empty() ? path + ".tmp" : tmpPath;
  Result<int> fd = openForWrite(tmp);
  if (!fd) return fd.error();
  Error err = writeAllFd(*fd, data, tmp);
  // Flush before the rename: a crash must not leave the new name pointing at an empty file.
  if (!err && ::_commit(*fd) != 0) err = errnoError("sync", tmp, errno);
  if (::_close(*fd) != 0 && !err) err = errnoError("close", tmp, errno);
  if (err) {
    // A part-written file (a full disk) is worth nothing, and it may hold a secret: nothing is left.
    ::_wunlink(widen(tmp).c_str());
    return err;
  }
  // The C runtime's rename refuses an existing target; MoveFileEx replaces it, and WRITE_THROUGH
  // returns only once the move is on disk (what the folder's fsync does on POSIX).
  if (!::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return errnoError("rename", tmp + " " + path, errnoOf(::GetLastError()));
  }
  return Error();
}

Error makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return errnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  if (::_wmkdir(widen(path).c_str()) != 0) {
    if (errno == EEXIST) return Error();  // made by someone else meanwhile
    return errnoError("mkdir", path, errno);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::_wunlink(widen(path).c_str()) != 0 && errno != ENOENT) return errnoError("remove", path, errno);
  return Error();
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vorel
