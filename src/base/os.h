// The few things the portable part of base asks of the system it runs on. Each has one
// implementation per system (os_posix.cc, os_win.cc); code elsewhere asks here instead of testing
// the system with the preprocessor.
#pragma once

#include <ctime>
#include <string>

namespace vorel {

#ifdef _WIN32
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// The calendar time of `secs` in this computer's time zone (the C library's thread-safe form).
std::tm localCalendar(std::time_t secs);

// Opens `path` for appending log lines: created owner read/write when missing, and not inherited
// by the programs the agent starts. -1 on failure, with errno set.
int openLogFile(const std::string& path);

// Makes this process's local time zone UTC (for tests that pin the log's timestamps).
void useUtcAsLocalTime();

// Sets or removes one of this process's environment variables (tests; the C runtime's own copy, which
// getenv reads). Windows keeps no empty variables: an empty value removes it there.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

}  // namespace vorel
