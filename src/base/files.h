// Files with explicit modes. The agent's files are owner read/write (0600) and its folders owner
// full, others read and traverse (0755), whatever the process umask says. Every failure is an
// Error that wraps a SystemError, so isNotExist() tells a missing file apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorel {

inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kFolderMode = 0755;

// The error (wrapped with the path) for a file longer than a reader's limit.
Error fileTooLargeError();

// The whole file. A file longer than `limit` bytes is refused with fileTooLargeError() rather than
// read (configuration and markers are tiny; a huge one is damage, not data).
Result<std::string> readFile(const std::string& path, size_t limit = 1 << 20);

// Writes `data` in one write, replacing the file; created with `mode`. Not atomic: a failed write
// (a full disk) leaves the file cut short. Markers whose mere existence means something go through
// writeFileAtomic instead.
Error writeFile(const std::string& path, std::string_view data, unsigned mode = kFileMode);

// Writes `data` to `tmpPath` (default: path + ".tmp"), flushes it to disk and renames it over `path`,
// so readers see the old content or the new one, never a mix. A failed write (a full disk) removes
// the temporary file; on a rename failure it stays behind.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = kFileMode,
                      const std::string& tmpPath = "");

// Creates the folder and any missing parents with `mode`.
Error makeDirs(const std::string& path, unsigned mode = kFolderMode);

// Removes a file; a missing file is not an error.
Error removeFile(const std::string& path);

bool fileExists(const std::string& path);

// "a/b" + "c" → "a/b/c"; the folder part of a path ("a/b/c" → "a/b").
std::string joinPath(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);

}  // namespace vorel
