// The few things the portable part of base asks of the system it runs on. Each has one
// implementation per system (os_posix.cc, os_win.cc); code elsewhere asks here instead of testing
// the system with the preprocessor.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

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

// Writes all of the UTF-8 `text` to standard output (`fd` 1) or standard error (2); false when the
// stream refuses it. On a Windows console it goes through the console's UTF-16 interface, so
// non-ASCII text shows as written whatever code page the console has; to a file or a pipe (and on
// POSIX systems) the bytes go out unchanged.
bool writeStandard(int fd, std::string_view text);

// Gives the pages of freed heap memory back to the system. glibc keeps the pages of freed chunks
// inside its arenas resident, so a burst's peak stays in the resident size; this walks every arena
// once under its lock (0.7 ms for an 18 MB heap with 6 MB free), for the end of a burst, never per
// request. Windows' heap decommits large free blocks itself: there it does nothing.
void releaseFreedHeap();

// Makes this process's local time zone UTC (for tests that pin the log's timestamps).
void useUtcAsLocalTime();

// Sets or removes one of this process's environment variables (tests; the C runtime's own copy, which
// getenv reads). Windows keeps no empty variables: an empty value removes it there.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

}  // namespace vorel
