#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"

namespace base {

Error SysError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const fs::path& path, int mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    auto r = MakeDirs(path.parent_path(), mode);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", path, errno));
  }
  return {};
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, int fileMode, int dirMode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto r = MakeDirs(dir, dirMode); !r) return r;
  std::string prefix = "." + path.filename().string() + ".tmp-";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir / (prefix + std::to_string(RandomUint64() % 10000000000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (fd < 0) return Fail(SysError("open", tmp, EEXIST));
  // The umask may have narrowed the mode; the caller's mode is what counts.
  ::fchmod(fd, static_cast<mode_t>(fileMode));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return cleanup(SysError("write", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return cleanup(SysError("sync", tmp, err));
  }
  if (::close(fd) != 0) return cleanup(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(
        Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(), std::strerror(err))));
  }
  return {};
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

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

}  // namespace base
