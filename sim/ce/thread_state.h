// Per-thread state of the simulated threads that the platform functions keep in host
// thread-locals. With the fiber scheduler many simulated threads share one host
// thread, so the kernel saves and restores these at every hand-over of the run token;
// with host threads each simulated thread has its own.
#pragma once

#include <ceapi.h>

#include <cstdint>

namespace sim::ce {

// The calling thread's last error (GetLastError/SetLastError).
DWORD& CurrentLastError();

// The stack the running simulated thread (or the controller) runs on, [low, high), as
// the scheduler knows it; empty where it does not (host threads that are not simulated
// threads, the host-thread backend). Every byte from the current stack pointer up to
// `high` is a live frame of the running code, so it can be read and written without a
// fault.
struct StackRange {
    uintptr_t low = 0;
    uintptr_t high = 0;

    // True when [p, p + n) lies within the part of this stack from `sp` (an address in
    // the caller's own frame, below every frame it was called from) up to the top, and
    // `sp` itself lies on this stack (code on another stack, such as a signal stack,
    // gets false).
    bool HoldsLive(uintptr_t sp, const void* p, size_t n) const {
        const auto a = reinterpret_cast<uintptr_t>(p);
        return low <= sp && sp <= a && a <= high && n <= high - a;
    }
};

namespace detail {
// Static TLS, since the library is loaded with the program: no look-up call on every
// access. The fiber backend sets it at every hand-over of the run token.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local StackRange t_stack{};
}  // namespace detail

inline const StackRange& CurrentStack() { return detail::t_stack; }

}  // namespace sim::ce
