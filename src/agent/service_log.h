// The service's log file, "voreld.log" in the data folder: emptied at start once it has grown past
// 4 MiB, otherwise appended to; owner read and write only.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace vorel {

inline constexpr long long kServiceLogLimit = 4194304;

// A sink writing each line to the file and then to standard error (whose failures are ignored: a
// service has no usable standard error), or nullptr when the folder or file cannot be made.
std::shared_ptr<LogSink> openServiceLog(const std::string& dataFolder);

}  // namespace vorel
