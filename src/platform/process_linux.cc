/*
 * Masks SIGINT and SIGTERM per thread with pthread_sigmask, then takes them synchronously with
 * sigwait, or ignores them process-wide with sigaction. Blocking must come before other threads
 * start, since new threads inherit the mask.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/process.h"

namespace platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  sigset_t set = TerminationSignals();
  int sig = 0;
  // Takes one pending signal from the set; if sigwait fails, 0 is returned.
  sigwait(&set, &sig);
  return sig;
}

void IgnoreTerminationSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGTERM, &ignore, nullptr);
}

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
