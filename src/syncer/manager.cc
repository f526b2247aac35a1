#include "syncer/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "library/library.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer {
namespace {

namespace fs = std::filesystem;

// Bytes of pictures a sync plans per play, and the margin kept free.
constexpr uint64_t kPictureAllowance = 409600;
constexpr uint64_t kDiskMargin = 209715200;
// Threads that read the meta records at the start of a sync.
constexpr int kMetaReaders = 4;

// Keys of the meta record's picture map that may name a file to delete.
bool validAssetKey(const std::string& key) {
  static const std::regex kKey(R"(^((cover|thumb)|gallery/[0-9]+)\.[a-z]+$)");
  return std::regex_match(key, kKey);
}

// The revision a play had when it was last synced: that of the site's
// record in its meta file, or of its firmware when the record came from a
// download alone. (The firmware's revision alone would count every play
// without downloaded firmware as updated on every sync.)
int64_t listedRevision(const MetaFile& meta) {
  if (meta.remote.is_object()) {
    if (auto it = meta.remote.find("revisionId");
        it != meta.remote.end() && it->is_number_integer()) {
      return it->get<int64_t>();
    }
  }
  return meta.local.revisionId;
}

bool SameLocal(const LocalState& a, const LocalState& b) {
  return a.revisionId == b.revisionId && a.sha256 == b.sha256 && a.firmwareSize == b.firmwareSize &&
         a.assets == b.assets && a.avatar == b.avatar;
}

void removeTitle(std::vector<std::string>& titles, const std::string& title) {
  auto it = std::find(titles.begin(), titles.end(), title);
  if (it != titles.end()) titles.erase(it);
}

// What a sync lists beside the catalog, each falling back on the previous
// index when its listing fails.
struct SideLists {
  std::vector<library::Topic> topics;
  std::vector<int64_t> recommendations;
};

SideLists FetchSideLists(const CatalogSource& source, const base::Context& ctx,
                         const ListResponse& first, const PreviousFn& previous) {
  auto recommended =
      std::async(std::launch::async, [&source, &ctx] { return source.Recommendations(ctx); });
  SideLists out;
  out.topics = FetchTopics(source, ctx, first, previous);
  if (auto r = recommended.get()) {
    out.recommendations = std::move(*r);
  } else if (const library::Index* before = previous()) {
    out.recommendations = before->recommendations;
  }
  return out;
}

ManagerOptions WithWorkers(ManagerOptions options) {
  options.catalogWorkers = std::max(options.catalogWorkers, 1);
  options.firmwareWorkers = std::max(options.firmwareWorkers, 1);
  return options;
}

}  // namespace

base::Status CheckSizeAndDigest(const std::string& path, int64_t size, const std::string& sha256) {
  if (size > 0) {
    int64_t got = FileSize(path);
    if (got != size) {
      return base::Fail(
          base::Errorf("firmware size mismatch: expected {} bytes, got {}", size, got));
    }
  }
  if (sha256.empty()) return {};
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (!base::HexEqualFold(base::HexEncode(base::Sha256(*data)), sha256)) {
    return base::Fail("firmware SHA-256 mismatch");
  }
  return {};
}

Manager::Manager(std::shared_ptr<CatalogSource> source, ManagerOptions options)
    : source_(std::move(source)),
      options_(WithWorkers(std::move(options))),
      life_(base::Context::Background()) {
  auto life = base::Context::WithCancel(base::Context::Background());
  life_ = life.ctx;
  endLife_ = life.cancel;
}

Manager::~Manager() {
  endLife_();
  tasks_.Wait();
}

std::optional<uint64_t> Manager::FreeSpaceAt(const std::string& path) const {
  if (options_.freeSpace) return options_.freeSpace(path);
  auto free = platform::FreeSpace(path);
  if (!free) return std::nullopt;
  return *free;
}

void Manager::Go(std::function<void()> task) { tasks_.Go(std::move(task)); }

// ---- Lifecycle ----

base::Result<base::Context> Manager::BeginOperation(const std::string& kind) {
  std::lock_guard lock(mu_);
  if (state_.running || fetch_.running || batch_.running) return base::Fail(Busy());
  auto op = base::Context::WithCancel(life_);
  cancel_ = op.cancel;
  bytes_ = 0;
  state_ = SyncState{};
  state_.running = true;
  state_.kind = kind;
  state_.phase = kind == "move" ? "moving" : "listing";
  state_.startedAt = base::Clock::now();
  Go([this, ctx = op.ctx] { MeasureSpeed(ctx); });
  return op.ctx;
}

void Manager::Finish(const std::string& phase, const std::string& code,
                     const std::optional<base::Error>& failure) {
  std::lock_guard lock(mu_);
  state_.running = false;
  state_.phase = phase;
  state_.speed = 0;
  state_.current.clear();
  state_.throttledUntil = {};
  state_.finishedAt = base::Clock::now();
  state_.bytesDone = bytes_;
  priority_.reset();
  fwQueue_.reset();
  if (failure) {
    state_.errorCode = code;
    state_.error = failure->text();
  }
  // A single download handed to this sync would otherwise wait forever.
  if (fetchHanded_ && fetch_.running) {
    fetch_.running = false;
    fetch_.errorCode = "other";
    fetch_.error = phase == "cancelled" ? "the sync was cancelled before the download"
                                        : "the sync ended before the download";
  }
  fetchHanded_ = false;
  if (cancel_) cancel_();
}

void Manager::FinishStopped(const base::Context& ctx, const base::Error& failure) {
  if (ctx.Done()) {
    Finish("cancelled", "", std::nullopt);
  } else {
    Finish("failed", "network", failure);
  }
}

void Manager::UpdateState(const std::function<void(SyncState&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

void Manager::MeasureSpeed(base::Context ctx) {
  int64_t previous = bytes_;
  while (ctx.Sleep(std::chrono::seconds(1))) {
    int64_t now = bytes_;
    std::lock_guard lock(mu_);
    if (ctx.Done()) return;  // finish has already zeroed the speed
    state_.speed = 0.7 * state_.speed + 0.3 * static_cast<double>(now - previous);
    previous = now;
  }
}

base::Status Manager::Start(const std::string& root) {
  if (root.empty()) return base::Fail(base::Error(kNoTarget, "target"));
  auto ctx = BeginOperation("sync");
  if (!ctx) return base::Fail(ctx.error());
  Go([this, ctx = *ctx, root] { RunSync(ctx, root); });
  return {};
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (state_.running && cancel_) cancel_();
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

SyncState Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  SyncState s = state_;
  s.bytesDone = bytes_;
  return s;
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

// ---- The sync ----

void Manager::RunSync(const base::Context& ctx, const std::string& root) {
  library::Library lib{root};
  for (const auto& dir : {root, (fs::path(root) / "plays").string(),
                          (fs::path(root) / "avatars").string(), lib.TempDir()}) {
    if (auto r = base::MakeDirs(dir, 0755); !r) {
      Finish("failed", "target", r.error());
      return;
    }
  }

  // The records are read while the site is listed: the listing mostly waits.
  auto reading =
      std::async(std::launch::async, [root] { return ReadMetaRecords(root, kMetaReaders); });

  std::once_flag previousOnce;
  std::optional<library::Index> previous;
  PreviousFn previousIndex = [&]() -> const library::Index* {
    std::call_once(previousOnce, [&] {
      if (auto idx = lib.LoadIndex()) previous = std::move(*idx);
    });
    return previous ? &*previous : nullptr;
  };

  // Topics and recommendations need only the first listing page: they are
  // listed beside the other pages (and left to end when the listing fails).
  std::future<SideLists> side;
  auto listing = source_->ListAll(
      ctx, {},
      [&](int64_t gathered, int64_t total) {
        UpdateState([&](SyncState& s) {
          s.done = gathered;
          s.total = total;
        });
      },
      [&](const ListResponse& first) {
        side = std::async(std::launch::async, [this, &ctx, first, &previousIndex] {
          return FetchSideLists(*source_, ctx, first, previousIndex);
        });
      });
  if (!listing) {
    if (side.valid()) side.wait();
    reading.wait();
    FinishStopped(ctx, listing.error());
    return;
  }

  UpdateState([](SyncState& s) {
    s.phase = "topics";
    s.total = s.done = 0;
  });
  SideLists extras =
      side.valid() ? side.get() : FetchSideLists(*source_, ctx, listing->first, previousIndex);
  auto& topics = extras.topics;
  auto& recommendations = extras.recommendations;
  MetaRecords records(reading.get());
  if (ctx.Done()) {
    FinishStopped(ctx, *ctx.Err());
    return;
  }

  std::vector<RemotePlay> kept;
  for (auto& p : listing->plays) {
    if (library::ValidSlug(p.slug)) kept.push_back(std::move(p));
  }
  // The records as this sync found them.
  const MetaMap before = records.Snapshot();
  auto found = [&](const std::string& slug) -> const MetaFile* {
    auto it = before.find(slug);
    return it == before.end() ? nullptr : it->second.get();
  };

  std::vector<RemotePlay> planned;
  uint64_t plannedBytes = 0;
  if (prefetch_) {
    for (const auto& p : kept) {
      if (!Installable(p) || FirmwareCurrent(root, p, found(p.slug))) continue;
      planned.push_back(p);
      plannedBytes += static_cast<uint64_t>(std::max<int64_t>(p.firmware->size, 0));
    }
  }

  if (auto free = FreeSpaceAt(root); free && plannedBytes > 0) {
    uint64_t need = plannedBytes + kept.size() * kPictureAllowance + kDiskMargin;
    if (*free < need) {
      Finish("failed", "disk_space",
             base::Errorf("need about {} MB, {} MB free", plannedBytes / 1048576 + 200,
                          *free / 1048576));
      return;
    }
  }

  UpdateState([&](SyncState& s) {
    s.phase = "catalog";
    s.total = static_cast<int64_t>(kept.size());
    s.done = 0;
  });
  ForEachPlay(ctx, kept, options_.catalogWorkers, [&](const RemotePlay& p) {
    UpdateState([&](SyncState& s) { s.current.push_back(p.title.zh); });
    SyncPlay(ctx, root, p, records);
    UpdateState([&](SyncState& s) {
      removeTitle(s.current, p.title.zh);
      if (!ctx.Done()) s.done++;
    });
  });

  if (ctx.Done()) {
    (void)WriteIndex(root, kept, listing->first, false, topics, recommendations,
                     records.Snapshot());
    Finish("cancelled", "", std::nullopt);
    return;
  }

  if (!prefetch_) {
    int64_t added = 0, updated = 0;
    for (const auto& p : kept) {
      const MetaFile* meta = found(p.slug);
      if (!meta) {
        added++;
      } else if (listedRevision(*meta) != p.revisionId) {
        updated++;
      }
    }
    UpdateState([&](SyncState& s) {
      s.added = added;
      s.updated = updated;
    });
  }

  bool written = planned.empty();
  if (auto r = WriteIndex(root, kept, listing->first, written, topics, recommendations,
                          records.Snapshot());
      !r) {
    Finish("failed", "target", r.error());
    return;
  }

  UpdateState([&](SyncState& s) {
    s.phase = "firmware";
    s.total = s.firmwareTotal = static_cast<int64_t>(planned.size());
    s.done = s.firmwareDone = 0;
    s.bytesTotal = static_cast<int64_t>(plannedBytes);
  });
  bool downloaded = !planned.empty();
  if (downloaded) {
    std::stable_sort(planned.begin(), planned.end(),
                     [](const auto& a, const auto& b) { return a.downloads > b.downloads; });
    RunFirmwareQueue(ctx, root, std::move(planned), before, records);
  }

  bool complete;
  {
    std::lock_guard lock(mu_);
    state_.phase = "indexing";
    complete = !ctx.Done() && state_.failed == 0;
  }
  // Without downloads no record changed since the index above; it stands
  // unless a cancellation has made it incomplete.
  if (downloaded || complete != written) {
    if (auto r = WriteIndex(root, kept, listing->first, complete, topics, recommendations,
                            records.Snapshot());
        !r) {
      Finish("failed", "target", r.error());
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(lib.TempDir(), ec);

  if (ctx.Done()) {
    Finish("cancelled", "", std::nullopt);
    return;
  }
  {
    std::lock_guard lock(mu_);
    update_ = UpdateInfo{};
    update_.checkedAt = base::Clock::now();
  }
  Finish("done", "", std::nullopt);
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
                       MetaRecords& records) {
  library::Library lib{root};
  fs::path dir = lib.PlayDir(play.slug);
  if (!base::MakeDirs(dir, 0755)) return;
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
    auto r = RetryLoop(
        ctx, true, [&] { return Download(ctx, url, root, kPictureLimit, nullptr, file); },
        source_->RetryScale());
    if (r) assets[key] = url;
  }
  for (const auto& [key, url] : old) {
    if (wanted.count(key) || !validAssetKey(key)) continue;
    std::error_code ec;
    fs::remove(dir / key, ec);
  }

  std::string avatar;
  if (includeGallery_ && play.authorProfile && !play.authorProfile->avatarUrl.empty()) {
    avatar = EnsureAvatar(ctx, root, play.authorProfile->avatarUrl);
  }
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

base::Status Manager::Download(const base::Context& ctx, const std::string& url,
                               const std::string& root, int64_t limit,
                               const std::function<base::Status(const std::string&)>& check,
                               const std::string& dest) {
  library::Library lib{root};
  std::string tmpDir = lib.TempDir();
  if (auto r = base::MakeDirs(tmpDir, 0755); !r) return r;
  std::string tmp = (fs::path(tmpDir) / "dl-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::SysError("create", tmp, errno));
  bool renamed = false;
  struct Cleanup {
    int& fd;
    const std::string& path;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp, renamed};

  static constexpr base::Code kTooLarge{"syncer.file_too_large"};
  int64_t written = 0;
  auto r = source_->Open(ctx, url, [&](std::string_view chunk) -> base::Status {
    bytes_ += static_cast<int64_t>(chunk.size());
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      return base::Fail(base::Error(kTooLarge, "file too large"));
    }
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("write", tmp, errno));
      }
      off += static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(chunk.size());
    return {};
  });
  if (!r) {
    if (r.error().Is(kTooLarge)) return base::Fail(Permanent(r.error()));
    return r;
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return base::Fail(base::SysError("close", tmp, errno));
  if (check) {
    if (auto c = check(tmp); !c) return c;
  }
  if (auto d = base::MakeDirs(fs::path(dest).parent_path(), 0755); !d) return d;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return base::Fail(
        base::Error(fmt::format("rename {} {}: {}", tmp, dest, std::strerror(errno))));
  }
  renamed = true;
  return {};
}

std::string Manager::EnsureAvatar(const base::Context& ctx, const std::string& root,
                                  const std::string& url) {
  auto path = UrlPath(url);
  if (!path) return "";
  std::string name = base::BaseName(*path);
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || name == "/" || !library::ValidSlug(lower)) return "";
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

base::Status Manager::WriteIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                                 const ListResponse& first, bool complete,
                                 const std::vector<library::Topic>& topics,
                                 const std::vector<int64_t>& recommendations,
                                 const MetaMap& metas) {
  auto built =
      BuildIndex(root, kept, metas, first, complete, topics, recommendations, source_->Origin());
  UpdateState([&](SyncState& s) { s.removed = built.removed; });
  if (auto r = library::Library{root}.SaveIndex(std::move(built.index)); !r) return r;
  {
    std::lock_guard lock(mu_);
    ready_.clear();
    readyVersion_++;
  }
  if (onIndex_) onIndex_();
  return {};
}

std::optional<MetaFile> Manager::ReadMeta(const std::string& root, const std::string& slug) const {
  auto text = base::ReadFile(library::Library{root}.MetaPath(slug));
  if (!text) return std::nullopt;
  auto v = base::DecodeJSON(*text);
  if (!v) return std::nullopt;
  auto m = MetaFromJson(*v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

base::Status Manager::UpdateMeta(const std::string& root, const std::string& slug,
                                 const base::Json* remote,
                                 const std::function<void(LocalState&)>& change,
                                 MetaRecords* records) {
  std::lock_guard lock(metaMu_[std::hash<std::string>{}(slug) % metaMu_.size()]);
  std::shared_ptr<const MetaFile> old;
  if (records) {
    old = records->Get(slug);
  } else if (auto read = ReadMeta(root, slug)) {
    old = std::make_shared<const MetaFile>(std::move(*read));
  }
  LocalState local = old ? old->local : LocalState{};
  change(local);
  static const base::Json kNull;
  const base::Json& source = remote ? *remote : old ? old->remote : kNull;
  // An unchanged record is not written again: each write is flushed to
  // disk, and a repeated sync would otherwise rewrite every record.
  if (old && old->remote == source && SameLocal(old->local, local)) return {};
  auto meta = std::make_shared<MetaFile>(MetaFile{source, std::move(local)});
  meta->local.syncedAt = base::Clock::now();
  auto r = base::WriteJSONAtomic(library::Library{root}.MetaPath(slug), ToJson(*meta));
  if (r && records) records->Put(slug, std::move(meta));
  return r;
}

bool Manager::FirmwareCurrent(const std::string& root, const RemotePlay& play,
                              const MetaFile* meta) const {
  if (!play.firmware || !meta || meta->local.sha256.empty()) return false;
  if (!base::HexEqualFold(meta->local.sha256, play.firmware->sha256)) return false;
  return FileSize(library::Library{root}.FirmwarePath(play.slug)) == play.firmware->size;
}

void Manager::CheckUpdates(const base::Context& ctx, const library::Index* index) {
  {
    std::lock_guard lock(mu_);
    if (update_.checking || state_.running) return;
    update_.checking = true;
  }
  UpdateInfo next;
  next.checkedAt = base::Clock::now();
  auto page = source_->Page(ctx, {}, 0);
  if (!page) {
    next.error = page.error().text();
  } else if (index) {
    std::map<int64_t, int64_t> known;
    for (const auto& p : index->plays) {
      if (!p.removed) known[p.id] = p.revisionId;
    }
    int64_t changes = 0;
    for (const auto& p : page->plays) {
      auto it = known.find(p.id);
      if (it == known.end() || it->second != p.revisionId) changes++;
    }
    changes = std::max(changes, page->total - static_cast<int64_t>(known.size()));
    next.changes = changes;
    next.available = changes > 0;
  }
  std::lock_guard lock(mu_);
  update_ = next;
}

}  // namespace syncer
