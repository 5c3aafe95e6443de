#include <windows.h>

#include <vector>

#include "platform/executable.h"
#include "platform/win_internal.h"

namespace vorel {

// The loader's full path of the module; a path longer than the buffer comes back cut, so the
// buffer grows until it fits (long paths can exceed MAX_PATH).
Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::systemError("GetModuleFileNameW", "the running program", ::GetLastError());
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return makeError("GetModuleFileNameW: the running program's path kept growing");
}

}  // namespace vorel
