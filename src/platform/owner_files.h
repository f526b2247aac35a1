// Folders and appended files created with a given mode (narrowed by the
// umask as any creation is), for what the device jobs keep owner-only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The folder or file exists already; only programs read it.
inline constexpr base::Code kExists{"platform.exists"};

// Creates the folder `path` (its parent must exist) with `mode`. Fails with
// kExists when something is there already.
base::Status MakeDir(const std::string& path, int mode);

// Appends `data` to `path` in one write, creating the file with `mode` when
// it is missing.
base::Status AppendToFile(const std::string& path, std::string_view data, int mode);

}  // namespace platform
