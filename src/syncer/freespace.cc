// The free-space query: the one operating-system call of this package.
#include <sys/statvfs.h>

#include <filesystem>

#include "syncer/manager.h"

namespace syncer {

std::optional<uint64_t> FreeSpace(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec || path.empty()) return std::nullopt;
  while (!fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace syncer
