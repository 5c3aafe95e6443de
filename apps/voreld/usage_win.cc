#include "usage.h"

namespace vorel::voreld {

const PlatformTexts& platformTexts() { return windowsTexts(); }

}  // namespace vorel::voreld
