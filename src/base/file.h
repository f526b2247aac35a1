// Files: whole reads, atomic replacement and small helpers.
//
// base is the floor below platform, so the POSIX file calls these need
// (open, read, fsync, rename, mkdir) stay here; everything above calls them
// through this header.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace base {

namespace fs = std::filesystem;

// An Error for a failed system call on `path`, "op path: strerror".
Error SysError(std::string_view op, const fs::path& path, int err);
// An Error from a std::error_code, "op path: message".
Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec);

Result<std::string> ReadFile(const fs::path& path);
// The file up to the end of the first `mark` in it, or the whole file when
// it has none; the rest is not read.
Result<std::string> ReadFileUntil(const fs::path& path, std::string_view mark);

// A file written under a hidden temporary name beside its target
// ("." + name + ".tmp-" + random digits) and moved over the target only by
// Commit, so that readers see the whole old file or the whole new one.
// Dropped without a successful Commit, the temporary file is removed.
class AtomicFile {
 public:
  // Creates the temporary file with `fileMode` (not narrowed by the umask);
  // the target's folder must exist.
  static Result<AtomicFile> Create(const fs::path& path, int fileMode = 0644);
  // The same with the temporary file in `tempDir` (which must exist, on the
  // target's volume), named `tempPrefix` + random digits: a folder whose
  // leftovers are swept as a whole.
  static Result<AtomicFile> CreateIn(const fs::path& path, const fs::path& tempDir,
                                     std::string_view tempPrefix, int fileMode = 0644);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Append(std::string_view data);
  // The temporary file, so that what was written can be checked before
  // Commit; empty once committed or discarded.
  const fs::path& TempPath() const { return tmp_; }
  // Flushes the data to stable storage and renames the file over the target.
  Status Commit();

 private:
  AtomicFile(fs::path path, fs::path tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  // Closes and removes the temporary file, if it is still there.
  void Discard();

  fs::path path_;
  fs::path tmp_;  // empty once committed or discarded
  int fd_ = -1;
};

// Writes `data` to a new hidden temporary file beside `path`
// ("." + name + ".tmp-" + random digits), flushes it to stable storage, and
// renames it over `path`. Creates missing parent folders with `dirMode`.
Status WriteFileAtomic(const fs::path& path, std::string_view data, int fileMode = 0644,
                       int dirMode = 0755);
// The same for data in pieces, written one after another.
Status WriteFileAtomic(const fs::path& path, std::span<const std::string> pieces,
                       int fileMode = 0644, int dirMode = 0755);

// Writes `value` as JSON with two-space indentation through WriteFileAtomic,
// with no newline after the closing brace.
Status WriteJSONAtomic(const fs::path& path, const Json& value, int fileMode = 0644);

// Creates a folder and its parents with `mode` (existing folders are kept).
Status MakeDirs(const fs::path& path, int mode = 0755);

// The shortest lexically equivalent form of a slash-separated path: repeated
// and trailing slashes, "." elements and inner ".." elements are removed.
std::string CleanPath(std::string_view path);

// The base name of a slash-separated path ("a/b.png" -> "b.png").
std::string BaseName(std::string_view path);

}  // namespace base
