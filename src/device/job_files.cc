/*
 * File helpers for the device jobs: reads capped at a byte limit, owner-only folders and files,
 * appended lines, and the key=value job report that ends with a result line.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/file.h"
#include "device/internal.h"
#include "platform/owner_files.h"

namespace device {

// Reads in 64 KiB chunks until `limit` bytes are held; a short read with no stream error is the
// end of the file. A limit of 0 returns an empty string.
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
  // Parents are made first; stopping when the parent equals the path ends the recursion at the
  // root.
  if (!parent.empty() && parent != dir) RETURN_IF_FAILED(MakePrivateDirs(parent.string()));
  // kExists is tolerated, so a folder created between the check above and this call is not a
  // failure.
  if (auto st = platform::MakeDir(dir, 0700); !st && !st.error().Is(platform::kExists)) return st;
  return {};
}

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  ASSIGN_OR_RETURN(auto file, base::AtomicFile::Create(path, 0600));
  RETURN_IF_FAILED(file.Append(data));
  return file.Commit();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

base::Status MakeNewPrivateDir(const std::string& dir) { return platform::MakeDir(dir, 0700); }

base::Status AppendLine(const std::string& path, std::string_view line) {
  std::string text(line);
  text += '\n';
  return platform::AppendToFile(path, text, 0600);
}

JobReport& JobReport::Add(std::string_view key, std::string_view value) {
  text_ += fmt::format("{}={}\n", key, value);
  return *this;
}

// The result line is appended to text_ here, so it always comes after every fact added before
// Write.
base::Status JobReport::Write(const std::string& path) {
  Add("result", "success");
  if (auto st = WritePrivateFile(path, text_); !st) {
    // The write failure's text is kept, but it is recoded as "backup".
    return base::Fail(base::Error(kBackup, st.error().text()));
  }
  return {};
}

}  // namespace device
