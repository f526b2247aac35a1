#include "app/window_requests.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace app {

struct PageRequests::Registry {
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

PageRequests::PageRequests(Post post)
    : post_(std::move(post)), registry_(std::make_shared<Registry>()) {}

PageRequests::~PageRequests() {
  Close();
  // Only when the owner stopped waiting: the workers own copies of what they
  // use, so they may end on their own.
  for (auto& [id, e] : registry_->entries) {
    if (e.worker.joinable()) e.worker.detach();
  }
}

void PageRequests::Start(const void* page, Work work, Finish finish) {
  Registry& s = *registry_;
  if (s.closed) {
    finish(false);
    return;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  uint64_t id = s.nextId++;
  Registry::Entry& e = s.entries[id];
  e.page = page;
  e.cancel = cancel;
  // The worker posts its finish as its last act; that task joins the worker,
  // which by then has nothing left to do.
  e.worker = std::thread([post = post_, weak = std::weak_ptr<Registry>(registry_), id, ctx,
                          work = std::move(work), finish = std::move(finish)] {
    platform::NameThread(kWorkerName);
    work(ctx);
    post([weak, id, finish] {
      auto registry = weak.lock();
      if (!registry) {
        finish(false);
        return;
      }
      auto it = registry->entries.find(id);
      bool deliver = !registry->closed && !it->second.gone;
      std::thread worker = std::move(it->second.worker);
      registry->entries.erase(it);
      worker.join();
      finish(deliver);
    });
  });
}

void PageRequests::PageGone(const void* page) {
  for (auto& [id, e] : registry_->entries) {
    if (e.page != page || e.gone) continue;
    e.gone = true;
    e.cancel();
  }
}

void PageRequests::Close() {
  registry_->closed = true;
  for (auto& [id, e] : registry_->entries) {
    e.gone = true;
    e.cancel();
  }
}

bool PageRequests::Idle() const { return registry_->entries.empty(); }

}  // namespace app
