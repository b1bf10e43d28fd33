// The host-thread backend of the scheduler: each simulated thread is a std::thread that
// waits on a binary semaphore of its own, and the run token passes by releasing the
// next thread's semaphore and waiting on one's own. The semaphores also order everything
// the previous holder did before everything the next one does, which is what
// ThreadSanitizer checks.
#include <semaphore>
#include <thread>

#include "ce/kernel_impl.h"

namespace sim::ce {

struct ThreadContext {
    std::binary_semaphore sem{0};  // released to give this thread the run token
    std::thread host;
};

ThreadContext* NewThreadContext() { return new ThreadContext(); }
void ThreadContextDelete::operator()(ThreadContext* context) const { delete context; }

void Kernel::Impl::SwitchTo(KernelLock& lk, ThreadRec* self, ThreadRec* next) {
    lk.unlock();
    next->context->sem.release();
    self->context->sem.acquire();
    lk.lock();
}

void Kernel::Impl::StartThread(ThreadRec* t, LPTHREAD_START_ROUTINE start, LPVOID param) {
    t->context->host = std::thread([this, t, start, param] {
        t->context->sem.acquire();
        SetCurrentThreadRec(t);
        const DWORD code = start(param);
        KernelLock lk(mu);
        ThreadRec* next = EndThread(lk, t, code);
        lk.unlock();
        next->context->sem.release();
    });
}

void Kernel::Impl::JoinEnded(ThreadRec& t) { t.context->host.join(); }

}  // namespace sim::ce
