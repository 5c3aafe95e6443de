// The tray's files live in the user's own folders (LOCALAPPDATA on Windows, the XDG state folder
// on Linux): folders only the user may enter, files only the user may read. Portable through
// std::filesystem, since the tray builds for both systems.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace vorel {

// Makes `dir` and its missing parents, and gives `dir` itself mode 0700.
Error makeUserFolder(const std::filesystem::path& dir);
// Gives an existing file mode 0600.
void keepToUser(const std::filesystem::path& file);

}  // namespace vorel
