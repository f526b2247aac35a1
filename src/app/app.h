// Start-up: the command line, the three modes and the wiring of the
// long-lived objects.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// The checks of the self-test, supplied by the packages that own them.
struct SelfTestChecks {
  std::function<base::Result<int64_t>()> stubSize;
  std::function<base::Status()> factoryVerify;
};
SelfTestChecks BuiltInChecks();

// Runs the self-test: one JSON line on stdout and 0, or "self-test failed:"
// with the reason on stderr and 1.
int RunSelfTest(const SelfTestChecks& checks);

// The program: returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace app
