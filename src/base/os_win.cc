#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/os.h"

namespace vorel {

std::tm localCalendar(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

// The C runtime's descriptors; _O_NOINHERIT keeps the log out of the tools the agent starts.
int openLogFile(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool writeStandard(int fd, std::string_view text) {
  HANDLE handle = ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    // A console shows bytes in its own code page (437 or 850 unless someone changed it), which
    // turns every "—" into three wrong characters; its UTF-16 interface takes the text as it is.
    // Changing the console's code page instead would outlast this process in the user's window.
    std::wstring wide;
    if (!text.empty()) {
      const int size = static_cast<int>(text.size());
      wide.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)));
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    }
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
      if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return false;
      rest.remove_prefix(written);
    }
    return true;
  }
  // A file or a pipe: the bytes as they are, through the C runtime's descriptor (which writes a
  // line's end as CR LF, as the program's other output does).
  while (!text.empty()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(text.size(), 1u << 20));
    const int n = ::_write(fd, text.data(), chunk);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void releaseFreedHeap() {}

// The C runtime reads TZ in _tzset; "UTC0" is its form of a zone named UTC with no offset.
void useUtcAsLocalTime() {
  ::_putenv_s("TZ", "UTC0");
  ::_tzset();
}

void setEnvironment(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void unsetEnvironment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace vorel
