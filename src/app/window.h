// The application window: the page in an embedded browser view, served by
// the same handler as the loopback listener through a private URI scheme.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/server.h"

namespace app {

// The one-line description of the application, shown beside its name (a
// build value, see src/app/CMakeLists.txt).
inline constexpr const char* kDescription = KESTREL_DESCRIPTION;

// A development check of the window: once the page has loaded, `script` runs
// in it as the body of an async function, a snapshot of the view is written
// to `snapshotPath` (when set) as a PNG picture, and `done` receives the
// script's answer as JSON text. `files` are served beside the page at their
// paths ("/probe/module.js"), with the page's own headers.
struct WindowProbe {
  std::string script;
  std::string snapshotPath;
  std::map<std::string, std::string> files;
  std::function<void(base::Result<std::string>)> done;
};

struct WindowHooks {
  // True while a device job runs: closing is refused then.
  std::function<bool()> busy;
  // Runs once when the application quits.
  std::function<void()> shutdown;
  // Development only: see WindowProbe.
  std::optional<WindowProbe> probe;
};

// Whether this build has a window.
bool WindowAvailable();

struct Window;  // the window while it shows (window_gtk.cc)

// Where the window's native hooks find the window. Made before the server,
// which is given the hooks when it is made; RunUI puts the window here while
// it shows. Read and written on the main thread only, where the pickers run.
struct WindowSlot {
  Window* shown = nullptr;
};

// The window's native hooks: the folder, firmware and picture pickers (which
// answer as if cancelled once the window has gone) and the system browser.
desktop::NativeHooks WindowNativeHooks(WindowSlot& slot);

// Opens the window, shows it in `slot` and runs until the window closes.
// Interrupt and termination signals, which the caller keeps blocked in its
// other threads, close the window as its close button does, every time one
// arrives. Returns once every request of the page has ended, so `server` may
// go away then. A failure to start is returned.
base::Status RunUI(desktop::Server& server, WindowSlot& slot, const WindowHooks& hooks);

// The folder a folder picker opens in for the folder `current`: its parent
// ("/data" opens in "/"), or "" to leave the picker's default.
std::string PickerStartFolder(std::string_view current);

// The application icon: a 1024 x 1024 RGBA PNG picture built into the
// executable.
std::string_view WindowIcon();

}  // namespace app
