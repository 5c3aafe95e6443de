// The installer download over HTTPS: an InstallerSource on the HTTP client (libcurl), which the
// Windows tray hands to fetchInstaller. Each redirect is judged before it is followed, and the whole
// download, redirects included, has one time limit.
#pragma once

#include <chrono>
#include <memory>

#include "tray/update_handoff.h"

namespace vorel {

inline constexpr std::chrono::minutes kInstallerDownloadLimit{10};

// `limit` is for tests; the tray uses kInstallerDownloadLimit.
std::unique_ptr<InstallerSource> httpInstallerSource(std::chrono::milliseconds limit = kInstallerDownloadLimit);

}  // namespace vorel
