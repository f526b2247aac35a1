/*
 * Tracks cancellation and deadlines as a tree of shared State nodes, one per derived Context, each
 * holding its parent. A node's cancellation flips its flag under its own mutex, wakes its
 * sleepers, then cancels the children it registered while the parent was still live. Deadlines are
 * never turned into cancellation; they are compared against the clock whenever Err() is read or a
 * sleep is bounded.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// Children are held weakly so a parent never keeps dropped descendants alive, while each child
// keeps its parent alive through `parent`.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;  // own deadline, already min with parent's
  // State below is protected by mu; cv wakes sleepers on cancellation.
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;

  bool CanceledHere() {
    std::lock_guard lock(mu);
    return canceled;
  }
  // Locks each ancestor's mutex in turn, never two at once, so a cancel anywhere up the chain
  // counts.
  bool AnyCanceled() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->CanceledHere()) return true;
    }
    return false;
  }
  // Repeated calls return early, which makes the cancel function idempotent. The children list is
  // taken under the lock, but the children are cancelled after releasing it, so no two states'
  // mutexes are ever held together.
  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
  }
};

Context Context::Background() {
  // Allocated once and never freed, so the root outlives static destruction.
  static const auto* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  // TimePoint::max() means no own deadline; WithDeadline then keeps only the inherited one.
  return WithDeadline(parent, TimePoint::max());
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Duration timeout) {
  auto now = std::chrono::steady_clock::now();
  // Caps huge timeouts: now + timeout would overflow when timeout exceeds the time left before
  // max().
  auto limit = TimePoint::max() - now;
  return WithDeadline(parent, timeout >= limit ? TimePoint::max() : now + timeout);
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  auto inherited = parent.Deadline();
  if (deadline != TimePoint::max()) s->deadline = deadline;
  // Keeps the earlier of the requested and inherited deadlines.
  if (inherited && (!s->deadline || *inherited < *s->deadline)) s->deadline = inherited;
  bool parentCanceled;
  {
    std::lock_guard lock(parent.state_->mu);
    parentCanceled = parent.state_->canceled;
    if (!parentCanceled) {
      auto& kids = parent.state_->children;
      // Prunes children that have already been destroyed so the list does not grow with
      // short-lived contexts.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  // An ancestor may be cancelled while the parent's own flag is not yet set, since Cancel notifies
  // children after unlocking; checking the whole chain keeps the new child from missing that.
  if (parentCanceled || parent.state_->AnyCanceled()) s->Cancel();
  std::weak_ptr<State> weak = s;
  // The cancel function holds only a weak reference, so keeping it does not keep the context
  // alive.
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->Cancel();
          }};
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (state_->AnyCanceled()) return Error(kCanceled, "context canceled");
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Error(kDeadlineExceeded, "context deadline exceeded");
  }
  return std::nullopt;
}

bool Context::Sleep(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (state_->deadline && *state_->deadline < until) {
    // Sleep to the deadline, then report that the context ended.
    until = *state_->deadline;
  }
  // Cancellation reaches every descendant's own condition variable, so
  // waiting on this state alone is enough.
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  lock.unlock();
  return !Done();
}

// Polls in hour steps; Sleep wakes earlier on cancellation or at the deadline, so the loop ends
// promptly.
void Context::Wait() const {
  while (!Done()) Sleep(std::chrono::hours(1));
}

}  // namespace base
