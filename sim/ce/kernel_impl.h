// The kernel's own records and its scheduler, shared by kernel.cpp (objects, waits,
// the controller calls) and the backend that runs the simulated threads: fibers
// (kernel_fibers.cpp) or host threads (kernel_host_threads.cpp), one of which the build
// links (BATT_SIM_THREADS). Private to the kernel: nothing outside sim/ce includes it.
#pragma once

#include <ceapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ce/handle_table.h"
#include "ce/kernel.h"

namespace sim::ce {

inline constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

// Prints "sim: <what>" and aborts: a broken rule of the kernel's use.
[[noreturn]] void KernelFatal(const char* what);
// "0x..." for diagnostics.
std::string KernelHex(uintptr_t v);

// What the backend keeps of one simulated thread (or of the controller); each backend
// defines it, with NewThreadContext and its deleter.
struct ThreadContext;

// The kernel's lock. With the fiber backend in virtual time every simulated thread, the
// controller and anything they call run on one host thread, and the lock only marks
// that a kernel call is under way: it is a flag, and taking it while it is held (which
// a mutex would have deadlocked the host thread on) stops the run with a message. A
// host thread of another kind calls into the kernel only in real time (a user
// interface, a stdin reader) or while the controller waits for it (joins it), so in
// real time the lock is a real mutex. With the host-thread backend (the
// ThreadSanitizer builds) it is always a mutex, so TSan checks every access.
#ifndef SIM_CE_SERIAL_KERNEL_LOCK
#error "SIM_CE_SERIAL_KERNEL_LOCK is not defined: the simce library sets it by its backend"
#endif
#if SIM_CE_SERIAL_KERNEL_LOCK
class KernelMutex {
public:
    explicit KernelMutex(bool real) : state_(real ? State::Real : State::Free) {}
    KernelMutex(const KernelMutex&) = delete;
    KernelMutex& operator=(const KernelMutex&) = delete;
    // The flag's case is one test of the state, which also tells the real lock.
    [[gnu::always_inline]] void lock() {
        if (state_ == State::Free) [[likely]] {
            state_ = State::Held;
        } else {
            LockOtherwise();
        }
    }
    bool try_lock() {
        if (state_ == State::Real) return mutex_.try_lock();
        if (state_ == State::Held) return false;
        state_ = State::Held;
        return true;
    }
    [[gnu::always_inline]] void unlock() {
        if (state_ == State::Held) [[likely]] {
            state_ = State::Free;
        } else if (state_ == State::Real) {
            mutex_.unlock();
        }
    }
    // True when the lock is only the flag: one host thread runs everything.
    bool serial() const { return state_ != State::Real; }

private:
    // The flag taken while it is held stops the run; a real lock is taken. Out of line,
    // so that the flag's few instructions inline wherever the lock is taken.
    [[gnu::noinline]] void LockOtherwise() {
        if (state_ != State::Real) KernelFatal("the kernel's lock was taken while it was held");
        mutex_.lock();
    }

    // Free or Held: the flag (it never changes to or from Real).
    enum class State : uint8_t { Free, Held, Real };
    State state_;
    std::mutex mutex_;
};
#else
class KernelMutex : public std::mutex {
public:
    explicit KernelMutex(bool) {}
    static constexpr bool serial() { return false; }
};
#endif
// The kernel lock as a kernel call holds it when it may block (and so unlocks and locks
// it again on the way): a unique_lock without the ownership checks a kernel call never
// needs, small enough to inline everywhere. BasicLockable, for the condition variable
// of real-time idle waits.
class KernelLock {
public:
    explicit KernelLock(KernelMutex& mu) : mu_(mu) { mu_.lock(); }
    KernelLock(KernelMutex& mu, std::adopt_lock_t) : mu_(mu) {}
    ~KernelLock() {
        if (owns_) mu_.unlock();
    }
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
    void lock() {
        mu_.lock();
        owns_ = true;
    }
    void unlock() {
        owns_ = false;
        mu_.unlock();
    }
    // Leaves the lock held and forgets it (an ending fiber hands it to the next thread).
    void release() { owns_ = false; }

private:
    KernelMutex& mu_;
    bool owns_ = true;
};
// Real-time idle waits and foreign wake-ups; it waits with the kernel's own lock type.
using KernelCondition = std::condition_variable_any;

// The kernel lock as the critical sections' fast paths take it. They read and write
// only the section's record and call nothing, so where the lock is only the flag (one
// host thread runs everything) nothing can come between their steps and they leave it
// alone; a real lock (host threads, real time) they take.
class FastPathLock {
public:
    explicit FastPathLock(KernelMutex& mu) : mu_(mu.serial() ? nullptr : &mu) {
        if (mu_) mu_->lock();
    }
    ~FastPathLock() {
        if (mu_) mu_->unlock();
    }
    FastPathLock(const FastPathLock&) = delete;
    FastPathLock& operator=(const FastPathLock&) = delete;

private:
    KernelMutex* const mu_;
};

struct ThreadContextDelete {
    void operator()(ThreadContext* context) const;
};
ThreadContext* NewThreadContext();

// The running simulated thread's record and last error, per host thread (with fibers
// the backend swaps them at every hand-over). Static TLS, since the library is loaded
// with the program: no look-up call on every access.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local ThreadRec* t_currentThread = nullptr;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local DWORD t_lastError = ERROR_SUCCESS;
// When the running thread's critical-section calls may run inline (see
// EnterUncontended), the word of a section it owns once (CritSec::OwnedOnceBy), else 0
// (no thread has id 0): one test on the seam's fast path, and what it compares a
// section's word with.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local uint64_t t_inlineCritSecOnce = 0;
inline ThreadRec* CurrentThreadRec() { return t_currentThread; }
inline void SetCurrentThreadRec(ThreadRec* t);  // after ThreadRec

enum class ThreadState { Runnable, Running, Blocked, Exited };

struct CritSec;

// A blocked wait on kernel objects; lives on the waiting thread's stack, as do the
// references that keep the objects alive while they are waited on.
struct WaitBlock {
    ThreadRec* thread;
    Waitable* const* objects;
    size_t count;
};

// A thread's place in one of the kernel's ordered lists of threads (the run queue, the
// timers): the links live in the thread's record.
struct ListHook {
    ThreadRec* prev = nullptr;
    ThreadRec* next = nullptr;
    bool linked = false;
};

// An ordered list of threads linked through their records, `Hook` naming the links and
// `Before` the order (a strict total order: the keys are unique). Each list holds one
// entry per thread at most and only a few at a time, and a new entry mostly belongs at
// the back (its sequence number is the latest) or, for a timer, at the front (the
// nearest time-out), so inserting looks at the front once and otherwise walks from the
// back; nothing is allocated or moved, and unlinking is in place. Iteration is front
// to back.
template <ListHook ThreadRec::*Hook, class Before>
class ThreadList {
public:
    ThreadRec* front() const { return head_; }
    static ThreadRec* next(const ThreadRec* t) { return (t->*Hook).next; }
    bool empty() const { return head_ == nullptr; }
    static bool contains(const ThreadRec* t) { return (t->*Hook).linked; }

    [[gnu::always_inline]] void insert(ThreadRec* t) {
        ThreadRec* after = tail_;
        if (head_ && Before{}(*t, *head_)) {
            after = nullptr;
        } else {
            while (after && Before{}(*t, *after)) after = (after->*Hook).prev;
        }
        ListHook& h = t->*Hook;
        h.prev = after;
        h.next = after ? (after->*Hook).next : head_;
        h.linked = true;
        (h.next ? (h.next->*Hook).prev : tail_) = t;
        (after ? (after->*Hook).next : head_) = t;
    }
    // Unlinks the first entry (the list is not empty).
    void pop_front() {
        ThreadRec* const t = head_;
        head_ = (t->*Hook).next;
        (head_ ? (head_->*Hook).prev : tail_) = nullptr;
        t->*Hook = ListHook{};
    }
    void erase(ThreadRec* t) {
        ListHook& h = t->*Hook;
        (h.prev ? (h.prev->*Hook).next : head_) = h.next;
        (h.next ? (h.next->*Hook).prev : tail_) = h.prev;
        h = ListHook{};
    }
    void clear() {
        while (head_) erase(head_);
    }

private:
    ThreadRec* head_ = nullptr;
    ThreadRec* tail_ = nullptr;
};

// The references a blocked wait holds to the objects it waits on, so that closing
// their handles meanwhile frees nothing: the first inline (most waits are on one
// object), the others on the heap. A wait that is satisfied (or fails) at once needs
// none: it runs under the kernel lock from the look-up of its handles to its result.
class WaitRefs {
public:
    explicit WaitRefs(size_t count) {
        if (count > 1) rest_.resize(count - 1);
    }
    std::shared_ptr<KObject>& operator[](size_t i) { return i == 0 ? first_ : rest_[i - 1]; }

private:
    std::shared_ptr<KObject> first_;
    std::vector<std::shared_ptr<KObject>> rest_;
};

// What the kernel works out about an object once, when a handle to it is made, so that
// the calls on handles need no type test.
struct HandleKind {
    Waitable* waitable = nullptr;  // the object as a Waitable, when it is one
    Event* event = nullptr;        // the object as an Event, when it is one
};

// The kernel's record of a simulated thread (or of the controller).
struct ThreadRec {
    const void* owner = nullptr;  // the Kernel::Impl it belongs to
    uint64_t serial = 0;
    DWORD id = 0;
    std::string name;
    void* startAddress = nullptr;
    int priority = Kernel::kDefaultPriority;
    bool controller = false;
    bool exempt = false;
    ThreadState state = ThreadState::Runnable;
    // What the backend keeps of the thread: its suspended context or its host thread.
    std::unique_ptr<ThreadContext, ThreadContextDelete> context{NewThreadContext()};
    std::shared_ptr<ThreadObject> obj;

    // In the run queue: ordered by (runPriority, readySeq), the priority it had when it
    // became runnable (0 for all at shutdown) and the order it became runnable in.
    ListHook runHook;
    int runPriority = 0;
    uint64_t readySeq = 0;
    // In the timers: ordered by (deadline, timerSeq), the order the timers were set in.
    ListHook timerHook;
    uint64_t deadline = 0;
    uint64_t timerSeq = 0;
    WaitBlock* wait = nullptr;
    CritSec* csWait = nullptr;
    DWORD waitResult = WAIT_FAILED;

    unsigned spinCount = 0;  // zero time-out polls since the thread last really blocked

    // Set once, when the record is made: when the kernel lock is only a flag (fibers in
    // virtual time) and nothing preempts, this thread's uncontended critical-section
    // calls may run inline in the seam (EnterUncontended, LeaveUncontended), and this
    // is the word of a section it owns once (CritSec::OwnedOnceBy its id); else 0.
    uint64_t inlineCritSecOnce = 0;
};

struct RunOrder {
    bool operator()(const ThreadRec& a, const ThreadRec& b) const {
        return a.runPriority != b.runPriority ? a.runPriority < b.runPriority : a.readySeq < b.readySeq;
    }
};
struct TimerOrder {
    bool operator()(const ThreadRec& a, const ThreadRec& b) const {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.timerSeq < b.timerSeq;
    }
};
using RunQueue = ThreadList<&ThreadRec::runHook, RunOrder>;
using TimerList = ThreadList<&ThreadRec::timerHook, TimerOrder>;

// The kernel side of a CRITICAL_SECTION record (its impl pointer). Its owner's id and
// recursion count are one word, the id in the low half: the word is 0 exactly when the
// section is free (no thread has id 0), and OwnedOnceBy(id) when `id` owns it once, so
// the common questions (free? owned once by me? owned by me?) are each one comparison.
struct CritSec {
    static constexpr uint64_t kOneEntry = uint64_t{1} << 32;
    static constexpr uint64_t OwnedOnceBy(DWORD id) { return id | kOneEntry; }

    uint64_t word = 0;
    std::deque<ThreadRec*> waiters;

    DWORD ownerId() const { return static_cast<DWORD>(word); }
    unsigned recursion() const { return static_cast<unsigned>(word >> 32); }

    // Takes the section for thread `me` when it is free or `me` owns it already.
    bool TryTake(DWORD me) { return TryTakeOnce(OwnedOnceBy(me)); }
    // The same for the thread whose word of a single entry is `once` (OwnedOnceBy its
    // id), as the inline calls keep it at hand.
    bool TryTakeOnce(uint64_t once) {
        if (word == 0) {
            word = once;
            return true;
        }
        if (static_cast<DWORD>(word) != static_cast<DWORD>(once)) return false;  // another's
        word += kOneEntry;
        return true;
    }
    // One leave by the owner: the last one frees the section.
    void LeaveOnce() { word = recursion() == 1 ? 0 : word - kOneEntry; }
};

inline void SetCurrentThreadRec(ThreadRec* t) {
    t_currentThread = t;
    t_inlineCritSecOnce = t ? t->inlineCritSecOnce : 0;
}

// The uncontended critical-section calls, inline in the seam's functions. They apply
// where one host thread runs every simulated thread and nothing preempts (the calling
// thread's record says so): then no other thread can run between their steps, no
// preemption point is due, and the kernel lock (only a flag) has nothing to guard, so
// entering a free or owned section and leaving one nobody waits for touch only the
// section's record. Anything else - a section another thread owns, a last leave with
// waiters, a call that is wrong, a thread that is no simulated thread, host threads,
// real time, seeded preemption - returns false, and the caller takes the kernel's
// full path, which does and reports all of that.
#if SIM_CE_SERIAL_KERNEL_LOCK
// The section of `cs` when the calling thread's critical-section calls may run inline,
// with that thread's once-owned word in `once`; else null.
inline CritSec* InlineSection(LPCRITICAL_SECTION cs, uint64_t& once) {
    once = t_inlineCritSecOnce;
    return once && cs ? static_cast<CritSec*>(cs->impl) : nullptr;
}
#endif

inline bool EnterUncontended(LPCRITICAL_SECTION cs) {
#if SIM_CE_SERIAL_KERNEL_LOCK
    uint64_t once = 0;
    CritSec* c = InlineSection(cs, once);
    return c && c->TryTakeOnce(once);
#else
    (void)cs;
    return false;
#endif
}

inline bool LeaveUncontended(LPCRITICAL_SECTION cs) {
#if SIM_CE_SERIAL_KERNEL_LOCK
    uint64_t once = 0;
    CritSec* c = InlineSection(cs, once);
    if (!c) return false;
    const uint64_t word = c->word;
    if (word == once) {  // the last leave
        if (!c->waiters.empty()) return false;  // passes to a waiter
        c->word = 0;
        return true;
    }
    // Free, or another's: the kernel reports it. Else owned more than once.
    if (static_cast<DWORD>(word) != static_cast<DWORD>(once)) return false;
    c->word = word - CritSec::kOneEntry;
    return true;
#else
    (void)cs;
    return false;
#endif
}

struct Kernel::Impl {
    Impl(Kernel& k, const SystemOptions& o) : kernel(k), clock(k.clock_), options(o) {}

    Kernel& kernel;
    Clock& clock;
    SystemOptions options;

    mutable KernelMutex mu{options.clockMode == ClockMode::RealTime};
    // The threads' critical-section calls may run inline (see EnterUncontended).
    bool inlineCritSecs = false;
    KernelCondition idleCv;  // real-time idle waits; foreign wake-ups

    // Threads. Records of live threads by serial; ended ones wait in `zombies` to be joined.
    std::map<uint64_t, std::unique_ptr<ThreadRec>> threads;
    std::vector<std::unique_ptr<ThreadRec>> zombies;
    std::unique_ptr<ThreadRec> controllerRec;
    ThreadRec* controller = nullptr;
    ThreadRec* running = nullptr;  // holder of the run token; null while idle
    uint64_t nextSerial = 1;
    uint64_t created = 0;
    size_t live = 0;

    // Run queue ordered by (priority, time it became runnable); timers by (deadline, order).
    RunQueue runq;
    TimerList timers;
    uint64_t readySeq = 0;
    uint64_t timerSeq = 0;

    // Controller inside Advance: the virtual time it waits for.
    bool controllerInAdvance = false;
    uint64_t advanceTarget = 0;
    std::deque<std::function<void()>> posts;

    bool frozen = false;
    uint64_t frozenAtMs = 0;  // virtual time the freeze began
    bool shuttingDown = false;
    bool idleWaiting = false;  // real time: a thread waits on idleCv for the next deadline
    std::chrono::steady_clock::time_point hostAnchor = std::chrono::steady_clock::now();

    // Handles: each open handle's object, and what kind of object it is (worked out once
    // when the handle is made, not at every wait or event call).
    HandleTable<KObject, HandleKind> handles;
    std::map<std::u16string, std::weak_ptr<Event>> namedEvents;

    // Objects whose last handle was closed while blocked waits listed them, kept here
    // (with the object as a Waitable) until no wait lists them any more: a one-handle
    // wait that blocks takes no reference of its own. Swept as waits end.
    std::vector<std::pair<std::shared_ptr<KObject>, Waitable*>> orphans;

    // LocalAlloc blocks and their sizes.
    std::unordered_map<void*, size_t> allocations;

    // The switch observer (Kernel::SetSwitchObserver): a plain function and its context.
    Kernel::SwitchObserverFn switchObserver = nullptr;
    void* switchObserverContext = nullptr;

    // Seeded preemption: the generator that decides hand-overs among equals.
    std::mt19937_64 preemptionRng;
    static constexpr uint64_t kSliceEndsOneIn = 4;  // chance of a hand-over to an equal

    // ---- helpers (all with `mu` held) ----
    ThreadRec* Self() const {
        ThreadRec* t = CurrentThreadRec();
        return (t && t->owner == this) ? t : nullptr;
    }
    bool Eligible(const ThreadRec* t) const { return !frozen || t->controller || t->exempt; }
    uint64_t Now() const { return clock.NowMs(); }

    void MakeRunnable(ThreadRec* t) {
        t->state = ThreadState::Runnable;
        t->readySeq = ++readySeq;
        t->runPriority = shuttingDown ? 0 : t->priority;
        runq.insert(t);
    }

    void AddTimer(ThreadRec* t, uint64_t deadline) {
        t->deadline = deadline;
        t->timerSeq = ++timerSeq;
        timers.insert(t);
    }
    static bool HasTimer(const ThreadRec* t) { return TimerList::contains(t); }
    void CancelTimer(ThreadRec* t) {
        if (HasTimer(t)) timers.erase(t);
    }

    void Freeze() {
        if (frozen) return;
        frozen = true;
        frozenAtMs = Now();
        clock.StopTicks();
    }

    // The end of a suspend: the time-outs of the threads that stood still are moved on
    // by the time the suspend lasted, so each keeps what it had left (in order), and
    // the tick count goes on.
    void Thaw() {
        if (!frozen) return;
        frozen = false;
        const uint64_t span = Now() - frozenAtMs;
        std::vector<std::pair<ThreadRec*, uint64_t>> stood;
        for (ThreadRec* t = timers.front(); t; t = timers.next(t)) {
            if (!t->controller && !t->exempt) stood.emplace_back(t, t->deadline);
        }
        for (auto& [t, deadline] : stood) {
            CancelTimer(t);
            AddTimer(t, deadline + span);
        }
        clock.RestartTicks();
        NotifyIdle();
    }

    uint64_t EarliestEligibleDeadline() const {
        if (!frozen) [[likely]] {  // every timer is eligible: the first is the earliest
            const ThreadRec* t = timers.front();
            return t ? t->deadline : kNoDeadline;
        }
        for (ThreadRec* t = timers.front(); t; t = timers.next(t)) {
            if (Eligible(t)) return t->deadline;
        }
        return kNoDeadline;
    }

    // Takes a blocked wait off the waiters of `w`. A wait is listed once on each of its
    // objects (also on one it names twice), mostly as the only or the latest waiter, so
    // the search runs from the back and ends at the first match; that one is inline.
    static void Unlist(Waitable& w, const WaitBlock* wb) {
        auto& waiters = w.waiters_;
        if (!waiters.empty() && waiters.back() == wb) [[likely]] {
            waiters.pop_back();
            return;
        }
        UnlistEarlier(waiters, wb);
    }
    [[gnu::noinline]] static void UnlistEarlier(std::vector<WaitBlock*>& waiters, const WaitBlock* wb) {
        // (A wait that names an object twice is listed on it once: the second call finds
        // nothing.)
        for (size_t j = waiters.size(); j-- > 0;) {
            if (waiters[j] == wb) {
                waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(j));
                return;
            }
        }
    }

    // Takes a blocked thread's wait, if any, off its objects' lists. Most waits are on
    // one object.
    [[gnu::always_inline]] static void UnlistWait(ThreadRec* t) {
        if (WaitBlock* wb = t->wait) {
            if (wb->count == 1) [[likely]] {
                Unlist(*wb->objects[0], wb);
            } else {
                for (size_t i = 0; i < wb->count; ++i) Unlist(*wb->objects[i], wb);
            }
        }
    }

    // Detaches a blocked thread from what it waits on and gives it `result`.
    [[gnu::always_inline]] void Detach(ThreadRec* t, DWORD result) {
        UnlistWait(t);
        CancelTimer(t);
        t->waitResult = result;
    }

    // Detach for the thread of the first timer, which has timed out.
    [[gnu::always_inline]] void DetachFirstTimedOut(ThreadRec* t) {
        UnlistWait(t);
        timers.pop_front();
        t->waitResult = WAIT_TIMEOUT;
    }

    // Detaches a blocked thread from what it waits on and makes it runnable with `result`.
    [[gnu::always_inline]] void Release(ThreadRec* t, DWORD result) {
        Detach(t, result);
        MakeRunnable(t);
    }

    // The waiter of `w` to release next: highest priority, then first to arrive.
    WaitBlock* BestWaiter(const Waitable& w) const {
        WaitBlock* best = nullptr;
        for (WaitBlock* wb : w.waiters_) {
            if (!best || wb->thread->priority < best->thread->priority) best = wb;
        }
        return best;
    }

    // Releases the waiters of `w` that its state allows. Returns true when any ran.
    // Called with the object's own type where it is known (events, threads: final
    // classes), so that its state is read without a virtual call.
    template <class W>
    bool WakeWaiters(W& w) {
        if (w.waiters_.empty() || !w.IsSignalled()) return false;
        if (w.waiters_.size() == 1) [[likely]] {
            // The one waiter has no rival to be chosen from, and once released it is
            // off the list, which leaves nobody for the loop below to look at.
            Acquire(w, w.waiters_.front());
        } else {
            do {
                Acquire(w, BestWaiter(w));
            } while (!w.waiters_.empty() && w.IsSignalled());
        }
        NotifyIdle();
        return true;
    }

    // The blocked wait `wb` takes `w` (signalled) and is released with its index.
    template <class W>
    [[gnu::always_inline]] void Acquire(W& w, WaitBlock* wb) {
        DWORD index = 0;
        while (wb->objects[index] != &w) ++index;
        w.OnAcquired();
        Release(wb->thread, WAIT_OBJECT_0 + index);
    }

    void NotifyIdle() {
        if (idleWaiting) idleCv.notify_all();
    }

    // Fires the eligible timers that are due at `deadline`, in registration order.
    // Releasing a thread takes only that thread's own timer out of the list, so the walk
    // goes on from the timer after it.
    void FireTimers(uint64_t deadline) {
        if (deadline > Now()) clock.SetNowMs(deadline);
        const uint64_t now = Now();
        for (ThreadRec* t = timers.front(); t && t->deadline <= now;) {
            ThreadRec* const after = timers.next(t);
            if (Eligible(t)) {
                if (t->csWait) KernelFatal("a thread waiting for a critical section has a time-out");
                Release(t, WAIT_TIMEOUT);
            }
            t = after;
        }
    }

    // The common idle step: nothing is runnable, nothing is frozen, and the time-out due
    // at `due` (the first timer's) is the only one due then. FireTimers would make that
    // one thread runnable and PopEligible would pick it from the otherwise empty run
    // queue, so it is released straight to run, past the run queue. Null when the case
    // is another: FireTimers and PopEligible decide, the clock already moved to `due`.
    ThreadRec* SoleTimeOut(uint64_t due) {
        if (frozen || !runq.empty()) return nullptr;
        if (due > Now()) clock.SetNowMs(due);
        ThreadRec* const t = timers.front();
        const ThreadRec* const after = timers.next(t);
        if (after && after->deadline <= Now()) return nullptr;
        if (t->csWait) KernelFatal("a thread waiting for a critical section has a time-out");
        DetachFirstTimedOut(t);
        t->state = ThreadState::Runnable;
        return t;
    }

    ThreadRec* PopEligible() {
        if (!frozen) [[likely]] {  // every thread is eligible: the first runs
            ThreadRec* t = runq.front();
            if (t) runq.erase(t);
            return t;
        }
        for (ThreadRec* t = runq.front(); t; t = runq.next(t)) {
            if (Eligible(t)) {
                runq.erase(t);
                return t;
            }
        }
        return nullptr;
    }

    // Virtual ms the host clock stands for (real-time mode).
    uint64_t HostVirtualNow() const {
        auto elapsed = std::chrono::steady_clock::now() - hostAnchor;
        double ms = std::chrono::duration<double, std::milli>(elapsed).count() * options.realTimeSpeed;
        return ms <= 0 ? 0 : static_cast<uint64_t>(ms);
    }

    // Real time: waits on the host clock until virtual time `until` or a foreign wake-up,
    // then moves the clock to where the host clock is (never past `until`).
    [[gnu::noinline]] void IdleWait(KernelLock& lk, uint64_t until) {
        idleWaiting = true;
        if (until == kNoDeadline) {
            idleCv.wait(lk);
        } else {
            uint64_t hostNow = HostVirtualNow();
            if (hostNow < until) {
                double hostMs = static_cast<double>(until - hostNow) / options.realTimeSpeed;
                auto wake = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(hostMs));
                idleCv.wait_until(lk, wake);
            }
        }
        idleWaiting = false;
        uint64_t target = std::min(HostVirtualNow(), until);
        if (target > Now()) clock.SetNowMs(target);
    }

    [[noreturn]] void Deadlock() {
        std::fprintf(stderr,
                     "sim: deadlock at virtual time %llu ms: every simulated thread is blocked and no "
                     "time-out is pending\n",
                     static_cast<unsigned long long>(Now()));
        DumpThreads();
        std::fflush(stderr);
        std::abort();
    }

    void DumpThreads() const {
        auto dump = [&](const ThreadRec* t) {
            std::fprintf(stderr, "  thread 0x%x %s priority %d: %s\n", t->id, t->name.c_str(), t->priority,
                         StateText(t).c_str());
        };
        dump(controller);
        for (const auto& [serial, t] : threads) dump(t.get());
    }

    std::string StateText(const ThreadRec* t) const {
        switch (t->state) {
        case ThreadState::Running: return "running";
        case ThreadState::Runnable: return "runnable";
        case ThreadState::Exited: return "ended";
        case ThreadState::Blocked: break;
        }
        std::string s = "blocked";
        if (t->controller && controllerInAdvance) {
            return "controller advancing the clock to " + std::to_string(advanceTarget) + " ms";
        }
        if (t->wait) {
            s += " waiting for";
            for (size_t i = 0; i < t->wait->count; ++i) {
                s += (i ? ", " : " ") + t->wait->objects[i]->Describe();
            }
        } else if (t->csWait) {
            s += " entering critical section " + KernelHex(reinterpret_cast<uintptr_t>(t->csWait));
            s += " owned by thread " + KernelHex(t->csWait->ownerId());
        } else {
            s += " sleeping";
        }
        if (HasTimer(t)) s += " until " + std::to_string(t->deadline) + " ms";
        return s;
    }

    // The idle step of the clock mode, taken when every eligible thread is blocked and
    // the clock must reach `until` (kNoDeadline: no deadline is pending). Virtual time
    // never waits: the clock jumps, and the step returns false at once. Real time waits
    // on the host clock until `until` or a wake-up from another host thread (when the
    // clock is not there yet) and returns true: the clock has moved by the time the
    // host clock took, and the scheduler looks again.
    bool IdleStep(KernelLock& lk, uint64_t until) {
        if (options.clockMode != ClockMode::RealTime) [[likely]] return false;
        if (until <= Now()) return false;
        IdleWait(lk, until);
        return true;
    }

    // Chooses the thread to run next, moving the clock when nothing can run. Returns
    // the chosen thread (the caller marks it running). Mostly a thread is runnable
    // already; the rest lives out of line.
    ThreadRec* PickNext(KernelLock& lk) {
        if (ThreadRec* t = PopEligible()) [[likely]] return t;
        return PickWhenQuiescent(lk);
    }

    // Every eligible thread is blocked (and, nothing being frozen, the run queue is
    // empty). Mostly the clock is virtual, nothing is frozen and no posted function
    // waits, and then one of two things follows, decided here as the loop below would:
    // the first time-out is due by the horizon and alone at its time (SoleTimeOut: that
    // thread runs), or none is due by then and the controller inside Advance reaches
    // its target. The rest (a time-out shared by several threads, a freeze, real time,
    // posts, a deadlock) goes to the loop.
    [[gnu::noinline]] ThreadRec* PickWhenQuiescent(KernelLock& lk) {
        if (frozen || options.clockMode == ClockMode::RealTime || (controllerInAdvance && !posts.empty()))
            [[unlikely]] return PickWhenQuiescentInGeneral(lk);
        const uint64_t horizon = controllerInAdvance ? advanceTarget : kNoDeadline;
        if (ThreadRec* const t = timers.front(); t && t->deadline != kNoDeadline && t->deadline <= horizon) {
            const uint64_t due = t->deadline;
            const uint64_t clockNow = Now();  // only the kernel, under its lock, moves it
            const ThreadRec* const after = timers.next(t);
            if ((after && after->deadline <= std::max(due, clockNow)) || t->csWait) [[unlikely]]
                return PickWhenQuiescentInGeneral(lk);
            if (due > clockNow) clock.SetNowMs(due);
            DetachFirstTimedOut(t);
            t->state = ThreadState::Runnable;
            return t;
        }
        if (!controllerInAdvance) [[unlikely]] return PickWhenQuiescentInGeneral(lk);  // a deadlock
        if (advanceTarget > Now()) clock.SetNowMs(advanceTarget);
        return controller;
    }

    // The same in every case: the idle steps of the clock mode, shared time-outs,
    // frozen threads, posted functions.
    [[gnu::noinline]] ThreadRec* PickWhenQuiescentInGeneral(KernelLock& lk) {
        for (;;) {
            if (controllerInAdvance && !posts.empty()) return controller;
            // The controller inside Advance waits for its target; otherwise only the
            // deadlines can move the clock.
            const uint64_t horizon = controllerInAdvance ? advanceTarget : kNoDeadline;
            const uint64_t due = EarliestEligibleDeadline();
            if (due != kNoDeadline && due <= horizon) {
                // Real time: woken early by another host thread, the clock is not there yet.
                if (!(IdleStep(lk, due) && Now() < due)) {
                    if (ThreadRec* t = SoleTimeOut(due)) return t;
                    FireTimers(due);
                }
            } else if (!IdleStep(lk, horizon)) {
                if (!controllerInAdvance) Deadlock();
                if (advanceTarget > Now()) clock.SetNowMs(advanceTarget);
                return controller;
            }
            if (ThreadRec* t = PopEligible()) return t;
        }
    }

    // Gives the token to `next`, the scheduler's pick (nobody holds it: the holder
    // blocked or ended), and tells the switch observer.
    [[gnu::always_inline]] void HandTo(ThreadRec* next) {
        next->state = ThreadState::Running;
        if (switchObserver) switchObserver(switchObserverContext, Now(), next->id);
        running = next;
    }

    // The current thread (already marked blocked, with its wait registered) gives the
    // token away and returns once it holds it again.
    [[gnu::always_inline]] void Block(KernelLock& lk, ThreadRec* self) {
        if (self->state == ThreadState::Running) self->state = ThreadState::Blocked;  // not when yielding
        running = nullptr;
        ThreadRec* next = PickNext(lk);
        HandTo(next);
        if (next == self) return;
        SwitchTo(lk, self, next);
    }

    // ---- The backend (kernel_fibers.cpp or kernel_host_threads.cpp) ----
    // The current thread `self` hands the run token to `next` (already marked running)
    // and returns once it holds the token again, with `lk` locked.
    void SwitchTo(KernelLock& lk, ThreadRec* self, ThreadRec* next);
    // Starts the simulated thread `t`; it first runs when the token reaches it, calls
    // start(param), and ends through EndThread.
    void StartThread(ThreadRec* t, LPTHREAD_START_ROUTINE start, LPVOID param);
    // Waits for an ended thread's host side to finish (the lock not held).
    static void JoinEnded(ThreadRec& t);

    // Ends the calling simulated thread: its handle becomes signalled and the token
    // passes on. Returns the thread the backend must hand the token to (marked running).
    ThreadRec* EndThread(KernelLock& lk, ThreadRec* self, DWORD code) {
        self->state = ThreadState::Exited;
        self->obj->exited_ = true;
        self->obj->exitCode_ = code;
        self->obj->rec_ = nullptr;
        WakeWaiters(*self->obj);
        --live;
        auto it = threads.find(self->serial);
        zombies.push_back(std::move(it->second));
        threads.erase(it);
        SetCurrentThreadRec(nullptr);
        running = nullptr;
        ThreadRec* next = PickNext(lk);
        HandTo(next);
        return next;
    }

    // A zero time-out poll (a failed zero wait, Sleep(0)): true when the thread has
    // used up its free polls and must be charged a millisecond.
    bool ChargeSpin(ThreadRec* self) { return ++self->spinCount > kSpinAllowance; }

    // A charged poll: the thread sleeps one millisecond, still counted as polling.
    void ChargedSleep(KernelLock& lk, ThreadRec* self) {
        AddTimer(self, Now() + 1);
        Block(lk, self);
    }

    void SleepFor(KernelLock& lk, ThreadRec* self, uint64_t ms) {
        self->spinCount = 0;
        AddTimer(self, Now() + ms);
        Block(lk, self);
    }

    // Critical sections: the calling thread waits its turn at a section another thread
    // owns; the last Leave hands a section on to its best waiter.
    [[gnu::noinline]] void EnterContended(CritSec& c);
    [[gnu::noinline]] void PassOn(CritSec& c);

    // Shutdown: the calling thread goes to the back of the run queue.
    void Yield(KernelLock& lk, ThreadRec* self) {
        MakeRunnable(self);
        Block(lk, self);
    }

    HANDLE AddHandleLocked(std::shared_ptr<KObject> object) {
        const HandleKind kind{dynamic_cast<Waitable*>(object.get()), dynamic_cast<Event*>(object.get())};
        const uintptr_t h = handles.Add(std::move(object), kind);
        if (h == 0) KernelFatal("the handle table is full");
        return reinterpret_cast<HANDLE>(h);
    }

    std::shared_ptr<KObject> LookupLocked(HANDLE h) const {
        if (h == Kernel::kCurrentThreadPseudoHandle) {
            ThreadRec* self = Self();
            return self ? self->obj : nullptr;
        }
        const auto* entry = handles.Find(h);
        return entry ? entry->object : nullptr;
    }

    // The handle's object as a Waitable or an Event; null for a bad handle or another
    // kind of object. No reference is taken: the pointer is good while the lock is held.
    Waitable* WaitableLocked(HANDLE h) const {
        if (h == Kernel::kCurrentThreadPseudoHandle) {
            ThreadRec* self = Self();
            return self ? self->obj.get() : nullptr;
        }
        const auto* entry = handles.Find(h);
        return entry ? entry->extra.waitable : nullptr;
    }
    Event* EventLocked(HANDLE h) const {
        if (h == Kernel::kCurrentThreadPseudoHandle) return nullptr;  // a thread
        const auto* entry = handles.Find(h);
        return entry ? entry->extra.event : nullptr;
    }

    // A wait on `count` objects by the calling thread `self`, with the lock held, in two
    // steps. WaitAtOnce gives the result of a wait that is satisfied or fails without
    // blocking (a zero time-out, a thread that is no simulated thread, shutdown), and
    // nothing when the thread must block; WaitBlocked then blocks it until an object is
    // signalled or the time-out passes. The caller keeps the objects alive over the block.
    // W is Waitable, or Event where the objects are known to be events: then their
    // state is read without a virtual call.
    template <class W>
    std::optional<DWORD> WaitAtOnce(KernelLock& lk, ThreadRec* self, W* const* objects, size_t count,
                                    DWORD timeoutMs) {
        if (!self) {
            std::fprintf(stderr, "sim: a wait was refused: host thread is not a simulated thread\n");
            ::SetLastError(ERROR_NOT_SUPPORTED);
            return WAIT_FAILED;
        }
        if (shuttingDown) {
            Yield(lk, self);
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        for (size_t i = 0; i < count; ++i) {
            if (objects[i]->IsSignalled()) {
                objects[i]->OnAcquired();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        if (timeoutMs == 0) {
            if (ChargeSpin(self)) ChargedSleep(lk, self);
            return WAIT_TIMEOUT;
        }
        return std::nullopt;
    }

    [[gnu::always_inline]] DWORD WaitBlocked(KernelLock& lk, ThreadRec* self, Waitable* const* objects, size_t count,
                                             DWORD timeoutMs) {
        self->spinCount = 0;
        WaitBlock wb{self, objects, count};
        // Listed once on each object, also on one the wait names more than once.
        for (size_t i = 0; i < count; ++i) {
            if (std::find(objects, objects + i, objects[i]) == objects + i) objects[i]->waiters_.push_back(&wb);
        }
        self->wait = &wb;
        if (timeoutMs != INFINITE) AddTimer(self, Now() + timeoutMs);
        Block(lk, self);
        self->wait = nullptr;
        if (!orphans.empty()) [[unlikely]] SweepOrphans();
        if (self->waitResult == WAIT_FAILED) ::SetLastError(ERROR_INVALID_HANDLE);
        return self->waitResult;
    }

    // Closing a handle: the object stays while blocked waits list it (see orphans).
    void KeepWhileWaitedOn(const std::shared_ptr<KObject>& object, Waitable* waitable) {
        if (waitable && !waitable->waiters_.empty()) orphans.emplace_back(object, waitable);
    }
    // Drops the kept objects no wait lists any more (a wait that ended no longer uses
    // its objects: it was taken off their lists when it was released).
    [[gnu::noinline]] void SweepOrphans() {
        std::erase_if(orphans, [](const auto& kept) { return kept.second->waiters_.empty(); });
    }

    std::shared_ptr<ThreadObject> LookupThread(HANDLE h) const {
        return std::dynamic_pointer_cast<ThreadObject>(LookupLocked(h));
    }

    void ApplyEvent(Event& e, DWORD op) {
        switch (op) {
        case EVENT_SET:
            e.signalled_ = true;
            WakeWaiters(e);
            break;
        case EVENT_RESET:
            e.signalled_ = false;
            break;
        case EVENT_PULSE:
            // Releases the threads waiting at this moment (one for an auto-reset event)
            // and leaves the event reset either way.
            e.signalled_ = true;
            WakeWaiters(e);
            e.signalled_ = false;
            break;
        }
    }

    // The controller joins ended threads at every Advance; there are seldom any.
    void JoinZombies(KernelLock& lk) {
        if (!zombies.empty()) JoinEndedThreads(lk);
    }
    [[gnu::noinline]] void JoinEndedThreads(KernelLock& lk) {
        while (!zombies.empty()) {
            auto batch = std::move(zombies);
            zombies.clear();
            lk.unlock();
            for (auto& z : batch) JoinEnded(*z);
            batch.clear();
            lk.lock();
        }
    }

    void RunPosts(KernelLock& lk) {
        while (!posts.empty()) {
            auto fn = std::move(posts.front());
            posts.pop_front();
            lk.unlock();
            fn();
            lk.lock();
        }
    }

    std::vector<ThreadInfo> Infos() const {
        std::vector<ThreadInfo> out;
        for (const auto& [serial, t] : threads) {
            out.push_back(ThreadInfo{t->id, t->name, t->startAddress, t->priority, StateText(t.get())});
        }
        return out;
    }
};

}  // namespace sim::ce
