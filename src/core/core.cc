// The library side of the Core: which folder is the library, the cached
// index and online catalog, syncs, single downloads, switching or moving the
// library, the site origin and the language.
#include "core/core.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "factory/factory.h"
#include "flasher/manager.h"
#include "platform/platform.h"
#include "syncer/manager.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Limit for the background update check. Its context derives from `life_`, so the destructor's
// cancel also ends a check that is still running.
constexpr auto kUpdateCheckLimit = std::chrono::seconds(30);

// Keeps only success or the settings failure, adding no code. A refused setting, such as an
// unknown language, then reaches the page as whatever code the cause carries, or "other".
base::Status AsStatus(const base::Result<settings::Settings>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// A folder that holds a library: an index file or a plays folder.
bool HoldsLibrary(const std::string& dir) {
  // An empty setting never counts as a library, and no `Library` is built on an empty root.
  if (dir.empty()) return false;
  // With the error_code overload, a missing or unreadable folder makes `is_directory` return false
  // instead of throwing.
  std::error_code ec;
  library::Library lib{dir};
  // Either marker is enough, so a folder with a "plays" subfolder but no index file still counts
  // as library data for a move.
  return lib.HasIndex() || fs::is_directory(fs::path(dir) / "plays", ec);
}

// Bounds the whole online fetch in `Catalog`, paging included. It is applied on top of whatever
// deadline the caller's context already has.
constexpr auto kOnlineCatalogDeadline = std::chrono::minutes(2);

// Encodes the JSON once per cached entry, so every caller that shares it gets the same text
// without encoding again. The index is moved in and both parts are immutable.
CachedIndex Encode(library::Index idx) {
  auto json = std::make_shared<const std::string>(base::EncodeJSON(library::ToJson(idx)));
  return {std::make_shared<const library::Index>(std::move(idx)), std::move(json)};
}

// The code of a sync manager's refusal. Only the refusals the page knows get
// their own code; any other failure (a decoding failure, say) is "other",
// never its sentence.
base::Code SyncCode(const base::Error& e) {
  // The sync manager's busy code is translated to the shared `kBusy`, so the page sees "busy"
  // whichever layer refused.
  if (e.Is(syncer::kBusy)) return kBusy;
  // Both "no target" and "target not empty" reach the page as the single "target" code.
  if (e.Is(syncer::kNoTarget) || e.Is(syncer::kTargetNotEmpty)) return syncer::kNoTarget;
  if (e.Is(syncer::kInvalidPlay)) return syncer::kInvalidPlay;
  if (e.Is(syncer::kPlayNotFound)) return syncer::kPlayNotFound;
  return kOther;
}

}  // namespace

// Walks from the outermost error inward through `cause()`, and the first non-empty, non-internal
// code wins. Example: Wrap("context", e) where e = cause.WithCode(kBackupDir): the wrapper has no
// code, so the next link gives backup_dir. A chain whose only code is internal, like the test's
// cause, gives "other".
base::Code PageCodeOf(const base::Error& e) {
  for (const base::Error* link = &e; link; link = link->cause()) {
    if (!link->code().empty() && !link->code().internal()) return link->code();
  }
  return kOther;
}

base::Json ToJson(const LibraryInfo& info) {
  base::Json j = base::Json::object();
  j["dir"] = info.dir;
  j["defaultDir"] = info.defaultDir;
  j["configured"] = info.configured;
  j["hasIndex"] = info.hasIndex;
  // syncedAt is sent as RFC 3339 text, and only when it is set.
  if (!base::IsZero(info.syncedAt)) j["syncedAt"] = base::FormatRFC3339(info.syncedAt);
  j["complete"] = info.complete;
  j["plays"] = info.plays;
  j["ready"] = info.ready;
  if (info.free != 0) j["free"] = info.free;
  return j;
}

// `siteClient_` reads `options_.extraCaFile`. This works because `options_` is declared, and so
// initialized, before `siteClient_`.
Core::Core(std::string version, settings::Store* settings, syncer::Manager* sync,
           flasher::JobManager* flash, device::Runner* runner, CoreOptions options)
    : version_(std::move(version)),
      options_(std::move(options)),
      settings_(settings),
      sync_(sync),
      flash_(flash),
      runner_(runner),
      siteClient_(base::http::SiteClientOptions(options_.extraCaFile, factory::kFileTimeout)),
      life_(base::Context::Background()) {
  // `life_` is first made from Background and then replaced by a cancellable child; `endLife_`
  // keeps the cancel for the destructor.
  auto life = base::Context::WithCancel(base::Context::Background());
  life_ = life.ctx;
  endLife_ = life.cancel;
  // The listener captures `this`, which is why the destructor removes it before the Core goes.
  sync_->SetIndexListener([this] { Invalidate(); });
}

Core::~Core() {
  // A running move's completion callback calls StoreLibrary and Invalidate on this object, so the
  // sync is stopped before anything else is torn down.
  StopSync();
  sync_->SetIndexListener(nullptr);
  // Cancelling before waiting lets an update check in progress return early instead of running out
  // its 30 s limit.
  endLife_();
  tasks_.Wait();
}

// Polls every 10 ms with no upper bound: it returns only once the manager stops reporting running.
void Core::StopSync() {
  sync_->Cancel();
  while (sync_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Every task started here is waited for by the destructor through `tasks_`.
void Core::Go(std::function<void()> task) { tasks_.Go(std::move(task)); }

// ---- Folders ----

library::Library Core::Library() const { return {settings_->Get().libraryDir}; }

std::string Core::DefaultLibraryDir() const {
  return settings::DefaultLibraryDir(settings_->edition());
}

std::string Core::EffectiveLibraryDir() const {
  // A whitespace-only setting counts as unset.
  std::string dir(base::Trim(settings_->Get().libraryDir));
  return dir.empty() ? DefaultLibraryDir() : dir;
}

std::string Core::SyncOrigin() const {
  // When the source has no origin, the edition's domestic site is used; this value is also the key
  // of the online cache.
  std::string origin = sync_->Source().Origin();
  return origin.empty() ? settings_->edition().originDomestic : origin;
}

bool Core::Moving() const {
  auto s = sync_->Snapshot();
  // A library move runs as a sync-manager job of kind "move", so it shows up in the same snapshot
  // as a sync.
  return s.running && s.kind == "move";
}

// ---- Caches ----

base::Result<CachedIndex> Core::Index() {
  // The settings are read outside the lock; the folder read here is the cache key for this call.
  std::string dir = settings_->Get().libraryDir;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // A hit needs the cached folder to match the current setting, so a folder change without
    // Invalidate still misses.
    if (index_ && indexDir_ == dir) return *index_;
    // The generation is captured before the unlocked disk read, so an Invalidate during the load
    // can be detected afterwards.
    generation = generation_;
  }
  // An unset library fails like a missing index file (ENOENT on the index path) without touching
  // the disk.
  if (dir.empty()) {
    return base::Fail(base::SysError("open", library::Library{dir}.IndexPath(), ENOENT));
  }
  ASSIGN_OR_RETURN(library::Index loaded, library::Library{dir}.LoadIndex());
  CachedIndex cached = Encode(std::move(loaded));
  std::lock_guard lock(mu_);
  // An index read before an invalidation may already be stale: hand it out
  // but do not keep it.
  if (generation == generation_) {
    index_ = cached;
    indexDir_ = dir;
  }
  return cached;
}

base::Result<CachedIndex> Core::Catalog(const base::Context& ctx, bool refresh) {
  if (!refresh) {
    // Without `refresh`, any loadable library index wins and the network is never contacted; the
    // test checks for zero site requests.
    if (auto idx = Index()) return idx;
  }
  std::string origin = SyncOrigin();
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // A refresh bypasses the online cache too, and the cached catalog is only used when it belongs
    // to the current origin.
    if (!refresh && online_ && onlineOrigin_ == origin) return *online_;
    generation = generation_;
  }
  // The window's requests have no deadline of their own; a site that
  // stalls or pages forever must not hold the request for ever.
  auto op = base::Context::WithTimeout(ctx, kOnlineCatalogDeadline);
  // The fetch is given the effective folder, so it still gets the default folder when none is
  // stored.
  auto online = sync_->FetchOnlineIndex(op.ctx, EffectiveLibraryDir());
  // Releases the timeout as soon as the fetch has returned.
  op.cancel();
  if (!online) {
    // When the site fails, the library index is the fallback, on refresh as well; only with
    // neither does the site's error come back.
    if (auto idx = Index()) return idx;
    return base::Fail(online.error());
  }
  CachedIndex cached = Encode(std::move(*online));
  std::lock_guard lock(mu_);
  // The same generation guard as in Index: a catalog fetched across an invalidation is returned
  // but not kept.
  if (generation == generation_) {
    online_ = cached;
    onlineOrigin_ = origin;
  }
  return cached;
}

void Core::Invalidate() {
  // Listeners are copied under `mu_` and called after it is released, in registration order. A
  // listener may therefore call Index or OnIndexChange without deadlocking.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    // Bumping the generation stops loads already in flight in Index or Catalog from storing their
    // now-stale result.
    generation_++;
    index_.reset();
    indexDir_.clear();
    online_.reset();
    onlineOrigin_.clear();
    listeners = onIndex_;
  }
  // The manager's own online cache is cleared outside `mu_`, which is never held across calls into
  // other managers.
  sync_->ClearOnlineCache();
  for (const auto& listener : listeners) listener();
}

void Core::OnIndexChange(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  // Listeners are only ever appended; none is removed for the Core's lifetime.
  onIndex_.push_back(std::move(listener));
}

void Core::CheckUpdatesInBackground() {
  // Without a readable library index there is nothing to check, so no task starts.
  auto idx = Index();
  if (!idx) return;
  // Captures the index's shared_ptr, so the task keeps it alive even if Invalidate drops the cache
  // meanwhile.
  Go([this, index = idx->index] {
    auto op = base::Context::WithTimeout(life_, kUpdateCheckLimit);
    sync_->CheckUpdates(op.ctx, index.get());
    op.cancel();
  });
}

// ---- Library operations ----

LibraryInfo Core::LibraryInfo() {
  core::LibraryInfo info;
  info.dir = settings_->Get().libraryDir;
  info.defaultDir = DefaultLibraryDir();
  // "configured" reflects only the stored value; a library in the default folder counts as
  // unconfigured until a sync stores that folder.
  info.configured = !info.dir.empty();
  if (auto idx = Index()) {
    const library::Index& index = *idx->index;
    info.hasIndex = true;
    info.syncedAt = index.syncedAt;
    info.complete = index.complete;
    for (const auto& p : index.plays) {
      // Removed plays stay in the index but are not counted. In the test, removing 3 of 11 plays
      // gives plays 8 while the index still lists 11.
      if (p.removed) continue;
      info.plays++;
      if (p.ready) info.ready++;
    }
  }
  // With no stored folder, free space is measured at the default folder.
  const std::string& where = info.dir.empty() ? info.defaultDir : info.dir;
  // A failed free-space lookup becomes 0, which ToJson then leaves out.
  if (!where.empty()) info.free = sync_->FreeSpaceAt(where).value_or(0);
  return info;
}

base::Status Core::StoreLibrary(const std::string& dir) {
  return AsStatus(settings_->Update([&](settings::Settings& s) { s.libraryDir = dir; }));
}

base::Status Core::StartSync() {
  // A device job blocks a sync; the page gets "busy" with this text.
  if (DeviceActive()) return base::Fail(base::Error(kBusy, "flashing in progress"));
  std::string dir(base::Trim(settings_->Get().libraryDir));
  // For a first sync, the default folder is created and then stored, so the stored folder exists
  // when the sync starts. Creation fails with "path", storing with "other".
  if (dir.empty()) {
    dir = DefaultLibraryDir();
    if (dir.empty()) return base::Fail(base::Error(kNoLibrary, "choose a library folder first"));
    if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error().WithCode(kPath));
    if (auto r = StoreLibrary(dir); !r) return base::Fail(r.error().WithCode(kOther));
  }
  // Each sync started here turns firmware prefetch and the gallery off before starting.
  sync_->SetPrefetchFirmware(false);
  sync_->SetIncludeGallery(false);
  // A refusal such as an already-running sync is mapped by SyncCode; with one running, the page
  // gets "busy".
  if (auto r = sync_->Start(dir); !r) return base::Fail(r.error().WithCode(SyncCode(r.error())));
  return {};
}

base::Status Core::FetchFirmware(const std::string& slug) {
  std::string dir = EffectiveLibraryDir();
  if (dir.empty()) return base::Fail(base::Error(kNoLibrary, "choose a library folder first"));
  // Checked here too so that a refused slug leaves no new folder behind.
  if (!library::ValidSlug(slug)) {
    return base::Fail(base::Error(syncer::kInvalidPlay, "invalid play"));
  }
  // The folder is created only after the slug has passed validation.
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error().WithCode(kPath));
  // Returns once the download has started; its progress appears in the manager's Fetch() record,
  // which the tests poll.
  auto r = sync_->FetchOne(dir, slug);
  // "Firmware not available" is checked first, because SyncCode would otherwise turn it into
  // "other".
  if (!r && r.error().Is(syncer::kFirmwareNotAvailable)) {
    return base::Fail(r.error().WithCode(kNoFirmware));
  }
  if (!r) return base::Fail(r.error().WithCode(SyncCode(r.error())));
  return {};
}

base::Status Core::SetLibrary(const std::string& folder, const std::string& mode) {
  // A running sync, move or device job leaves the setting and the disk untouched.
  if (sync_->Running() || DeviceActive()) {
    return base::Fail(base::Error(kBusy, "another task is running"));
  }
  std::string dir(base::Trim(folder));
  // Relative and blank inputs are refused before anything changes; "   " trims to empty, so it is
  // "path" even in move mode.
  if (dir.empty() || dir.front() != '/') {
    return base::Fail(base::Error(kPath, "choose an absolute folder path"));
  }
  // Cleaning makes "lib/" and "lib" the same folder, both for storing and for the comparison
  // below.
  dir = base::CleanPath(dir);
  std::string current = settings_->Get().libraryDir;
  // A move happens only when the current folder holds a library and differs after cleaning.
  // Otherwise even "move" just switches, as does any other mode.
  if (mode == "move" && HoldsLibrary(current) && base::CleanPath(current) != dir) {
    // The move is handed this callback, which stores the new folder and drops the caches and ready
    // list. Its status is returned to the manager.
    auto started = sync_->Move(current, dir, [this, dir]() -> base::Status {
      auto r = StoreLibrary(dir);
      Invalidate();
      sync_->ResetReady();
      return r;
    });
    // A non-empty destination gets its own code, "not_empty"; any other refusal to start is
    // "path".
    if (!started && started.error().Is(syncer::kTargetNotEmpty)) {
      return base::Fail(started.error().WithCode(kNotEmpty));
    }
    if (!started) return base::Fail(started.error().WithCode(kPath));
    return {};
  }
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error().WithCode(kPath));
  auto stored = StoreLibrary(dir);
  // The caches and the ready list are reset even when storing fails; the store failure is reported
  // only afterwards, as "other".
  Invalidate();
  sync_->ResetReady();
  if (!stored) return base::Fail(stored.error().WithCode(kOther));
  return {};
}

// Looks only at the stored folder, never the default, so an unset library has no data.
bool Core::HasLibraryData() const { return HoldsLibrary(settings_->Get().libraryDir); }

base::Result<std::shared_ptr<const library::Play>> Core::Play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return base::Fail("invalid play");
  // Aliasing shared_ptr: it shares ownership of the whole index but points at one play. The play
  // therefore stays valid after the cache drops that index.
  auto find = [&](const CachedIndex& c) -> std::shared_ptr<const library::Play> {
    for (const auto& p : c.index->plays) {
      if (p.slug == slug) return {c.index, &p};
    }
    return nullptr;
  };
  if (auto idx = Index()) {
    if (auto p = find(*idx)) return p;
  }
  std::optional<CachedIndex> online;
  {
    std::lock_guard lock(mu_);
    // The online catalog is copied under the lock and searched without it.
    online = online_;
  }
  if (online) {
    if (auto p = find(*online)) return p;
  }
  // Both failures here are plain, so the page sees "other".
  return base::Fail("play not found");
}

bool Core::FirmwareReady(const std::string& slug) const {
  return sync_->LocalFirmware(EffectiveLibraryDir(), slug).found;
}

base::Status Core::SetOrigin(const std::string& text) {
  if (sync_->Running() || DeviceActive()) {
    return base::Fail(base::Error(kBusy, "another task is running"));
  }
  const settings::Edition& edition = settings_->edition();
  std::string origin(base::Trim(text));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Empty input means the domestic site.
  if (origin.empty()) origin = edition.originDomestic;
  // Only the edition's two origins are accepted; anything else is "request" and changes nothing.
  if (origin != edition.originDomestic && origin != edition.originIntl) {
    return base::Fail(base::Error(kRequest, "invalid region origin"));
  }
  // The edition's own default is stored as "", so it follows the edition. For a global edition,
  // choosing the international origin stores "".
  std::string defaultOrigin = edition.Global() ? edition.originIntl : edition.originDomestic;
  std::string stored = origin == defaultOrigin ? "" : origin;
  auto r = settings_->Update([&](settings::Settings& s) { s.origin = stored; });
  if (!r) return base::Fail(r.error().WithCode(kOther));
  // The catalog source is switched only after the setting was saved. The caches are then dropped
  // because they belong to the old origin.
  sync_->Source().SetOrigin(origin);
  Invalidate();
  return {};
}

base::Status Core::SetLanguage(const std::string& language) {
  return AsStatus(settings_->Update([&](settings::Settings& s) { s.language = language; }));
}

base::Result<std::string> Core::PlayURL(const std::string& slug) {
  ASSIGN_OR_RETURN(auto play, Play(slug));
  // The URL is built from the play's id, not its slug, under the source's current origin.
  return fmt::format("{}/plays/{}/", sync_->Source().Origin(), play->id);
}

int64_t Core::ReadyVersion() const { return sync_->Ready().version; }

ReadyPlays Core::Ready() const {
  auto ready = sync_->Ready();
  return {std::move(ready.slugs), ready.version};
}

base::Json ToJson(const ReadyPlays& r) {
  base::Json j = base::Json::object();
  j["slugs"] = r.slugs;
  j["version"] = r.version;
  return j;
}

std::string Core::CatalogOrigin() const { return sync_->Source().Origin(); }

void Core::CancelSync() { sync_->Cancel(); }

void Core::CancelBatch() { sync_->CancelBatch(); }

core::Progress Core::Progress() const {
  core::Progress p;
  p.sync = syncer::ToJson(sync_->Snapshot());
  p.update = syncer::ToJson(sync_->Update());
  p.fetch = syncer::ToJson(sync_->Fetch());
  p.batch = syncer::ToJson(sync_->Batch());
  // A library-only Core has no job manager, so an empty job state is reported.
  p.flash = (flash_ ? flash_->Snapshot() : flasher::JobState{}).ToJson();
  p.ready = sync_->Ready().version;
  return p;
}

}  // namespace core
