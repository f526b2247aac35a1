// An esp::Port wired straight to a simulated chip, with the link's rate limit.
#include <condition_variable>
#include <deque>
#include <thread>

#include "sim.h"

namespace sim {
namespace {

base::Error IoError(std::string_view op) { return base::Errorf("{}: Input/output error", op); }

class LinkPort final : public esp::Port {
 public:
  LinkPort(std::shared_ptr<Chip> chip, int baud) : chip_(std::move(chip)), baud_(baud) {
    (void)chip_->TakeOutput(0);  // a fresh open starts with an empty input buffer
    chip_->SetLines(false, false);
  }
  ~LinkPort() override { (void)Close(); }  // closing this port cannot fail

  int BaudRate() const override { return baud_; }
  bool DTR() const override { return dtr_; }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    auto deadline = Clock::now() + timeout_;
    for (;;) {
      if (closed_) return base::Fail("port is closed");
      if (chip_->LinkDropped()) return base::Fail(IoError("read"));
      Pull();
      size_t n = TakeArrived(buf);
      if (n > 0) {
        if (!chip_->CountLinkBytes(n)) return base::Fail(IoError("read"));
        return n;
      }
      auto now = Clock::now();
      if (now >= deadline) return size_t{0};
      // The chip produces output on its own too (a reset, a watchdog), so
      // look again every few milliseconds.
      auto wake = std::min(deadline, now + milliseconds(2));
      if (!queue_.empty()) wake = std::min(wake, std::max(queue_.front().at, now));
      cv_.wait_until(lock, wake);
    }
  }

  base::Status ResetInputBuffer() override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("port is closed");
    Pull();
    auto now = Clock::now();
    while (!queue_.empty() && queue_.front().at <= now) queue_.pop_front();
    return {};
  }

  base::Status SetBaudRate(int rate) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("port is closed");
    baud_ = rate;
    return {};
  }

  base::Status SetDTR(bool level) override { return SetLine(dtr_, level); }
  base::Status SetRTS(bool level) override { return SetLine(rts_, level); }

  base::Status SetReadTimeout(milliseconds timeout) override {
    std::lock_guard lock(mu_);
    timeout_ = std::max(timeout, milliseconds(0));
    return {};
  }

  base::Result<size_t> Write(std::string_view data) override {
    Clock::time_point arrive;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail("port is closed");
      if (!chip_->CountLinkBytes(data.size())) return base::Fail(IoError("write"));
      arrive = Paced(inClock_, data.size());
    }
    // The bytes take their time on the wire.
    std::this_thread::sleep_until(arrive);
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("port is closed");
    // Bytes sent at the wrong baud rate arrive as noise the chip ignores.
    if (baud_ == chip_->Baud()) chip_->Receive(data);
    Pull();
    return data.size();
  }

 private:
  struct Chunk {
    std::string bytes;
    size_t used = 0;
    Clock::time_point at;
  };

  // Sets one control line (dtr_ or rts_) and passes both to the chip.
  base::Status SetLine(bool& line, bool level) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("port is closed");
    line = level;
    chip_->SetLines(dtr_, rts_);
    return {};
  }

  // The time at which `n` more bytes have crossed a link whose previous
  // bytes finish at `clock`.
  Clock::time_point Paced(Clock::time_point& clock, size_t n) {
    auto now = Clock::now();
    int64_t rate = chip_->options().rate;
    if (rate <= 0) return now;
    clock = std::max(clock, now) + std::chrono::nanoseconds(static_cast<int64_t>(
                                       1e9 * static_cast<double>(n) / static_cast<double>(rate)));
    return clock;
  }

  void Pull() {
    std::string out = chip_->TakeOutput(baud_);
    if (out.empty()) return;
    // Rate-limited output arrives in pieces of at most 1 KB.
    size_t piece = chip_->options().rate > 0 ? 1024 : out.size();
    for (size_t at = 0; at < out.size(); at += piece) {
      std::string part = out.substr(at, piece);
      auto when = Paced(outClock_, part.size());
      queue_.push_back({std::move(part), 0, when});
    }
  }

  size_t TakeArrived(std::span<uint8_t> buf) {
    auto now = Clock::now();
    size_t n = 0;
    while (n < buf.size() && !queue_.empty() && queue_.front().at <= now) {
      Chunk& c = queue_.front();
      size_t k = std::min(buf.size() - n, c.bytes.size() - c.used);
      std::memcpy(buf.data() + n, c.bytes.data() + c.used, k);
      n += k;
      c.used += k;
      if (c.used == c.bytes.size()) queue_.pop_front();
    }
    return n;
  }

  std::shared_ptr<Chip> chip_;
  // State below is protected by mu_; cv_ wakes a Read when the port closes.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int baud_;
  bool dtr_ = false, rts_ = false;
  milliseconds timeout_{100};
  std::deque<Chunk> queue_;
  Clock::time_point inClock_{}, outClock_{};
};

}  // namespace

std::unique_ptr<esp::Port> OpenPort(std::shared_ptr<Chip> chip, int baud) {
  return std::make_unique<LinkPort>(std::move(chip), baud);
}

}  // namespace sim
