#include "platform/resolv_conf.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/text.h"

namespace vorel {
namespace {

constexpr unsigned kResolvConfMode = 0644;  // every program on the machine reads it

// The new file: the agent as the only nameservers, the original's search and options lines kept
// so that short names resolve as before.
std::string pointedContent(std::string_view original, const std::string& backupPath) {
  std::string out = fmt::format(
      "{}: DNS goes through the local Vorel agent.\n# The network's own settings are kept in {}; "
      "`voreld restore-dns` puts them back.\nnameserver 127.0.0.1\nnameserver ::1\n",
      kResolvConfMarker, backupPath);
  for (std::string_view line : splitLines(original)) {
    std::vector<std::string_view> f = splitFields(line);
    if (!f.empty() && (f[0] == "search" || f[0] == "domain" || f[0] == "options")) {
      out.append(line);
      out += '\n';
    }
  }
  return out;
}

CommandOutput asOutput(Error err) { return CommandOutput{.output = "", .err = std::move(err)}; }

// Keeps the current file (or symlink) as the backup, atomically.
Error saveBackup(const std::string& path, const std::string& backupPath) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();  // nothing to keep: without the file the C library asks 127.0.0.1 anyway
    return errnoError("stat", path, errno);
  }
  std::string tmp = backupPath + ".tmp";
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return errnoError("readlink", path, errno);
    ::unlink(tmp.c_str());
    if (::symlink(std::string(target, static_cast<size_t>(n)).c_str(), tmp.c_str()) != 0) {
      return errnoError("symlink", tmp, errno);
    }
    if (::rename(tmp.c_str(), backupPath.c_str()) != 0) return errnoError("rename", tmp, errno);
    return Error();
  }
  Result<std::string> content = readFile(path);
  if (!content) return content.error();
  return writeFileAtomic(backupPath, *content, st.st_mode & 07777, tmp);
}

}  // namespace

Result<AdapterInfo> ResolvConf::read() const {
  Result<std::string> content = readFile(path);
  if (!content) return wrapf(content.error(), "read {}: {}", path, content.error());
  AdapterInfo a;
  a.name = path;
  for (std::string_view line : splitLines(*content)) {
    std::vector<std::string_view> f = splitFields(line);
    if (f.size() >= 2 && f[0] == "nameserver") {
      addServerText(a, f[1]);
    } else if (!f.empty() && (f[0] == "search" || f[0] == "domain")) {
      // The last search or domain line wins, as in the C library.
      a.searchDomains.assign(f.begin() + 1, f.end());
    }
  }
  a.ipv6 = !a.servers6.empty();
  return a;
}

bool ResolvConf::pointed() const {
  Result<std::string> content = readFile(path, 4096);
  return content && content->rfind(kResolvConfMarker, 0) == 0;
}

Error ResolvConf::point() const {
  std::string original;
  if (pointed()) {
    // Already ours: the network's file is in the backup; keep it, refresh ours from it.
    Result<std::string> saved = readFile(backupPath);
    if (saved) original = *saved;
  } else {
    if (Error err = saveBackup(path, backupPath)) return wrapf(err, "keep a copy: {}", err);
    Result<std::string> current = readFile(path);
    if (current) original = *current;
  }
  return writeFileAtomic(path, pointedContent(original, backupPath), kResolvConfMode);
}

Error ResolvConf::restore() const {
  // A file the agent did not write is someone else's choice (or already the network's): leave it.
  if (!pointed()) return Error();
  if (::rename(backupPath.c_str(), path.c_str()) != 0) {
    if (errno == ENOENT) {
      return errorf("{} was written by the agent but the network's copy ({}) is gone", path, backupPath);
    }
    return errnoError("rename", backupPath, errno);
  }
  return Error();
}

std::vector<PointCommand> ResolvConf::pointPlan() const {
  PointCommand c{.args = {"rewrite", path}, .bestEffort = false, .adapter = path, .family = "rewrite"};
  c.inProcess = [self = *this] { return asOutput(self.point()); };
  return {c};
}

std::vector<PointCommand> ResolvConf::restorePlan() const {
  PointCommand c{.args = {"put back", path}, .bestEffort = false, .adapter = path, .family = "put back"};
  c.inProcess = [self = *this] { return asOutput(self.restore()); };
  return {c};
}

}  // namespace vorel
