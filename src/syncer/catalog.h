// What the sync manager asks of the community site: listing pages, the whole
// listing, the recommendations, and files. CatalogClient talks to the real site;
// tests may hand the manager an in-memory catalog instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "syncer/remote.h"

namespace syncer {

using Query = std::map<std::string, std::string>;

// Every play of a listing, in order of first appearance, with the first
// page's reply (without its plays).
struct Listing {
  std::vector<RemotePlay> plays{};
  ListResponse first{};
};

// How a whole listing is run.
struct ListOptions {
  // Sees (plays so far, reported total) after every page; may be null.
  std::function<void(int64_t gathered, int64_t total)> progress{};
  // Sees the first reply as soon as it is read, so that requests that
  // depend only on it can start while the other pages are listed; may be
  // null.
  std::function<void(const ListResponse& first)> onFirst{};
  // Plays the listing is expected to hold (what it held last time), or 0.
  // Pages up to that many are asked for beside the first page, before it
  // tells how many there are; those past the real end are dropped unread.
  int64_t expected = 0;
};

class CatalogSource {
 public:
  using DataFn = std::function<base::Status(std::string_view chunk)>;

  virtual ~CatalogSource() = default;

  // The site's scheme and host, no trailing slash. It may be replaced while
  // other threads use the source; each request reads one whole value.
  virtual std::string Origin() const = 0;
  virtual void SetOrigin(std::string origin) = 0;
  // Multiplies the waits between retries of the site's requests (tests
  // shorten them).
  virtual double RetryScale() const = 0;

  // Resolves a possibly relative URL against the origin; refuses every
  // result that is not on the site.
  virtual base::Result<std::string> Absolute(std::string_view ref) const = 0;
  // One GET of a file of the site, its body streamed into `onData`; an
  // answer other than 200 is an HTTPError.
  virtual base::Status Open(const base::Context& ctx, std::string_view url,
                            const DataFn& onData) const = 0;
  // One listing page of kPageSize plays at `offset`.
  virtual base::Result<ListResponse> Page(const base::Context& ctx, const Query& query,
                                          int64_t offset) const = 0;
  // Every play matching the query.
  virtual base::Result<Listing> ListAll(const base::Context& ctx, const Query& query,
                                        const ListOptions& options) const = 0;
  // Ids of the plays the site recommends.
  virtual base::Result<std::vector<int64_t>> Recommendations(const base::Context& ctx) const = 0;
};

}  // namespace syncer
