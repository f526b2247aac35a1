#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/file.h"
#include "base/url.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const char* OS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

base::Result<std::string> ConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string HomeDir() { return Env("HOME"); }

std::string DocumentsDir() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // A documents folder equal to home means "not set" for XDG.
    if (!v.empty() && v[0] == '/' && v != home && v != home + "/") return v;
  }
  return home + "/Documents";
}

std::string UILanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(name);
    if (v.empty()) continue;
    return v.rfind("zh", 0) == 0 ? "zh" : "en";
  }
  return "en";
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(base::SysError("statfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

base::Result<bool> TryLockFile(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::Fail(base::Error(std::string("lock: ") + std::strerror(errno)));
}

void UnlockFile(int fd) { ::flock(fd, LOCK_UN); }

base::Status Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("spawn: no program");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Double fork so the child is reparented and never left as a zombie.
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error(std::string("fork: ") + std::strerror(errno)));
  if (pid == 0) {
    ::setsid();
    pid_t grandchild;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&grandchild, args[0], &actions, nullptr, args.data(), environ);
    _exit(rc == 0 ? 0 : 127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Errorf("exec: {:?}: executable file not found", argv[0]));
  }
  return {};
}

base::Status RevealFolder(const std::string& path) { return Spawn({"xdg-open", path}); }

base::Status OpenURL(const std::string& url) {
  auto u = base::ParseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return base::Fail("only http and https addresses can be opened");
  }
  return Spawn({"xdg-open", url});
}

bool PeerClosed(int localPort, const std::string& remoteAddr, int remotePort) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return false;
  bool found = false, closed = true;
  while (struct dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    char addr[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &p4->sin_addr, addr, sizeof addr);
    if (ntohs(l4->sin_port) != localPort || ntohs(p4->sin_port) != remotePort || remoteAddr != addr)
      continue;
    found = true;
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  ::closedir(d);
  return !found || closed;
}

}  // namespace platform
