// Small helpers shared by the Core's source files.
#pragma once

#include <string>
#include <string_view>

namespace core {

// `s` without leading and trailing white space.
inline std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace core
