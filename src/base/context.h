// Cancellation and deadlines for background work.
//
// A Context is a cheap shared handle. Cancelling a context cancels every
// context derived from it; a derived context may carry an earlier deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

inline constexpr Code kCanceled{"base.canceled"};
inline constexpr Code kDeadlineExceeded{"base.deadline_exceeded"};

class Context {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Derived contexts. The returned cancel operation may be called any number
  // of times from any thread.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithTimeout(const Context& parent, Duration timeout);
  static WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);

  // True once cancelled or past the deadline (here or in an ancestor).
  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(), nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline in the chain, if any.
  std::optional<TimePoint> Deadline() const;
  // Waits up to `d`; returns false when the context ended first.
  bool Sleep(Duration d) const;
  // Waits until the context ends.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend struct State;
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

}  // namespace base
