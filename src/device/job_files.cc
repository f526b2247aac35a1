#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/file.h"
#include "device/internal.h"

namespace device {

base::Result<std::string> ReadAtMost(const std::string& path, size_t limit) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return base::Fail(base::SysError("open", path, errno));
  std::string data;
  char buf[1 << 16];
  while (data.size() < limit) {
    size_t want = std::min(sizeof buf, limit - data.size());
    size_t n = std::fread(buf, 1, want, f.get());
    data.append(buf, n);
    if (n < want) {
      if (std::ferror(f.get())) return base::Fail(base::SysError("read", path, EIO));
      break;
    }
  }
  return data;
}

base::Status MakePrivateDirs(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  auto parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = MakePrivateDirs(parent.string()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::SysError("mkdir", dir, errno));
  }
  return {};
}

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  auto file = base::AtomicFile::Create(path, 0600);
  if (!file) return base::Fail(file.error());
  if (auto st = file->Append(data); !st) return st;
  return file->Commit();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

base::Status MakeNewPrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::SysError("mkdir", dir, errno));
  return {};
}

base::Status AppendLine(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  std::string text(line);
  text += '\n';
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::Fail(base::SysError("write", path, err));
  return {};
}

JobReport& JobReport::Add(std::string_view key, std::string_view value) {
  text_ += fmt::format("{}={}\n", key, value);
  return *this;
}

base::Status JobReport::Write(const std::string& path) {
  Add("result", "success");
  if (auto st = WritePrivateFile(path, text_); !st) {
    return base::Fail(base::Error(kBackup, st.error().text()));
  }
  return {};
}

}  // namespace device
