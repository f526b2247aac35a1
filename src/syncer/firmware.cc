// Firmware downloads: the queue a sync runs, single and batch downloads,
// readiness and the online catalog.
#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "library/library.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

// Caps skipped plus queued plays per batch. Slugs that are rejected as invalid, duplicate,
// unrecorded or not installable do not count toward it.
constexpr size_t kMaxBatch = 40;

FetchState Fetching(const std::string& slug, bool running, bool done = false) {
  FetchState f;
  f.slug = slug;
  f.running = running;
  f.done = done;
  return f;
}

// `running` stays false, so a failed record never holds off another operation.
FetchState FetchFailed(const std::string& slug, base::Code code, std::string error,
                       base::Time throttledUntil = {}) {
  FetchState f;
  f.slug = slug;
  f.errorCode = code.name();
  f.error = std::move(error);
  f.throttledUntil = throttledUntil;
  return f;
}

base::Error InvalidPlay() { return base::Error(kInvalidPlay, "invalid play"); }
base::Error NotAvailable() { return base::Error(kFirmwareNotAvailable, "firmware not available"); }

}  // namespace

// Dereferences play.firmware, so the play must have firmware. Retries the download, records the
// digest, size and revision, and marks the play ready, in that order.
base::Status Manager::FetchFirmware(const base::Context& ctx, const std::string& root,
                                    const RemotePlay& play, MetaRecords* records) {
  const RemoteFirmware& fw = *play.firmware;
  std::string dest = library::Library{root}.FirmwarePath(play.slug);
  // With no checkFirmware option, every complete download is accepted.
  auto check = [&](const std::string& path) -> base::Status {
    return options_.checkFirmware ? options_.checkFirmware(path, fw.size, fw.sha256)
                                  : base::Status{};
  };
  auto r = RetryLoop(
      ctx, false, [&] { return Download(ctx, fw.url, root, kFirmwareLimit, check, dest); },
      source_->RetryScale());
  if (!r) return r;
  r = UpdateMeta(
      root, play.slug, nullptr,
      [&](LocalState& local) {
        // The digest is stored in lowercase, but readers compare it without regard to case.
        local.sha256 = base::AsciiLower(fw.sha256);
        local.firmwareSize = fw.size;
        local.revisionId = play.revisionId;
      },
      records);
  if (!r) return r;
  // A play becomes ready only after both its download and its record have succeeded.
  MarkReady(play.slug);
  return {};
}

// Publishes the queue and the priority slots under mu_ so FetchOne can hand downloads over, then
// blocks until every worker has returned. The workers capture locals by reference, and the join
// keeps those locals alive.
void Manager::RunFirmwareQueue(const base::Context& ctx, const std::string& root,
                               std::vector<RemotePlay> planned, const MetaMap& before,
                               MetaRecords& records) {
  auto queue = std::make_shared<FwQueue>(std::move(planned));
  auto priority = std::make_shared<PriorityQueue>();
  {
    std::lock_guard lock(mu_);
    fwQueue_ = queue;
    priority_ = priority;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < options_.firmwareWorkers; i++) {
    workers.emplace_back([&] { FirmwareWorker(ctx, root, *queue, *priority, before, records); });
  }
  for (auto& w : workers) w.join();
}

void Manager::FirmwareWorker(const base::Context& ctx, const std::string& root, FwQueue& queue,
                             PriorityQueue& priority, const MetaMap& before, MetaRecords& records) {
  while (!ctx.Done()) {
    if (!throttle_.Wait(ctx)) return;
    std::optional<RemotePlay> item = NextFirmware(queue, priority);
    if (!item) return;
    // A play's title is listed as current while it downloads; RemoveTitle drops only the first
    // match, so two plays with the same title are both tracked.
    UpdateState([&](SyncState& s) { s.current.push_back(item->title.zh); });
    auto r = FetchFirmware(ctx, root, *item, &records);
    UpdateState([&](SyncState& s) { RemoveTitle(s.current, item->title.zh); });

    // On a rate-limit reply, the item leaves the active set and goes back to the front of the
    // queue uncounted. The queue is touched under mu_, the lock that guards it.
    if (!r && IsHTTPStatus(r.error(), 429)) {
      base::Time until = throttle_.Hit(AsHTTPError(r.error())->retryAfter);
      std::lock_guard lock(mu_);
      queue.Finished(item->slug);
      queue.PushFront(std::move(*item));
      state_.throttledUntil = until;
      continue;
    }
    // After cancellation, the item is cleared from the active set but not counted, since its
    // failure may come only from the cancellation.
    if (ctx.Done()) {
      std::lock_guard lock(mu_);
      queue.Finished(item->slug);
      return;
    }
    // Any outcome other than a rate-limit reply, failures included, resets the throttle.
    throttle_.Ok();
    std::optional<base::Error> failure;
    if (!r) failure = r.error();
    FetchDone(item->slug, failure);
    CountFirmware(queue, *item, failure, before);
  }
}

// The priority queue has its own lock, so it is popped before mu_ is taken.
std::optional<RemotePlay> Manager::NextFirmware(FwQueue& queue, PriorityQueue& priority) {
  auto preferred = priority.TryPop();
  std::lock_guard lock(mu_);
  std::optional<RemotePlay> item = queue.Pop(preferred.value_or(""));
  // A hand-over whose play is neither queued nor being downloaded would
  // never be completed by a worker: end it here.
  if (preferred && (!item || item->slug != *preferred) && !queue.Active(*preferred) &&
      fetch_.running && fetch_.slug == *preferred) {
    fetch_.running = false;
    fetch_.errorCode = kOther.name();
    fetch_.error = "the play is not waiting in the download queue";
    fetchHanded_ = false;
  }
  return item;
}

void Manager::CountFirmware(FwQueue& queue, const RemotePlay& item,
                            const std::optional<base::Error>& failure, const MetaMap& before) {
  // Added versus updated is judged by the records as they were before the sync, so a play
  // downloaded earlier in this same sync is not counted as updated.
  auto meta = before.find(item.slug);
  bool hadFirmware = meta != before.end() && meta->second && !meta->second->local.sha256.empty();
  std::lock_guard lock(mu_);
  queue.Finished(item.slug);
  state_.throttledUntil = {};
  state_.done++;
  state_.firmwareDone++;
  if (failure) {
    state_.failed++;
    // Beyond kMaxFailures, failures are still counted but not listed.
    if (state_.failures.size() < kMaxFailures) {
      state_.failures.push_back({item.slug, item.title, failure->text()});
    }
  } else if (hadFirmware) {
    state_.updated++;
  } else {
    state_.added++;
  }
}

// Acts only while the single download record is running for this slug, that is, for a download
// handed over to the sync.
void Manager::FetchDone(const std::string& slug, const std::optional<base::Error>& failure) {
  std::lock_guard lock(mu_);
  if (!fetch_.running || fetch_.slug != slug) return;
  fetch_.running = false;
  fetchHanded_ = false;
  if (failure) {
    fetch_.errorCode = kOther.name();
    fetch_.error = failure->text();
  } else {
    fetch_.done = true;
  }
}

// A local record takes precedence over the online cache. A missing or unreadable meta file falls
// back to the cache, but a record that fails to parse returns its error.
base::Result<std::optional<RemotePlay>> Manager::FindPlay(const std::string& root,
                                                          const std::string& slug) const {
  if (!root.empty()) {
    auto text = base::ReadFile(library::Library{root}.MetaPath(slug));
    if (text) {
      ASSIGN_OR_RETURN(auto v, base::DecodeJSON(*text));
      ASSIGN_OR_RETURN(auto meta, MetaFromJson(v));
      if (meta.remote.is_null()) return OnlinePlay(slug);  // fetched before any sync
      ASSIGN_OR_RETURN(auto p, RemotePlayFromJson(meta.remote));
      return std::optional<RemotePlay>(std::move(p));
    }
  }
  return OnlinePlay(slug);
}

base::Status Manager::FetchOne(const std::string& root, const std::string& slug) {
  if (root.empty() || !library::ValidSlug(slug)) return base::Fail(InvalidPlay());
  ASSIGN_OR_RETURN(auto found, FindPlay(root, slug));
  if (!found) return base::Fail(kPlayNotFound, "play not found");
  RemotePlay play = std::move(*found);
  if (!Installable(play)) return base::Fail(NotAvailable());

  // A play whose firmware is already current needs no download and is reported done at once.
  if (auto meta = ReadMeta(root, slug); FirmwareCurrent(root, play, meta ? &*meta : nullptr)) {
    MarkReady(slug);
    std::lock_guard lock(mu_);
    // The record of a download still running stays: it is what keeps a sync,
    // a move or another download from starting beside it.
    if (!fetch_.running) fetch_ = Fetching(slug, false, true);
    return {};
  }

  std::lock_guard lock(mu_);
  // The standalone path is taken only when no sync, batch or single download is running.
  if (!fetch_.running && !batch_.running && !state_.running) {
    base::Time until = throttle_.Until();
    if (until > base::Clock::now()) {
      // A throttled request still returns success; the caller learns of the rate limit from
      // Fetch().
      fetch_ = FetchFailed(slug, kRateLimited, "rate limited", until);
      return {};
    }
    fetch_ = Fetching(slug, true);
    fetchHanded_ = false;
    // The play is moved into the task and `root` is copied, so the task does not depend on the
    // caller's arguments.
    Go([this, root, play = std::move(play)] { FetchAlone(root, play); });
    return {};
  }
  // During a sync's firmware phase, the slug is handed to the workers through the priority slots
  // instead of being downloaded alone.
  if (state_.running && state_.phase == "firmware" && priority_ && fwQueue_) {
    if (!fwQueue_->Queued(slug) && !fwQueue_->Active(slug)) {
      // The running sync will not download this play (it already tried).
      fetch_ = FetchFailed(slug, kOther, "the play is not waiting in the download queue");
      return {};
    }
    // When all 32 priority slots are taken, the request is refused as busy.
    if (!priority_->TryPush(slug)) return base::Fail(Busy());
    fetch_ = Fetching(slug, true);
    // Marks that this record will be completed by the sync's workers, by NextFirmware or by
    // Finish, rather than by FetchAlone.
    fetchHanded_ = true;
    return {};
  }
  // A batch, a running single download, or a sync in any other phase ends here.
  return base::Fail(Busy());
}

void Manager::FetchAlone(const std::string& root, const RemotePlay& play) {
  // The timeout derives from life_, so destroying the manager cancels the download too.
  auto op = base::Context::WithTimeout(life_, options_.fetchTimeout);
  auto r = FetchFirmware(op.ctx, root, play);
  op.cancel();
  std::lock_guard lock(mu_);
  FetchState next = Fetching(play.slug, false);
  // A rate-limit reply records when the throttle ends. Every other failure is reported as
  // kNetwork, whatever its cause.
  if (!r && IsHTTPStatus(r.error(), 429)) {
    next.errorCode = kRateLimited.name();
    next.error = r.error().text();
    next.throttledUntil = throttle_.Hit(AsHTTPError(r.error())->retryAfter);
  } else if (!r) {
    next.errorCode = kNetwork.name();
    next.error = r.error().text();
  } else {
    throttle_.Ok();
    next.done = true;
  }
  fetch_ = next;
}

FetchState Manager::Fetch() const {
  std::lock_guard lock(mu_);
  return fetch_;
}

// The selection reads records from disk before mu_ is taken; the busy check after it may still
// discard that work.
base::Status Manager::StartBatch(const std::string& root, const std::vector<std::string>& slugs) {
  if (root.empty()) return base::Fail("no library");
  std::vector<RemotePlay> queued;
  int64_t skipped = 0;
  std::set<std::string> seen;
  for (const auto& slug : slugs) {
    if (static_cast<size_t>(skipped) + queued.size() >= kMaxBatch) break;
    if (!library::ValidSlug(slug) || !seen.insert(slug).second) continue;
    auto meta = ReadMeta(root, slug);
    // Only plays that already have a meta record can be batched, and their remote data comes from
    // that record.
    if (!meta) continue;
    auto play = RemotePlayFromJson(meta->remote);
    if (!play || !Installable(*play)) continue;
    if (FirmwareCurrent(root, *play, &*meta)) {
      skipped++;
    } else {
      queued.push_back(std::move(*play));
    }
  }

  std::lock_guard lock(mu_);
  if (state_.running || fetch_.running || batch_.running) return base::Fail(Busy());
  auto op = base::Context::WithCancel(life_);
  batchCancel_ = op.cancel;
  batch_ = BatchState{};
  // With nothing to queue, the batch is reported as ended at once, with done = skipped = total.
  batch_.running = !queued.empty();
  batch_.total = skipped + static_cast<int64_t>(queued.size());
  batch_.done = batch_.skipped = skipped;
  if (queued.empty()) {
    batch_.endedAt = base::Clock::now();
    op.cancel();
    batchCancel_ = nullptr;
    return {};
  }
  // The task gets the cancellable context, so CancelBatch can stop it between or during downloads.
  Go([this, ctx = op.ctx, root, plays = std::move(queued)]() mutable {
    RunBatch(ctx, root, std::move(plays));
  });
  return {};
}

// Downloads the plays one by one. A null outcome means the batch was cancelled, so the loop stops
// and the rest stay uncounted.
void Manager::RunBatch(const base::Context& ctx, const std::string& root,
                       std::vector<RemotePlay> plays) {
  for (const auto& play : plays) {
    {
      std::lock_guard lock(mu_);
      batch_.current = play.slug;
    }
    std::optional<base::Status> outcome = FetchForBatch(ctx, root, play);
    if (!outcome) break;
    std::lock_guard lock(mu_);
    batch_.throttledUntil = {};
    // `done` began at the skipped count, so it finally equals skipped plus successes, and `failed`
    // counts the rest.
    if (!*outcome) {
      batch_.failed++;
      batch_.errorCode = kNetwork.name();
    } else {
      throttle_.Ok();
      batch_.done++;
    }
  }
  std::lock_guard lock(mu_);
  batch_.running = false;
  batch_.current.clear();
  batch_.throttledUntil = {};
  batch_.endedAt = base::Clock::now();
  batchCancel_ = nullptr;
}

// Retries the same play for as long as it gets rate-limit replies. It returns null on cancellation
// and any other result as it is.
std::optional<base::Status> Manager::FetchForBatch(const base::Context& ctx,
                                                   const std::string& root,
                                                   const RemotePlay& play) {
  for (;;) {
    base::Time until = throttle_.Until();
    if (until > base::Clock::now()) {
      std::lock_guard lock(mu_);
      batch_.throttledUntil = until;
    }
    if (!throttle_.Wait(ctx)) return std::nullopt;
    auto op = base::Context::WithTimeout(ctx, options_.fetchTimeout);
    auto r = FetchFirmware(op.ctx, root, play);
    op.cancel();
    // After cancellation even a successful result is dropped, so the batch reports it as stopped.
    if (ctx.Done()) return std::nullopt;
    if (r || !IsHTTPStatus(r.error(), 429)) return r;
    base::Time next = throttle_.Hit(AsHTTPError(r.error())->retryAfter);
    std::lock_guard lock(mu_);
    batch_.throttledUntil = next;
  }
}

BatchState Manager::Batch() const {
  std::lock_guard lock(mu_);
  return batch_;
}

void Manager::CancelBatch() {
  std::lock_guard lock(mu_);
  if (batchCancel_) batchCancel_();
}

Manager::ReadyList Manager::Ready() const {
  std::lock_guard lock(mu_);
  return {std::vector<std::string>(ready_.begin(), ready_.end()), readyVersion_};
}

void Manager::ResetReady() {
  std::lock_guard lock(mu_);
  ready_.clear();
  readyVersion_++;
}

void Manager::MarkReady(const std::string& slug) {
  std::lock_guard lock(mu_);
  ready_.insert(slug);
  readyVersion_++;
}

// Reports local firmware only if a digest is recorded and the file's size matches the record; the
// file is not hashed.
Manager::LocalFirmwareInfo Manager::LocalFirmware(const std::string& root,
                                                  const std::string& slug) const {
  auto meta = ReadMeta(root, slug);
  if (!meta || meta->local.sha256.empty()) return {};
  if (FileSize(library::Library{root}.FirmwarePath(slug)) != meta->local.firmwareSize) return {};
  return {meta->local.sha256, meta->local.firmwareSize, true};
}

base::Result<std::string> Manager::FirmwareURL(const std::string& root,
                                               const std::string& slug) const {
  if (!library::ValidSlug(slug)) return base::Fail(InvalidPlay());
  ASSIGN_OR_RETURN(auto found, FindPlay(root, slug));
  if (!found) return base::Fail(kPlayNotFound, "play not found");
  if (!Installable(*found)) return base::Fail(NotAvailable());
  return source_->Absolute(found->firmware->url);
}

std::optional<RemotePlay> Manager::OnlinePlay(const std::string& slug) const {
  std::shared_lock lock(onlineMu_);
  auto it = onlinePlays_.find(slug);
  if (it == onlinePlays_.end()) return std::nullopt;
  return it->second;
}

void Manager::ClearOnlineCache() {
  std::unique_lock lock(onlineMu_);
  onlinePlays_.clear();
}

// Lists the whole catalog, drops plays with invalid slugs, replaces the online cache wholesale,
// and builds a complete index. With an empty root, no local state is attached.
base::Result<library::Index> Manager::FetchOnlineIndex(const base::Context& ctx,
                                                       const std::string& root) {
  ASSIGN_OR_RETURN(auto listing, source_->ListAll(ctx, {}, {}));
  std::vector<RemotePlay> kept;
  for (auto& p : listing.plays) {
    if (library::ValidSlug(p.slug)) kept.push_back(std::move(p));
  }
  {
    std::map<std::string, RemotePlay> cache;
    // For a repeated slug, the cache keeps the last play while the index keeps both.
    for (const auto& p : kept) cache[p.slug] = p;
    std::unique_lock lock(onlineMu_);
    onlinePlays_ = std::move(cache);
  }
  auto topics = FetchTopics(*source_, ctx, listing.first, nullptr);
  auto recommendations = source_->Recommendations(ctx);

  std::string origin = source_->Origin();
  library::Index idx;
  idx.origin = origin;
  idx.syncedAt = base::Clock::now();
  idx.complete = true;
  idx.taxonomy = listing.first.taxonomyVersion;
  idx.deviceCounts = listing.first.deviceCounts;
  idx.topics = std::move(topics);
  if (recommendations) idx.recommendations = std::move(*recommendations);
  std::map<std::string, int64_t> counts;
  library::Library lib{root};
  for (const auto& p : kept) {
    std::string dir;
    LocalState local;
    if (!root.empty()) {
      dir = lib.PlayDir(p.slug);
      if (auto meta = ReadMeta(root, p.slug)) local = std::move(meta->local);
    }
    idx.plays.push_back(Normalize(p, dir, origin, local));
    counts[idx.plays.back().category]++;
  }
  // Every known category is listed; one without plays gets 0 because the map's operator[] yields
  // zero.
  for (library::Category c : Categories()) {
    c.count = counts[c.key];
    idx.categories.push_back(std::move(c));
  }
  return idx;
}

}  // namespace syncer
