#include "platform/elevation.h"

namespace vorel {

Error notElevatedError() {
  static const Error kNotElevated = fixedError("this step needs root/Administrator — re-run elevated");
  return kNotElevated;
}

}  // namespace vorel
