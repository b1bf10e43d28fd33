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

    // True when [a, a + n) and [b, b + n) both lie within the part of this stack from
    // `sp` (an address in the caller's own frame, below every frame it was called from)
    // up to the top, and `sp` itself lies on this stack (code on another stack, such as
    // a signal stack, gets false). The length is compared with the room left above the
    // higher start rather than added to it: a start near the top of the address space
    // (a stray pointer) would wrap the sum round to a small address.
    bool HoldsLive(uintptr_t sp, const void* a, const void* b, size_t n) const {
        const auto pa = reinterpret_cast<uintptr_t>(a);
        const auto pb = reinterpret_cast<uintptr_t>(b);
        const uintptr_t first = pa < pb ? pa : pb;
        const uintptr_t last = pa > pb ? pa : pb;
        return low <= sp && sp <= first && last <= high && n <= high - last;
    }
};

namespace detail {
// Static TLS, since the library is loaded with the program: no look-up call on every
// access. The fiber backend sets it at every hand-over of the run token.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local StackRange t_stack{};
}  // namespace detail

inline const StackRange& CurrentStack() { return detail::t_stack; }

}  // namespace sim::ce
