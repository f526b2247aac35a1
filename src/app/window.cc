/*
 * Works out where a folder picker starts and looks up the window icon among the files built into
 * the executable.
 */
#include "app/window.h"

#include <filesystem>

#include "base/embedded.h"

namespace kestrel_icon {
const base::EmbeddedFile* Find(std::string_view name);
}

namespace app {

std::string PickerStartFolder(std::string_view current) {
  std::string path(current);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return "";
  // Trailing slashes are already stripped, so "/data/" yields "/" rather than "/data".
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent;
}

std::string_view WindowIcon() {
  const base::EmbeddedFile* icon = kestrel_icon::Find("kestrel-1024.png");
  return icon ? icon->data : std::string_view();
}

}  // namespace app
