// The wrapper: starts this program again with the marker set, forwards
// termination requests to it and exits with its status.
#pragma once

#include <sys/types.h>

#include <atomic>

namespace tavrin {

// The worker's process id once it runs; read only by the signal forwarder.
extern std::atomic<pid_t> reExecChildPid;

[[noreturn]] void disclaimResponsibilityAndReExec(int argc, char* const argv[]);

}  // namespace tavrin
