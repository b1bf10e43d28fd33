// Per-thread state of the simulated threads that the platform functions keep in host
// thread-locals. With the fiber scheduler many simulated threads share one host
// thread, so the kernel saves and restores these at every hand-over of the run token;
// with host threads each simulated thread has its own.
#pragma once

#include <ceapi.h>

namespace sim::ce {

// The calling thread's last error (GetLastError/SetLastError).
DWORD& CurrentLastError();

}  // namespace sim::ce
