/*
 * Runs child processes for tests with standard input on /dev/null and standard output and error on
 * pipes. Drain polls those pipes into two growing buffers. FirstLine, Wait, Stdout and Stderr all
 * drain before they answer and never consume the buffers, so each buffer holds everything read so
 * far. Once waitpid reaps the child, reaped_ keeps later signals and waits away from its pid. Run,
 * TempDir, BinDir and WaitFor are small helpers built on these pieces.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of the child; the dup2 copies on 1 and 2 are not marked,
  // so only those survive exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> envStrings;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; e++) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Entries of env override inherited ones of the same name; the map also sorts the final
  // environment by name.
  for (const auto& [k, v] : env) merged[k] = v;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path to the binary.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

Process::~Process() {
  // A child still running at destruction gets SIGKILL, with up to 5 s to be reaped.
  if (!reaped_) Stop(SIGKILL, std::chrono::seconds(5));
  close(out_);
  close(err_);
}

void Process::Drain(int ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; i++) {
    // POLLHUP also triggers a read, so a closed pipe is read (0 bytes) instead of skipped; one
    // call reads at most 64 KiB from each stream.
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? outBuf_ : errBuf_).append(buf, static_cast<size_t>(n));
  }
}

std::string Process::FirstLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (outBuf_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    Drain(50);
    // A child that exits without writing a newline ends the wait early; the result is "" and the
    // partial output stays in outBuf_.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      Drain(0);
      break;
    }
  }
  auto nl = outBuf_.find('\n');
  return nl == std::string::npos ? "" : outBuf_.substr(0, nl);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    Drain(20);
  }
  // Output still in the pipes after exit is picked up by up to five more reads of each stream.
  for (int i = 0; i < 5; i++) Drain(0);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A signal death maps as in a shell: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int Process::Stop(int sig, std::chrono::milliseconds timeout) {
  // No signal once reaped, since the pid may belong to another process by then.
  if (!reaped_) kill(pid_, sig);
  return Wait(timeout);
}

std::string Process::Stdout() {
  Drain(0);
  return outBuf_;
}

std::string Process::Stderr() {
  Drain(0);
  return errBuf_;
}

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  Process p(argv, env);
  // On the 60 s timeout the status is -1, and the destructor then kills the child.
  int status = p.Wait(std::chrono::seconds(60));
  return {status, p.Stdout(), p.Stderr()};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string BinDir() {
  const char* b = getenv("KESTREL_BIN");
  return b ? b : "build/bin";
}

std::string Bin(const std::string& name) { return BinDir() + "/" + name; }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A condition that turns true during the last sleep still counts.
  return cond();
}

}  // namespace testsupport
