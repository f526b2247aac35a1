// Files compiled into the binary (see cmake/embed.py).
#pragma once

#include <string_view>
#include <vector>

namespace base {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, "a/b.js"
  std::string_view data;
};

}  // namespace base
