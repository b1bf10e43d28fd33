// How CeSafeCopyMemory reaches memory that may be inaccessible (guarded_copy.cpp).
#pragma once

#include <vector>

namespace sim::ce {

enum class GuardedCopyPath {
    // A plain copy with a SIGSEGV/SIGBUS handler around it: no system call unless a
    // copy faults. The default where the build allows it (BATT_GUARDED_COPY=fault);
    // sanitizer builds leave it out, their run-times own the fault signals.
    Fault,
    // process_vm_readv on the own process: one system call a copy, straight from the
    // source into the destination.
    ProcessVm,
    // Through a pipe: write() from the source, read() into the destination, in pieces
    // that never cross a page of either. For kernels or emulators without
    // process_vm_readv (qemu's user-mode emulation has none) or where it is forbidden.
    Pipe,
};

// The paths this build can take (tests run every case on each).
std::vector<GuardedCopyPath> AvailableGuardedCopyPaths();
// The path copies take now. Builds without the fault path start on process_vm_readv
// and stay on the pipe from its first refusal on (not implemented, not permitted).
GuardedCopyPath ActiveGuardedCopyPath();
// Makes copies take `path` from now on; returns the path taken before. A path the
// build does not have is ignored.
GuardedCopyPath SelectGuardedCopyPath(GuardedCopyPath path);

}  // namespace sim::ce
