// A terminal device driven in raw mode: the backend for pseudo-terminals,
// which serial-port libraries cannot open.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// True when `path` is a Unix 98 pseudo-terminal slave (character device of
// majors 136 to 143).
bool IsPseudoTerminal(const std::string& path);

// Opening a terminal failed for lack of permission (EACCES, EPERM).
inline constexpr base::Code kTerminalAccessDenied{"platform.terminal_access_denied"};

// An open terminal in raw mode: 8 data bits, no parity, one stop bit, no
// flow control, no echo. It is opened non-blocking and never becomes the
// controlling terminal; destruction closes it. Not safe for concurrent use:
// the caller serialises the calls.
class RawTerminal {
 public:
  // Opens and configures `path` at `baud`. Texts: "open PATH: reason".
  static base::Result<std::unique_ptr<RawTerminal>> Open(const std::string& path, int baud);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Sets the line rate; a rate without a termios constant leaves the speed.
  base::Status SetBaudRate(int baud);
  // The bytes that have arrived, up to buf.size(); 0 when none has. End of
  // file is a failure.
  base::Result<size_t> ReadNow(std::span<uint8_t> buf);
  // Writes what the terminal takes now; 0 bytes when it takes none yet.
  base::Result<size_t> WriteNow(std::string_view data);
  // Waits at most `ms` milliseconds for bytes to read / room to write.
  void WaitReadable(int ms);
  void WaitWritable(int ms);
  // Discards what has arrived and was not read.
  base::Status DiscardInput();
  // Closes the terminal; later calls fail. Closing twice is harmless.
  base::Status Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  explicit RawTerminal(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
