// Guarded copies between the driver and a caller's buffer. An inaccessible page on
// either side makes a system call come back short or with EFAULT instead of raising a
// signal, so the caller gets FALSE with ERROR_NOACCESS. After a fault partway the
// bytes before the faulting page stay copied, as with a faulting copy on the target.
//
// The copy goes through process_vm_readv on the own process, straight from the source
// into the destination. Where that call does not exist or is not permitted (qemu's
// user-mode emulation, some container sandboxes) the copy goes through a pipe instead:
// write() checks the source, read() the destination, and both give EFAULT for an
// inaccessible buffer, natively and under emulation alike.
#include "guarded_copy.h"

#include <ceapi.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace sim::ce {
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

std::atomic<GuardedCopyPath> g_path{GuardedCopyPath::ProcessVm};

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

GuardedCopyPath ActiveGuardedCopyPath() { return g_path.load(std::memory_order_relaxed); }

GuardedCopyPath SelectGuardedCopyPath(GuardedCopyPath path) { return g_path.exchange(path); }

}  // namespace sim::ce

extern "C" BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize) {
    using namespace sim::ce;
    char* dst = static_cast<char*>(pDst);
    const char* src = static_cast<const char*>(pSrc);
    bool ok;
    if (g_path.load(std::memory_order_relaxed) == GuardedCopyPath::ProcessVm) {
        Outcome outcome = CopyByProcessVm(dst, src, cbSize);
        if (outcome == Outcome::Unavailable) {
            g_path.store(GuardedCopyPath::Pipe, std::memory_order_relaxed);
            ok = CopyByPipe(dst, src, cbSize);
        } else {
            ok = outcome == Outcome::Copied;
        }
    } else {
        ok = CopyByPipe(dst, src, cbSize);
    }
    if (!ok) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    return TRUE;
}
