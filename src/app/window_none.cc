/*
 * Reports that there is no window: the native hooks stay empty and RunUI always fails.
 */
#include "app/window.h"

namespace app {

bool WindowAvailable() { return false; }

desktop::NativeHooks WindowNativeHooks(WindowSlot&) { return {}; }

base::Status RunUI(desktop::Server&, WindowSlot&, const WindowHooks&) {
  return base::Fail("this build has no window; run with -headless");
}

}  // namespace app
