// The substitute site's generated catalog. Every play is derived from its
// generator number and revision, so the same options always give the same
// catalog; plays can be added, removed and revised while the site runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

namespace devsite {

struct FirmwareFile {
  int64_t size = 0;
  std::string sha256;
};

class Catalog {
 public:
  // The plays of `largeApps` (site ids) carry an app of kLargeAppBytes, over
  // what a wireless install can take.
  explicit Catalog(int plays, bool offsitePicture = true, std::set<int64_t> largeApps = {});

  int64_t Size() const { return static_cast<int64_t>(entries_.size()); }
  std::vector<int64_t> Ids() const;

  // One reply of GET /api/plays. `origin` makes the absolute URLs.
  base::Json Listing(const std::string& origin, const std::string& tag, int64_t limit,
                     int64_t offset, bool bootstrap);
  // The same reply encoded, kept until the catalog changes: a sync lists
  // every page again, and a real site answers pages without rebuilding them.
  std::shared_ptr<const std::string> ListingText(const std::string& origin, const std::string& tag,
                                                 int64_t limit, int64_t offset, bool bootstrap);
  // The site's record of one play, or null.
  base::Json Play(const std::string& origin, int64_t id);

  // Adds `n` new plays at the end (or the front); returns their ids.
  std::vector<int64_t> Add(int n, bool front = false);
  void Remove(const std::vector<int64_t>& ids);
  // A new revision: new texts, picture URLs and firmware.
  void Revise(const std::vector<int64_t>& ids);

  // The firmware file named by a firmware URL's last element
  // ("<id>-r<revision>.bin"), or nothing.
  std::optional<std::string> FirmwareBytes(const std::string& name);

 private:
  struct Entry {
    int64_t gen;
    int64_t revision;
  };
  base::Json Record(const std::string& origin, const Entry& e);
  // Parts of a listing.
  void AddCounts(base::Json& r) const;
  base::Json BootstrapJson() const;
  std::string FirmwareImage(const Entry& e) const;
  const FirmwareFile& Firmware(const Entry& e);
  bool HasTopic(const Entry& e, const std::string& tag) const;

  std::vector<Entry> entries_;
  int64_t nextGen_;
  bool offsitePicture_;
  std::set<int64_t> largeApps_;
  std::map<std::pair<int64_t, int64_t>, FirmwareFile> firmware_;
  // Encoded listings by origin, tag, limit, offset and bootstrap; emptied on
  // every change.
  std::map<std::tuple<std::string, std::string, int64_t, int64_t, bool>,
           std::shared_ptr<const std::string>>
      listings_;
};

inline constexpr size_t kLargeAppBytes = 7000000;

int64_t IdOf(int64_t gen);
size_t AppBytesOf(int64_t gen);

}  // namespace devsite
