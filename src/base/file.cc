/*
 * Reads files with raw POSIX calls, builds "op path: reason" errors, creates folders, and replaces
 * files atomically. An AtomicFile holds a target path, a temporary path and an open descriptor.
 * CreateIn opens a fresh temporary file, Append writes to it, and Commit syncs, closes and renames
 * it over the target. Discard runs from the destructor, from move assignment and on each failed
 * write or commit, and closes and unlinks whatever is left. WriteFileAtomic and WriteJSONAtomic
 * share one helper that makes the parent folders, creates the file, runs a writer and commits.
 * CleanPath and BaseName only rewrite strings and never touch the disk.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "base/crypto.h"

namespace base {

Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

Result<std::string> ReadFile(const fs::path& path) { return ReadFileUntil(path, ""); }

Result<std::string> ReadFileUntil(const fs::path& path, std::string_view mark) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    // The mark may straddle the previous read.
    size_t from = out.size() >= mark.size() ? out.size() - mark.size() + 1 : 0;
    out.append(buf, static_cast<size_t>(n));
    if (mark.empty()) continue;
    // Searching from `from` skips text already searched. With 10 bytes held and a 3-byte mark,
    // from is 8, so a mark that starts at byte 8 or 9 and ends in the new chunk is still found.
    if (size_t at = out.find(mark, from); at != std::string::npos) {
      // Bytes read past the mark are dropped, and the mark itself is kept.
      out.resize(at + mark.size());
      break;
    }
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const fs::path& path, int mode) {
  if (path.empty()) return {};
  struct stat st;
  // An existing folder ends the recursion, and an existing non-folder is reported as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // The parent of "/" is "/" itself, so this test stops the recursion at the root.
  if (path.has_parent_path() && path.parent_path() != path) {
    RETURN_IF_FAILED(MakeDirs(path.parent_path(), mode));
  }
  // EEXIST is accepted, so a folder created between the stat and the mkdir does not fail the call.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", path, errno));
  }
  return {};
}

Result<AtomicFile> AtomicFile::Create(const fs::path& path, int fileMode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return CreateIn(path, dir, "." + path.filename().string() + ".tmp-", fileMode);
}

Result<AtomicFile> AtomicFile::CreateIn(const fs::path& path, const fs::path& dir,
                                        std::string_view tempPrefix, int fileMode) {
  std::string prefix(tempPrefix);
  fs::path tmp;
  int fd = -1;
  // O_EXCL makes the open fail rather than reuse an existing name. Only such collisions are
  // retried, up to 100 times, each with a new random suffix below 10^10.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir / (prefix + std::to_string(RandomUint64() % 10000000000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (fd < 0) return Fail(SysError("open", tmp, EEXIST));
  AtomicFile file(path, std::move(tmp), fd);
  // The umask may have narrowed the mode; the caller's mode is what counts.
  ::fchmod(fd, static_cast<mode_t>(fileMode));
  return file;
}

// The moved-from object is left with an empty temporary path and descriptor -1, so its
// destructor's Discard does nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The temporary file this object still owns is removed before it takes over the other's.
    Discard();
    path_ = std::move(other.path_);
    tmp_ = std::exchange(other.tmp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  // Each field is cleared as it is released, so a second Discard is a no-op.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlink(std::exchange(tmp_, {}).c_str());
}

Status AtomicFile::Append(std::string_view data) {
  if (fd_ < 0) return Fail(Error(fmt::format("write {}: the file is closed", path_.string())));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Discard clears tmp_, so the name for the error is copied first.
      fs::path tmp = tmp_;
      Discard();
      return Fail(SysError("write", tmp, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status AtomicFile::Commit() {
  if (fd_ < 0) return Fail(Error(fmt::format("write {}: the file is closed", path_.string())));
  fs::path tmp = tmp_;
  auto fail = [&](std::string_view op, int err) {
    Discard();
    return Fail(SysError(op, tmp, err));
  };
  if (::fsync(fd_) != 0) return fail("sync", errno);
  // fd_ is set to -1 before close returns, so Discard does not close a failed descriptor again and
  // only unlinks.
  if (::close(std::exchange(fd_, -1)) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    Discard();
    return Fail(
        Error(fmt::format("rename {} {}: {}", tmp.string(), path_.string(), std::strerror(err))));
  }
  // With tmp_ empty, the destructor's Discard has nothing to unlink.
  tmp_.clear();
  return {};
}

namespace {

// When `write` fails, `file` is dropped without a Commit and its temporary file is removed, so the
// target is untouched.
Status WriteAtomicWith(const fs::path& path, int fileMode, int dirMode,
                       const std::function<Status(AtomicFile&)>& write) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  RETURN_IF_FAILED(MakeDirs(dir, dirMode));
  ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::Create(path, fileMode));
  RETURN_IF_FAILED(write(file));
  return file.Commit();
}

}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, int fileMode, int dirMode) {
  return WriteAtomicWith(path, fileMode, dirMode, [&](AtomicFile& f) { return f.Append(data); });
}

Status WriteFileAtomic(const fs::path& path, std::span<const std::string> pieces, int fileMode,
                       int dirMode) {
  return WriteAtomicWith(path, fileMode, dirMode, [&](AtomicFile& f) -> Status {
    for (const auto& piece : pieces) RETURN_IF_FAILED(f.Append(piece));
    return {};
  });
}

Status WriteJSONAtomic(const fs::path& path, const Json& value, int fileMode) {
  return WriteFileAtomic(path, EncodeJSON(value, 2), fileMode);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous element. A leading ".." is kept in relative paths and dropped
      // at the root, so "a//b/./../c/" gives "a/c", "../../x" stays as it is, and "/../x" gives
      // "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are dropped but a lone "/" is kept, so "a/b/" gives "b" and "/" gives an empty
// string.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

}  // namespace base
