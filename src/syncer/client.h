// The catalog client: the only code that talks to the community site's plays
// API and downloads files from it. Every request carries the same user agent,
// only URLs on the site itself are fetched, and failures are retried with a
// bounded back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "syncer/catalog.h"
#include "syncer/remote.h"

namespace syncer {

using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// A non-200 answer: the failure's text is "HTTP %d: %s", its data an HTTPError.
inline constexpr base::Code kHTTPStatus{"syncer.http_status"};
// A failure that is never retried.
inline constexpr base::Code kPermanent{"syncer.permanent"};

struct HTTPError {
  int status = 0;
  std::string url;
  Millis retryAfter{0};  // from the Retry-After header, 0 when absent or unusable
};

// Retry-After values are honoured up to this bound, so that a site cannot
// stall every download for longer.
inline constexpr Seconds kMaxRetryAfter{3600};

base::Error MakeHTTPError(int status, std::string url, Millis retryAfter);
// The HTTPError data of a failure (through any wrapping), or nullptr.
const HTTPError* AsHTTPError(const base::Error& e);
bool IsHTTPStatus(const base::Error& e, int status);

// A failure that is never retried; it has the text of the failure it wraps.
base::Error Permanent(const base::Error& cause);

// Whether a failed attempt may be tried again: never for a permanent failure,
// for 429 only when `allow429`, for other HTTP answers only 5xx, and for
// every failure that is not an HTTP answer (transport, decoding, checks).
bool Retryable(const base::Error& e, bool allow429);

// The Retry-After header: delay seconds (> 0) or an HTTP date in one of its
// three forms; 0 when empty, non-positive or unusable. Capped at
// kMaxRetryAfter.
Millis ParseRetryAfter(std::string_view header, base::Time now = base::Clock::now());

// The wait before attempt i + 1 (i attempts already made) after `previous`.
Millis RetryDelay(int i, const base::Error& previous);

// Runs `attempt` up to 3 times with the waits of RetryDelay multiplied by
// `scale` (tests shorten them). Stops early on success, cancellation or a
// failure that is not retryable.
base::Status RetryLoop(const base::Context& ctx, bool allow429,
                       const std::function<base::Status()>& attempt, double scale = 1.0);

// The shared back-off after 429 answers, respected by every firmware download.
class Throttle {
 public:
  // Consecutive hits wait base, 2x base, ... capped at `cap` (30 s to 600 s
  // by default); a longer retry-after wins. `until` never moves earlier.
  base::Time Hit(Millis retryAfter);
  void Ok();
  base::Time Until() const;
  // Sleeps while `until` is in the future (re-reading it every second at
  // most); returns the context's failure when it ends first.
  base::Status Wait(const base::Context& ctx) const;

  // Shorter delays for tests.
  void SetDelays(Millis base, Millis cap);

 private:
  mutable std::mutex mu_;  // guards the fields below
  base::Time until_{};
  int strikes_ = 0;
  Millis base_{30000};
  Millis cap_{600000};
};

inline constexpr int64_t kPageSize = 50;
// A listing pass fails once its offset passes the first page's total by this
// many plays, or reaches this many pages, whatever the site says of more.
inline constexpr int64_t kListingSlack = 1000;
inline constexpr int64_t kMaxListingPages = 4000;
// Listing pages after the first are fetched this many at a time, and no more
// listing requests than this are in flight at once across the listings (and
// recommendations) a client runs side by side.
inline constexpr int kListingWorkers = 8;
inline constexpr int64_t kMaxJSONBody = 64 << 20;

struct CatalogClientOptions {
  std::string origin;         // scheme and host, no trailing slash
  std::string userAgent;      // "KestrelPlays/<version> (offline desktop)"
  Millis timeout{180000};     // per request
  double retryScale = 1.0;    // multiplies retry waits (tests shorten them)
  std::string extraCAFile{};  // trusted beside the system's CAs (development)
};

// The listing slots. A waiter of a lower rank goes first, and waiters of
// one rank go in the order they came. A listing takes its pages in order, so
// its page of rank (index) 3 is needed before its page 20: with a plain
// semaphore one page can starve while later ones pass it, and hold back
// every page fetched ahead of it.
class RankedSlots {
 public:
  explicit RankedSlots(int slots) : free_(slots) {}

  // Waits for a slot; false when the context ends first.
  bool Acquire(const base::Context& ctx, int64_t rank);
  void Release();
  // How many wait now.
  size_t Waiting() const;

 private:
  using Place = std::pair<int64_t, uint64_t>;  // (rank, ticket): the lower goes first

  // Wakes the first waiter when a slot is free for it; under mu_.
  void WakeFirst();

  mutable std::mutex mu_;  // guards the fields below
  int free_;
  uint64_t nextTicket_ = 0;
  std::map<Place, std::condition_variable*> waiting_;  // each waiter's own wakeup
};

// The catalog source of the real site, over HTTP(S).
class CatalogClient : public CatalogSource {
 public:
  explicit CatalogClient(CatalogClientOptions options);

  std::string Origin() const override;
  void SetOrigin(std::string origin) override;
  double RetryScale() const override { return retryScale_; }
  const std::string& UserAgent() const { return userAgent_; }

  base::Result<std::string> Absolute(std::string_view ref) const override;
  base::Status Open(const base::Context& ctx, std::string_view url,
                    const DataFn& onData) const override;

  // GET with retries (429 included) and the first JSON value of the body,
  // read through a 64 MiB limit. Each attempt waits for a listing slot.
  base::Result<base::Json> GetJson(const base::Context& ctx, std::string_view url) const;

  base::Result<ListResponse> Page(const base::Context& ctx, const Query& query,
                                  int64_t offset) const override;

  // A second pass catches plays that shifted between pages. The pages of a
  // pass are fetched concurrently but taken in order; any page taken that
  // failed fails the listing.
  base::Result<Listing> ListAll(const base::Context& ctx, const Query& query,
                                const ListOptions& options) const override;
  base::Result<std::vector<int64_t>> Recommendations(const base::Context& ctx) const override;

 private:
  // Page and GetJson, their request waiting for a slot of `rank`.
  base::Result<ListResponse> RankedPage(const base::Context& ctx, const Query& query,
                                        int64_t offset, int64_t rank) const;
  base::Result<base::Json> RankedGetJson(const base::Context& ctx, std::string_view url,
                                         int64_t rank) const;

  mutable RankedSlots listingSlots_{kListingWorkers};
  // The pages of a round of listing requests arrive together, and decoding
  // them keeps cores busy: bodies are decoded on all cores but two (two at
  // least), so that the requests waiting for the freed slots get a core at
  // once.
  static constexpr int kMaxDecodeSlots = 256;
  mutable std::counting_semaphore<kMaxDecodeSlots> decodeSlots_;
  mutable std::mutex originMu_;
  std::shared_ptr<const std::string> origin_;  // guarded by originMu_
  std::string userAgent_;
  double retryScale_;
  base::http::Client http_;
};

// The listing query in standard form encoding, keys sorted.
std::string EncodeQuery(const Query& query);

}  // namespace syncer
