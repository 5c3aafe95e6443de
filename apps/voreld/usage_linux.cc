#include "usage.h"

namespace vorel::voreld {

const PlatformTexts& platformTexts() { return linuxTexts(); }

}  // namespace vorel::voreld
