/*
 * Turns the site's play records and each play folder's meta.json into the library index.
 * ReadMetaRecords and BuildIndex scan the "plays" folders and hand slices of the work to
 * ForEachIndex. Each listed play goes through Normalize with its local state, which picks local
 * picture paths first and resolved site URLs second. Folders the site no longer lists are then
 * appended from their stored remote record and marked removed. Topics are planned by TopicDefs,
 * listed concurrently by StartTopic and collected by GatherTopics, which falls back to the
 * previous index for a listing that fails.
 */
#include "syncer/normalize.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <thread>
#include <unordered_set>

#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "library/library.h"
#include "platform/process.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Checks the two digits after a '%' in UrlPath.
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text from the last "." after the last "/", or "".
std::string_view PathExt(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // Example: "a/b.c/d" has its dot before the last slash and gives "", while "x.tar.gz" gives
  // ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool ReadyOnDisk(const std::string& dir, const LocalState& local) {
  // An empty sha256 means no firmware was recorded. FileSize gives -1 for a missing or non-regular
  // file, so the size test also rejects those.
  if (dir.empty() || local.sha256.empty()) return false;
  int64_t size = FileSize((fs::path(dir) / "firmware.bin").string());
  return size >= 0 && size == local.firmwareSize;
}

// Runs work(i) for every i below n on up to `threads` threads (the caller's
// among them), in slices so that a small n stays on one thread.
void ForEachIndex(size_t n, const std::function<void(size_t)>& work, int threads = 8) {
  constexpr size_t kSlice = 64;
  // Example: n = 130 gives 3 slices and, with 8 threads, count = 3: the caller and two helpers. n
  // = 0 gives no slices and no helpers, so work is never called.
  size_t slices = (n + kSlice - 1) / kSlice;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter hands out each slice index exactly once, so work(i) runs once per i. It
    // must be safe to call at the same time for different i.
    for (size_t k; (k = next++) < slices;) {
      for (size_t i = k * kSlice; i < std::min(n, (k + 1) * kSlice); i++) work(i);
    }
  };
  std::vector<std::thread> helpers;
  // A threads value of zero or less is taken as 1, and no more threads start than there are
  // slices.
  size_t count = std::min<size_t>(std::max(threads, 1), slices);
  for (size_t t = 1; t < count; t++) helpers.emplace_back(worker);
  worker();
  for (auto& h : helpers) h.join();
}

// Names of the play folders under `root`, valid slugs only, in byte order.
std::vector<std::string> PlayFolders(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failure to open or advance the iterator just ends the scan, so a missing "plays" folder
  // gives an empty list.
  for (fs::directory_iterator it(fs::path(root) / "plays", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    // Entries whose status cannot be read are skipped along with files.
    if (!it->is_directory(sec) || sec) continue;
    std::string name = it->path().filename().string();
    if (library::ValidSlug(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so the sort makes the result stable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<MetaFile> ReadMetaFile(const std::string& path) {
  // Every failure (missing file, bad JSON, bad fields) becomes nullopt, and the error text is
  // dropped.
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto v = base::DecodeJSON(*text);
  if (!v) return std::nullopt;
  auto m = MetaFromJson(*v);
  if (!m) return std::nullopt;
  return *m;
}

MetaMap ReadMetaRecords(const std::string& root, int threads) {
  std::vector<std::string> names = PlayFolders(root);
  // One slot per folder, so threads write distinct elements without a lock. A slot stays null when
  // its record cannot be read.
  std::vector<std::shared_ptr<const MetaFile>> records(names.size());
  library::Library lib{root};
  ForEachIndex(
      names.size(),
      [&](size_t i) {
        if (auto m = ReadMetaFile(lib.MetaPath(names[i]))) {
          records[i] = std::make_shared<const MetaFile>(std::move(*m));
        }
      },
      threads);
  MetaMap out;
  // The names are moved only after ForEachIndex has joined every helper.
  for (size_t i = 0; i < names.size(); i++) out.emplace(std::move(names[i]), std::move(records[i]));
  return out;
}

Json ToJson(const LocalState& s) {
  Json j = Json::object();
  j["revisionId"] = s.revisionId;
  j["sha256"] = s.sha256;
  j["firmwareSize"] = s.firmwareSize;
  Json assets = Json::object();
  for (const auto& [k, v] : s.assets) assets[k] = v;  // std::map: byte order
  j["assets"] = std::move(assets);
  // An empty avatar is left out of the object rather than written as "".
  if (!s.avatar.empty()) j["avatar"] = s.avatar;
  j["syncedAt"] = base::FormatRFC3339(s.syncedAt, true);
  return j;
}

Json ToJson(const MetaFile& m) {
  Json j = Json::object();
  // A discarded value is stored as null so the written record stays valid JSON.
  j["remote"] = m.remote.is_discarded() ? Json(nullptr) : m.remote;
  j["local"] = ToJson(m.local);
  return j;
}

base::Result<MetaFile> MetaFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail("json: meta record is not an object");
  MetaFile m;
  // remote is kept as whatever JSON it holds. Only BuildIndex later checks that it parses as a
  // play.
  if (auto it = v.find("remote"); it != v.end()) m.remote = *it;
  auto it = v.find("local");
  // A missing or null local gives a record with a default LocalState, not an error.
  if (it == v.end() || it->is_null()) return m;
  if (!it->is_object()) return base::Fail("json: field local is not an object");
  const Json& l = *it;
  // All four reads run before any result is checked. The first failure in list order is the one
  // reported.
  for (auto r : {base::ReadField(l, "revisionId", m.local.revisionId),
                 base::ReadField(l, "sha256", m.local.sha256),
                 base::ReadField(l, "firmwareSize", m.local.firmwareSize),
                 base::ReadField(l, "avatar", m.local.avatar)}) {
    if (!r) return base::Fail(r.error());
  }
  // Absent or null assets leave the map empty. Otherwise every value must be a string.
  if (auto a = l.find("assets"); a != l.end() && !a->is_null()) {
    if (!a->is_object()) return base::Fail("json: field assets is not an object");
    for (auto kv = a->begin(); kv != a->end(); ++kv) {
      if (!kv->is_string()) return base::Fail("json: field assets holds a non-string");
      m.local.assets[kv.key()] = kv->get<std::string>();
    }
  }
  std::string syncedAt;
  if (auto r = base::ReadField(l, "syncedAt", syncedAt); !r) return base::Fail(r.error());
  if (!syncedAt.empty()) {
    // A syncedAt that does not parse is ignored and leaves the default time; it does not fail the
    // record.
    if (auto t = base::ParseRFC3339(syncedAt)) m.local.syncedAt = *t;
  }
  return m;
}

const std::vector<library::Category>& Categories() {
  // A function-local static, built once. BuildIndex copies each entry and fills in its count.
  static const std::vector<library::Category> kCategories = {
      {"games", "\u2726", {"游戏与互动", "Games"}, 0},
      {"productivity", "\u03DF", {"效率与工具", "Productivity"}, 0},
      {"information", "\u25A4", {"信息与展示", "Info & Displays"}, 0},
      {"learning", "\u25C7", {"学习与创作", "Learn & Create"}, 0},
      {"media", "\u266A", {"音乐与影像", "Music & Visuals"}, 0},
      {"social", "\u25C9", {"活动与社交", "Events & Social"}, 0},
      {"developer", "\u2318", {"开发者实验", "Experiments"}, 0},
  };
  return kCategories;
}

std::string ExtOf(std::string_view url) {
  auto path = UrlPath(url);
  if (!path) return ".webp";
  std::string ext = base::AsciiLower(PathExt(*path));
  if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp") {
    return ext;
  }
  return ".webp";
}

std::map<std::string, std::string> WantedAssets(const RemotePlay& p, bool includeGallery) {
  std::map<std::string, std::string> out;
  // Without the gallery at most one picture is wanted: the thumbnail, or the cover when there is
  // no thumbnail.
  if (!includeGallery) {
    if (!p.thumbnail.empty()) {
      out["thumb" + ExtOf(p.thumbnail)] = p.thumbnail;
    } else if (!p.image.empty()) {
      out["cover" + ExtOf(p.image)] = p.image;
    }
    return out;
  }
  if (!p.image.empty()) out["cover" + ExtOf(p.image)] = p.image;
  if (!p.thumbnail.empty()) out["thumb" + ExtOf(p.thumbnail)] = p.thumbnail;
  for (size_t i = 0; i < p.images.size(); i++) {
    if (p.images[i].empty()) continue;
    // Keys use the position in p.images, so skipped empty entries leave gaps. Example: ["a.png",
    // "", "c.jpg"] gives gallery/0.png and gallery/2.jpg.
    out["gallery/" + std::to_string(i) + ExtOf(p.images[i])] = p.images[i];
  }
  return out;
}

int64_t GalleryIndex(std::string_view key) {
  if (key.starts_with("gallery/")) key.remove_prefix(8);
  std::string_view ext = PathExt(key);
  key.remove_suffix(ext.size());
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  int64_t n = 0;
  // from_chars also takes a leading '-', so "gallery/-1.png" gives -1. Text such as "a.b" or an
  // empty number gives 0.
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return 0;
  return n;
}

std::string ResolveRemoteUrl(std::string_view origin, std::string_view ref) {
  ref = base::Trim(ref);
  if (ref.empty()) return "";
  // Absolute http(s) references are returned as they are, whatever their host. Every other
  // reference has to land on the origin's own scheme, host and port.
  if (ref.starts_with("https://") || ref.starts_with("http://")) return std::string(ref);
  auto base = base::ParseUrl(origin);
  if (!base || base->host.empty()) return "";
  auto resolved = base::ResolveUrl(origin, ref);
  if (!resolved) return "";
  auto u = base::ParseUrl(*resolved);
  // Host is compared without case. Example: a reference "//other/x" resolves to another host and
  // gives "".
  if (!u || !base::EqualFold(u->host, base->host) || u->port != base->port ||
      u->scheme != base->scheme) {
    return "";
  }
  return *resolved;
}

namespace {

// A path made only of unreserved characters in non-empty segments, none of
// them "." or "..": resolving it on an origin changes nothing in it.
bool PlainPath(std::string_view ref) {
  // A lone "/" is refused. So is a trailing slash, since it ends in an empty segment: "/a/" fails,
  // "/img/a.png" passes.
  if (ref.size() < 2 || ref[0] != '/') return false;
  size_t segment = 0;  // start of the current segment
  for (size_t i = 1; i <= ref.size(); i++) {
    if (i == ref.size() || ref[i] == '/') {
      // segment holds the index of the slash that opens the current segment, so the text between
      // that slash and i is taken.
      std::string_view seg = ref.substr(segment + 1, i - segment - 1);
      if (seg.empty() || seg == "." || seg == "..") return false;
      segment = i;
      continue;
    }
    char c = ref[i];
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

}  // namespace

SiteResolver::SiteResolver(std::string origin) : origin_(std::move(origin)) {
  // When "/" resolves to a URL ending in '/', that URL without the slash becomes the prefix.
  // Otherwise prefix_ stays empty and every Resolve takes the full path.
  std::string root = ResolveRemoteUrl(origin_, "/");
  if (root.ends_with('/')) prefix_ = root.substr(0, root.size() - 1);
}

std::string SiteResolver::Resolve(std::string_view ref) const {
  std::string_view path = base::Trim(ref);
  // The fast path joins the trimmed path to the prefix. Anything else goes through
  // ResolveRemoteUrl with the raw ref, which trims it again.
  if (!prefix_.empty() && PlainPath(path)) return prefix_ + std::string(path);
  return ResolveRemoteUrl(origin_, ref);
}

library::Play Normalize(const RemotePlay& p, const std::string& dir, const std::string& origin,
                        const LocalState& local) {
  return Normalize(p, dir, SiteResolver(origin), local);
}

library::Play Normalize(const RemotePlay& p, const std::string& dir, const SiteResolver& site,
                        const LocalState& local) {
  const std::string& origin = site.Origin();
  library::Play out;
  out.id = p.id;
  out.slug = p.slug;
  out.source = p.source;
  out.revisionId = p.revisionId;
  out.title = p.title;
  out.description = p.description;
  out.instructions = p.instructions;
  out.changelog = p.changelog;
  // categoryKey wins over category when both are set.
  out.category = p.categoryKey.empty() ? p.category : p.categoryKey;
  out.tags = p.tags;
  out.supportedDevices = p.supportedDevices;
  out.motionOnly = p.motionOnly;
  out.mustPlay = p.mustPlay;
  out.multiDevice = p.multiDevice;
  out.childFriendly = p.childFriendly;
  out.official = p.isOfficial;
  out.publishedAt = p.publishedAt;
  if (p.updatedAt) out.updatedAt = *p.updatedAt;
  out.downloads = p.downloads;
  out.hearts = p.hearts;
  out.favorites = p.favorites;
  out.comments = p.commentCount;
  out.views = p.views;

  out.author.name = p.author;
  // A stored avatar wins. The profile's URL is used only when none is stored and an origin is
  // given, and it may resolve to "".
  out.author.avatar = local.avatar;
  if (p.authorProfile) {
    out.author.official = p.authorProfile->isOfficial;
    if (out.author.name.empty()) out.author.name = p.authorProfile->name;
    if (out.author.avatar.empty() && !p.authorProfile->avatarUrl.empty() && !origin.empty()) {
      out.author.avatar = site.Resolve(p.authorProfile->avatarUrl);
    }
  }

  std::string prefix = "plays/" + p.slug + "/";
  std::vector<std::string> galleryKeys;
  for (const auto& [key, url] : local.assets) {
    // When several keys share a prefix such as "cover.", the last one in the map's byte order
    // wins.
    if (key.starts_with("cover.")) out.cover = prefix + key;
    if (key.starts_with("thumb.")) out.thumb = prefix + key;
    if (key.starts_with("gallery/")) galleryKeys.push_back(key);
  }
  // The map keeps byte order, where "gallery/10.png" sorts before "gallery/2.png". Sorting by
  // number puts 2 before 10, and the stable sort keeps unreadable keys (all 0) in byte order.
  std::stable_sort(galleryKeys.begin(), galleryKeys.end(),
                   [](const auto& a, const auto& b) { return GalleryIndex(a) < GalleryIndex(b); });
  for (const auto& key : galleryKeys) out.gallery.push_back(prefix + key);

  // Site URLs only fill slots that local files left empty. A gallery entry that resolves to "" is
  // dropped.
  if (!origin.empty()) {
    if (out.thumb.empty() && !p.thumbnail.empty()) out.thumb = site.Resolve(p.thumbnail);
    if (out.cover.empty() && !p.image.empty()) out.cover = site.Resolve(p.image);
    if (out.gallery.empty()) {
      for (const auto& img : p.images) {
        std::string u = site.Resolve(img);
        if (!u.empty()) out.gallery.push_back(std::move(u));
      }
    }
  }

  // A matching firmware.bin is described from the local record as merged format. Otherwise the
  // site's firmware is used, and with neither the firmware field keeps its default.
  if (ReadyOnDisk(dir, local)) {
    out.ready = true;
    out.firmware = {local.firmwareSize, local.sha256, kMergedFormat};
  } else if (p.firmware) {
    out.firmware = {p.firmware->size, p.firmware->sha256, p.firmware->format};
  }
  out.downloadable = Installable(p);
  return out;
}

BuiltIndex BuildIndex(const std::string& root, const std::vector<RemotePlay>& listed,
                      const MetaMap& metas, const ListResponse& first, bool complete,
                      std::vector<library::Topic> topics, std::vector<int64_t> recommendations,
                      const std::string& origin) {
  BuiltIndex out;
  library::Index& idx = out.index;
  idx.origin = origin;
  // The index is stamped with the time it is built, not the time of the listing.
  idx.syncedAt = base::Clock::now();
  idx.complete = complete;
  idx.taxonomy = first.taxonomyVersion;
  idx.deviceCounts = first.deviceCounts;
  idx.topics = std::move(topics);
  idx.recommendations = std::move(recommendations);

  library::Library lib{root};
  // Used for listed plays with no meta entry or a null one.
  static const LocalState kEmpty;
  SiteResolver site(origin);
  // The folders are listed while the plays are normalized.
  auto folders = std::async(std::launch::async, [&root] { return PlayFolders(root); });
  idx.plays.resize(listed.size());
  // Each index writes only its own slot of idx.plays, which was sized beforehand.
  ForEachIndex(listed.size(), [&](size_t i) {
    const RemotePlay& p = listed[i];
    auto it = metas.find(p.slug);
    const LocalState& local = it != metas.end() && it->second ? it->second->local : kEmpty;
    idx.plays[i] = Normalize(p, lib.PlayDir(p.slug), site, local);
  });
  // The views point into listed's slugs and are only used while listed is alive.
  std::unordered_set<std::string_view> listedSlugs;
  listedSlugs.reserve(listed.size());
  for (const auto& p : listed) listedSlugs.insert(p.slug);
  std::map<std::string, int64_t> counts;
  // Counted before removed plays are appended, so categories count listed plays only.
  for (const auto& p : idx.plays) counts[p.category]++;

  // get() waits for the folder scan started above.
  for (const auto& name : folders.get()) {
    if (listedSlugs.count(name)) continue;
    std::shared_ptr<const MetaFile> meta;
    // A folder that metas holds with a null record is skipped and not read again.
    if (auto known = metas.find(name); known != metas.end()) {
      meta = known->second;
    } else if (auto read = ReadMetaFile(lib.MetaPath(name))) {
      meta = std::make_shared<const MetaFile>(std::move(*read));
    }
    if (!meta) continue;
    auto remote = RemotePlayFromJson(meta->remote);
    // A null remote record parses as an empty play whose slug matches no folder, so such folders
    // are skipped.
    if (!remote || remote->slug != name) continue;
    library::Play p = Normalize(*remote, lib.PlayDir(name), site, meta->local);
    p.downloadable = false;
    p.removed = true;
    idx.plays.push_back(std::move(p));
    out.removed++;
  }

  for (library::Category c : Categories()) {
    // Plays in categories outside the fixed list are still indexed but add to no count.
    c.count = counts.count(c.key) ? counts[c.key] : 0;
    idx.categories.push_back(std::move(c));
  }
  return out;
}

std::vector<library::Topic> TopicDefs(const ListResponse& first) {
  std::vector<library::Topic> defs;
  for (const auto& t : first.discoveryTags) {
    if (t.enabled && t.key == "must-play") defs.push_back({"must-play", "must-play", t.name, {}});
  }
  for (const auto& t : first.discoveryTabs) {
    if (t.enabled && t.visible && t.key.starts_with("entry:")) {
      // The topic gets the tab key without its "entry:" prefix and also the full key.
      defs.push_back({t.key.substr(6), t.key, t.name, {}});
    }
  }
  return defs;
}

TopicIds StartTopic(const CatalogSource& source, const base::Context& ctx, const std::string& tag,
                    int64_t expected) {
  // ctx, tag and expected are copied into the task, but source is held by reference and must
  // outlive the returned future.
  auto list = [&source, ctx, tag, expected]() -> base::Result<std::vector<int64_t>> {
    platform::NameThread("catalog topic");
    ASSIGN_OR_RETURN(auto listing, source.ListAll(ctx, {{"tag", tag}}, {.expected = expected}));
    std::vector<int64_t> ids;
    ids.reserve(listing.plays.size());
    for (const auto& p : listing.plays) ids.push_back(p.id);
    return ids;
  };
  // The result is shared so several holders can wait on it. A listing error comes back as the
  // future's failed Result.
  return std::async(std::launch::async, std::move(list)).share();
}

std::vector<library::Topic> GatherTopics(std::vector<library::Topic> defs,
                                         const std::vector<TopicIds>& lists,
                                         const PreviousFn& previous) {
  for (size_t i = 0; i < defs.size(); i++) {
    auto& def = defs[i];
    // Blocks until that topic's listing finishes. lists needs at least as many entries as defs.
    const auto& ids = lists[i].get();
    if (ids) {
      def.ids = *ids;
      continue;
    }
    // previous is asked again for each failed topic, and only when a listing fails.
    const library::Index* before = previous ? previous() : nullptr;
    if (!before) continue;
    for (const auto& t : before->topics) {
      if (t.key == def.key) def.ids = t.ids;  // the last of a key, as a map would keep
    }
  }
  return defs;
}

std::vector<library::Topic> FetchTopics(const CatalogSource& source, const base::Context& ctx,
                                        const ListResponse& first, const PreviousFn& previous) {
  auto defs = TopicDefs(first);
  std::vector<TopicIds> lists;
  // Every listing starts before any is waited on, so they run side by side.
  for (const auto& def : defs) lists.push_back(StartTopic(source, ctx, def.tag, 0));
  return GatherTopics(std::move(defs), lists, previous);
}

std::optional<std::string> UrlPath(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    unsigned char c = url[i];
    // Control characters, DEL, spaces and a '%' not followed by two hex digits make the text
    // unreadable.
    if (c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return std::nullopt;
    }
  }
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  auto scheme = s.find("://");
  if (scheme != std::string_view::npos && s.substr(0, scheme).find('/') == std::string_view::npos) {
    auto slash = s.find('/', scheme + 3);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  } else if (s.starts_with("//")) {
    auto slash = s.find('/', 2);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  return std::string(s);
}

int64_t FileSize(const std::string& path) {
  // One stat: file_size fails for anything but a regular file.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return -1;
  // Sizes are returned as signed so that -1 can mark failure.
  return static_cast<int64_t>(size);
}

}  // namespace syncer
