// Notifications received by a test, in arrival order, from whichever thread
// delivers them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/radio.h"

namespace ble::fakes {

class Inbox {
 public:
  // A subscriber that files each notification here; the inbox must outlive it.
  Peripheral::NotifyFn Fn() {
    return [this](std::string data) {
      {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(data));
      }
      cv_.notify_all();
    };
  }
  // Takes the oldest notification, waiting up to `wait` for one.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    std::string s = std::move(items_.front());
    items_.pop_front();
    return s;
  }
  // The notifications not taken yet.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;  // guarded by mu_
};

}  // namespace ble::fakes
