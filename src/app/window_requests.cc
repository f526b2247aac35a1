#include "app/window_requests.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace app {

struct PageRequests::State {
  struct Entry {
    const void* page;
    std::function<void()> cancel;
    bool gone = false;
    std::thread worker;
  };
  // Touched on the main thread only; workers reach nothing here but their
  // context and the tasks they post.
  std::map<uint64_t, Entry> entries;
  uint64_t nextId = 0;
  bool closed = false;
};

PageRequests::PageRequests(Post post) : post_(std::move(post)), state_(std::make_shared<State>()) {}

PageRequests::~PageRequests() {
  Close();
  // Only when the owner stopped waiting: the workers own copies of what they
  // use, so they may end on their own.
  for (auto& [id, e] : state_->entries) {
    if (e.worker.joinable()) e.worker.detach();
  }
}

void PageRequests::Start(const void* page, Work work, Finish finish) {
  State& s = *state_;
  if (s.closed) {
    finish(false);
    return;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  uint64_t id = s.nextId++;
  State::Entry& e = s.entries[id];
  e.page = page;
  e.cancel = cancel;
  // The worker posts its finish as its last act; that task joins the worker,
  // which by then has nothing left to do.
  e.worker = std::thread([post = post_, weak = std::weak_ptr<State>(state_), id, ctx,
                          work = std::move(work), finish = std::move(finish)] {
    platform::NameThread(kWorkerName);
    work(ctx);
    post([weak, id, finish] {
      auto state = weak.lock();
      if (!state) {
        finish(false);
        return;
      }
      auto it = state->entries.find(id);
      bool deliver = !state->closed && !it->second.gone;
      std::thread worker = std::move(it->second.worker);
      state->entries.erase(it);
      worker.join();
      finish(deliver);
    });
  });
}

void PageRequests::PageGone(const void* page) {
  for (auto& [id, e] : state_->entries) {
    if (e.page != page || e.gone) continue;
    e.gone = true;
    e.cancel();
  }
}

void PageRequests::Close() {
  state_->closed = true;
  for (auto& [id, e] : state_->entries) {
    e.gone = true;
    e.cancel();
  }
}

bool PageRequests::Idle() const { return state_->entries.empty(); }

}  // namespace app
