#include <pwd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/listener_owner.h"

namespace vorel {
namespace {

// The whole file, or nothing when it cannot be opened (tcp6 without IPv6).
std::optional<std::string> readAll(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inodes of this process's own sockets ("socket:[123]" links in /proc/self/fd).
std::set<uint64_t> ownSockets() {
  std::set<uint64_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkEc).string();
    if (linkEc || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    uint64_t inode = 0;
    auto [end, parsed] = std::from_chars(target.data() + 8, target.data() + target.size() - 1, inode);
    if (parsed == std::errc() && end == target.data() + target.size() - 1) out.insert(inode);
  }
  return out;
}

std::string userName(uint32_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  return found->pw_name;
}

}  // namespace

// /proc/net reflects the reader's own network namespace, which is the one the connection went to.
Error checkAgentListener(uint16_t port) {
  std::vector<PortListener> listeners;
  const std::set<uint64_t> own = ownSockets();
  for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    std::optional<std::string> text = readAll(path);
    if (!text && !v6) return errorf("can't read {}, so the program on 127.0.0.1:{} can't be checked", path, port);
    if (!text) continue;
    Result<std::vector<PortListener>> rows = parseProcNetTcp(*text, v6);
    if (!rows) return wrapf(rows.error(), "{}: {}", path, rows.error());
    for (PortListener& l : *rows) {
      if (l.port != port) continue;
      if (l.uid && *l.uid != 0) l.name = userName(*l.uid);
      l.ours = l.inode && own.count(*l.inode) > 0;
      listeners.push_back(std::move(l));
    }
  }
  return listenerVerdict(listeners, port);
}

}  // namespace vorel
