// Guarded copies between the driver and a caller's buffer. The copy goes through the
// kernel's process_vm_readv/process_vm_writev on the own process: an inaccessible page
// on either side makes the system call come back short (or with EFAULT) instead of
// raising a signal, so the caller gets FALSE with ERROR_NOACCESS. The source is first
// read into a bounce buffer, then written to the destination, chunk by chunk; after a
// fault partway the chunks before it stay copied, as with a faulting copy on the target.
#include <ceapi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kChunk = 4096;

// Moves n bytes between the own address space and `local` through the kernel; true
// when all of them moved.
bool Transfer(bool read, void* local, void* remote, size_t n) {
    const pid_t self = getpid();  // not cached: a forked child must address itself
    size_t done = 0;
    while (done < n) {
        iovec l{static_cast<char*>(local) + done, n - done};
        iovec r{static_cast<char*>(remote) + done, n - done};
        ssize_t got = read ? process_vm_readv(self, &l, 1, &r, 1, 0) : process_vm_writev(self, &l, 1, &r, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

extern "C" BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize) {
    unsigned char bounce[kChunk];
    for (size_t off = 0; off < cbSize; off += kChunk) {
        size_t n = cbSize - off < kChunk ? cbSize - off : kChunk;
        if (!Transfer(true, bounce, const_cast<char*>(static_cast<const char*>(pSrc)) + off, n) ||
            !Transfer(false, bounce, static_cast<char*>(pDst) + off, n)) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
    }
    return TRUE;
}
