/*
 * Puts a blocking lookup under a deadline through callWithDeadline: whatever the lookup returns in
 * time, addresses or its own error, passes through unchanged, and silence becomes an OsLookupError
 * with only the timeout flag set.
 */
#include "platform/os_lookup.h"

#include "base/text.h"

namespace vorel {

Result<std::vector<std::string>> lookupWithDeadline(const std::string& name, std::chrono::milliseconds deadline,
                                                    std::function<Result<std::vector<std::string>>()> lookup) {
  auto answer = callWithDeadline<Result<std::vector<std::string>>>(std::move(lookup), deadline);
  if (!answer) {
    return makeTypedError<OsLookupError>(fmt::format("lookup {}: no answer within {}", name, formatDuration(deadline)),
                                         false, true, false);
  }
  return std::move(*answer);
}

}  // namespace vorel
