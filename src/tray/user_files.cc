#include "tray/user_files.h"

#include <system_error>

namespace vorel {

namespace fs = std::filesystem;

Error makeUserFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errorf("{}: {}", dir.string(), ec.message());
  // Where the system keeps no such modes (Windows), the user's profile folder already does.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return Error();
}

void keepToUser(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

}  // namespace vorel
