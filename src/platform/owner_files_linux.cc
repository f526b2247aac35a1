/*
 * Creates folders and appends to files through mkdir and open, passing the caller's mode to the
 * system and turning errno into base errors. Only an EEXIST from mkdir gets the kExists code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/owner_files.h"
#include "platform/platform.h"

namespace platform {

base::Status MakeDir(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int err = errno;
  base::Error failure = base::SysError("mkdir", path, err);
  return base::Fail(err == EEXIST ? failure.WithCode(kExists) : failure);
}

base::Status AppendToFile(const std::string& path, std::string_view data, int mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.Valid()) return base::Fail(base::SysError("open", path, errno));
  // One write call, never retried: any count other than data.size() ends in the failure below.
  ssize_t n = ::write(fd.Get(), data.data(), data.size());
  int err = n < 0 ? errno : EIO;  // a short write has no errno of its own
  if (n != static_cast<ssize_t>(data.size())) return base::Fail(base::SysError("write", path, err));
  return {};
}

}  // namespace platform
