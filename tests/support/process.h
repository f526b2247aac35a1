// Test support: child processes and a scratch folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A child process with its standard output and error captured.
class Process {
 public:
  // Starts `argv` with `env` added to the current environment.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first line of standard output, waiting up to `timeout` ("" if none).
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a signal and waits for the exit status (-1 on timeout).
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; returns its exit status (-1 on timeout).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the process wrote so far.
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  void Drain(int ms);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  int status_ = -1;
  bool reaped_ = false;
};

// Runs a command to its end: exit status, stdout, stderr.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {});

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of the built binaries (KESTREL_BIN, set by the test runner).
std::string BinDir();

// The path of the built binary `name`.
std::string Bin(const std::string& name);

// Polls `cond` until it holds or `limit` passes; the last answer of `cond`.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testsupport
