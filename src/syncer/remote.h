// Records of the community site's plays API as the catalog client reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "library/index.h"

namespace syncer {

struct RemoteFirmware {
  bool available = false;
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::string format;
};

struct AuthorProfile {
  std::string name;
  bool isOfficial = false;
  std::string avatarUrl;
};

// One play of a listing page. `raw` keeps the object exactly as the site sent
// it (every key, in the site's order); it is what the play's meta record
// stores.
struct RemotePlay {
  int64_t id = 0;
  std::string slug;
  std::string source;
  int64_t revisionId = 0;
  library::Text title, description, instructions, changelog;
  std::string categoryKey;
  std::string category;
  std::vector<std::string> tags;
  std::vector<std::string> supportedDevices;
  bool motionOnly = false;
  bool mustPlay = false;
  bool multiDevice = false;
  bool childFriendly = false;
  bool isOfficial = false;
  std::string author;
  std::optional<AuthorProfile> authorProfile;
  std::string image;
  std::string thumbnail;
  std::vector<std::string> images;
  std::string publishedAt;
  std::optional<std::string> updatedAt;
  int64_t downloads = 0, hearts = 0, favorites = 0, commentCount = 0, views = 0;
  std::string downloadUrl;
  std::optional<RemoteFirmware> firmware;
  base::Json raw;
};

struct DiscoveryEntry {  // an element of discoveryTags or discoveryTabs
  std::string key;
  library::Text name;
  bool enabled = false;
  bool visible = false;  // tabs only
};

struct ListResponse {
  bool ok = false;
  std::vector<RemotePlay> plays;
  int64_t total = 0;
  bool hasMore = false;
  std::map<std::string, int64_t> deviceCounts;
  std::vector<DiscoveryEntry> discoveryTags;
  std::vector<DiscoveryEntry> discoveryTabs;
  std::string taxonomyVersion;
  std::vector<int64_t> recommendations;  // ids of bootstrap.recommendations
};

// Decoders; a value of the wrong type is a failure naming the key. A null
// value decodes to an empty play. Each takes its value whole: a play keeps
// its record as `raw`.
base::Result<RemotePlay> RemotePlayFromJson(base::Json v);
base::Result<ListResponse> ListResponseFromJson(base::Json v);

// The play offers a firmware the system can install: available, with a URL,
// in the merged-image format (or no format named).
bool Installable(const RemotePlay& p);

inline constexpr const char* kMergedFormat = "esp-merged-0x0";

}  // namespace syncer
