// The simulated kernel: kernel objects behind handles (events, threads and whatever
// other components put there), critical sections, waits, per-thread last error, the
// virtual clock, and the scheduler that runs the simulated threads.
//
// Scheduling model
// ----------------
// Only one simulated thread runs at a time: the holder of the run token. The controller
// (the host thread that constructed the Kernel, normally through System) holds it at
// first. Two backends run the threads (chosen when the project is configured,
// BATT_SIM_THREADS): fibers, where every simulated thread is a stack of its own on the
// controller's host thread and a hand-over is a user-space stack switch (the default),
// and host threads, where every simulated thread is a std::thread and the token passes
// through semaphores (ThreadSanitizer builds). Both pick the same thread at every
// point, so a run gives the same trace on either; each simulated thread keeps its own
// id, last error and thread-local kernel state on both. A thread gives the token away
// only when it blocks: a wait that is not satisfied at once, a contended
// EnterCriticalSection, Sleep, or its end. Non-blocking calls (SetEvent, CreateThread,
// ...) never switch threads; a thread they make runnable runs when the current holder
// blocks. Scheduling is therefore non-preemptive: a woken thread of higher priority
// waits for the running one to block, which keeps every run reproducible.
//
// The next thread to run is the runnable one with the lowest priority number (0 is the
// highest priority, 255 the lowest; new threads get 251, THREAD_PRIORITY_NORMAL), ties
// broken first-in first-out by the moment it became runnable. When no thread can run,
// the clock jumps to the earliest pending deadline (time-outs and sleeps; ties by
// deadline, then by the order they were registered) and the threads whose deadline it
// is become runnable. In virtual mode nothing else moves the clock, so one scenario
// always produces the same trace. When nothing can run, no deadline is pending and the
// controller is not inside Advance/RunUntil, the system is deadlocked: the kernel prints
// every thread with what it waits for and aborts rather than hang.
//
// Seeded preemption (SystemOptions::preemptionSeed, or BATT_SIM_PREEMPT_SEED in the
// environment): a mode for finding ordering faults. At each preemption point - the
// entry of the seam's EnterCriticalSection, WaitForSingleObject/WaitForMultipleObjects
// and Sleep, and the return of LeaveCriticalSection, EventModify/SetEvent,
// SetEventData, CreateThread and the priority setters - a running simulated thread
// (never the controller, never a host thread that is not a simulated thread) is
// switched out when a runnable thread of higher priority is waiting, as a preemptive
// priority-driven target would, and with a chance drawn from a generator seeded with
// the seed it hands over to a runnable thread of the same priority, as at the end of
// a time slice. Draws are made only at points where such a thread is waiting, so a
// seed gives the same run every time. Calls that the board's models make while holding
// a lock of their own (CreateEventW, CloseHandle, LocalAlloc, GetTickCount, ...) are
// never preemption points. The first kernel of a process with the mode on names the
// seed on stderr, so a failing run says how to replay it.
//
// Zero time-outs: a wait with time-out 0 that is not satisfied returns WAIT_TIMEOUT at
// once, and Sleep(0) hands the token to any other runnable thread of the same or higher
// priority. So that a thread which polls this way in a loop cannot stop virtual time,
// a thread that has made kSpinAllowance such polls in a row without really blocking is
// charged one virtual millisecond (it sleeps 1 ms) for each further one, until it next
// blocks in a wait, a sleep or a critical section (for the controller, also in
// Advance/Settle/RunUntil, so that its checks between runs never move the clock).
//
// Controller calls (Advance, Settle, RunUntil, SetFrozen, fault plans, clock setters)
// come from the controller thread, between runs of the simulated threads. The platform
// functions of the seam may be called from the controller too (the device manager runs
// driver entry points on it); a blocking call there lets the simulated threads run and
// the clock move until the call is satisfied.
//
// Real-time mode (ClockMode::RealTime) uses the same scheduler; only the idle step
// differs: when every thread is blocked, the clock follows the host clock (scaled by
// realTimeSpeed) up to the next deadline instead of jumping. Host threads that are not
// simulated threads (a user interface, a stdin reader) may then call non-blocking
// functions (EventModify, SetEventData, CreateEventW, ...) and Kernel::Post, which runs
// a function on the controller thread at its next quiescent point. Blocking calls from
// such threads are refused with a message (waits return WAIT_FAILED with
// ERROR_NOT_SUPPORTED; Sleep returns at once; a contended EnterCriticalSection aborts).
//
// Suspend: SetFrozen(true) models a suspended handheld. While frozen, only the
// controller and threads marked exempt (MarkCurrentThreadExempt) are scheduled. The
// virtual clock, the wall time and the RTC seconds still advance, but the tick count
// stands still, and with it the time-outs and sleeps of the frozen threads: the
// platform's tick counter leaves out the time the system was suspended, so a thread
// that had 300 ms of a wait left when the handheld suspended has 300 ms left after the
// thaw, and GetTickCount reads on from where it stopped. (Exempt threads model the
// hardware that runs on during a suspend, and the controller stands outside the
// handheld: their time-outs follow the virtual clock.) A frozen thread woken by an
// object (an event set during the suspend) takes that wake-up and runs after the thaw.
// A non-exempt thread that calls SetFrozen(true) keeps running until it next blocks.
//
// Shutdown: destroying the Kernel with simulated threads still alive makes every wait
// and Sleep fail at once (WAIT_FAILED, ERROR_INVALID_HANDLE) and wakes the blocked
// threads with that result, repeatedly, until they have ended (at most
// kShutdownRounds hand-overs); they are joined and named in a warning on stderr. If
// some do not end within the bound, the kernel names them and aborts.
//
// Platform choices: waiting for all objects at once (fWaitAll) and CREATE_SUSPENDED are
// refused (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED); event names are exact
// (case-sensitive); an auto-reset event releases its waiter of highest priority, first
// come among equals; LocalFree of a block LocalAlloc did not hand out (or freed
// already) is refused with ERROR_INVALID_HANDLE instead of corrupting the heap; a
// critical section freed by its last Leave passes straight to its best waiter.
//
// Locking: one mutex protects all kernel state. With host threads the run-token
// hand-over uses one binary semaphore per thread, which also orders everything the
// previous holder did before everything the next one does; with fibers the hand-over
// is a stack switch on one host thread, made with the kernel lock held. (Where that
// lock is only a flag - fibers in virtual time, one host thread running everything -
// entering a free or owned critical section and leaving one nobody waits for touch
// only the section's record and leave the flag alone; without seeded preemption the
// seam's functions do that inline.)
#pragma once

#include <ceapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ce/fault.h"
#include "ce/system_options.h"

namespace sim::ce {

class Kernel;
struct ThreadRec;
struct WaitBlock;

// Anything a HANDLE stands for: events, threads, files, device opens, registry change
// notifications, ...
class KObject {
public:
    virtual ~KObject();
    // A short text for diagnostics ("event \"SYSTEM/BatteryAPIsReady\"", "thread 0x...").
    virtual std::string Describe() const;
};

// A kernel object that threads can wait on. Subclasses say when they are signalled and
// what a satisfied wait takes away; the kernel calls both with its lock held, so they
// must not call back into the kernel. To change the state of a Waitable, call
// Kernel::Modify with a function that changes it: the kernel then releases the waiters
// the new state allows.
class Waitable : public KObject {
public:
    Waitable();
    ~Waitable() override;
    // True while a wait on the object would be satisfied.
    virtual bool IsSignalled() const = 0;
    // A wait was satisfied by this object (an auto-reset event resets itself here).
    virtual void OnAcquired() {}

private:
    friend class Kernel;
    std::vector<WaitBlock*> waiters_;  // blocked waits on this object, in arrival order
};

// An event object (CreateEventW). Its fields change only through the kernel.
class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState, std::u16string name = {});
    // Kernel use (under its lock); others change and test events with ModifyEvent and waits.
    bool IsSignalled() const override { return signalled_; }
    void OnAcquired() override {
        if (!manualReset_) signalled_ = false;
    }
    std::string Describe() const override;

    bool manualReset() const { return manualReset_; }
    const std::u16string& name() const { return name_; }

private:
    friend class Kernel;
    const bool manualReset_;
    bool signalled_;
    DWORD data_ = 0;  // SetEventData/GetEventData: belongs to the object, not the handle
    const std::u16string name_;
};

// A simulated thread as a kernel object: what its handles refer to. Signalled once the
// thread has ended.
class ThreadObject final : public Waitable {
public:
    bool IsSignalled() const override { return exited_; }
    std::string Describe() const override;

private:
    friend class Kernel;
    ThreadRec* rec_ = nullptr;  // null once the thread has ended
    DWORD id_ = 0;
    std::string name_;
    int priority_ = 251;
    bool exited_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

// The one clock of the simulated handheld (reached by Kernel::clock()). Three readings:
//  - virtual milliseconds since boot, which drive Sleep and time-outs, and, less the
//    time spent suspended, GetTickCount;
//  - the wall time (UTC, FILETIME units), which advances with the virtual clock and
//    can be set or stepped without touching ticks (a user changing the clock goes
//    through SetSystemTime/SetLocalTime, which also tell the battery driver);
//  - the real-time-clock seconds, which advance by one per 1000 virtual ms and can be
//    set to jump independently of the other two.
// Readers may be any thread; only the kernel moves the virtual clock.
class Clock {
public:
    explicit Clock(const SystemOptions& options);

    uint64_t NowMs() const { return nowMs_.load(std::memory_order_acquire); }
    // Virtual ms the handheld has run, not counting the time it spent suspended.
    uint64_t RunningMs() const {
        const uint64_t ticks = ticks_.load();
        return (ticks & kStopped) ? ticks & ~kStopped : NowMs() - ticks;
    }
    // GetTickCount: the initial tick count plus RunningMs, modulo 2^32.
    DWORD TickCount() const { return static_cast<DWORD>(initialTicks_ + RunningMs()); }

    uint64_t WallTime100ns() const {
        return static_cast<uint64_t>(wallOffset100ns_.load() + static_cast<int64_t>(NowMs() * 10000));
    }
    void SetWallTime100ns(uint64_t value);
    void StepWallTime(int64_t delta100ns);

    uint32_t RtcSeconds() const {
        return rtcSetTo_.load() + static_cast<uint32_t>((NowMs() - rtcSetAtMs_.load()) / 1000);
    }
    void SetRtcSeconds(uint32_t seconds);

    // Local time = UTC - bias.
    int32_t TimeZoneBiasMinutes() const { return biasMinutes_.load(); }
    void SetTimeZoneBiasMinutes(int32_t bias) { biasMinutes_.store(bias); }

private:
    friend class Kernel;
    static constexpr uint64_t kStopped = uint64_t{1} << 63;
    void SetNowMs(uint64_t ms) { nowMs_.store(ms, std::memory_order_release); }
    // The tick count stops at a suspend and goes on from there at the resume.
    void StopTicks();
    void RestartTicks();

    std::atomic<uint64_t> nowMs_{0};
    // One word, so that a reader never sees half a change: while ticking, the virtual
    // ms spent suspended so far (RunningMs = NowMs - it); while stopped, kStopped | the
    // RunningMs at which the ticks stopped.
    std::atomic<uint64_t> ticks_{0};
    const uint32_t initialTicks_;
    std::atomic<int64_t> wallOffset100ns_;  // wall time = offset + NowMs() * 10000
    std::atomic<uint64_t> rtcSetAtMs_{0};   // virtual ms when the RTC was last set
    std::atomic<uint32_t> rtcSetTo_;
    std::atomic<int32_t> biasMinutes_;
};

// One live simulated thread, for diagnostics.
struct ThreadInfo {
    DWORD id = 0;
    std::string name;        // the start routine's symbol when known, else its address
    void* startAddress = nullptr;
    int priority = 0;
    std::string state;       // "running", "runnable", "blocked: <what it waits for>"
};

class Kernel {
public:
    static constexpr int kDefaultPriority = 251;     // 248 + THREAD_PRIORITY_NORMAL
    static constexpr unsigned kSpinAllowance = 100;  // free zero-time-out polls in a row
    static constexpr unsigned kShutdownRounds = 1000;
    // GetCurrentThread's pseudo-handle.
    static inline const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(intptr_t{-2});

    explicit Kernel(const SystemOptions& options);
    ~Kernel();
    // The shutdown step of the destructor on its own: from here on every wait fails,
    // and the simulated threads still alive are woken until they end and are joined.
    // System calls it while the services those threads may still call are alive.
    void StopThreads();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel the platform functions act on (the one most recently constructed and
    // not yet destroyed); aborts with a message when there is none.
    // Inline: every platform function of the seam starts here.
    static Kernel& Current() {
        Kernel* k = current_.load(std::memory_order_acquire);
        if (!k) [[unlikely]] NoCurrentKernel();
        return *k;
    }
    static Kernel* TryCurrent() { return current_.load(std::memory_order_acquire); }

    Clock& clock() { return clock_; }
    const Clock& clock() const { return clock_; }
    ClockMode mode() const { return mode_; }

    // ---- Handle table -------------------------------------------------------------
    // Handles are small non-null values (never INVALID_HANDLE_VALUE). A closed handle
    // stays bad: its slot in the table is reused by a later handle under another value
    // (see handle_table.h). Each handle holds one reference.
    HANDLE AddHandle(std::shared_ptr<KObject> object);
    std::shared_ptr<KObject> LookupObject(HANDLE h) const;  // also resolves the pseudo-handle
    // The handle's object as a T, null when it is none. An object of exactly type T (the
    // usual case: most object classes are final) needs no search of its bases.
    template <class T>
    std::shared_ptr<T> Lookup(HANDLE h) const {
        std::shared_ptr<KObject> object = LookupObject(h);
        if (const KObject* raw = object.get(); raw && typeid(*raw) == typeid(T))
            return std::static_pointer_cast<T>(std::move(object));
        return std::dynamic_pointer_cast<T>(std::move(object));
    }
    bool CloseHandle(HANDLE h);  // false when the handle is bad or already closed
    size_t HandleCount() const;
    size_t HandleSlots() const;  // the table's size: the most handles open at once so far

    // ---- Waitable objects and events ------------------------------------------------
    // Runs `change` under the kernel lock (it must not call into the kernel), then
    // releases the waiters of `w` that its new state allows. Never blocks, never
    // switches threads.
    void Modify(Waitable& w, const std::function<void()>& change);
    // EventModify on an object: EVENT_SET, EVENT_RESET or EVENT_PULSE. Returns false for
    // another operation code.
    bool ModifyEvent(Event& e, DWORD op);
    // The same through a handle; false (ERROR_INVALID_HANDLE) when it is no event.
    bool SignalEvent(HANDLE h) { return EventModifyHandle(h, EVENT_SET); }
    bool EventModifyHandle(HANDLE h, DWORD op);

    // ---- Platform functions (the seam's C functions forward here) ------------------
    HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
    HLOCAL LocalFree(HLOCAL mem);
    size_t LiveAllocations() const;  // LocalAlloc blocks not yet freed

    HANDLE CreateThread(LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD threadId);
    BOOL SetThreadPriority256(HANDLE thread, int priority);
    int GetThreadPriority256(HANDLE thread);  // 0x7FFFFFFF for a bad handle
    DWORD CurrentThreadId();
    BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

    HANDLE CreateEvent(BOOL manualReset, BOOL initialState, LPCWSTR name);
    HANDLE OpenEvent(LPCWSTR name);
    BOOL SetEventData(HANDLE h, DWORD data);
    DWORD GetEventData(HANDLE h);  // 0 with ERROR_INVALID_HANDLE for a bad handle

    void InitializeCriticalSection(LPCRITICAL_SECTION cs);
    void DeleteCriticalSection(LPCRITICAL_SECTION cs);
    void EnterCriticalSection(LPCRITICAL_SECTION cs);
    void LeaveCriticalSection(LPCRITICAL_SECTION cs);
    BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

    DWORD WaitForMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
    // WaitForSingleObject: the same as WaitForMultiple on one handle.
    DWORD WaitForSingle(HANDLE handle, DWORD timeoutMs);
    // Waits on objects directly (no handles): the index of the object that satisfied
    // the wait plus WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED.
    DWORD WaitObjects(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD timeoutMs);
    void Sleep(DWORD ms);

    // ---- Controller ------------------------------------------------------------------
    // Lets the simulated threads run for `d` of virtual time: returns when the clock
    // reads start + d and every simulated thread is blocked or has ended. Posted
    // functions run on the way.
    void Advance(std::chrono::milliseconds d);
    void Settle() { Advance(std::chrono::milliseconds{0}); }
    // Advances until pred() holds or `limit` has elapsed; pred is checked after every
    // clock step, with every simulated thread blocked. Returns pred's last value.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);

    size_t LiveThreadCount() const;  // simulated threads started and not ended (not the controller)
    std::vector<ThreadInfo> LiveThreads() const;
    uint64_t ThreadsCreated() const;

    // Suspend support (see the header comment). SetFrozen may be called from the
    // controller or any simulated thread and never blocks.
    void SetFrozen(bool frozen);
    bool IsFrozen() const;
    void MarkCurrentThreadExempt(bool exempt);

    // Runs `fn` on the controller thread at its next quiescent point inside
    // Advance/Settle/RunUntil. Callable from any host thread.
    void Post(std::function<void()> fn);

    // The kernel's fault plans (see fault.h), by call and target; each failing call
    // returns NULL with ERROR_NOT_ENOUGH_MEMORY unless the plan gives another error:
    //   "LocalAlloc"    target: the byte count asked for, in decimal ("56");
    //   "CreateThread"  target: the start routine (RoutineTarget);
    //   "CreateEvent"   target: the event's name (empty for an unnamed event).
    // The plans are asked with the kernel lock held.
    FaultPlan& faults(std::string_view call, std::u16string_view target = u"*") { return faults_(call, target); }
    void ClearFaults() { faults_.ClearAll(); }

    // Called (kernel lock held, so it must not call into the kernel) each time the
    // scheduler gives the run token to a thread: virtual time and the holder's id. That
    // is every time a thread (or the controller) has blocked or ended and the scheduler
    // picks the next holder, also when it picks the thread that just blocked again (its
    // sleep or time-out is the next deadline and nothing else can run). For tests of
    // determinism, for tracing, and for the power meter, which counts each such pick as
    // a wake-up. One observer at a time; a new one replaces the old, and null removes it.
    // A plain function with its context, which the scheduler calls directly.
    using SwitchObserverFn = void (*)(void* context, uint64_t nowMs, DWORD threadId);
    void SetSwitchObserver(SwitchObserverFn observer, void* context);

    // True on the controller thread and on simulated threads of this kernel.
    bool IsKernelThread() const;

    // A preemption point (see the header comment); does nothing unless seeded
    // preemption is on. The seam's synchronisation calls make these.
    void PreemptionPoint() {
        if (preemptive_) [[unlikely]] Preempt();
    }
    // The seed in force, 0 when the scheduler is non-preemptive.
    uint64_t PreemptionSeed() const { return preemptionSeed_; }
    // Draws from the preemption generator made by every kernel of this process so far.
    // A run that made none went the same way whatever the seed: a seed changes a run
    // only through its draws, and up to the first draw every seed's run is the same.
    static uint64_t PreemptionDrawsInProcess();

private:
    // Advance to virtual time `target`; when `stopEarly` is given it is also checked
    // after posted functions ran, and the call returns true as soon as it holds.
    bool AdvanceTo(uint64_t target, const std::function<bool()>* stopEarly);

    void Preempt();
    [[noreturn]] static void NoCurrentKernel();

    static std::atomic<Kernel*> current_;  // see Current
    struct Impl;
    FaultPlans faults_{"LocalAlloc", "CreateThread", "CreateEvent"};
    const ClockMode mode_;
    Clock clock_;
    std::unique_ptr<Impl> impl_;
    uint64_t preemptionSeed_ = 0;
    bool preemptive_ = false;
};

}  // namespace sim::ce
