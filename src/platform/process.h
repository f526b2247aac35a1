// The running process: its interrupt and termination signals, taken by
// waiting for them rather than by handlers, and the names of its threads.
#pragma once

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it
// starts afterwards, so that only a thread that waits for them sees them.
void BlockTerminationSignals();
// Unblocks them in the calling thread (a main loop that takes them itself).
void UnblockTerminationSignals();
// Waits for one of them; they must be blocked. Returns its number.
int WaitForTerminationSignal();
// Ignores them from now on in every thread: for the last steps of shutting
// down, once the handler that took them is gone.
void IgnoreTerminationSignals();

// Names the calling thread as the system lists it (the first 15 bytes).
void NameThread(const char* name);

}  // namespace platform
