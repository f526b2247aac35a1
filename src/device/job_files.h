// Files the device jobs leave in the backup folder: whole, owner-only and
// never replacing an earlier backup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace device {

// Reads at most `limit` bytes of a file.
base::Result<std::string> readAtMost(const std::string& path, size_t limit);

// Replaces `path` with an owner-only (0600) file holding `data`, through a
// hidden temporary file beside it (base::AtomicFile).
base::Status writePrivateFile(const std::string& path, std::string_view data);

// Creates `dir` and its missing parents; the folders this creates are
// owner-only (0700).
base::Status makePrivateDirs(const std::string& dir);

// Creates `dir`, owner-only; fails when it exists already.
base::Status makeNewPrivateDir(const std::string& dir);

// Appends `line` and a line feed to `path`, creating the file when missing.
base::Status appendLine(const std::string& path, std::string_view line);

}  // namespace device
