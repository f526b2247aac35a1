// Internals of the factory package, exposed for its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "factory/factory.h"

namespace factory {

// Letters, digits, "-", "." and "_" kept, everything else "_"; "" becomes
// "unknown".
std::string sanitizePathPart(std::string_view s);

// Query-value escaping with spaces as "+".
std::string queryEscape(std::string_view s);

struct Fetched {
  int status = 0;
  std::string body;
};

// Runs one exchange and keeps at most `limit` bytes of the body.
base::Result<Fetched> fetchLimited(const base::Context& ctx, const base::http::Client& client,
                                   const base::http::ClientRequest& req, size_t limit);

// Finds an embedded file by its path ("firmware/bootloader.bin").
using Finder = std::function<const base::EmbeddedFile*(std::string_view)>;

// Verify and Extract over any list of files and any embedded store.
base::Status verifyFiles(const std::vector<Segment>& files, const Finder& find);
base::Result<std::filesystem::path> extractFiles(const std::filesystem::path& dir,
                                                 const std::vector<Segment>& files,
                                                 const Finder& find);

}  // namespace factory
