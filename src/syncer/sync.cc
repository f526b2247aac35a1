// The sync run: prepare the library folder, list the site, plan firmware,
// check the disk, fetch pictures, count the changes, write the index and
// download the planned firmware.
#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "library/library.h"
#include "platform/process.h"
#include "syncer/internal.h"
#include "syncer/manager.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// Bytes of pictures a sync plans per play, and the margin kept free.
constexpr uint64_t kPictureAllowance = 409600;
constexpr uint64_t kDiskMargin = 209715200;
// Threads that read the meta records at the start of a sync.
constexpr int kMetaReaders = 4;

// Keys of the meta record's picture map that may name a file to delete.
bool ValidAssetKey(const std::string& key) {
  static const std::regex kKey(R"(^((cover|thumb)|gallery/[0-9]+)\.[a-z]+$)");
  return std::regex_match(key, kKey);
}

// The revision a play had when it was last synced: that of the site's
// record in its meta file, or of its firmware when the record came from a
// download alone. (The firmware's revision alone would count every play
// without downloaded firmware as updated on every sync.)
int64_t ListedRevision(const MetaFile& meta) {
  if (meta.remote.is_object()) {
    if (auto it = meta.remote.find("revisionId");
        it != meta.remote.end() && it->is_number_integer()) {
      return it->get<int64_t>();
    }
  }
  return meta.local.revisionId;
}

// What a sync lists beside the catalog, each falling back on the previous
// index when its listing fails.
struct SideLists {
  std::vector<library::Topic> topics;
  std::vector<int64_t> recommendations;
};

// What the previous sync listed from the same site: the plays of the
// catalog and of each topic, by tag. Nothing when there is no index.
struct ListingHint {
  int64_t plays = 0;
  std::map<std::string, int64_t> topics;
};

ListingHint ReadListingHint(const library::Library& lib, const std::string& origin) {
  ListingHint hint;
  auto head = lib.LoadIndexHead();
  if (!head || head->origin != origin) return hint;
  // Each figure is clamped, so that the sum of a damaged file's cannot
  // overflow; a wrong hint costs requests, never plays.
  auto clamp = [](int64_t n) { return std::clamp<int64_t>(n, 0, kMaxListingPages * kPageSize); };
  for (const auto& c : head->categories) hint.plays += clamp(c.count);
  for (const auto& t : head->topics) hint.topics[t.tag] = clamp(static_cast<int64_t>(t.ids.size()));
  return hint;
}

// The topics and the recommendations, listed beside the catalog. They need
// not wait for its first page: the recommendations need nothing of it, and
// the topics the previous sync found are started at once. The first page
// then names the topics; those it no longer names are cancelled, and new
// ones started.
class SideListing {
 public:
  SideListing(const CatalogSource& source, const base::Context& ctx, const ListingHint& hint)
      : source_(source), scope_(base::Context::WithCancel(ctx)) {
    recommended_ = std::async(std::launch::async, [&source, ctx = scope_.ctx] {
      platform::NameThread("catalog topic");
      return source.Recommendations(ctx);
    });
    for (const auto& [tag, plays] : hint.topics) {
      auto scope = base::Context::WithCancel(scope_.ctx);
      TopicIds ids = StartTopic(source, scope.ctx, tag, plays);
      started_.emplace(tag, Started{std::move(scope), std::move(ids)});
    }
  }
  ~SideListing() { Cancel(); }  // the futures then wait for their threads
  SideListing(const SideListing&) = delete;
  SideListing& operator=(const SideListing&) = delete;

  // Everything still listed ends soon after.
  void Cancel() { scope_.cancel(); }

  // The lists, once `first` has named the topics. Called once.
  SideLists Finish(const ListResponse& first, const PreviousFn& previous) {
    auto defs = TopicDefs(first);
    std::vector<TopicIds> lists;
    for (const auto& def : defs) {
      auto it = started_.find(def.tag);
      lists.push_back(it != started_.end() ? it->second.ids
                                           : StartTopic(source_, scope_.ctx, def.tag, 0));
    }
    for (auto& [tag, started] : started_) {
      if (std::none_of(defs.begin(), defs.end(), [&](const auto& d) { return d.tag == tag; })) {
        started.scope.cancel();
      }
    }
    SideLists out;
    out.topics = GatherTopics(std::move(defs), lists, previous);
    if (auto r = recommended_.get()) {
      out.recommendations = std::move(*r);
    } else if (const library::Index* before = previous()) {
      out.recommendations = before->recommendations;
    }
    return out;
  }

 private:
  struct Started {
    base::Context::WithCancelResult scope;
    TopicIds ids;
  };

  const CatalogSource& source_;
  base::Context::WithCancelResult scope_;  // of every request made here
  std::future<base::Result<std::vector<int64_t>>> recommended_;
  std::map<std::string, Started> started_;
};

}  // namespace

// What one sync carries from step to step.
struct Manager::SyncRun {
  SyncRun(const base::Context& ctx, const std::string& root) : ctx(ctx), root(root), lib{root} {}

  // The index of the previous sync, read at most once and only when asked.
  const library::Index* Previous() {
    std::call_once(previousOnce, [&] {
      if (auto idx = lib.LoadIndex()) previous = std::move(*idx);
    });
    return previous ? &*previous : nullptr;
  }
  // The record of `slug` as this sync found it, or null.
  const MetaFile* Found(const std::string& slug) const {
    auto it = before.find(slug);
    return it == before.end() ? nullptr : it->second.get();
  }
  base::Status WriteIndex(Manager& m, bool complete) {
    return m.WriteIndex(root, kept, first, complete, side.topics, side.recommendations,
                        records->Snapshot());
  }

  const base::Context& ctx;
  const std::string root;
  library::Library lib;
  std::once_flag previousOnce;
  std::optional<library::Index> previous;

  ListResponse first;            // the first listing page, without its plays
  std::vector<RemotePlay> kept;  // the listed plays whose slugs are valid
  SideLists side;                // topics and recommendations
  std::optional<MetaRecords> records;
  MetaMap before;                   // the records as this sync found them
  std::vector<RemotePlay> planned;  // firmware to download
  uint64_t plannedBytes = 0;
  bool written = false;     // the first index was written complete
  bool downloaded = false;  // firmware was downloaded after it
};

// Each step returns false when it has ended the operation itself.
void Manager::RunSync(const base::Context& ctx, const std::string& root) {
  SyncRun run(ctx, root);
  if (!PrepareFolders(run) || !ListSite(run)) return;
  PlanFirmware(run);
  if (!CheckSpace(run) || !FetchPictures(run)) return;
  CountChanges(run);
  if (!WriteFirstIndex(run)) return;
  DownloadFirmware(run);
  FinishSync(run);
}

bool Manager::PrepareFolders(SyncRun& run) {
  const std::string& root = run.root;
  for (const auto& dir : {root, (fs::path(root) / "plays").string(),
                          (fs::path(root) / "avatars").string(), run.lib.TempDir()}) {
    if (auto r = base::MakeDirs(dir, 0755); !r) {
      Finish("failed", kNoTarget, r.error());
      return false;
    }
  }
  return true;
}

bool Manager::ListSite(SyncRun& run) {
  const base::Context& ctx = run.ctx;
  // The records are read while the site is listed: the listing mostly waits.
  auto reading = std::async(std::launch::async,
                            [root = run.root] { return ReadMetaRecords(root, kMetaReaders); });
  PreviousFn previous = [&run] { return run.Previous(); };

  // The pages the previous sync listed are asked for beside the first one.
  ListingHint hint = ReadListingHint(run.lib, source_->Origin());
  SideListing sideListing(*source_, ctx, hint);
  std::future<SideLists> side;
  ListOptions options{.progress =
                          [&](int64_t gathered, int64_t total) {
                            UpdateState([&](SyncState& s) {
                              s.done = gathered;
                              s.total = total;
                            });
                          },
                      .onFirst =
                          [&](const ListResponse& first) {
                            side = std::async(std::launch::async, [&sideListing, first, &previous] {
                              return sideListing.Finish(first, previous);
                            });
                          },
                      .expected = hint.plays};
  auto listing = source_->ListAll(ctx, {}, options);
  if (!listing) {
    sideListing.Cancel();
    if (side.valid()) side.wait();
    reading.wait();
    FinishStopped(ctx, listing.error());
    return false;
  }

  UpdateState([](SyncState& s) {
    s.phase = "topics";
    s.total = s.done = 0;
  });
  run.side = side.valid() ? side.get() : sideListing.Finish(listing->first, previous);
  run.records.emplace(reading.get());
  if (ctx.Done()) {
    FinishStopped(ctx, *ctx.Err());
    return false;
  }
  run.first = std::move(listing->first);
  for (auto& p : listing->plays) {
    if (library::ValidSlug(p.slug)) run.kept.push_back(std::move(p));
  }
  run.before = run.records->Snapshot();
  return true;
}

void Manager::PlanFirmware(SyncRun& run) {
  if (!prefetch_) return;
  for (const auto& p : run.kept) {
    if (!Installable(p) || FirmwareCurrent(run.root, p, run.Found(p.slug))) continue;
    run.planned.push_back(p);
    run.plannedBytes += static_cast<uint64_t>(std::max<int64_t>(p.firmware->size, 0));
  }
}

bool Manager::CheckSpace(SyncRun& run) {
  auto free = FreeSpaceAt(run.root);
  if (!free || run.plannedBytes == 0) return true;
  uint64_t need = run.plannedBytes + run.kept.size() * kPictureAllowance + kDiskMargin;
  if (*free >= need) return true;
  Finish("failed", kDiskSpace,
         base::Errorf("need about {} MB, {} MB free", run.plannedBytes / 1048576 + 200,
                      *free / 1048576));
  return false;
}

bool Manager::FetchPictures(SyncRun& run) {
  const base::Context& ctx = run.ctx;
  UpdateState([&](SyncState& s) {
    s.phase = "catalog";
    s.total = static_cast<int64_t>(run.kept.size());
    s.done = 0;
  });
  // A play is shown as current only while it fetches something. Plays that
  // fetch nothing (all of them, on a repeated sync) are counted in batches,
  // so that thousands of them do not queue for the state's lock.
  constexpr int64_t kBatch = 64;
  std::atomic<int64_t> settled{0};
  ForEachPlay(ctx, run.kept, options_.catalogWorkers, [&](const RemotePlay& p) {
    bool shown = false;
    auto show = [&] {
      if (shown) return;
      shown = true;
      UpdateState([&](SyncState& s) { s.current.push_back(p.title.zh); });
    };
    SyncPlay(ctx, run.root, p, *run.records, show);
    if (shown) {
      UpdateState([&](SyncState& s) {
        RemoveTitle(s.current, p.title.zh);
        if (!ctx.Done()) s.done++;
      });
    } else if (!ctx.Done() && ++settled % kBatch == 0) {
      UpdateState([&](SyncState& s) { s.done += kBatch; });
    }
  });
  UpdateState([&](SyncState& s) { s.done += settled % kBatch; });
  if (!ctx.Done()) return true;
  // What was fetched stays listed; the index says it is incomplete. A failed
  // write leaves the previous index, which is as good after a cancellation.
  (void)run.WriteIndex(*this, false);
  Finish("cancelled", {}, std::nullopt);
  return false;
}

void Manager::CountChanges(SyncRun& run) {
  // With firmware fetched, the firmware workers count what they download.
  if (prefetch_) return;
  int64_t added = 0, updated = 0;
  for (const auto& p : run.kept) {
    const MetaFile* meta = run.Found(p.slug);
    if (!meta) {
      added++;
    } else if (ListedRevision(*meta) != p.revisionId) {
      updated++;
    }
  }
  UpdateState([&](SyncState& s) {
    s.added = added;
    s.updated = updated;
  });
}

bool Manager::WriteFirstIndex(SyncRun& run) {
  run.written = run.planned.empty();
  if (auto r = run.WriteIndex(*this, run.written); !r) {
    Finish("failed", kNoTarget, r.error());
    return false;
  }
  return true;
}

void Manager::DownloadFirmware(SyncRun& run) {
  UpdateState([&](SyncState& s) {
    s.phase = "firmware";
    s.total = s.firmwareTotal = static_cast<int64_t>(run.planned.size());
    s.done = s.firmwareDone = 0;
    s.bytesTotal = static_cast<int64_t>(run.plannedBytes);
  });
  if (run.planned.empty()) return;
  std::stable_sort(run.planned.begin(), run.planned.end(),
                   [](const auto& a, const auto& b) { return a.downloads > b.downloads; });
  run.downloaded = true;
  RunFirmwareQueue(run.ctx, run.root, std::move(run.planned), run.before, *run.records);
}

void Manager::FinishSync(SyncRun& run) {
  bool complete;
  {
    std::lock_guard lock(mu_);
    state_.phase = "indexing";
    complete = !run.ctx.Done() && state_.failed == 0;
  }
  // Without downloads no record changed since the first index; it stands
  // unless a cancellation has made it incomplete.
  if (run.downloaded || complete != run.written) {
    if (auto r = run.WriteIndex(*this, complete); !r) {
      Finish("failed", kNoTarget, r.error());
      return;
    }
  }
  // Downloads write beside their targets; the folder earlier versions
  // downloaded into goes with whatever a crash left there.
  std::error_code ec;
  fs::remove_all(run.lib.TempDir(), ec);

  if (run.ctx.Done()) {
    Finish("cancelled", {}, std::nullopt);
    return;
  }
  {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{};
    update_.checkedAt = base::Clock::now();
  }
  Finish("done", {}, std::nullopt);
}

void Manager::ForEachPlay(const base::Context& ctx, const std::vector<RemotePlay>& plays,
                          int workers, const std::function<void(const RemotePlay&)>& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    while (!ctx.Done()) {
      size_t i = next++;
      if (i >= plays.size()) return;
      work(plays[i]);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(workers, 1); i++) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

void Manager::SyncPlay(const base::Context& ctx, const std::string& root, const RemotePlay& play,
                       MetaRecords& records, const std::function<void()>& beforeFetch) {
  library::Library lib{root};
  fs::path dir = lib.PlayDir(play.slug);
  auto meta = records.Get(play.slug);
  std::map<std::string, std::string> old;
  if (meta) old = meta->local.assets;

  auto wanted = WantedAssets(play, includeGallery_);
  std::map<std::string, std::string> assets;
  for (const auto& [key, url] : wanted) {
    if (ctx.Done()) return;
    std::string file = (dir / key).string();
    auto it = old.find(key);
    if (it != old.end() && it->second == url && FileSize(file) > 0) {
      assets[key] = url;
      continue;
    }
    beforeFetch();
    auto r = RetryLoop(
        ctx, true, [&] { return Download(ctx, url, root, kPictureLimit, nullptr, file); },
        source_->RetryScale());
    if (r) assets[key] = url;
  }
  for (const auto& [key, url] : old) {
    if (wanted.count(key) || !ValidAssetKey(key)) continue;
    std::error_code ec;
    fs::remove(dir / key, ec);
  }

  std::string avatar;
  if (includeGallery_ && play.authorProfile && !play.authorProfile->avatarUrl.empty()) {
    avatar = EnsureAvatar(ctx, root, play.authorProfile->avatarUrl, beforeFetch);
  }
  // A record that cannot be written keeps what it said before (its play is
  // still listed from the site's record); the next sync writes it again.
  (void)UpdateMeta(
      root, play.slug, &play.raw,
      [&](LocalState& local) {
        local.assets = assets;
        local.avatar = avatar;
        if (play.firmware && !local.sha256.empty() &&
            base::HexEqualFold(local.sha256, play.firmware->sha256)) {
          local.revisionId = play.revisionId;
        }
      },
      &records);
}

std::string Manager::EnsureAvatar(const base::Context& ctx, const std::string& root,
                                  const std::string& url,
                                  const std::function<void()>& beforeFetch) {
  auto path = UrlPath(url);
  if (!path) return "";
  std::string name = base::BaseName(*path);
  if (name.empty() || name == "/" || !library::ValidSlug(base::AsciiLower(name))) return "";
  std::string file = (fs::path(root) / "avatars" / name).string();

  std::shared_ptr<AvatarSignal> signal;
  bool mine = false;
  {
    std::lock_guard lock(avatarsMu_);
    auto& slot = avatars_[file];
    if (!slot) {
      slot = std::make_shared<AvatarSignal>();
      mine = true;
    }
    signal = slot;
  }
  if (mine) {
    if (FileSize(file) <= 0) {
      beforeFetch();
      // Whether the avatar came is read from the disk below, by every waiter.
      (void)RetryLoop(
          ctx, true, [&] { return Download(ctx, url, root, kAvatarLimit, nullptr, file); },
          source_->RetryScale());
    }
    std::lock_guard lock(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  } else {
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] { return signal->done; });
  }
  if (FileSize(file) > 0) return "avatars/" + name;
  std::lock_guard lock(avatarsMu_);
  if (auto it = avatars_.find(file); it != avatars_.end() && it->second == signal) {
    avatars_.erase(it);
  }
  return "";
}

}  // namespace syncer
