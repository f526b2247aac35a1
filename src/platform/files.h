// Files through the OS where the standard library cannot say enough: a
// regular file read whole through one descriptor, so that what was checked
// is what is read, and the file a lock is held on.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace platform {

// Codes of a refused read; only programs read them.
inline constexpr base::Code kNotRegular{"platform.not_regular"};
inline constexpr base::Code kTooLarge{"platform.too_large"};

struct ReadOptions {
  int64_t maxSize = std::numeric_limits<int64_t>::max();
  // False refuses a path whose last element is a symbolic link.
  bool followLink = true;
};

struct FileContents {
  std::string data;
  int64_t modifiedUnix = 0;  // the last change, in seconds since 1970
};

// Reads a regular file of at most `maxSize` bytes. Failures: the system's
// ("open", "stat" or "read" and the path), kNotRegular, kTooLarge.
base::Result<FileContents> ReadRegularFile(const std::string& path,
                                           const ReadOptions& options = {});

// Opens `path` for a lock (TryLockFile), creating it with mode 0600.
base::Result<UniqueFd> OpenLockFile(const std::string& path);

}  // namespace platform
