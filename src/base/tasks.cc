/*
 * Go counts the task under mu_ before its detached thread starts, so a Wait that follows at once
 * cannot miss it; the thread decrements after the task returns and wakes Wait at zero.
 */
#include "base/tasks.h"

#include <thread>

namespace base {

void TaskGroup::Go(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    running_++;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace base
