/*
 * Builds a fake play catalog for the substitute site. Every record field, picture path and
 * firmware image is computed from an entry's generation number and revision, so the same numbers
 * always give the same JSON and bytes. Catalog keeps entries in listing order and caches firmware
 * size and hash per (generation, revision) and encoded listings per query. Add, Remove and Revise
 * change the entries and clear the listing cache. Many fields change with residues of the
 * generation (g % n), so a few dozen plays cover empty, null, absolute-URL, mixed-case and
 * odd-format values.
 */
#include "devsite/catalog.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "devsite/image.h"

namespace devsite {
namespace {

using base::Json;

// Seven categories indexed by g % 7 in AddTaxonomy, Listing and AddCounts, so all three agree on a
// play's category.
const char* const kCategories[] = {"games", "productivity", "information", "learning",
                                   "media", "social",       "developer"};

struct Words {
  const char* zh;
  const char* en;
};
// SlugOf and AddTexts pick from these two lists with the same formulas, so a play's slug and
// English title use the same words.
const Words kAdjectives[] = {{"星际", "Stellar"}, {"快乐", "Happy"}, {"神秘", "Mystic"},
                             {"极速", "Turbo"},   {"像素", "Pixel"}, {"午夜", "Midnight"},
                             {"彩虹", "Rainbow"}, {"微型", "Tiny"},  {"咖啡", "Café"},
                             {"北极", "Polar"},   {"超级", "Über"},  {"古典", "Classic"}};
const Words kNouns[] = {{"冒险", "Quest"},     {"时钟", "Clock"},       {"贪吃蛇", "Snake"},
                        {"天气站", "Weather"}, {"节拍器", "Metronome"}, {"画板", "Sketchpad"},
                        {"宠物", "Pet"},       {"骰子", "Dice"},        {"计时器", "Timer"},
                        {"迷宫", "Maze"},      {"合唱团", "Chorus"},    {"示波器", "Scope"}};

struct Author {
  const char* name;
  const char* avatar;  // path under /uploads/avatars/, "" for none
  bool official;
  bool profile;
};
// Indexed by g % 7 in Record, the same cycle as the category, so each category always gets the
// same author.
const Author kAuthors[] = {
    {"Kestrel Team", "kestrel-team.png", true, true},
    {"林小雨", "lin-xiaoyu.jpg", false, true},
    {"ann", "ann.webp", false, true},
    {"Bob Builder", "Bob Builder.png", false, true},  // name that fails the slug rule
    {"zoë", "", false, true},
    {"quiet-coder", "", false, false},
    {"maker42", "maker42.png", false, true},
};

// Example: gen 13 takes adjective 1 and noun (1 + 13) % 12 = 2, giving "happy-snake-13". Gen 8
// gives "Café-Maze-8", and the filter below drops the non-ASCII bytes, leaving "caf-maze-8".
std::string SlugOf(int64_t gen) {
  // A few slugs break the slug rule; the client must drop those plays.
  if (gen == 7) return "Bad Slug 7";
  if (gen == 19) return "x..y-19";
  if (gen == 31) return "-dash-31";
  const Words& a = kAdjectives[gen % 12];
  // Adding gen / 12 shifts the noun every twelve generations, so gen 12 pairs adjective 0 with
  // noun 1 instead of repeating gen 0's pair.
  const Words& n = kNouns[(gen / 12 + gen) % 12];
  std::string slug = base::AsciiLower(std::string(a.en) + "-" + n.en) + "-" + std::to_string(gen);
  std::string ascii;
  for (char c : slug) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') ascii += c;
  }
  return ascii;
}

Json TextOf(std::string zh, std::string en) {
  Json t = Json::object();
  t["zh"] = std::move(zh);
  t["en"] = std::move(en);
  return t;
}

// Months have 28 days here, so every date is valid. Example: day 30, minute 70 gives month 1 + 1 =
// 2, day 1 + 2 = 3, time 01:10.
std::string Stamp(int64_t day, int64_t minute) {
  int64_t month = 1 + day / 28 % 12, dom = 1 + day % 28;
  return fmt::format("2025-{:02d}-{:02d}T{:02d}:{:02d}:00Z", month, dom, minute / 60 % 24,
                     minute % 60);
}

}  // namespace

int64_t IdOf(int64_t gen) { return 1000 + gen; }
// Example: gen 3 gives 4096 + 23757 % 20000 = 7853 bytes.
size_t AppBytesOf(int64_t gen) { return 4096 + static_cast<size_t>(gen * 7919 % 20000); }

Catalog::Catalog(int plays, bool offsitePicture, std::set<int64_t> largeApps)
    : nextGen_(plays), offsitePicture_(offsitePicture), largeApps_(std::move(largeApps)) {
  // nextGen_ starts at plays, so Add numbers new entries after these.
  for (int64_t g = 0; g < plays; g++) entries_.push_back({g, 1});
}

std::vector<int64_t> Catalog::Ids() const {
  std::vector<int64_t> ids;
  for (const auto& e : entries_) ids.push_back(IdOf(e.gen));
  return ids;
}

bool Catalog::HasTopic(const Entry& e, const std::string& tag) const {
  // must-play follows the same g % 6 == 1 as the tags and mustPlay in AddTaxonomy.
  if (tag == "must-play") return e.gen % 6 == 1;
  if (tag == "entry:weekly") return e.gen % 9 == 0;
  if (tag == "entry:classics") return e.gen % 13 == 1;
  if (tag == "entry:hidden") return e.gen % 5 == 0;
  return false;
}

std::string Catalog::FirmwareImage(const Entry& e) const {
  // The seed gen * 1000 + revision gives each revision different bytes; ids in largeApps_ get
  // kLargeAppBytes of app.
  size_t app = largeApps_.contains(IdOf(e.gen)) ? kLargeAppBytes : AppBytesOf(e.gen);
  return MakeMergedImage(static_cast<uint64_t>(e.gen * 1000 + e.revision), app);
}

const FirmwareFile& Catalog::Firmware(const Entry& e) {
  auto key = std::make_pair(e.gen, e.revision);
  auto it = firmware_.find(key);
  // Revise bumps the revision, so a revised entry reaches a new key instead of a cached hash of
  // its old bytes.
  if (it != firmware_.end()) return it->second;
  std::string bytes = FirmwareImage(e);
  FirmwareFile f{static_cast<int64_t>(bytes.size()), base::HexEncode(base::Sha256(bytes))};
  return firmware_.emplace(key, f).first->second;
}

std::optional<std::string> Catalog::FirmwareBytes(const std::string& name) {
  long long id = 0, rev = 0;
  char tail = 0;
  // Accepts names such as "1003-r2.bin" (id 1003, revision 2); the character after ".bi" must be
  // 'n'. The loop then needs an entry at that exact revision, so an older revision's file is no
  // longer served.
  if (std::sscanf(name.c_str(), "%lld-r%lld.bi%c", &id, &rev, &tail) != 3 || tail != 'n') {
    return std::nullopt;
  }
  for (const auto& e : entries_) {
    if (IdOf(e.gen) == id && e.revision == rev) {
      return FirmwareImage(e);
    }
  }
  return std::nullopt;
}

namespace {

// The record's names and texts, from the play's generation number.
void AddTexts(Json& p, int64_t g, int64_t rev) {
  const Words& a = kAdjectives[g % 12];
  const Words& n = kNouns[(g / 12 + g) % 12];
  // The title gets a suffix only after the first revision: revision 2 adds " v2".
  std::string suffix = rev > 1 ? fmt::format(" v{}", rev) : "";
  p["title"] = TextOf(fmt::format("{}{} {}{}", a.zh, n.zh, g, suffix),
                      fmt::format("{} {} {}{}", a.en, n.en, g, suffix));
  p["description"] = TextOf(fmt::format("第 {} 号作品：{}{}，适合 Kestrel。", g, a.zh, n.zh),
                            fmt::format("Play #{}: a {} {} for the Kestrel.", g, a.en, n.en));
  p["instructions"] =
      TextOf("按下按钮开始，摇一摇重来。", "Press the button to start; shake to restart.");
  p["changelog"] = TextOf(fmt::format("第 {} 版", rev), fmt::format("Revision {}", rev));
}

// Category, tags, devices and flags.
void AddTaxonomy(Json& p, int64_t g) {
  const char* category = kCategories[g % 7];
  // Some plays name their category only in the older key.
  p["categoryKey"] = g % 11 == 3 ? "" : category;
  p["category"] = category;
  if (g % 17 == 8) {
    // A play with g % 17 == 8 has null tags instead of an array.
    p["tags"] = nullptr;
  } else {
    Json tags = Json::array({category});
    if (g % 6 == 1) tags.push_back("must-play");
    if (g % 4 == 0) tags.push_back("retro");
    p["tags"] = std::move(tags);
  }
  // g % 4 == 3 also lists kestrel-mini; AddCounts counts the same residue.
  p["supportedDevices"] =
      g % 4 == 3 ? Json::array({"kestrel", "kestrel-mini"}) : Json::array({"kestrel"});
  p["motionOnly"] = g % 10 == 9;
  p["mustPlay"] = g % 6 == 1;
  p["multiDevice"] = g % 8 == 5;
  p["childFriendly"] = g % 3 != 1;
}

void AddAuthor(Json& p, const Author& author) {
  p["isOfficial"] = author.official;
  p["author"] = author.name;
  if (author.profile) {
    Json prof = Json::object();
    prof["name"] = author.name;
    prof["isOfficial"] = author.official;
    // An avatar of "" (first character zero) gives an empty URL instead of a path.
    prof["avatarUrl"] = *author.avatar ? std::string("/uploads/avatars/") + author.avatar : "";
    p["authorProfile"] = std::move(prof);
  } else {
    p["authorProfile"] = nullptr;
  }
}

// Cover, thumbnail and gallery, under `prefix`.
void AddPictures(Json& p, int64_t g, const std::string& prefix, bool offsitePicture) {
  const char* thumbExt = g % 3 == 0 ? ".png" : (g % 3 == 1 ? ".jpg" : ".webp");
  // g % 13 == 12 gives an empty cover.
  p["image"] = g % 13 == 12 ? "" : prefix + (g % 2 ? "cover.jpg" : "cover.png");
  // One play keeps its thumbnail on another host, which the client refuses.
  p["thumbnail"] = g == 5 && offsitePicture ? "https://cdn.elsewhere.invalid/t/5.png"
                                            : prefix + "thumb" + thumbExt;
  Json images = Json::array();
  // The gallery has g % 4 pictures; with g % 8 == 3 that is three, and the second one is empty.
  for (int k = 0; k < static_cast<int>(g % 4); k++) {
    images.push_back(k == 1 && g % 8 == 3
                         ? ""
                         : fmt::format("{}gallery-{}.{}", prefix, k, k % 2 ? "jpg" : "png"));
  }
  p["images"] = std::move(images);
}

// Dates and counters.
void AddCounters(Json& p, int64_t g, int64_t rev) {
  p["publishedAt"] = Stamp(g, g * 7);
  // updatedAt stays null at revision 1.
  p["updatedAt"] = rev > 1 ? Json(Stamp(g + 40, g * 11 + rev)) : Json(nullptr);
  p["downloads"] = (g * 7919) % 5000 + 10 * rev;
  p["hearts"] = (g * 31) % 400;
  p["favorites"] = (g * 17) % 250;
  p["commentCount"] = (g * 13) % 60;
  p["views"] = (g * 104729) % 90000 + 100;
}

Json FirmwareJson(const std::string& origin, int64_t g, int64_t rev, const FirmwareFile& fw) {
  Json f = Json::object();
  f["available"] = g % 29 != 5;
  f["size"] = fw.size;
  // Odd generations give the hash as stored, even ones lowercased.
  f["sha256"] = g % 2 ? fw.sha256 : base::AsciiLower(fw.sha256);
  std::string file = fmt::format("/files/firmware/{}-r{}.bin", IdOf(g), rev);
  // g % 5 == 2 gets an absolute URL on the origin; the rest get a site-relative path.
  f["url"] = g % 5 == 2 ? origin + file : file;
  // g % 31 == 6 is an app-only image, g % 7 == 3 (when not the former) gives an empty format, the
  // rest a merged image.
  f["format"] = g % 31 == 6 ? "esp-app-0x10000" : (g % 7 == 3 ? "" : "esp-merged-0x0");
  return f;
}

Json PaginationJson(int64_t total, int64_t limit, int64_t offset) {
  Json pagination = Json::object();
  pagination["total"] = total;
  pagination["limit"] = limit;
  pagination["offset"] = offset;
  // Example: total 30, limit 24: offset 0 gives true, offset 24 gives false.
  pagination["hasMore"] = offset + limit < total;
  return pagination;
}

Json DiscoveryEntry(const char* key, const char* zh, const char* en, bool enabled, int visible) {
  Json d = Json::object();
  d["key"] = key;
  d["name"] = TextOf(zh, en);
  d["enabled"] = enabled;
  // -1 leaves out "visible"; 1 and 0 give true and false.
  if (visible >= 0) d["visible"] = visible == 1;
  return d;
}

// The discovery tags and tabs of every listing.
void AddDiscovery(Json& r) {
  r["discoveryTags"] = Json::array({DiscoveryEntry("must-play", "必玩", "Must play", true, -1),
                                    DiscoveryEntry("new", "新作", "New", true, -1)});
  r["discoveryTabs"] =
      Json::array({DiscoveryEntry("all", "全部", "All", true, 1),
                   DiscoveryEntry("entry:weekly", "每周精选", "Weekly picks", true, 1),
                   DiscoveryEntry("entry:classics", "经典", "Classics", true, 1),
                   DiscoveryEntry("entry:hidden", "隐藏", "Hidden", true, 0),
                   DiscoveryEntry("entry:retired", "停用", "Retired", false, 1)});
}

}  // namespace

Json Catalog::Record(const std::string& origin, const Entry& e) {
  const int64_t g = e.gen, rev = e.revision;
  const int64_t id = IdOf(g);
  const Author& author = kAuthors[g % 7];
  std::string base = fmt::format("/uploads/plays/{}/r{}/", id, rev);
  // Every third play names its pictures with absolute URLs on the site.
  std::string prefix = g % 3 == 2 ? origin + base : base;

  Json p = Json::object();
  p["id"] = id;
  p["slug"] = SlugOf(g);
  p["source"] = author.official ? "official" : "community";
  p["revisionId"] = rev;
  AddTexts(p, g, rev);
  AddTaxonomy(p, g);
  AddAuthor(p, author);
  AddPictures(p, g, prefix, offsitePicture_);
  AddCounters(p, g, rev);
  p["downloadUrl"] = fmt::format("/plays/{}/download", id);
  // For g % 23 == 4 firmware is null and Firmware() is not called, so no hash is cached for it.
  p["firmware"] = g % 23 == 4 ? Json(nullptr) : FirmwareJson(origin, g, rev, Firmware(e));
  return p;
}

Json Catalog::Listing(const std::string& origin, const std::string& tag, int64_t limit,
                      int64_t offset, bool bootstrap) {
  std::vector<const Entry*> matching;
  for (const auto& e : entries_) {
    // An empty tag lists every entry; otherwise a topic tag or a category name matches.
    if (tag.empty() || HasTopic(e, tag) || (tag == std::string(kCategories[e.gen % 7]))) {
      matching.push_back(&e);
    }
  }
  // A limit of 0 or less becomes 24, and anything above 100 becomes 100. An offset past the end
  // gives an empty plays array while pagination still reports the total.
  limit = std::clamp<int64_t>(limit <= 0 ? 24 : limit, 1, 100);
  offset = std::max<int64_t>(offset, 0);
  Json plays = Json::array();
  for (int64_t i = offset; i < offset + limit && i < static_cast<int64_t>(matching.size()); i++) {
    plays.push_back(Record(origin, *matching[static_cast<size_t>(i)]));
  }

  Json r = Json::object();
  r["ok"] = true;
  r["plays"] = std::move(plays);
  r["pagination"] = PaginationJson(static_cast<int64_t>(matching.size()), limit, offset);
  AddCounts(r);
  AddDiscovery(r);
  r["taxonomyVersion"] = "2026.1";
  r["bootstrap"] = bootstrap ? BootstrapJson() : Json(nullptr);
  return r;
}

void Catalog::AddCounts(Json& r) const {
  Json categoryCounts = Json::object();
  Json deviceCounts = Json::object();
  int64_t mini = 0;
  std::map<std::string, int64_t> counts;
  for (const auto& e : entries_) {
    counts[kCategories[e.gen % 7]]++;
    if (e.gen % 4 == 3) mini++;
  }
  // Reading counts with operator[] gives 0 for empty categories, so all seven keys are always
  // present.
  for (const char* c : kCategories) categoryCounts[c] = counts[c];
  deviceCounts["kestrel"] = Size();
  deviceCounts["kestrel-mini"] = mini;
  r["categoryCounts"] = std::move(categoryCounts);
  r["deviceCounts"] = std::move(deviceCounts);
}

Json Catalog::BootstrapJson() const {
  Json recs = Json::array();
  for (const auto& e : entries_) {
    // At most eight recommendations, in entry order.
    if (e.gen % 17 == 2 && recs.size() < 8) {
      Json item = Json::object();
      item["id"] = IdOf(e.gen);
      recs.push_back(std::move(item));
    }
  }
  Json b = Json::object();
  b["recommendations"] = std::move(recs);
  return b;
}

std::shared_ptr<const std::string> Catalog::ListingText(const std::string& origin,
                                                        const std::string& tag, int64_t limit,
                                                        int64_t offset, bool bootstrap) {
  // The origin is part of the key because records embed it in absolute URLs.
  auto key = std::make_tuple(origin, tag, limit, offset, bootstrap);
  auto it = listings_.find(key);
  if (it == listings_.end()) {
    auto text = std::make_shared<const std::string>(
        base::EncodeJSON(Listing(origin, tag, limit, offset, bootstrap)) + "\n");
    it = listings_.emplace(std::move(key), std::move(text)).first;
  }
  // The shared pointer keeps a returned text alive even after a later change clears the cache.
  return it->second;
}

Json Catalog::Play(const std::string& origin, int64_t id) {
  for (const auto& e : entries_) {
    if (IdOf(e.gen) == id) return Record(origin, e);
  }
  // An unknown id gives JSON null.
  return nullptr;
}

std::vector<int64_t> Catalog::Add(int n, bool front) {
  // Listings are rebuilt after any change; the firmware cache stays, since its (generation,
  // revision) keys remain valid.
  listings_.clear();
  std::vector<int64_t> ids;
  std::vector<Entry> added;
  for (int i = 0; i < n; i++) {
    added.push_back({nextGen_++, 1});
    ids.push_back(IdOf(added.back().gen));
  }
  // With front, the whole new block goes to the start, in ascending generation order.
  entries_.insert(front ? entries_.begin() : entries_.end(), added.begin(), added.end());
  return ids;
}

void Catalog::Remove(const std::vector<int64_t>& ids) {
  listings_.clear();
  // Ids not in the catalog are ignored; a removed generation is not reused, since nextGen_ only
  // grows.
  std::erase_if(entries_, [&](const Entry& e) {
    return std::find(ids.begin(), ids.end(), IdOf(e.gen)) != ids.end();
  });
}

void Catalog::Revise(const std::vector<int64_t>& ids) {
  listings_.clear();
  for (auto& e : entries_) {
    // A new revision changes the title suffix, picture paths, firmware file name and firmware
    // bytes.
    if (std::find(ids.begin(), ids.end(), IdOf(e.gen)) != ids.end()) e.revision++;
  }
}

}  // namespace devsite
