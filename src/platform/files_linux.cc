/*
 * Implements the POSIX side of the file helpers. ReadRegularFile opens the path once and checks
 * the file's type and size through that descriptor, so the checks and the read apply to the same
 * open file. OpenLockFile opens or creates the file a lock is taken on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/files.h"

namespace platform {

base::Result<FileContents> ReadRegularFile(const std::string& path, const ReadOptions& options) {
  // O_NOFOLLOW makes open fail when the last path element is a symbolic link; O_CLOEXEC keeps the
  // descriptor out of started programs.
  int flags = O_RDONLY | O_CLOEXEC | (options.followLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.Valid()) return base::Fail(base::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(kNotRegular, path + ": not a regular file");
  // The size is checked before the buffer is allocated.
  if (st.st_size > options.maxSize) {
    return base::Fail(kTooLarge, fmt::format("{}: larger than {} bytes", path, options.maxSize));
  }
  FileContents out;
  out.modifiedUnix = st.st_mtime;
  out.data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Short reads and EINTR repeat the read; growth after fstat is not read, and shrinking is
  // handled by trimming to `got`.
  while (got < out.data.size()) {
    ssize_t n = ::read(fd.Get(), out.data.data() + got, out.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  return out;
}

base::Result<UniqueFd> OpenLockFile(const std::string& path) {
  // Mode 0600 applies only when the file is created and is still narrowed by the umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::SysError("open", path, errno));
  return fd;
}

}  // namespace platform
