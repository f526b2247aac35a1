// From what the site sends and what is on disk to the library index.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "library/index.h"
#include "syncer/catalog.h"
#include "syncer/remote.h"

namespace syncer {

// What is on disk for one play ("local" of its meta record).
struct LocalState {
  int64_t revisionId = 0;  // site revision of the downloaded firmware; 0 when none
  std::string sha256;      // lower-case digest of firmware.bin; "" when none
  int64_t firmwareSize = 0;
  std::map<std::string, std::string> assets;  // picture key -> source URL
  std::string avatar;                         // "avatars/<name>" or ""
  base::Time syncedAt{};
};

// A play's meta.json: the site's record as last listed (null when the record
// was made by a firmware download of a play never synced) and the local state.
struct MetaFile {
  base::Json remote;  // null or the site's object
  LocalState local;
};

// The meta record at `path`; nothing when it is missing or unreadable.
std::optional<MetaFile> ReadMetaFile(const std::string& path);

// Meta records by play folder name; null for a folder whose record is
// missing or unreadable.
using MetaMap = std::map<std::string, std::shared_ptr<const MetaFile>>;

// The record of every play folder (named by a valid slug) under `root`, read
// on `threads` threads.
MetaMap ReadMetaRecords(const std::string& root, int threads);

base::Json ToJson(const LocalState& s);
base::Json ToJson(const MetaFile& m);
base::Result<MetaFile> MetaFromJson(const base::Json& v);

// The seven fixed categories, in index order, with zero counts.
const std::vector<library::Category>& Categories();

// The picture extension of a URL: .gif .jpg .png .jpeg or .webp (the default).
std::string ExtOf(std::string_view url);
// Picture key -> source URL of the pictures a sync stores for the play: all
// of them with `includeGallery`, otherwise the thumbnail (or the cover).
std::map<std::string, std::string> WantedAssets(const RemotePlay& p, bool includeGallery);
// "gallery/12.png" -> 12; anything unreadable is 0.
int64_t GalleryIndex(std::string_view key);
// An absolute URL for a picture reference: absolute http(s) URLs as they are,
// references resolved on the origin, "" for anything else.
std::string ResolveRemoteUrl(std::string_view origin, std::string_view ref);

// ResolveRemoteUrl for one origin, which is parsed once: a plain path (no
// query, escapes, dot segments or empty segments) is set after the origin's
// scheme and host as the full resolution would set it.
class SiteResolver {
 public:
  explicit SiteResolver(std::string origin);
  std::string Resolve(std::string_view ref) const;
  const std::string& Origin() const { return origin_; }

 private:
  std::string origin_;
  std::string prefix_;  // what a plain path follows; "" when not known
};

// The index record of a remote play. `dir` is the play's folder (or "" for
// none), `site` the site (with an empty origin to keep site pictures out).
library::Play Normalize(const RemotePlay& p, const std::string& dir, const SiteResolver& site,
                        const LocalState& local);
library::Play Normalize(const RemotePlay& p, const std::string& dir, const std::string& origin,
                        const LocalState& local);

struct BuiltIndex {
  library::Index index;
  int removed = 0;
};

// The index of the listed plays (slugs already checked) followed by every
// play folder whose meta record names a play the site no longer lists.
// Records are taken from `metas` where it has the folder, else read.
BuiltIndex BuildIndex(const std::string& root, const std::vector<RemotePlay>& listed,
                      const MetaMap& metas, const ListResponse& first, bool complete,
                      std::vector<library::Topic> topics, std::vector<int64_t> recommendations,
                      const std::string& origin);

// The index of the previous sync, or nothing; asked for only when a list
// fails, since reading it is not free.
using PreviousFn = std::function<const library::Index*()>;

// The topics the first listing reply names, without their ids.
std::vector<library::Topic> TopicDefs(const ListResponse& first);

// The ids of the plays of a topic, in listing order, listed on a thread of
// its own that is expected to find `expected` plays (ListOptions).
using TopicIds = std::shared_future<base::Result<std::vector<int64_t>>>;
TopicIds StartTopic(const CatalogSource& source, const base::Context& ctx, const std::string& tag,
                    int64_t expected);

// The topics of `defs` with the ids their listings (`lists`, one for each)
// found; a topic whose listing fails keeps the ids it had in the previous
// index, or none.
std::vector<library::Topic> GatherTopics(std::vector<library::Topic> defs,
                                         const std::vector<TopicIds>& lists,
                                         const PreviousFn& previous);

// The topics of the first listing reply, listed side by side.
std::vector<library::Topic> FetchTopics(const CatalogSource& source, const base::Context& ctx,
                                        const ListResponse& first, const PreviousFn& previous);

// The path of a URL or of a reference, or nothing when the text is not one.
std::optional<std::string> UrlPath(std::string_view url);

// Size of a regular file, or -1.
int64_t FileSize(const std::string& path);

}  // namespace syncer
