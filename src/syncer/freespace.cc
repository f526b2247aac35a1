// Free space at a folder that may not exist yet: asked of its nearest
// existing ancestor.
#include <filesystem>

#include "platform/platform.h"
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
  auto free = platform::FreeSpace(p.string());
  if (!free) return std::nullopt;
  return *free;
}

}  // namespace syncer
