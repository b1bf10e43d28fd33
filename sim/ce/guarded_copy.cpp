// Guarded copies between the driver and a caller's buffer. The copy goes through the
// kernel's process_vm_readv on the own process, straight from the source into the
// destination: an inaccessible page on either side makes the system call come back
// short (or with EFAULT) instead of raising a signal, so the caller gets FALSE with
// ERROR_NOACCESS. After a fault partway the bytes before it stay copied, as with a
// faulting copy on the target.
#include <ceapi.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The own process id, kept up to date across fork (board drivers copy on every
// register transfer, so one system call per copy matters).
std::atomic<pid_t> g_self{0};

pid_t Self() {
    pid_t pid = g_self.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_self.store(getpid(), std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    pid = getpid();
    g_self.store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace

extern "C" BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize) {
    const pid_t self = Self();
    size_t done = 0;
    while (done < cbSize) {
        iovec local{static_cast<char*>(pDst) + done, cbSize - done};
        iovec remote{const_cast<char*>(static_cast<const char*>(pSrc)) + done, cbSize - done};
        ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            SetLastError(ERROR_NOACCESS);
            return FALSE;
        }
        done += static_cast<size_t>(got);
    }
    return TRUE;
}
