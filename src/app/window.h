// The application window: the page in an embedded browser view, served by
// the same handler as the loopback listener through a private URI scheme.
#pragma once

#include <functional>

#include "base/error.h"
#include "desktop/server.h"

namespace app {

struct WindowHooks {
  // True while a device job runs: closing is refused then.
  std::function<bool()> busy;
  // Runs once when the application quits.
  std::function<void()> shutdown;
};

// Whether this build has a window.
bool WindowAvailable();

// Opens the window, installs the native hooks on `server` and runs until the
// window closes. A failure to start is returned.
base::Status RunUI(desktop::Server& server, const WindowHooks& hooks);

// Asks a running window to quit, from any thread (an interrupt in the
// terminal, for example). Closing goes through the same guard as the window's
// close button.
void QuitUI();

}  // namespace app
