// Placeholder for the device side until the device job manager is built in.
#include "core/core.h"

namespace core {
namespace {
// Every stub below returns this one error, with code "other".
base::Error Pending() { return Error("other", "device jobs are not available in this build"); }
}  // namespace

// Reports that no device job is active.
bool Core::deviceActive() const { return false; }
base::Status Core::StartFlash(const std::string&, const std::string&) {
  return base::Fail(Pending());
}
base::Status Core::StartFlashFile(const std::string&, const std::string&) {
  return base::Fail(Pending());
}
base::Status Core::StartRestoreVariant(bool, const std::string&) { return base::Fail(Pending()); }
base::Status Core::StartBackup() { return base::Fail(Pending()); }
base::Status Core::CancelRestore() { return base::Fail(Pending()); }
base::Status Core::StartRestoreBackup(const std::string&, const std::string&) {
  return base::Fail(Pending());
}
// Returns an empty path with the pending error for every kind, including "backup" and the library
// kinds, so no folder is ever created here.
Core::RevealResult Core::RevealPath(const std::string&, const std::string&) {
  return {"", Pending()};
}
}  // namespace core
