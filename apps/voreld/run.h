// The `run` verb: the agent itself, in the foreground or under the service manager (-service).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vorel::voreld {

Error runVerb(const std::vector<std::string>& args);

}  // namespace vorel::voreld
