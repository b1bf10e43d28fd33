// How CeSafeCopyMemory reaches memory that may be inaccessible (guarded_copy.cpp).
#pragma once

namespace sim::ce {

enum class GuardedCopyPath {
    // process_vm_readv on the own process: one system call a copy, straight from the
    // source into the destination.
    ProcessVm,
    // Through a pipe: write() from the source, read() into the destination, in pieces
    // that never cross a page of either. For kernels or emulators without
    // process_vm_readv (qemu's user-mode emulation has none) or where it is forbidden.
    Pipe,
};

// The path copies take now. The first copy tries process_vm_readv and stays on the pipe
// from the first refusal on (not implemented, not permitted).
GuardedCopyPath ActiveGuardedCopyPath();
// Makes copies take `path` from now on (tests run every case on both paths); returns
// the path taken before.
GuardedCopyPath SelectGuardedCopyPath(GuardedCopyPath path);

}  // namespace sim::ce
