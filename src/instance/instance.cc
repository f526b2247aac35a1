#include "instance/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/platform.h"

namespace instance {

base::Result<std::function<void()>> Acquire(const std::string& folder) {
  std::string path = folder + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  auto locked = platform::TryLockFile(fd);
  if (!locked || !*locked) {
    ::close(fd);
    return base::Fail(kAlreadyRunning);
  }
  return std::function<void()>([fd] {
    platform::UnlockFile(fd);
    ::close(fd);
  });
}

}  // namespace instance
