// Guarded copies between the driver and a caller's buffer: an inaccessible page on
// either side gives FALSE with ERROR_NOACCESS instead of a crash. After a fault partway
// the bytes before it stay copied, as with a faulting copy on the target.
//
// Two ways to copy, chosen when the project is configured (BATT_GUARDED_COPY):
//  - "fault" (the default): a plain copy with a SIGSEGV/SIGBUS handler around it. The
//    copy arms a recovery point for its host thread; a fault inside it jumps back
//    there and the copy is redone byte by byte, forwards, up to the faulting byte. No
//    system call in the common case. A fault anywhere else goes to the handler that
//    was installed before (or the default action) as if this one were not there.
//  - "syscall": process_vm_readv on the own process, straight from the source into
//    the destination; an inaccessible page makes the call come back short (or with
//    EFAULT) instead of raising a signal. Used by the sanitizer builds, whose run-times
//    own the fault signals.
#include <ceapi.h>

#include <cstddef>

#if SIM_CE_GUARDED_COPY_FAULT
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <atomic>
#else
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace {

#if SIM_CE_GUARDED_COPY_FAULT

// The recovery point of the guarded copy running on this host thread, if any. The
// simulated threads never switch inside a copy, so one per host thread is enough.
// Static TLS (the library is loaded with the program), so the handler never allocates it.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* t_recover = nullptr;

struct sigaction g_previousSegv;
struct sigaction g_previousBus;

void OnFault(int signal, siginfo_t*, void*) {
    if (sigjmp_buf* recover = t_recover) {
        t_recover = nullptr;
        siglongjmp(*recover, 1);
    }
    // Not a guarded copy: put back what was there before and let the access fault again.
    sigaction(signal, signal == SIGBUS ? &g_previousBus : &g_previousSegv, nullptr);
}

void InstallHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        // The handler leaves by a jump that keeps the signal mask as it is, so the
        // signal must not be blocked while it runs.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &g_previousSegv);
        sigaction(SIGBUS, &action, &g_previousBus);
        return true;
    }();
    (void)installed;
}

// Copies forwards byte by byte until done or the first fault; returns the bytes copied.
size_t CopyPrefix(void* dst, const void* src, size_t n) {
    volatile size_t done = 0;
    sigjmp_buf recover;
    if (sigsetjmp(recover, 0) == 0) {
        t_recover = &recover;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        auto* d = static_cast<volatile char*>(dst);
        auto* s = static_cast<const volatile char*>(src);
        for (size_t i = 0; i < n; ++i) {
            d[i] = s[i];
            done = i + 1;
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_recover = nullptr;
    }
    return done;
}

bool Copy(void* dst, const void* src, size_t n) {
    InstallHandler();
    sigjmp_buf recover;
    if (sigsetjmp(recover, 0) == 0) {
        t_recover = &recover;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memmove(dst, src, n);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_recover = nullptr;
        return true;
    }
    // A fault: the plain copy may have gone in any order, so copy what comes before
    // the faulting byte again, in order.
    CopyPrefix(dst, src, n);
    return false;
}

#else

// The own process id, kept up to date across fork.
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

bool Copy(void* dst, const void* src, size_t n) {
    const pid_t self = Self();
    size_t done = 0;
    while (done < n) {
        iovec local{static_cast<char*>(dst) + done, n - done};
        iovec remote{const_cast<char*>(static_cast<const char*>(src)) + done, n - done};
        ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

#endif

}  // namespace

extern "C" BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize) {
    if (cbSize == 0) return TRUE;
    if (!Copy(pDst, pSrc, cbSize)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    return TRUE;
}
