// What the device jobs leave in a backup folder, as tests of a pulled cable
// check it: copies of an identity area, and full-flash backups the backup
// list would offer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"

namespace testsupport {

// Whether a file anywhere under `backups` holds exactly `area`.
inline bool HoldsCopyOf(const std::filesystem::path& backups, const std::string& area) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(backups, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && it->file_size(fec) == area.size() &&
        base::ReadFile(it->path()).value_or("") == area) {
      return true;
    }
  }
  return false;
}

// The full-flash backups under `backups`, named as the backup list finds them.
inline std::vector<std::string> FullFlashFiles(const std::filesystem::path& backups) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(backups, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with("-full-flash.bin") || name == "full-flash-before-restore.bin") {
      out.push_back(it->path().string());
    }
  }
  return out;
}

}  // namespace testsupport
