// The absolute path of the running program: what `install` registers as the service's command.
#pragma once

#include <string>

#include "base/result.h"

namespace vorel {

Result<std::string> executablePath();

}  // namespace vorel
