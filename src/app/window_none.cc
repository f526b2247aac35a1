#include "app/window.h"

namespace app {

bool WindowAvailable() { return false; }

base::Status RunUI(desktop::Server&, const WindowHooks&) {
  return base::Fail("this build has no window; run with -headless");
}

}  // namespace app
