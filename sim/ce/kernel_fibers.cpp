// The fiber backend of the scheduler: every simulated thread and the controller run on
// the controller's host thread, each on a stack of its own, and a hand-over is a
// user-space stack switch. The kernel lock stays held across the switch (it belongs to
// the host thread, which does not change) and the resumed thread goes on from its own
// switch point with the lock held.
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_CE_ASAN_FIBERS 1
#else
#define SIM_CE_ASAN_FIBERS 0
#endif

#include <pthread.h>

#include "ce/kernel_impl.h"
#include "ce/thread_state.h"

namespace sim::ce {

struct ThreadContext {
    // The thread's suspended context while another holds the run token (empty while
    // it runs, and once it has ended).
    boost::context::fiber fiber;
    // The thread's state that lives in host thread-locals while it runs.
    DWORD lastError = ERROR_SUCCESS;
    // Set by the thread that hands the token to this one: the thread whose context this
    // one keeps once it runs (null when that thread has ended).
    ThreadRec* cameFrom = nullptr;
    // Where the thread's stack lies: for AddressSanitizer's stack bookkeeping and for
    // the running thread's stack range (thread_state.h).
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
    void* fakeStack = nullptr;
    // The same as a range, for thread_state.h (a simulated thread's own stack; the
    // controller's is the host thread's, looked up where it runs).
    StackRange stack{};
};

ThreadContext* NewThreadContext() { return new ThreadContext(); }
void ThreadContextDelete::operator()(ThreadContext* context) const { delete context; }

namespace {

// Fiber stacks: guarded by a no-access page below, committed by the host only as they
// are used. Platform threads get 1 MB stacks by default; the simulated ones get more
// room since sanitizer builds use several times the stack of the target.
constexpr size_t kFiberStackBytes = size_t{2} << 20;

// A stack allocator that tells the thread's record where its stack lies.
class RecordingStack {
public:
    explicit RecordingStack(ThreadRec* rec) : rec_(rec) {}
    boost::context::stack_context allocate() {
        boost::context::stack_context sc = inner_.allocate();
        rec_->context->stackBottom = static_cast<char*>(sc.sp) - sc.size;
        rec_->context->stackSize = sc.size;
        const auto low = reinterpret_cast<uintptr_t>(rec_->context->stackBottom);
        rec_->context->stack = StackRange{low, low + sc.size};
        return sc;
    }
    void deallocate(boost::context::stack_context& sc) noexcept {
#if SIM_CE_ASAN_FIBERS
        // A fiber that ends away from its entry (unwound, or never run to its end) can
        // leave its frames' poisoning behind; the pages go back to the host and may come
        // back as anything (a library loaded later), so they go back clean.
        __asan_unpoison_memory_region(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
        inner_.deallocate(sc);
    }

private:
    ThreadRec* rec_;
    boost::context::protected_fixedsize_stack inner_{kFiberStackBytes};
};

// AddressSanitizer is told of every stack switch, so that it knows which stack is in
// use (exceptions and the guarded copies' long jumps clear a stack's poisoning).
// `self` is null when the switching thread has ended.
void BeginStackSwitch([[maybe_unused]] ThreadRec* self, [[maybe_unused]] ThreadRec* next) {
#if SIM_CE_ASAN_FIBERS
    __sanitizer_start_switch_fiber(self ? &self->context->fakeStack : nullptr, next->context->stackBottom,
                                   next->context->stackSize);
#endif
}

void EndStackSwitch([[maybe_unused]] ThreadRec* self) {
#if SIM_CE_ASAN_FIBERS
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self->context->fakeStack, &bottom, &size);
    // The first switch from the controller tells where the host thread's stack is.
    ThreadRec* from = self->context->cameFrom;
    if (from && from->controller && !from->context->stackBottom) {
        from->context->stackBottom = bottom;
        from->context->stackSize = size;
    }
#endif
}

// The stack of the calling host thread, found at its first use on each host thread (for
// the main thread the C library reads the process's memory map); empty when it cannot
// be found.
[[gnu::tls_model("initial-exec")]] constinit thread_local StackRange t_hostStack{};
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_hostStackKnown = false;

[[gnu::noinline]] StackRange FindHostThreadStack() {
    StackRange range;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return range;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low) {
        range.low = reinterpret_cast<uintptr_t>(low);
        range.high = range.low + size;
    }
    pthread_attr_destroy(&attr);
    return range;
}

StackRange HostThreadStack() {
    if (!t_hostStackKnown) {
        t_hostStack = FindHostThreadStack();
        t_hostStackKnown = true;
    }
    return t_hostStack;
}

// The stack `self` runs on: its fiber's, or the host thread's for the controller, which
// runs on the stack of the host thread that drives the kernel.
StackRange StackOf(const ThreadRec* self) {
    if (self->controller) [[unlikely]] return HostThreadStack();
    return self->context->stack;
}

// The first thing a thread does once it holds the token again (or for the first time):
// keep the context it came from in that thread's record, and take back its thread-local
// state.
[[gnu::always_inline]] inline void Arrived(ThreadRec* self, boost::context::fiber&& from) {
    EndStackSwitch(self);
    if (ThreadRec* previous = self->context->cameFrom) previous->context->fiber = std::move(from);
    self->context->cameFrom = nullptr;
    SetCurrentThreadRec(self);
    t_lastError = self->context->lastError;
    detail::t_stack = StackOf(self);
}

}  // namespace

void Kernel::Impl::SwitchTo(KernelLock&, ThreadRec* self, ThreadRec* next) {
    self->context->lastError = t_lastError;
    next->context->cameFrom = self;
    BeginStackSwitch(self, next);
    boost::context::fiber from = std::move(next->context->fiber).resume();
    Arrived(self, std::move(from));
}

void Kernel::Impl::StartThread(ThreadRec* t, LPTHREAD_START_ROUTINE start, LPVOID param) {
    t->context->fiber = boost::context::fiber(
        std::allocator_arg, RecordingStack(t), [this, t, start, param](boost::context::fiber&& from) {
            Arrived(t, std::move(from));
            t_lastError = ERROR_SUCCESS;
            mu.unlock();  // held by the thread that handed the token over
            const DWORD code = start(param);
            // The token passes on; the context to resume is returned with the kernel
            // lock held for it. This context ends: the next one keeps nothing of it.
            mu.lock();
            KernelLock lk(mu, std::adopt_lock);
            ThreadRec* next = EndThread(lk, t, code);
            lk.release();
            next->context->cameFrom = nullptr;
            BeginStackSwitch(nullptr, next);
            return std::move(next->context->fiber);
        });
}

void Kernel::Impl::JoinEnded(ThreadRec&) {}

}  // namespace sim::ce
