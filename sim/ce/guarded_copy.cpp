// Guarded copies between the driver and a caller's buffer: an inaccessible page on
// either side gives FALSE with ERROR_NOACCESS instead of a crash. After a fault partway
// the bytes before it stay copied, as with a faulting copy on the target.
//
// Three ways to copy (guarded_copy.h):
//  - Fault (the default where the build has it, BATT_GUARDED_COPY=fault): a plain copy
//    with a SIGSEGV/SIGBUS handler around it. The copy arms a recovery point for its
//    host thread; a fault inside it jumps back there and the copy is redone byte by
//    byte, forwards, up to the faulting byte. No system call in the common case. A
//    fault anywhere else goes to the handler that was installed before (or the default
//    action) as if this one were not there. Works natively and under qemu-user alike.
//    A copy whose source and destination both lie in the live frames of the running
//    thread's stack cannot fault and is made without a recovery point.
//  - ProcessVm: process_vm_readv on the own process, straight from the source into the
//    destination; an inaccessible page makes the call come back short (or with EFAULT)
//    instead of raising a signal. The sanitizer builds start here: their run-times own
//    the fault signals.
//  - Pipe: where process_vm_readv does not exist or is not permitted (qemu's user-mode
//    emulation, some container sandboxes) the copy goes through a pipe: write() checks
//    the source, read() the destination, and both give EFAULT for an inaccessible
//    buffer. The process_vm_readv path switches to it at its first refusal.
#include "guarded_copy.h"

#include "ce/thread_state.h"

#include <ceapi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if SIM_CE_GUARDED_COPY_FAULT
#include <csetjmp>
#include <csignal>
#include <cstring>
#endif

namespace sim::ce {
namespace {

#if SIM_CE_GUARDED_COPY_FAULT
constexpr GuardedCopyPath kDefaultPath = GuardedCopyPath::Fault;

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

// The plain copy of a guarded copy. Most requests move one word of the caller's (a
// register byte, a line level, a returned count), so the sizes of a word are moved
// inline, each as one load and one store; anything else goes to memmove.
inline void Move(char* dst, const char* src, size_t n) {
    switch (n) {
        case 1: std::memmove(dst, src, 1); break;
        case 2: std::memmove(dst, src, 2); break;
        case 4: std::memmove(dst, src, 4); break;
        case 8: std::memmove(dst, src, 8); break;
        default: std::memmove(dst, src, n); break;
    }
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

#else
constexpr GuardedCopyPath kDefaultPath = GuardedCopyPath::ProcessVm;
#endif

std::atomic<GuardedCopyPath> g_path{kDefaultPath};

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

enum class Outcome { Copied, Fault, Unavailable };

Outcome CopyByProcessVm(char* dst, const char* src, size_t size) {
    const pid_t self = Self();
    size_t done = 0;
    while (done < size) {
        iovec local{dst + done, size - done};
        iovec remote{const_cast<char*>(src) + done, size - done};
        ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) return done == 0 ? Outcome::Unavailable : Outcome::Fault;
        if (got <= 0) return Outcome::Fault;
        done += static_cast<size_t>(got);
    }
    return Outcome::Copied;
}

// One pipe for the process, used by one copy at a time. It is empty between copies:
// every piece written is read back out, into the destination or, when that faults,
// into a scratch buffer.
class CopyPipe {
public:
    CopyPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~CopyPipe() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    CopyPipe(const CopyPipe&) = delete;
    CopyPipe& operator=(const CopyPipe&) = delete;

    bool Copy(char* dst, const char* src, size_t size) {
        if (fds_[0] < 0) return false;
        std::lock_guard lock(mutex_);
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        size_t done = 0;
        while (done < size) {
            // A piece stays within one page of the source and one of the destination,
            // so a fault loses only the piece in the faulting page.
            const uintptr_t s = reinterpret_cast<uintptr_t>(src + done);
            const uintptr_t d = reinterpret_cast<uintptr_t>(dst + done);
            const size_t piece = std::min({size - done, static_cast<size_t>(page - s % page),
                                           static_cast<size_t>(page - d % page)});
            if (!Move(dst + done, src + done, piece)) return false;
            done += piece;
        }
        return true;
    }

private:
    bool Move(char* dst, const char* src, size_t n) {
        ssize_t put;
        do put = write(fds_[1], src, n);
        while (put < 0 && errno == EINTR);
        if (put <= 0) return false;  // the source faulted; nothing entered the pipe
        const size_t queued = static_cast<size_t>(put);
        size_t got = 0;
        bool ok = queued == n;
        while (got < queued) {
            ssize_t r = ok ? read(fds_[0], dst + got, queued - got) : -1;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ok = false;  // the destination faulted: drain what is left
                char scratch[256];
                r = read(fds_[0], scratch, std::min(sizeof scratch, queued - got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
            }
            got += static_cast<size_t>(r);
        }
        return ok;
    }

    int fds_[2];
    std::mutex mutex_;
};

bool CopyByPipe(char* dst, const char* src, size_t size) {
    static CopyPipe pipe;
    return pipe.Copy(dst, src, size);
}

}  // namespace

std::vector<GuardedCopyPath> AvailableGuardedCopyPaths() {
#if SIM_CE_GUARDED_COPY_FAULT
    return {GuardedCopyPath::Fault, GuardedCopyPath::ProcessVm, GuardedCopyPath::Pipe};
#else
    return {GuardedCopyPath::ProcessVm, GuardedCopyPath::Pipe};
#endif
}

GuardedCopyPath ActiveGuardedCopyPath() { return g_path.load(std::memory_order_relaxed); }

GuardedCopyPath SelectGuardedCopyPath(GuardedCopyPath path) {
#if !SIM_CE_GUARDED_COPY_FAULT
    if (path == GuardedCopyPath::Fault) return ActiveGuardedCopyPath();
#endif
    return g_path.exchange(path);
}

}  // namespace sim::ce

namespace sim::ce {
namespace {

BOOL FailNoAccess() {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
}

// The copy by system call: process_vm_readv, or the pipe once that is refused. Out of
// line, so that the copies without a system call keep a small frame.
[[gnu::noinline]] BOOL CopyBySystemCall(char* dst, const char* src, DWORD size) {
    bool ok = false;
    if (g_path.load(std::memory_order_relaxed) == GuardedCopyPath::ProcessVm) {
        const Outcome outcome = CopyByProcessVm(dst, src, size);
        if (outcome == Outcome::Unavailable) {
            g_path.store(GuardedCopyPath::Pipe, std::memory_order_relaxed);
            ok = CopyByPipe(dst, src, size);
        } else {
            ok = outcome == Outcome::Copied;
        }
    } else {
        ok = CopyByPipe(dst, src, size);
    }
    return ok ? TRUE : FailNoAccess();
}

#if SIM_CE_GUARDED_COPY_FAULT
// The fault path: the plain copy under a recovery point, which must stay live while the
// copy runs (so the copy is in this frame). Kept out of line so that copies that need no
// recovery point (below) do not pay for this frame.
[[gnu::noinline]] BOOL CopyUnderFaultHandler(char* dst, const char* src, DWORD size) {
    InstallHandler();
    sigjmp_buf recover;
    if (sigsetjmp(recover, 0) == 0) {
        t_recover = &recover;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        Move(dst, src, size);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_recover = nullptr;
        return TRUE;
    }
    // A fault: the plain copy may have gone in any order, so copy what comes before the
    // faulting byte again, in order.
    CopyPrefix(dst, src, size);
    return FailNoAccess();
}
#endif

}  // namespace
}  // namespace sim::ce

extern "C" BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize) {
    using namespace sim::ce;
    if (cbSize == 0) return TRUE;
    char* dst = static_cast<char*>(pDst);
    const char* src = static_cast<const char*>(pSrc);
#if SIM_CE_GUARDED_COPY_FAULT
    if (g_path.load(std::memory_order_relaxed) == GuardedCopyPath::Fault) {
        // Both sides within the live frames of the running thread's own stack (a
        // request's buffers on the caller's stack, the callee's locals): nothing there
        // can fault, so the copy needs no recovery point.
        const StackRange& stack = CurrentStack();
        const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (stack.HoldsLive(frame, src, dst, cbSize)) {
            Move(dst, src, cbSize);
            return TRUE;
        }
        return CopyUnderFaultHandler(dst, src, cbSize);
    }
#endif
    return CopyBySystemCall(dst, src, cbSize);
}
