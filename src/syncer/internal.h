// Pieces shared by the sync manager's source files.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "syncer/manager.h"

namespace syncer {

// Plays waiting for a firmware worker during a sync. Guarded by the
// manager's lock, so that a hand-over from FetchOne sees one consistent
// picture of what is queued and what is in flight.
class Manager::FwQueue {
 public:
  explicit FwQueue(std::vector<RemotePlay> plays) : items_(plays.begin(), plays.end()) {}

  // The item with `preferred` as slug if one is queued, else the first.
  std::optional<RemotePlay> Pop(const std::string& preferred) {
    if (items_.empty()) return std::nullopt;
    auto it = items_.begin();
    if (!preferred.empty()) {
      for (auto j = items_.begin(); j != items_.end(); ++j) {
        if (j->slug == preferred) {
          it = j;
          break;
        }
      }
    }
    RemotePlay p = std::move(*it);
    items_.erase(it);
    active_.insert(p.slug);
    return p;
  }
  void PushFront(RemotePlay p) { items_.push_front(std::move(p)); }
  void Finished(const std::string& slug) { active_.erase(slug); }
  bool Queued(const std::string& slug) const {
    for (const auto& p : items_) {
      if (p.slug == slug) return true;
    }
    return false;
  }
  bool Active(const std::string& slug) const { return active_.count(slug) > 0; }

 private:
  std::deque<RemotePlay> items_;
  std::set<std::string> active_;
};

// Slugs of single downloads pushed ahead of the firmware queue; bounded,
// and never blocking either side.
class Manager::PriorityQueue {
 public:
  static constexpr size_t kCapacity = 32;
  bool TryPush(const std::string& slug) {
    std::lock_guard lock(mu_);
    if (slugs_.size() >= kCapacity) return false;
    slugs_.push_back(slug);
    return true;
  }
  std::optional<std::string> TryPop() {
    std::lock_guard lock(mu_);
    if (slugs_.empty()) return std::nullopt;
    std::string s = std::move(slugs_.front());
    slugs_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> slugs_;  // guarded by mu_
};

// Ends the wait of the syncs that want an avatar another one is fetching.
struct Manager::AvatarSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

// The meta records of a library as a sync last read or wrote them. While a
// sync runs it is the only writer of records (the busy rules), so it reads
// each record once and keeps this copy in step with its own writes.
class MetaRecords {
 public:
  explicit MetaRecords(MetaMap records) : records_(std::move(records)) {}

  // The record of `slug`; null when it has none (or none readable). Many
  // workers read at once, so readers share the lock.
  std::shared_ptr<const MetaFile> Get(const std::string& slug) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(slug);
    return it == records_.end() ? nullptr : it->second;
  }
  void Put(const std::string& slug, std::shared_ptr<const MetaFile> meta) {
    std::unique_lock lock(mu_);
    records_[slug] = std::move(meta);
  }
  MetaMap Snapshot() const {
    std::shared_lock lock(mu_);
    return records_;
  }

 private:
  mutable std::shared_mutex mu_;
  MetaMap records_;  // guarded by mu_
};

inline base::Error Busy() { return base::Error(kBusy, "busy"); }

// Removes the first `title` from the titles being worked on.
inline void RemoveTitle(std::vector<std::string>& titles, const std::string& title) {
  auto it = std::find(titles.begin(), titles.end(), title);
  if (it != titles.end()) titles.erase(it);
}

}  // namespace syncer
