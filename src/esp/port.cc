// Serial ports: real ones through libserialport, pseudo-terminals through
// the platform's raw terminal.
#include "esp/port.h"

#include <libserialport.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/terminal.h"

namespace esp {
namespace {

using std::chrono::milliseconds;

// Reads and writes wait in slices so that a Close from another task is
// honoured within this time.
constexpr int kSliceMs = 100;
constexpr int64_t kWriteGraceMs = 2000;

base::Error OpenError(const std::string& path, int err, std::string_view message) {
  base::Error e = base::Errorf("open {}: {}", path, message);
  if (err == EACCES || err == EPERM) e = e.WithCode(kPermissionDenied);
  return e;
}

base::Error ClosedError() { return base::Error("port is closed"); }

// How long a write of `bytes` may take: twice the time on the line at
// `baud` (ten bits a byte) plus a grace period, so that a port that stops
// draining fails the write instead of holding the job forever.
std::chrono::steady_clock::time_point WriteDeadline(size_t bytes, int baud) {
  int64_t lineMs = baud > 0 ? static_cast<int64_t>(bytes) * 10 * 1000 / baud : 0;
  return std::chrono::steady_clock::now() + milliseconds(kWriteGraceMs + 2 * lineMs);
}

// Writes all of `data` through `writeSome`, which writes what the port takes
// now (0 bytes when it takes none yet), until done, closed or past the
// write deadline.
template <typename IsOpen, typename WriteSome>
base::Result<size_t> WriteAll(std::string_view data, int baud, IsOpen isOpen, WriteSome writeSome) {
  const auto deadline = WriteDeadline(data.size(), baud);
  size_t done = 0;
  while (done < data.size()) {
    if (!isOpen()) return base::Fail(ClosedError());
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::Errorf(
          "write: timed out after {} of {} bytes; the port does not drain", done, data.size()));
    }
    ASSIGN_OR_RETURN(size_t n, writeSome(data.substr(done)));
    done += n;
  }
  return done;
}

// The failure of the last libserialport call.
base::Error SpError(std::string_view op, enum sp_return r) {
  if (r == SP_ERR_FAIL) {
    char* m = sp_last_error_message();
    std::string text = m ? m : "unknown failure";
    sp_free_error_message(m);
    return base::Errorf("{}: {}", op, text);
  }
  if (r == SP_ERR_SUPP) return base::Errorf("{}: not supported", op);
  if (r == SP_ERR_MEM) return base::Errorf("{}: out of memory", op);
  return base::Errorf("{}: invalid argument", op);
}

// What both ports share: the line settings, and the lock that lets a Close
// from another task wait for the operation in progress.
class LinePort : public Port {
 public:
  explicit LinePort(int baud) : baud_(baud) {}

  int BaudRate() const override { return baud_; }
  bool DTR() const override { return dtr_; }
  base::Status SetReadTimeout(milliseconds timeout) override {
    timeout_ = std::max(timeout, milliseconds(0));
    return {};
  }

 protected:
  // Held through each operation. Guards the subclass's handle; the fields
  // below belong to the one driving task.
  mutable std::mutex mu_;
  std::atomic<bool> closing_{false};  // set before taking mu_: a pending Read stops early
  bool dtr_ = false;
  int baud_;
  milliseconds timeout_{kSliceMs};
};

// A port of the serial-port library.
class SerialPort final : public LinePort {
 public:
  SerialPort(sp_port* port, int baud) : LinePort(baud), port_(port) {}
  ~SerialPort() override { (void)Close(); }  // nobody is left to hear of a failure

  base::Status Close() override {
    closing_ = true;
    std::lock_guard lock(mu_);
    if (!port_) return {};
    enum sp_return r = sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
    if (r != SP_OK) return base::Fail(SpError("close", r));
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (!port_ || closing_) return base::Fail(ClosedError());
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        enum sp_return r = sp_nonblocking_read(port_, buf.data(), buf.size());
        if (r < 0) return base::Fail(SpError("read", r));
        return static_cast<size_t>(r);
      }
      unsigned slice = static_cast<unsigned>(std::min<int64_t>(left.count(), kSliceMs));
      enum sp_return r = sp_blocking_read_next(port_, buf.data(), buf.size(), slice);
      if (r < 0) return base::Fail(SpError("read", r));
      if (r > 0) return static_cast<size_t>(r);
    }
  }

  base::Status ResetInputBuffer() override {
    return Call("flush", [](sp_port* p) { return sp_flush(p, SP_BUF_INPUT); });
  }

  base::Status SetBaudRate(int rate) override {
    std::lock_guard lock(mu_);
    if (!port_) return base::Fail(ClosedError());
    RETURN_IF_FAILED(Configure(port_, rate));
    baud_ = rate;
    return {};
  }

  base::Status SetDTR(bool level) override {
    RETURN_IF_FAILED(
        Call("set DTR", [&](sp_port* p) { return sp_set_dtr(p, level ? SP_DTR_ON : SP_DTR_OFF); }));
    dtr_ = level;
    return {};
  }

  base::Status SetRTS(bool level) override {
    return Call("set RTS",
                [&](sp_port* p) { return sp_set_rts(p, level ? SP_RTS_ON : SP_RTS_OFF); });
  }

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return WriteAll(
        data, baud_, [&] { return port_ && !closing_; },
        [&](std::string_view rest) -> base::Result<size_t> {
          enum sp_return r = sp_blocking_write(port_, rest.data(), rest.size(), kSliceMs);
          if (r < 0) return base::Fail(SpError("write", r));
          return static_cast<size_t>(r);
        });
  }

  // 8N1 at `rate`; the control lines are left as they are.
  static base::Status Configure(sp_port* port, int rate) {
    sp_port_config* cfg = nullptr;
    if (sp_new_config(&cfg) != SP_OK) return base::Fail("configure port: out of memory");
    sp_set_config_baudrate(cfg, rate);
    sp_set_config_bits(cfg, 8);
    sp_set_config_parity(cfg, SP_PARITY_NONE);
    sp_set_config_stopbits(cfg, 1);
    enum sp_return r = sp_set_config(port, cfg);
    sp_free_config(cfg);
    if (r != SP_OK) return base::Fail(SpError("configure port", r));
    return {};
  }

 private:
  // Runs one library call `op` on the open port; `what` names it in a failure.
  template <typename Op>
  base::Status Call(std::string_view what, Op op) {
    std::lock_guard lock(mu_);
    if (!port_) return base::Fail(ClosedError());
    if (enum sp_return r = op(port_); r != SP_OK) return base::Fail(SpError(what, r));
    return {};
  }

  sp_port* port_;  // guarded by mu_
};

// A pseudo-terminal through plain termios. It has no control lines: setting
// DTR or RTS fails (and reset strategies ignore that).
class TtyPort final : public LinePort {
 public:
  TtyPort(std::unique_ptr<platform::RawTerminal> tty, int baud)
      : LinePort(baud), tty_(std::move(tty)) {}
  ~TtyPort() override { (void)Close(); }  // nobody is left to hear of a failure

  static base::Result<std::unique_ptr<Port>> Open(const std::string& path, int baud) {
    auto tty = platform::RawTerminal::Open(path, baud);
    if (!tty) {
      if (!tty.error().Is(platform::kTerminalAccessDenied)) return base::Fail(tty.error());
      return base::Fail(tty.error().WithCode(kPermissionDenied));
    }
    return std::unique_ptr<Port>(std::make_unique<TtyPort>(std::move(*tty), baud));
  }

  base::Status Close() override {
    closing_ = true;
    std::lock_guard lock(mu_);
    return tty_->Close();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (!tty_->IsOpen() || closing_) return base::Fail(ClosedError());
      ASSIGN_OR_RETURN(size_t n, tty_->ReadNow(buf));
      if (n > 0) return n;
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return size_t{0};
      tty_->WaitReadable(static_cast<int>(std::min<int64_t>(left.count(), kSliceMs)));
    }
  }

  base::Status ResetInputBuffer() override {
    std::lock_guard lock(mu_);
    if (!tty_->IsOpen()) return base::Fail(ClosedError());
    return tty_->DiscardInput();
  }

  base::Status SetBaudRate(int rate) override {
    std::lock_guard lock(mu_);
    if (!tty_->IsOpen()) return base::Fail(ClosedError());
    RETURN_IF_FAILED(tty_->SetBaudRate(rate));
    baud_ = rate;
    return {};
  }

  base::Status SetDTR(bool level) override {
    dtr_ = level;
    return base::Fail("set DTR: not supported on a pseudo-terminal");
  }
  base::Status SetRTS(bool) override {
    return base::Fail("set RTS: not supported on a pseudo-terminal");
  }

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return WriteAll(
        data, baud_, [&] { return tty_->IsOpen() && !closing_; },
        [&](std::string_view rest) -> base::Result<size_t> {
          ASSIGN_OR_RETURN(size_t n, tty_->WriteNow(rest));
          if (n == 0) tty_->WaitWritable(kSliceMs);  // woken by room to write, or the slice
          return n;
        });
  }

 private:
  std::unique_ptr<platform::RawTerminal> tty_;  // guarded by mu_
};

base::Result<std::unique_ptr<Port>> OpenLibrary(const std::string& path, int baud) {
  sp_port* port = nullptr;
  if (sp_get_port_by_name(path.c_str(), &port) != SP_OK) {
    int err = errno;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);  // only whether the path can be reached counts
    if (ec) return base::Fail(OpenError(path, ec.value(), ec.message()));
    return base::Fail(OpenError(path, err, "not a serial port"));
  }
  if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
    int err = sp_last_error_code();
    char* m = sp_last_error_message();
    std::string text = m ? m : "unknown failure";
    sp_free_error_message(m);
    sp_free_port(port);
    return base::Fail(OpenError(path, err, text));
  }
  sp_port_config* cfg = nullptr;
  enum sp_return r = sp_new_config(&cfg);
  if (r == SP_OK) {
    sp_set_config_baudrate(cfg, baud);
    sp_set_config_bits(cfg, 8);
    sp_set_config_parity(cfg, SP_PARITY_NONE);
    sp_set_config_stopbits(cfg, 1);
    sp_set_config_flowcontrol(cfg, SP_FLOWCONTROL_NONE);
    sp_set_config_dtr(cfg, SP_DTR_OFF);
    sp_set_config_rts(cfg, SP_RTS_OFF);
    r = sp_set_config(port, cfg);
    sp_free_config(cfg);
  }
  if (r != SP_OK) {
    base::Error e = SpError("configure port", r);
    sp_close(port);
    sp_free_port(port);
    return base::Fail(base::Error::Wrap(fmt::format("open {}", path), e));
  }
  return std::unique_ptr<Port>(std::make_unique<SerialPort>(port, baud));
}

}  // namespace

base::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  if (platform::IsPseudoTerminal(path)) return TtyPort::Open(path, baud);
  return OpenLibrary(path, baud);
}

void Timing::Sleep(std::chrono::nanoseconds d) const {
  auto s = Scaled(d);
  if (s.count() > 0) std::this_thread::sleep_for(s);
}

base::Status SetRTS(Port& port, bool level) {
  auto s = port.SetRTS(level);
  auto d = port.SetDTR(port.DTR());
  if (!s) return s;
  return d;
}

}  // namespace esp
