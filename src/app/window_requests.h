// The page's requests while the window serves them: each runs on a worker
// thread of its own (long polls block) with a context that ends when its page
// goes away or the window closes, and is finished back on the main thread.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"

namespace app {

class PageRequests {
 public:
  // The name of the worker threads, as the system lists them.
  static constexpr const char* kWorkerName = "page request";

  // Hands a task to the main thread, from any thread.
  using Post = std::function<void(std::function<void()>)>;
  // Serves a request on a worker; its context ends when the page goes away.
  using Work = std::function<void(const base::Context& ctx)>;
  // Runs on the main thread after the work; `deliver` is false when the page
  // that asked has gone away meanwhile, or the window closed.
  using Finish = std::function<void(bool deliver)>;

  explicit PageRequests(Post post);
  // Ends the contexts; the workers still running keep what they need alive.
  ~PageRequests();
  PageRequests(const PageRequests&) = delete;
  PageRequests& operator=(const PageRequests&) = delete;

  // Main thread. Starts `work` for `page`, then `finish`; after Close,
  // `finish(false)` runs at once and the work never does.
  void Start(const void* page, Work work, Finish finish);
  // Main thread. The page went away (a new document replaced it, or its view
  // closed): the contexts of its requests end.
  void PageGone(const void* page);
  // Main thread. Ends every context and refuses new requests.
  void Close();
  // Main thread. True when no request is left whose finish has not run; the
  // window keeps its main loop turning until then.
  bool Idle() const;

 private:
  struct Registry;
  Post post_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace app
