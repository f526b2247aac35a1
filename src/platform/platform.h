// The operating system behind small functions: folders, the file lock,
// free space, the interface language, and handing a folder or URL to the
// desktop. Nothing else in the application calls the OS for these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform {

// The operating system this build runs on ("linux", "windows", "darwin")
// and its architecture ("amd64", "arm64", "386", ...).
const char* OS();
const char* Arch();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
base::Result<std::string> ConfigDir();
// The user's home folder, or "" when it cannot be determined.
std::string HomeDir();
// The user's documents folder (XDG_DOCUMENTS_DIR from user-dirs.dirs, else
// ~/Documents), or "" when there is no home folder.
std::string DocumentsDir();

// "zh" when the user's interface language is Chinese, else "en".
std::string UILanguage();

// Free bytes for an unprivileged user on the file system that holds `path`,
// or would hold it: a folder not made yet is measured at its nearest existing
// ancestor.
base::Result<uint64_t> FreeSpace(const std::string& path);

// An exclusive, non-blocking lock on an open file. Returns false when another
// process holds it.
base::Result<bool> TryLockFile(int fd);
void UnlockFile(int fd);

// Starts `argv[0]` with the arguments, detached, without a shell and without
// waiting for it.
base::Status Spawn(const std::vector<std::string>& argv);

// Shows a folder in the desktop's file manager.
base::Status RevealFolder(const std::string& path);
// Opens an http or https URL in the default browser; other schemes are refused.
base::Status OpenURL(const std::string& url);

// ---- Sockets for the loopback listener ----

// A listening TCP socket on `host`:`port` (an IPv4 address; port 0 picks a
// free one), non-blocking and closed on exec. Sets `boundPort`.
base::Result<int> ListenTCP(const std::string& host, int port, int& boundPort);
// Accepts one pending connection as a non-blocking socket with Nagle's
// algorithm off (small answers leave at once). Returns -1 when none waits
// and -2 when one waits but cannot be taken (the process is out of file
// descriptors, for example).
int AcceptTCP(int listenFd);
// Reads or writes what the socket takes now. Returns the byte count, 0 at
// the peer's end of stream (reads), -1 on a failure, or -2 when the call
// would block.
long ReadSome(int fd, char* buf, size_t n);
long WriteSome(int fd, const char* buf, size_t n);
// Waits up to `timeoutMs` until `fd` takes more bytes.
bool WaitWritable(int fd, int timeoutMs);
// Ends our side of the stream; the peer still sees what was written.
void ShutdownWrite(int fd);
void CloseFD(int fd);

// Owns a file descriptor and closes it when it goes, so that no early
// return can leak it. A negative number owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void Reset(int fd = -1) { CloseFD(std::exchange(fd_, fd)); }

 private:
  int fd_ = -1;
};

// Waits for several sockets at once (epoll). Wake() ends a Wait() from
// another thread.
class Poller {
 public:
  enum : uint32_t { kRead = 1, kWrite = 2, kPeerClosed = 4 };
  struct Event {
    uint64_t key;
    uint32_t events;  // kRead, kWrite, kPeerClosed (hang-ups and errors count as closed)
  };

  static base::Result<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` for `events` (replacing what it watched), reported with `key`.
  base::Status Watch(int fd, uint32_t events, uint64_t key);
  void Forget(int fd);
  // The events ready within `timeoutMs` (-1: no limit); empty after a Wake().
  std::vector<Event> Wait(int timeoutMs);
  void Wake();

 private:
  Poller(int epfd, int wakeFd);
  int epfd_, wakeFd_;
};

}  // namespace platform
