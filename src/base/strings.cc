// ASCII string helpers.
#include "base/strings.h"

#include <algorithm>

namespace base {
namespace {

// Shifts only A-Z and a-z by the fixed ASCII distance, so bytes above 0x7F and all other bytes
// pass through unchanged whatever the process locale.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), LowerChar);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), UpperChar);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // std::ranges::equal also requires equal lengths, so "ab" and "ABC" differ; only ASCII letters
  // are folded.
  return std::ranges::equal(a, b, [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  // An empty or wholly trimmable `s` yields an empty view; without this, substr would be called
  // with npos.
  if (b == std::string_view::npos) return {};
  // Example: "  ab " gives b=2 and last=3, so length 3-2+1=2 and the result is "ab".
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace base
