// The manager's lifecycle: operations begin and finish here; and the update
// check.
#include "syncer/manager.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/file.h"
#include "platform/platform.h"
#include "syncer/internal.h"

namespace syncer {
namespace {

// Worker counts below 1 are raised to 1, so 0 or -3 becomes 1 and every pool has at least one
// worker.
ManagerOptions WithWorkers(ManagerOptions options) {
  options.catalogWorkers = std::max(options.catalogWorkers, 1);
  options.firmwareWorkers = std::max(options.firmwareWorkers, 1);
  return options;
}

}  // namespace

// The size check is skipped for sizes of 0 or less and the digest check for an empty digest. The
// whole file is read into memory to be hashed, and the hex comparison ignores case.
base::Status CheckSizeAndDigest(const std::string& path, int64_t size, const std::string& sha256) {
  if (size > 0) {
    int64_t got = FileSize(path);
    if (got != size) {
      return base::Fail(
          base::Errorf("firmware size mismatch: expected {} bytes, got {}", size, got));
    }
  }
  if (sha256.empty()) return {};
  ASSIGN_OR_RETURN(auto data, base::ReadFile(path));
  if (!base::HexEqualFold(base::HexEncode(base::Sha256(data)), sha256)) {
    return base::Fail("firmware SHA-256 mismatch");
  }
  return {};
}

Manager::Manager(std::shared_ptr<CatalogSource> source, ManagerOptions options)
    : source_(std::move(source)),
      options_(WithWorkers(std::move(options))),
      life_(base::Context::Background()) {
  // Every operation context derives from life_, so endLife_ cancels all of them at once.
  auto life = base::Context::WithCancel(base::Context::Background());
  life_ = life.ctx;
  endLife_ = life.cancel;
}

Manager::~Manager() {
  // Cancels first and then waits, so tasks that use `this` end before the members are destroyed.
  endLife_();
  tasks_.Wait();
}

std::optional<uint64_t> Manager::FreeSpaceAt(const std::string& path) const {
  if (options_.freeSpace) return options_.freeSpace(path);
  // Unlike syncer::FreeSpace, this asks the platform about `path` itself, not its nearest existing
  // ancestor.
  auto free = platform::FreeSpace(path);
  if (!free) return std::nullopt;
  return *free;
}

void Manager::Go(std::function<void()> task) { tasks_.Go(std::move(task)); }

// ---- Lifecycle ----

base::Result<base::Context> Manager::BeginOperation(const std::string& kind) {
  // A sync, a single download and a batch exclude one another. Each accepted operation starts from
  // a fresh state and a zero byte count.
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
  // The speed task stops when the operation's context is cancelled by Finish.
  Go([this, ctx = op.ctx] { MeasureSpeed(ctx); });
  return op.ctx;
}

void Manager::Finish(const std::string& phase, base::Code code,
                     const std::optional<base::Error>& failure) {
  std::lock_guard lock(mu_);
  state_.running = false;
  state_.phase = phase;
  state_.speed = 0;
  state_.current.clear();
  state_.throttledUntil = {};
  state_.finishedAt = base::Clock::now();
  state_.bytesDone = bytes_;
  // Dropping the queues keeps FetchOne from handing a slug to a sync that has ended.
  priority_.reset();
  fwQueue_.reset();
  if (failure) {
    state_.errorCode = code.name();
    state_.error = failure->text();
  }
  // A single download handed to this sync would otherwise wait forever.
  if (fetchHanded_ && fetch_.running) {
    fetch_.running = false;
    fetch_.errorCode = kOther.name();
    fetch_.error = phase == "cancelled" ? "the sync was cancelled before the download"
                                        : "the sync ended before the download";
  }
  fetchHanded_ = false;
  // Cancelling the operation context also ends MeasureSpeed.
  if (cancel_) cancel_();
}

void Manager::FinishStopped(const base::Context& ctx, const base::Error& failure) {
  // A cancelled context means the stop was asked for, so it is not recorded as a failure.
  if (ctx.Done()) {
    Finish("cancelled", {}, std::nullopt);
  } else {
    Finish("failed", kNetwork, failure);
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
    // A moving average weighted 0.7 on the old speed: at 1000 B/s, a second with 2000 new bytes
    // gives 0.7·1000 + 0.3·2000 = 1300.
    state_.speed = 0.7 * state_.speed + 0.3 * static_cast<double>(now - previous);
    previous = now;
  }
}

base::Status Manager::Start(const std::string& root) {
  if (root.empty()) return base::Fail(base::Error(kNoTarget, "target"));
  ASSIGN_OR_RETURN(auto ctx, BeginOperation("sync"));
  Go([this, ctx, root] { RunSync(ctx, root); });
  return {};
}

void Manager::Cancel() {
  std::lock_guard lock(mu_);
  // Only a sync or move is cancelled here; batches use CancelBatch.
  if (state_.running && cancel_) cancel_();
}

bool Manager::Running() const {
  std::lock_guard lock(mu_);
  return state_.running;
}

SyncState Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  SyncState s = state_;
  // bytesDone is taken from the live counter, not from the figure Finish stored.
  s.bytesDone = bytes_;
  return s;
}

UpdateInfo Manager::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

// ---- Update check ----

void Manager::CheckUpdates(const base::Context& ctx, const library::Index* index) {
  {
    std::lock_guard lock(mu_);
    // The check is skipped while another check or any sync is running.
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
      // Only the first page is compared: a play counts if it is new or its revision differs.
      if (it == known.end() || it->second != p.revisionId) changes++;
    }
    // The total may reveal more than one page can. With 100 known plays, a total of 130 and 5
    // changes on the page, the result is max(5, 30) = 30.
    changes = std::max(changes, page->total - static_cast<int64_t>(known.size()));
    next.changes = changes;
    next.available = changes > 0;
  }
  std::lock_guard lock(mu_);
  update_ = next;
}

}  // namespace syncer
