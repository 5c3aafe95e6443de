#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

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

// The C runtime reads TZ in _tzset; "UTC0" is its form of a zone named UTC with no offset.
void useUtcAsLocalTime() {
  ::_putenv_s("TZ", "UTC0");
  ::_tzset();
}

void setEnvironment(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void unsetEnvironment(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace vorel
