// Background tasks that an owner waits for before it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a thread of its own.
  void Go(std::function<void()> task);
  // Blocks until every task started so far has returned.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable done_;  // signalled when running_ drops to 0
  int running_ = 0;               // guarded by mu_
};

}  // namespace base
