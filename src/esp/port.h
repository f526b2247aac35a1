// The serial port a loader talks through, and the adapter that opens real
// ports (libserialport, with a plain termios fallback for pseudo-terminals).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace esp {

// Failures to open a port for lack of permission (EACCES, EPERM) carry this
// code, so that jobs can tell the user how to get access.
inline constexpr base::Code kPermissionDenied{"esp.permission_denied"};

// A byte link to the chip with its two control lines. Implementations are
// driven by one task at a time, but Close may come from another task and
// then makes the pending and every later operation fail.
class Port {
 public:
  virtual ~Port() = default;

  // The baud rate currently set.
  virtual int BaudRate() const = 0;
  virtual base::Status Close() = 0;
  // The DTR level last set through SetDTR.
  virtual bool DTR() const = 0;
  // Reads what has arrived, waiting at most the read timeout; 0 bytes with
  // no failure means the timeout passed.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Discards everything received and not yet read.
  virtual base::Status ResetInputBuffer() = 0;
  virtual base::Status SetBaudRate(int rate) = 0;
  virtual base::Status SetDTR(bool level) = 0;
  virtual base::Status SetRTS(bool level) = 0;
  virtual base::Status SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// Opens `path` at `baud` with 8 data bits, no parity, one stop bit and both
// DTR and RTS deasserted. Pseudo-terminals, which libserialport cannot open,
// are served by a termios backend on which DTR and RTS cannot be set.
base::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud);

// Pauses of reset sequences and retries. Tests shrink them with `scale`;
// reply timeouts of the protocol are never scaled.
struct Timing {
  double scale = 1.0;

  std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) const {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  }
  void Sleep(std::chrono::nanoseconds d) const;
};

// Drives a port's control lines to put the chip into download mode.
// Failures of single line operations are ignored.
using Reset = std::function<void(Port&)>;

// Sets RTS, then writes the current DTR level again: some drivers send the
// line state only on a DTR change. Every RTS change goes through here.
base::Status SetRTS(Port& port, bool level);

}  // namespace esp
