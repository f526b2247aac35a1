// The sync manager: brings a library folder up to date with the community
// catalog, downloads firmware images singly, in batches or during a sync,
// answers the online catalog, and moves the library to another folder. One
// operation (sync, move, single download or batch) runs at a time; progress
// is kept in state records that callers copy.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/time.h"
#include "library/index.h"
#include "syncer/catalog.h"
#include "syncer/client.h"
#include "syncer/normalize.h"
#include "syncer/remote.h"

namespace syncer {

class MetaRecords;

// ---- Codes of the manager's refusals; the page knows all but the first ----

// The play has no firmware download.
inline constexpr base::Code kFirmwareNotAvailable{"syncer.firmware_not_available"};
// No library folder is set.
inline constexpr base::Code kNoTarget{"target"};
// A move's target folder is not empty.
inline constexpr base::Code kTargetNotEmpty{"syncer.target_not_empty"};
// Another sync, download or move runs (a code of base).
using base::kBusy;
inline constexpr base::Code kInvalidPlay{"invalid play"};
inline constexpr base::Code kPlayNotFound{"play not found"};

// ---- Codes the sync, download and batch records carry for the page ----

using base::kDiskSpace;
using base::kNetwork;
using base::kOther;
inline constexpr base::Code kRateLimited{"rate_limited"};

inline constexpr int64_t kPictureLimit = 20 << 20;
inline constexpr int64_t kAvatarLimit = 5 << 20;
inline constexpr int64_t kFirmwareLimit = 8 << 20;
inline constexpr size_t kMaxFailures = 500;

struct Failure {
  std::string slug;
  library::Text title;
  std::string error;
};

// Progress of a sync or a move.
struct SyncState {
  bool running = false;
  std::string kind;  // "sync" or "move"
  std::string phase = "idle";
  std::string errorCode;  // "target", "network" or "disk_space"
  std::string error;
  int64_t total = 0, done = 0;
  int64_t firmwareTotal = 0, firmwareDone = 0;
  int64_t failed = 0;
  int64_t added = 0, updated = 0, removed = 0;
  std::vector<Failure> failures;
  int64_t bytesDone = 0, bytesTotal = 0;
  double speed = 0;
  std::vector<std::string> current;  // Chinese titles being worked on
  base::Time throttledUntil{};
  base::Time startedAt{}, finishedAt{};
};

struct UpdateInfo {
  bool checking = false;
  bool available = false;
  int64_t changes = 0;
  base::Time checkedAt{};
  std::string error;
};

// A single firmware download.
struct FetchState {
  std::string slug;
  bool running = false;
  bool done = false;
  std::string errorCode;  // "rate_limited", "network" or "other"
  std::string error;
  base::Time throttledUntil{};
};

struct BatchState {
  bool running = false;
  int64_t total = 0, done = 0, skipped = 0, failed = 0;
  std::string current;
  std::string errorCode;  // "network" once any download failed
  base::Time throttledUntil{};
  base::Time endedAt{};
};

base::Json ToJson(const Failure& f);
base::Json ToJson(const SyncState& s);
base::Json ToJson(const UpdateInfo& u);
base::Json ToJson(const FetchState& f);
base::Json ToJson(const BatchState& b);

// Checks a downloaded firmware file against the size and SHA-256 the site
// states for it (either check is off when the value is 0 or empty).
using FirmwareCheck =
    std::function<base::Status(const std::string& path, int64_t size, const std::string& sha256)>;
// Size and digest only; the image format check is plugged in by start-up.
base::Status CheckSizeAndDigest(const std::string& path, int64_t size, const std::string& sha256);

// A folder's free bytes for this user; nothing when unknown.
using FreeSpaceFn = std::function<std::optional<uint64_t>(const std::string& path)>;

struct ManagerOptions {
  int catalogWorkers = 8;   // plays whose pictures a sync fetches side by side
  int firmwareWorkers = 2;  // firmware downloads side by side during a sync
  // The firmware file check run before a download replaces firmware.bin.
  FirmwareCheck checkFirmware = CheckSizeAndDigest;
  // The free-space query of the disk check and of FreeSpaceAt; null asks the
  // platform (a folder not made yet at its nearest existing ancestor).
  FreeSpaceFn freeSpace{};
  // The time limit of a stand-alone or batch firmware download.
  std::chrono::milliseconds fetchTimeout{300000};
  // Called before each file of a cross-volume move is copied (tests watch it).
  std::function<void(const std::string& rel)> beforeCopy{};
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<CatalogSource> source, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The community site the manager reads.
  CatalogSource& Source() const { return *source_; }

  // `listener` is called after every index write and after a finished move.
  // Set it before the first operation.
  void SetIndexListener(std::function<void()> listener) { onIndex_ = std::move(listener); }

  // Free bytes at `path` as the disk check sees them; nothing when unknown.
  std::optional<uint64_t> FreeSpaceAt(const std::string& path) const;

  // ---- Sync ----
  base::Status Start(const std::string& root);
  void Cancel();
  bool Running() const;
  SyncState Snapshot() const;
  UpdateInfo Update() const;
  void CheckUpdates(const base::Context& ctx, const library::Index* index);
  void SetPrefetchFirmware(bool on) { prefetch_ = on; }
  void SetIncludeGallery(bool on) { includeGallery_ = on; }
  bool PrefetchFirmware() const { return prefetch_; }
  Throttle& throttle() { return throttle_; }

  // ---- Firmware ----
  base::Status FetchOne(const std::string& root, const std::string& slug);
  FetchState Fetch() const;
  base::Status StartBatch(const std::string& root, const std::vector<std::string>& slugs);
  BatchState Batch() const;
  void CancelBatch();
  struct ReadyList {
    std::vector<std::string> slugs;
    int64_t version = 0;
  };
  ReadyList Ready() const;
  void ResetReady();
  struct LocalFirmwareInfo {
    std::string sha256;
    int64_t size = 0;
    bool found = false;
  };
  LocalFirmwareInfo LocalFirmware(const std::string& root, const std::string& slug) const;
  base::Result<std::string> FirmwareURL(const std::string& root, const std::string& slug) const;
  base::Result<library::Index> FetchOnlineIndex(const base::Context& ctx, const std::string& root);
  void ClearOnlineCache();

  // ---- Relocation ----
  static base::Status CheckMoveTarget(const std::string& current, const std::string& target);
  base::Status Move(const std::string& current, const std::string& target,
                    std::function<base::Status()> commit);

 private:
  class PriorityQueue;
  class FwQueue;
  struct AvatarSignal;

  // Operations and their lifecycle.
  base::Result<base::Context> BeginOperation(const std::string& kind);
  void Finish(const std::string& phase, base::Code code, const std::optional<base::Error>& failure);
  void FinishStopped(const base::Context& ctx, const base::Error& failure);
  void UpdateState(const std::function<void(SyncState&)>& change);
  void MeasureSpeed(base::Context ctx);
  void Go(std::function<void()> task);

  // Sync, in the order of its steps (sync.cc). Each step that can end the
  // operation returns false when it did.
  struct SyncRun;
  void RunSync(const base::Context& ctx, const std::string& root);
  bool PrepareFolders(SyncRun& run);
  bool ListSite(SyncRun& run);
  void PlanFirmware(SyncRun& run);
  bool CheckSpace(SyncRun& run);
  bool FetchPictures(SyncRun& run);
  void CountChanges(SyncRun& run);
  bool WriteFirstIndex(SyncRun& run);
  void DownloadFirmware(SyncRun& run);
  void FinishSync(SyncRun& run);
  void ForEachPlay(const base::Context& ctx, const std::vector<RemotePlay>& plays, int workers,
                   const std::function<void(const RemotePlay&)>& work);
  // Fetches the pictures of `play` that are not on disk (calling
  // `beforeFetch` before each fetch) and updates its meta record.
  void SyncPlay(const base::Context& ctx, const std::string& root, const RemotePlay& play,
                MetaRecords& records, const std::function<void()>& beforeFetch);
  std::string EnsureAvatar(const base::Context& ctx, const std::string& root,
                           const std::string& url, const std::function<void()>& beforeFetch);

  // The library's files (files.cc).
  // Downloads `url` of the site to `dest` (in the library at `root`) through
  // a limit of `limit` bytes and `check` (may be null), which sees the
  // downloaded file before it replaces `dest`.
  base::Status Download(const base::Context& ctx, const std::string& url, const std::string& root,
                        int64_t limit, const std::function<base::Status(const std::string&)>& check,
                        const std::string& dest);
  base::Status WriteIndex(const std::string& root, const std::vector<RemotePlay>& kept,
                          const ListResponse& first, bool complete,
                          const std::vector<library::Topic>& topics,
                          const std::vector<int64_t>& recommendations, const MetaMap& metas);
  std::optional<MetaFile> ReadMeta(const std::string& root, const std::string& slug) const;
  // Changes one play's record. With `records`, the record is taken from
  // there rather than read, and the written one is put back.
  base::Status UpdateMeta(const std::string& root, const std::string& slug,
                          const base::Json* remote, const std::function<void(LocalState&)>& change,
                          MetaRecords* records = nullptr);
  bool FirmwareCurrent(const std::string& root, const RemotePlay& play, const MetaFile* meta) const;

  // Firmware.
  base::Status FetchFirmware(const base::Context& ctx, const std::string& root,
                             const RemotePlay& play, MetaRecords* records = nullptr);
  // `before` holds the records as the sync found them.
  void RunFirmwareQueue(const base::Context& ctx, const std::string& root,
                        std::vector<RemotePlay> planned, const MetaMap& before,
                        MetaRecords& records);
  void FirmwareWorker(const base::Context& ctx, const std::string& root, FwQueue& queue,
                      PriorityQueue& priority, const MetaMap& before, MetaRecords& records);
  // The play a firmware worker downloads next: one handed over by FetchOne
  // if it is queued, else the first queued.
  std::optional<RemotePlay> NextFirmware(FwQueue& queue, PriorityQueue& priority);
  // Counts a finished download in the sync's progress.
  void CountFirmware(FwQueue& queue, const RemotePlay& item,
                     const std::optional<base::Error>& failure, const MetaMap& before);
  void FetchDone(const std::string& slug, const std::optional<base::Error>& failure);
  void FetchAlone(const std::string& root, const RemotePlay& play);
  void RunBatch(const base::Context& ctx, const std::string& root, std::vector<RemotePlay> plays);
  // One download of a batch, tried again after each 429 once the throttle
  // allows; nothing when the batch was cancelled.
  std::optional<base::Status> FetchForBatch(const base::Context& ctx, const std::string& root,
                                            const RemotePlay& play);
  void MarkReady(const std::string& slug);
  std::optional<RemotePlay> OnlinePlay(const std::string& slug) const;
  base::Result<std::optional<RemotePlay>> FindPlay(const std::string& root,
                                                   const std::string& slug) const;

  // Relocation.
  base::Status Relocate(const base::Context& ctx, const std::string& current,
                        const std::string& target, const std::function<base::Status()>& commit);
  base::Status CopyTree(const base::Context& ctx, const std::string& from, const std::string& to);
  base::Status CopyFile(const std::string& from, const std::string& to);

  std::shared_ptr<CatalogSource> source_;
  const ManagerOptions options_;  // worker counts at least 1
  std::function<void()> onIndex_;

  // Ended by the destructor; every operation's context derives from it.
  base::Context life_;
  std::function<void()> endLife_;

  // State below up to the atomics is protected by mu_ (the firmware queue's
  // contents too, see FwQueue).
  mutable std::mutex mu_;
  SyncState state_;
  UpdateInfo update_;
  FetchState fetch_;
  bool fetchHanded_ = false;  // the single download was handed to a running sync
  std::function<void()> cancel_;
  BatchState batch_;
  std::function<void()> batchCancel_;
  std::set<std::string> ready_;
  int64_t readyVersion_ = 0;
  std::shared_ptr<PriorityQueue> priority_;
  std::shared_ptr<FwQueue> fwQueue_;

  // Bytes downloaded or copied by the running operation.
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> prefetch_{false};
  std::atomic<bool> includeGallery_{false};

  std::mutex avatarsMu_;
  std::map<std::string, std::shared_ptr<AvatarSignal>> avatars_;  // guarded by avatarsMu_

  // Meta-record writes: a read-change-write of one play's record never
  // interleaves with another write of the same record. Records are striped
  // over several locks so that the flushes of different plays overlap.
  std::array<std::mutex, 64> metaMu_;
  Throttle throttle_;  // locks itself

  mutable std::shared_mutex onlineMu_;
  std::map<std::string, RemotePlay> onlinePlays_;  // guarded by onlineMu_

  // Background tasks still running; the destructor waits for them.
  base::TaskGroup tasks_;
};

}  // namespace syncer
