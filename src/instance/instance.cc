#include "instance/instance.h"

#include "platform/files.h"
#include "platform/platform.h"

namespace instance {

base::Result<std::function<void()>> Acquire(const std::string& folder) {
  ASSIGN_OR_RETURN(platform::UniqueFd fd, platform::OpenLockFile(folder + "/instance.lock"));
  auto locked = platform::TryLockFile(fd.Get());
  if (!locked || !*locked) return base::Fail(kAlreadyRunning);
  // Held until the release runs, or else for the life of the process.
  return std::function<void()>([held = fd.Release()] {
    platform::UnlockFile(held);
    platform::CloseFD(held);
  });
}

}  // namespace instance
