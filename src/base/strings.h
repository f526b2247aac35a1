// ASCII string helpers: character classes, case folding and trimming for
// protocol text, where the user's locale must not change what a byte means.
// (The <cctype> classes follow the process locale, which the window's
// toolkit sets from the user's language settings: under some locales they
// call bytes above 0x7F letters.)
#pragma once

#include <string>
#include <string_view>

namespace base {

// The six ASCII white-space characters (what isspace matches in the C locale).
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Space and tab: HTTP's optional white space around header values.
inline constexpr std::string_view kBlanks = " \t";

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `s` with A-Z turned into a-z; every other byte, UTF-8 included, unchanged.
std::string AsciiLower(std::string_view s);
// `s` with a-z turned into A-Z.
std::string AsciiUpper(std::string_view s);
// True when `a` and `b` differ at most in the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the leading and trailing characters found in `chars`. The
// result points into `s`: keep `s` alive while it is used.
std::string_view Trim(std::string_view s, std::string_view chars = kAsciiSpace);
// `s` without the leading (TrimLeft) or trailing (TrimRight) characters
// found in `chars`; the result points into `s` as well.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kAsciiSpace);
std::string_view TrimRight(std::string_view s, std::string_view chars = kAsciiSpace);

}  // namespace base
