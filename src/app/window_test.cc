/*
 * Tests the window helpers that need no display: the picker's start folder, the built-in icon's
 * PNG header, and PageRequests. PageRequests finishes run only when MainLoop runs the posted tasks
 * on the test thread. Each PageRequests test checks the deliver flag that finish receives: true
 * for a normal answer, and false after PageGone, after Close, or for a Start that comes after
 * Close.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window_requests.h"

namespace app {
namespace {

// Each case gives the parent folder, ignoring a trailing slash and keeping the root as the root;
// an empty or relative path gives "", which Pick takes to mean no start folder.
TEST(PickerStartFolder, OpensInTheParentFolder) {
  const struct {
    std::string current, want;
  } cases[] = {
      {"/data", "/"},
      {"/home/ann/Kestrel", "/home/ann"},
      {"/home/ann/Kestrel/", "/home/ann"},
      {"/", "/"},
      {"", ""},
      {"Kestrel", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickerStartFolder(c.current), c.want) << c.current;
}

// Follows the PNG layout: the 8-byte signature, the IHDR chunk type at offset 12, then big-endian
// width and height at 16 and 20, and the bit depth and colour type bytes after them.
TEST(WindowIcon, IsA1024SquareRGBAPicture) {
  std::string_view png = WindowIcon();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads the most significant byte first, so the bytes 00 00 04 00 give 1024.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // colour type: RGB with alpha
}

// A main loop stand-in: tasks posted from workers wait here until Turn.
class MainLoop {
 public:
  PageRequests::Post Post() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    };
  }
  // Runs the posted tasks until `done` holds; false when `limit` passed first.
  template <typename Pred>
  bool TurnUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The lock is held only long enough to pop one task, which then runs unlocked so it may post
    // more; an empty queue sleeps 1 ms before checking again.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

// A request that waits for its context, as a long poll does.
PageRequests::Work LongPoll(std::atomic<int>& ended) {
  // Returns only after PageGone or Close cancels the context; `ended` is atomic because each
  // worker increments it on its own thread.
  return [&ended](const base::Context& ctx) {
    ctx.Wait();
    ended++;
  };
}

TEST(PageRequests, AnswersARequestOnTheMainLoop) {
  MainLoop loop;
  PageRequests requests(loop.Post());
  int page = 0;
  std::atomic<bool> worked = false;
  std::vector<bool> finished;
  requests.Start(
      &page, [&](const base::Context& ctx) { worked = !ctx.Done(); },
      [&](bool deliver) { finished.push_back(deliver); });
  EXPECT_FALSE(requests.Idle());
  ASSERT_TRUE(loop.TurnUntil([&] { return requests.Idle(); }));
  EXPECT_TRUE(worked);
  EXPECT_EQ(finished, std::vector<bool>{true});
}

// PageGone cancels only oldPage's two requests, and both finish with false. otherPage's long poll
// keeps Idle false until Close ends it too, which brings the returns to three.
TEST(PageRequests, APageThatGoesAwayEndsOnlyItsOwnRequests) {
  MainLoop loop;
  PageRequests requests(loop.Post());
  int oldPage = 0, otherPage = 0;
  std::atomic<int> ended = 0;
  std::vector<bool> oldFinished, otherFinished;
  requests.Start(&oldPage, LongPoll(ended), [&](bool d) { oldFinished.push_back(d); });
  requests.Start(&oldPage, LongPoll(ended), [&](bool d) { oldFinished.push_back(d); });
  requests.Start(&otherPage, LongPoll(ended), [&](bool d) { otherFinished.push_back(d); });

  requests.PageGone(&oldPage);
  ASSERT_TRUE(loop.TurnUntil([&] { return oldFinished.size() == 2; }));
  EXPECT_EQ(oldFinished, (std::vector<bool>{false, false}));  // nobody to answer
  EXPECT_TRUE(otherFinished.empty());
  EXPECT_FALSE(requests.Idle());

  requests.Close();
  ASSERT_TRUE(loop.TurnUntil([&] { return requests.Idle(); }));
  EXPECT_EQ(otherFinished, std::vector<bool>{false});
  EXPECT_EQ(ended, 3);
}

// Close only cancels contexts: work that never checks its own context keeps its request
// registered, so Idle stays false through the 200 ms until the work is released.
TEST(PageRequests, ClosingWaitsForWorkThatIgnoresItsContext) {
  MainLoop loop;
  PageRequests requests(loop.Post());
  int page = 0;
  std::atomic<bool> release = false, returned = false;
  bool finished = false;
  requests.Start(
      &page,
      [&](const base::Context&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned = true;
      },
      [&](bool deliver) { finished = !deliver; });
  requests.Close();
  EXPECT_FALSE(loop.TurnUntil([&] { return requests.Idle(); }, std::chrono::milliseconds(200)));
  release = true;
  ASSERT_TRUE(loop.TurnUntil([&] { return requests.Idle(); }));
  EXPECT_TRUE(returned);
  EXPECT_TRUE(finished);
}

// After Close, Start calls finish(false) synchronously and starts no worker, so Idle holds at once
// with no loop turn.
TEST(PageRequests, RefusesRequestsOnceClosed) {
  MainLoop loop;
  PageRequests requests(loop.Post());
  requests.Close();
  int page = 0;
  bool worked = false;
  std::vector<bool> finished;
  requests.Start(
      &page, [&](const base::Context&) { worked = true; },
      [&](bool deliver) { finished.push_back(deliver); });
  EXPECT_EQ(finished, std::vector<bool>{false});
  EXPECT_TRUE(requests.Idle());
  EXPECT_FALSE(worked);
}

}  // namespace
}  // namespace app
