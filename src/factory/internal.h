// Internals of the factory package, exposed for its tests.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "factory/factory.h"

namespace factory {

// A failed integrity check of factory firmware: code kIntegrity and the
// formatted detail after the usual lead.
template <typename... Args>
base::Error IntegrityError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Error(kIntegrity, "factory firmware failed its integrity check: " +
                                     fmt::format(f, std::forward<Args>(args)...));
}

// `s` without surrounding white space and trailing slashes: a site origin.
std::string_view TrimSlashes(std::string_view s);

// Letters, digits, "-", "." and "_" kept, everything else "_"; "" becomes
// "unknown".
std::string SanitizePathPart(std::string_view s);

// Query-value escaping with spaces as "+".
std::string FormEscape(std::string_view s);

// Finds an embedded file by its path ("firmware/bootloader.bin").
using Finder = std::function<const base::EmbeddedFile*(std::string_view)>;

// Verify and Extract over any list of files and any embedded store.
base::Status VerifyFiles(const std::vector<BuiltinFile>& files, const Finder& find);
base::Result<std::filesystem::path> ExtractFiles(const std::filesystem::path& dir,
                                                 const std::vector<BuiltinFile>& files,
                                                 const Finder& find);

}  // namespace factory
