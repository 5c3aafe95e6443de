#include <unistd.h>

#include "platform/elevation.h"

namespace vorel {

bool isElevated() { return ::geteuid() == 0; }

}  // namespace vorel
