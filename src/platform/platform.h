// The operating system behind small functions: folders, the file lock,
// free space, the interface language, and handing a folder or URL to the
// desktop. Nothing else in the application calls the OS for these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The operating system this build runs on ("linux", "windows", "darwin")
// and its architecture ("amd64", "arm64", "386", ...).
const char* OS();
const char* Arch();

// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
base::Result<std::string> ConfigDir();
// The user's home folder, or "" when it cannot be determined.
std::string HomeDir();
// The user's documents folder (XDG_DOCUMENTS_DIR from user-dirs.dirs, else
// ~/Documents), or "" when there is no home folder.
std::string DocumentsDir();

// "zh" when the user's interface language is Chinese, else "en".
std::string UILanguage();

// Free bytes for an unprivileged user on the file system holding `path`.
base::Result<uint64_t> FreeSpace(const std::string& path);

// An exclusive, non-blocking lock on an open file. Returns false when another
// process holds it.
base::Result<bool> TryLockFile(int fd);
void UnlockFile(int fd);

// Starts `argv[0]` with the arguments, detached, without a shell and without
// waiting for it.
base::Status Spawn(const std::vector<std::string>& argv);

// Shows a folder in the desktop's file manager.
base::Status RevealFolder(const std::string& path);
// Opens an http or https URL in the default browser; other schemes are refused.
base::Status OpenURL(const std::string& url);

// True when the TCP peer `remoteAddr`:`remotePort` of a connection accepted
// on `localPort` has closed its side (or the connection is gone).
bool PeerClosed(int localPort, const std::string& remoteAddr, int remotePort);

}  // namespace platform
