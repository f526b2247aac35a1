#include "syncer/client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "platform/process.h"

namespace syncer {
namespace {

bool LooksLikeHTTPDate(const std::string& s) {
  static const std::regex kForms[] = {
      std::regex(R"(^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$)"),
      std::regex(R"(^[A-Za-z]{6,9}, \d{2}-[A-Za-z]{3}-\d{2} \d{2}:\d{2}:\d{2} GMT$)"),
      std::regex(R"(^[A-Za-z]{3} [A-Za-z]{3} [ \d]\d \d{2}:\d{2}:\d{2} \d{4}$)"),
  };
  for (const auto& re : kForms) {
    if (std::regex_match(s, re)) return true;
  }
  return false;
}

base::http::ClientOptions HTTPOptions(Millis timeout, std::string userAgent,
                                      std::string extraCAFile) {
  base::http::ClientOptions o = base::http::SiteClientOptions(std::move(extraCAFile), timeout);
  o.userAgent = std::move(userAgent);
  return o;
}

}  // namespace

base::Error MakeHTTPError(int status, std::string url, Millis retryAfter) {
  std::string text = fmt::format("HTTP {}: {}", status, url);
  return base::Error(kHTTPStatus, std::move(text))
      .WithData(HTTPError{status, std::move(url), retryAfter});
}

const HTTPError* AsHTTPError(const base::Error& e) { return e.Data<HTTPError>(); }

bool IsHTTPStatus(const base::Error& e, int status) {
  const HTTPError* h = AsHTTPError(e);
  return h && h->status == status;
}

base::Error Permanent(const base::Error& cause) {
  return base::Error::WrapText(cause.text(), cause).WithCode(kPermanent);
}

bool Retryable(const base::Error& e, bool allow429) {
  if (e.Is(kPermanent)) return false;
  const HTTPError* h = AsHTTPError(e);
  if (!h) return true;
  if (h->status == 429) return allow429;
  return h->status >= 500;
}

Millis ParseRetryAfter(std::string_view header, base::Time now) {
  // Blanks around the value, and a carriage return a server left at its end.
  std::string_view s = base::Trim(header, " \t\r");
  if (s.empty()) return Millis(0);
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Saturating parse: any number of digits stays within the cap.
    int64_t secs = 0;
    for (char c : s) {
      secs = secs * 10 + (c - '0');
      if (secs > kMaxRetryAfter.count()) {
        secs = kMaxRetryAfter.count();
        break;
      }
    }
    return Millis(Seconds(secs));
  }
  std::string text(s);
  if (!LooksLikeHTTPDate(text)) return Millis(0);
  auto when = base::ParseHTTPDate(text);
  if (!when || *when <= now) return Millis(0);
  auto left = *when - now;
  if (left >= kMaxRetryAfter) return Millis(kMaxRetryAfter);
  return std::chrono::duration_cast<Millis>(left);
}

Millis RetryDelay(int i, const base::Error& previous) {
  if (IsHTTPStatus(previous, 429)) {
    Millis floor = Millis(Seconds(10)) * i;
    return std::max(AsHTTPError(previous)->retryAfter, floor);
  }
  return Millis(1500) * (i * i);
}

base::Status RetryLoop(const base::Context& ctx, bool allow429,
                       const std::function<base::Status()>& attempt, double scale) {
  base::Status result;
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      auto wait = std::chrono::duration_cast<Millis>(RetryDelay(i, result.error()) * scale);
      if (!ctx.Sleep(wait)) return base::Fail(*ctx.Err());
    }
    result = attempt();
    if (result || ctx.Done() || !Retryable(result.error(), allow429)) break;
  }
  if (auto e = ctx.Err()) return base::Fail(*e);
  return result;
}

// ---- Throttle ----

base::Time Throttle::Hit(Millis retryAfter) {
  std::lock_guard lock(mu_);
  int s = strikes_++;
  Millis delay = std::min(base_ * (int64_t{1} << std::min(s, 6)), cap_);
  delay = std::max(delay, retryAfter);
  base::Time candidate = base::Clock::now() + delay;
  if (candidate > until_) until_ = candidate;
  return until_;
}

void Throttle::Ok() {
  std::lock_guard lock(mu_);
  strikes_ = 0;
}

base::Time Throttle::Until() const {
  std::lock_guard lock(mu_);
  return until_;
}

base::Status Throttle::Wait(const base::Context& ctx) const {
  for (;;) {
    auto left = Until() - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return {};
    auto nap = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), Seconds(1));
    if (!ctx.Sleep(nap)) return base::Fail(*ctx.Err());
  }
}

void Throttle::SetDelays(Millis base, Millis cap) {
  std::lock_guard lock(mu_);
  base_ = base;
  cap_ = cap;
}

// ---- CatalogClient ----

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {  // std::map: sorted keys
    if (!out.empty()) out += '&';
    out += base::QueryEscape(k);
    out += '=';
    out += base::QueryEscape(v);
  }
  return out;
}

CatalogClient::CatalogClient(CatalogClientOptions options)
    : decodeSlots_(std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 2, 2,
                              kMaxDecodeSlots)),
      origin_(std::make_shared<const std::string>(std::move(options.origin))),
      userAgent_(std::move(options.userAgent)),
      retryScale_(options.retryScale),
      http_(HTTPOptions(options.timeout, userAgent_, std::move(options.extraCAFile))) {}

std::string CatalogClient::Origin() const {
  std::lock_guard lock(originMu_);
  return *origin_;
}

void CatalogClient::SetOrigin(std::string origin) {
  auto next = std::make_shared<const std::string>(std::move(origin));
  std::lock_guard lock(originMu_);
  origin_ = std::move(next);
}

base::Result<std::string> CatalogClient::Absolute(std::string_view ref) const {
  std::string origin = Origin();
  ASSIGN_OR_RETURN(auto site, base::ParseUrl(origin));
  ASSIGN_OR_RETURN(auto resolved, base::ResolveUrl(origin, ref));
  auto u = base::ParseUrl(resolved);
  if (!u || !base::SameOrigin(*u, site)) {
    return base::Fail(base::Errorf("refusing off-site URL {:?}", std::string(ref)));
  }
  return resolved;
}

base::Status CatalogClient::Open(const base::Context& ctx, std::string_view url,
                                 const DataFn& onData) const {
  ASSIGN_OR_RETURN(auto abs, Absolute(url));
  base::http::ClientRequest req;
  req.url = abs;
  req.headers.emplace_back("User-Agent", userAgent_);
  auto onHead = [&](const base::http::ClientResponse& head) -> base::Status {
    if (head.status == 200) return {};
    return base::Fail(MakeHTTPError(head.status, abs, ParseRetryAfter(head.Header("Retry-After"))));
  };
  RETURN_IF_FAILED(http_.Stream(ctx, req, onHead, onData));
  return {};
}

// ---- RankedSlots ----

bool RankedSlots::Acquire(const base::Context& ctx, int64_t rank) {
  std::unique_lock lock(mu_);
  std::condition_variable wake;  // only this waiter's: slots go one waiter at a time
  const Place me{rank, nextTicket_++};
  waiting_.emplace(me, &wake);
  while (free_ == 0 || waiting_.begin()->first != me) {
    if (ctx.Done()) {
      waiting_.erase(me);
      WakeFirst();  // the waiter behind may be first now
      return false;
    }
    wake.wait_for(lock, Millis(10));  // the context has no wakeup of its own
  }
  waiting_.erase(waiting_.begin());
  free_--;
  WakeFirst();  // another slot may be free for the next in line
  return true;
}

size_t RankedSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void RankedSlots::Release() {
  std::lock_guard lock(mu_);
  free_++;
  WakeFirst();
}

void RankedSlots::WakeFirst() {
  if (free_ > 0 && !waiting_.empty()) waiting_.begin()->second->notify_one();
}

base::Result<base::Json> CatalogClient::GetJson(const base::Context& ctx,
                                                std::string_view url) const {
  return RankedGetJson(ctx, url, 0);
}

base::Result<base::Json> CatalogClient::RankedGetJson(const base::Context& ctx,
                                                      std::string_view url, int64_t rank) const {
  static constexpr base::Code kEnough{"syncer.enough"};
  base::Json out;
  auto st = RetryLoop(
      ctx, true,
      [&]() -> base::Status {
        std::string body;
        if (!listingSlots_.Acquire(ctx, rank)) return base::Fail(*ctx.Err());
        auto r = Open(ctx, url, [&](std::string_view chunk) -> base::Status {
          size_t room = static_cast<size_t>(kMaxJSONBody) - body.size();
          body.append(chunk.substr(0, room));
          if (chunk.size() > room) return base::Fail(base::Error(kEnough, "enough"));
          return {};
        });
        listingSlots_.Release();
        // Past the limit the decoder sees only the first 64 MiB.
        if (!r && !r.error().Is(kEnough)) return r;
        // One record with a bad title must not sink the whole listing.
        decodeSlots_.acquire();
        auto decoded = base::DecodeJSON(body, base::BadUtf8::kReplace);
        decodeSlots_.release();
        ASSIGN_OR_RETURN(out, std::move(decoded));
        return {};
      },
      retryScale_);
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<ListResponse> CatalogClient::Page(const base::Context& ctx, const Query& query,
                                               int64_t offset) const {
  return RankedPage(ctx, query, offset, 0);
}

base::Result<ListResponse> CatalogClient::RankedPage(const base::Context& ctx, const Query& query,
                                                     int64_t offset, int64_t rank) const {
  Query q = query;
  q["limit"] = std::to_string(kPageSize);
  q["offset"] = std::to_string(offset);
  ASSIGN_OR_RETURN(auto v, RankedGetJson(ctx, "/api/plays?" + EncodeQuery(q), rank));
  ASSIGN_OR_RETURN(auto r, ListResponseFromJson(std::move(v)));
  if (!r.ok) return base::Fail("community API returned an error");
  return r;
}

namespace {

// Listing pages fetched ahead on a few threads and handed over in order.
// Workers keep at most a window of pages beyond the last one taken, and stop
// (their exchanges cancelled) once the queue is destroyed. A worker decodes
// the page it fetched without holding a listing slot, so a few more workers
// than slots keep every slot busy.
class PageQueue {
 public:
  using Fetch = std::function<base::Result<ListResponse>(const base::Context&, int64_t index)>;

  // Fetches the pages before `end`.
  PageQueue(const base::Context& ctx, Fetch fetch, int64_t end, int slots)
      : scope_(base::Context::WithCancel(ctx)),
        fetch_(std::move(fetch)),
        maxWorkers_(slots + kDecoders),
        window_(2 * static_cast<int64_t>(slots)) {
    SetEnd(end);
  }
  ~PageQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    scope_.cancel();
    for (auto& t : threads_) t.join();
  }
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Fetches the pages before `end` instead; pages from it on that are under
  // way are never taken.
  void SetEnd(int64_t end) {
    {
      std::lock_guard lock(mu_);
      end_ = end;
    }
    cv_.notify_all();
    while (static_cast<int64_t>(threads_.size()) < std::min<int64_t>(maxWorkers_, end)) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  // Page `index` (below the end, each index once, in increasing order),
  // waiting for it.
  base::Result<ListResponse> Take(int64_t index) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.contains(index); });
    auto r = std::move(done_.at(index));
    done_.erase(index);
    taken_ = index + 1;
    cv_.notify_all();
    return r;
  }

 private:
  void Work() {
    platform::NameThread("catalog pages");  // not the name of its starter's
    for (;;) {
      int64_t index;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (next_ < end_ && next_ < taken_ + window_); });
        if (stop_) return;
        index = next_++;
      }
      auto r = fetch_(scope_.ctx, index);
      std::lock_guard lock(mu_);
      done_.emplace(index, std::move(r));
      cv_.notify_all();
    }
  }

  static constexpr int kDecoders = 4;  // workers beyond the slots

  base::Context::WithCancelResult scope_;
  Fetch fetch_;
  const int64_t maxWorkers_;
  const int64_t window_;  // pages fetched beyond the last one taken, at most
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_ = 0;   // next page to fetch; guarded by mu_
  int64_t end_ = 0;    // guarded by mu_
  int64_t taken_ = 0;  // pages before this one were taken; guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::map<int64_t, base::Result<ListResponse>> done_;  // guarded by mu_
  std::vector<std::thread> threads_;                    // owned by the taking thread
};

// A site's figure of plays, clamped before any sum can overflow.
int64_t ClampPlays(int64_t plays) {
  return std::clamp<int64_t>(plays, 0, kMaxListingPages * kPageSize);
}

// The pages that hold `plays` plays.
int64_t PagesFor(int64_t plays) { return (ClampPlays(plays) + kPageSize - 1) / kPageSize; }

}  // namespace

base::Result<Listing> CatalogClient::ListAll(const base::Context& ctx, const Query& query,
                                             const ListOptions& options) const {
  Listing out;
  std::set<int64_t> taken;
  bool haveFirst = false;
  // Adds a page's plays in order of first appearance; true when the site
  // has more.
  auto add = [&](ListResponse& r) {
    for (auto& p : r.plays) {
      if (taken.insert(p.id).second) out.plays.push_back(std::move(p));
    }
    if (options.progress) options.progress(static_cast<int64_t>(out.plays.size()), r.total);
    bool more = r.hasMore && !r.plays.empty();
    if (!haveFirst) {
      r.plays.clear();  // the first reply is kept for its other fields
      out.first = std::move(r);
      haveFirst = true;
      if (options.onFirst) options.onFirst(out.first);
    }
    return more;
  };
  // A page's index is its rank: a listing needs its earlier pages first.
  auto fetch = [&](const base::Context& c, int64_t index) {
    return RankedPage(c, query, index * kPageSize, index);
  };
  for (int pass = 0; pass < 2; pass++) {
    // The pages the listing is expected to hold are asked for at once; the
    // first page then tells how many there are, and they are taken in order
    // as if one after another.
    int64_t expected = pass == 0 ? options.expected : out.first.total;
    PageQueue ahead(ctx, fetch, std::max<int64_t>(PagesFor(expected), 1), kListingWorkers);
    ASSIGN_OR_RETURN(auto r, ahead.Take(0));
    int64_t total = r.total;
    bool more = add(r);
    int64_t pages =
        std::min({PagesFor(total), (ClampPlays(out.first.total) + kListingSlack) / kPageSize + 1,
                  kMaxListingPages});
    ahead.SetEnd(more ? std::max<int64_t>(pages, 1) : 1);
    for (int64_t index = 1; more; index++) {
      int64_t offset = index * kPageSize;
      // A site that keeps saying there is more would page forever.
      if (offset - kListingSlack > out.first.total || offset >= kMaxListingPages * kPageSize) {
        return base::Fail(
            base::Errorf("community listing does not end: still more at offset {} of {} plays",
                         offset, out.first.total));
      }
      ASSIGN_OR_RETURN(auto next,
                       index < pages ? ahead.Take(index) : RankedPage(ctx, query, offset, index));
      more = add(next);
    }
    if (static_cast<int64_t>(out.plays.size()) >= out.first.total) break;
  }
  return out;
}

base::Result<std::vector<int64_t>> CatalogClient::Recommendations(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(auto v, GetJson(ctx, "/api/plays?bootstrap=true&limit=1"));
  ASSIGN_OR_RETURN(auto r, ListResponseFromJson(std::move(v)));
  return r.recommendations;
}

}  // namespace syncer
