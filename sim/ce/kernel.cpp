#include "ce/kernel.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <semaphore>
#include <thread>
#include <tuple>
#include <unordered_map>

#if SIM_CE_FIBERS
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_CE_ASAN_FIBERS 1
#endif
#endif

#include "ce/thread_state.h"

namespace sim::ce {

namespace {

std::atomic<Kernel*> g_kernel{nullptr};

constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
constexpr uintptr_t kFirstHandle = 0x100;
constexpr uintptr_t kHandleStep = 4;

std::string Hex(uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
    return buf;
}

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

// The symbol of a start routine when the dynamic linker knows it, else its address.
std::string RoutineName(void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled) ? demangled : info.dli_sname;
        std::free(demangled);
        return name;
    }
    if (info.dli_fname && info.dli_fbase) {
        std::string module = info.dli_fname;
        module = module.substr(module.find_last_of('/') + 1);
        return module + "+" + Hex(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    return "thread@" + Hex(reinterpret_cast<uintptr_t>(address));
}

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

DWORD ThreadIdForSerial(uint64_t serial) { return static_cast<DWORD>(0x1000 + 4 * serial); }

// Host threads that are not simulated threads get ids from a range of their own.
DWORD ForeignThreadId() {
    static std::atomic<DWORD> next{0x40000000};
    thread_local DWORD id = next.fetch_add(4);
    return id;
}

}  // namespace

enum class ThreadState { Runnable, Running, Blocked, Exited };

struct CritSec;

// A blocked wait on kernel objects; lives on the waiting thread's stack, as do the
// references that keep the objects alive while they are waited on.
struct WaitBlock {
    ThreadRec* thread;
    const std::shared_ptr<Waitable>* objects;
    size_t count;
};

namespace {

// An ordered set kept as a sorted vector: the run queue and the timers hold a few
// entries each (one per thread), so inserting by moving the tail costs less than a
// tree node allocated and freed on every block and wake-up. Iteration is in order, as
// with std::set.
template <class Key>
class FlatSet {
public:
    using const_iterator = typename std::vector<Key>::const_iterator;
    void insert(const Key& key) { items_.insert(std::lower_bound(items_.begin(), items_.end(), key), key); }
    bool erase(const Key& key) {
        auto it = std::lower_bound(items_.begin(), items_.end(), key);
        if (it == items_.end() || *it != key) return false;
        items_.erase(it);
        return true;
    }
    const_iterator erase(const_iterator it) { return items_.erase(it); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

private:
    std::vector<Key> items_;
};

// The objects of one wait and the references that keep them alive: inline for the
// usual one or two, on the heap beyond that.
class WaitList {
public:
    explicit WaitList(size_t count) {
        if (count > kInline) heap_.resize(count);
    }
    std::shared_ptr<Waitable>* data() { return heap_.empty() ? inline_ : heap_.data(); }

private:
    static constexpr size_t kInline = 4;
    std::shared_ptr<Waitable> inline_[kInline];
    std::vector<std::shared_ptr<Waitable>> heap_;
};

}  // namespace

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
#if SIM_CE_FIBERS
    // The thread's suspended context while another holds the run token (empty while
    // it runs, and once it has ended).
    boost::context::fiber context;
    // The thread's state that lives in host thread-locals while it runs.
    DWORD lastError = ERROR_SUCCESS;
#if SIM_CE_ASAN_FIBERS
    const void* stackBottom = nullptr;  // for AddressSanitizer's stack bookkeeping
    size_t stackSize = 0;
    void* fakeStack = nullptr;
#endif
#else
    std::binary_semaphore sem{0};  // released to give this thread the run token
    std::thread host;
#endif
    std::shared_ptr<ThreadObject> obj;

    uint64_t readySeq = 0;
    std::tuple<int, uint64_t, ThreadRec*> runKey{};
    bool hasTimer = false;
    std::tuple<uint64_t, uint64_t, ThreadRec*> timerKey{};
    WaitBlock* wait = nullptr;
    CritSec* csWait = nullptr;
    DWORD waitResult = WAIT_FAILED;

    unsigned spinCount = 0;  // zero time-out polls since the thread last really blocked
};

// The kernel side of a CRITICAL_SECTION record (its impl pointer).
struct CritSec {
    DWORD ownerId = 0;
    unsigned recursion = 0;
    std::deque<ThreadRec*> waiters;
};

// The running simulated thread's record and last error, per host thread (with fibers
// the kernel swaps them at every hand-over). Static TLS, since the library is loaded
// with the program: no look-up call on every access.
namespace {
[[gnu::tls_model("initial-exec")]] thread_local ThreadRec* t_current = nullptr;
ThreadRec* CurrentThreadRec() { return t_current; }
void SetCurrentThreadRec(ThreadRec* t) { t_current = t; }
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD& CurrentLastError() { return t_lastError; }

#if SIM_CE_FIBERS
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
#if SIM_CE_ASAN_FIBERS
        rec_->stackBottom = static_cast<char*>(sc.sp) - sc.size;
        rec_->stackSize = sc.size;
#endif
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
    [[maybe_unused]] ThreadRec* rec_;
    boost::context::protected_fixedsize_stack inner_{kFiberStackBytes};
};

}  // namespace
#endif

// ---------------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------------
KObject::~KObject() = default;
std::string KObject::Describe() const { return "kernel object"; }

Waitable::Waitable() = default;
Waitable::~Waitable() = default;

Event::Event(bool manualReset, bool initialState, std::u16string name)
    : manualReset_(manualReset), signalled_(initialState), name_(std::move(name)) {}

std::string Event::Describe() const {
    std::string s = manualReset_ ? "manual-reset event" : "auto-reset event";
    if (!name_.empty()) s += " \"" + Narrow(name_) + "\"";
    return s;
}

std::string ThreadObject::Describe() const { return "thread " + Hex(id_) + " (" + name_ + ")"; }

// ---------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------
Clock::Clock(const SystemOptions& options)
    : initialTicks_(options.initialTickCount),
      wallOffset100ns_(static_cast<int64_t>(options.bootWallTime100ns)),
      rtcSetTo_(options.initialRtcSeconds),
      biasMinutes_(options.timeZoneBiasMinutes) {}

uint64_t Clock::WallTime100ns() const {
    return static_cast<uint64_t>(wallOffset100ns_.load() + static_cast<int64_t>(NowMs() * 10000));
}

void Clock::SetWallTime100ns(uint64_t value) {
    wallOffset100ns_.store(static_cast<int64_t>(value) - static_cast<int64_t>(NowMs() * 10000));
}

void Clock::StepWallTime(int64_t delta100ns) { wallOffset100ns_.fetch_add(delta100ns); }

uint64_t Clock::RunningMs() const {
    const uint64_t ticks = ticks_.load();
    return (ticks & kStopped) ? ticks & ~kStopped : NowMs() - ticks;
}

void Clock::StopTicks() {
    if (!(ticks_.load() & kStopped)) ticks_.store(kStopped | RunningMs());
}

void Clock::RestartTicks() {
    const uint64_t ticks = ticks_.load();
    if (ticks & kStopped) ticks_.store(NowMs() - (ticks & ~kStopped));
}

uint32_t Clock::RtcSeconds() const {
    return rtcSetTo_.load() + static_cast<uint32_t>((NowMs() - rtcSetAtMs_.load()) / 1000);
}

void Clock::SetRtcSeconds(uint32_t seconds) {
    rtcSetAtMs_.store(NowMs());
    rtcSetTo_.store(seconds);
}

// ---------------------------------------------------------------------------------
// Kernel internals
// ---------------------------------------------------------------------------------
struct Kernel::Impl {
    Impl(Kernel& k, const SystemOptions& o) : kernel(k), clock(k.clock_), options(o) {}

    Kernel& kernel;
    Clock& clock;
    SystemOptions options;

    mutable std::mutex mu;
    std::condition_variable idleCv;  // real-time idle waits; foreign wake-ups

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
    FlatSet<std::tuple<int, uint64_t, ThreadRec*>> runq;
    FlatSet<std::tuple<uint64_t, uint64_t, ThreadRec*>> timers;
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

    // Handles.
    // Each handle's object, and the object as a Waitable when it is one (worked out once
    // when the handle is made, not at every wait).
    struct HandleEntry {
        std::shared_ptr<KObject> object;  // null once the handle is closed
        Waitable* waitable;
    };
    // Handles are never reused, so the table is a vector indexed by the handle's serial
    // (no hashing on the way to every wait); a closed handle leaves an empty slot.
    class HandleTable {
    public:
        uintptr_t Add(std::shared_ptr<KObject> object, Waitable* waitable) {
            slots_.push_back(HandleEntry{std::move(object), waitable});
            ++live_;
            return kFirstHandle + (slots_.size() - 1) * kHandleStep;
        }
        HandleEntry* Find(HANDLE h) {
            const uintptr_t v = reinterpret_cast<uintptr_t>(h);
            if (v < kFirstHandle || (v - kFirstHandle) % kHandleStep != 0) return nullptr;
            const size_t index = (v - kFirstHandle) / kHandleStep;
            if (index >= slots_.size() || !slots_[index].object) return nullptr;
            return &slots_[index];
        }
        const HandleEntry* Find(HANDLE h) const { return const_cast<HandleTable*>(this)->Find(h); }
        std::shared_ptr<KObject> Remove(HandleEntry& entry) {
            --live_;
            entry.waitable = nullptr;
            return std::move(entry.object);
        }
        size_t size() const { return live_; }
        std::vector<HandleEntry> TakeAll() {
            std::vector<HandleEntry> all = std::move(slots_);
            slots_.clear();
            live_ = 0;
            return all;
        }

    private:
        std::vector<HandleEntry> slots_;
        size_t live_ = 0;
    };
    HandleTable handles;
    std::map<std::u16string, std::weak_ptr<Event>> namedEvents;

    // LocalAlloc blocks and their sizes.
    std::unordered_map<void*, size_t> allocations;

    KernelFaults faults;
    std::function<void(uint64_t, DWORD)> switchObserver;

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
        t->runKey = std::make_tuple(shuttingDown ? 0 : t->priority, t->readySeq, t);
        runq.insert(t->runKey);
    }

    void AddTimer(ThreadRec* t, uint64_t deadline) {
        t->timerKey = std::make_tuple(deadline, ++timerSeq, t);
        timers.insert(t->timerKey);
        t->hasTimer = true;
    }
    void CancelTimer(ThreadRec* t) {
        if (t->hasTimer) {
            timers.erase(t->timerKey);
            t->hasTimer = false;
        }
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
        for (const auto& [deadline, seq, t] : timers) {
            if (!t->controller && !t->exempt) stood.emplace_back(t, deadline);
        }
        for (auto& [t, deadline] : stood) {
            CancelTimer(t);
            AddTimer(t, deadline + span);
        }
        clock.RestartTicks();
        NotifyIdle();
    }

    uint64_t EarliestEligibleDeadline() const {
        for (const auto& [deadline, seq, t] : timers) {
            if (Eligible(t)) return deadline;
        }
        return kNoDeadline;
    }

    // Detaches a blocked thread from what it waits on and makes it runnable with `result`.
    void Release(ThreadRec* t, DWORD result) {
        if (t->wait) {
            for (size_t i = 0; i < t->wait->count; ++i) std::erase(t->wait->objects[i]->waiters_, t->wait);
        }
        CancelTimer(t);
        t->waitResult = result;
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
    bool WakeWaiters(Waitable& w) {
        bool woke = false;
        while (!w.waiters_.empty() && w.IsSignalled()) {
            WaitBlock* wb = BestWaiter(w);
            DWORD index = 0;
            while (wb->objects[index].get() != &w) ++index;
            w.OnAcquired();
            Release(wb->thread, WAIT_OBJECT_0 + index);
            woke = true;
        }
        if (woke) NotifyIdle();
        return woke;
    }

    void NotifyIdle() {
        if (idleWaiting) idleCv.notify_all();
    }

    // Fires the eligible timers that are due at `deadline`, in registration order.
    void FireTimers(uint64_t deadline) {
        if (deadline > Now()) clock.SetNowMs(deadline);
        for (;;) {
            // Release takes the timer out of the set, so look again from the start.
            ThreadRec* due = nullptr;
            for (const auto& [d, seq, t] : timers) {
                if (d > Now()) break;
                if (Eligible(t)) {
                    due = t;
                    break;
                }
            }
            if (!due) break;
            if (due->csWait) Fatal("a thread waiting for a critical section has a time-out");
            Release(due, WAIT_TIMEOUT);
        }
    }

    ThreadRec* PopEligible() {
        for (auto it = runq.begin(); it != runq.end(); ++it) {
            ThreadRec* t = std::get<2>(*it);
            if (Eligible(t)) {
                runq.erase(it);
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
    void IdleWait(std::unique_lock<std::mutex>& lk, uint64_t until) {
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
            s += " entering critical section " + Hex(reinterpret_cast<uintptr_t>(t->csWait));
            s += " owned by thread " + Hex(t->csWait->ownerId);
        } else {
            s += " sleeping";
        }
        if (t->hasTimer) s += " until " + std::to_string(std::get<0>(t->timerKey)) + " ms";
        return s;
    }

    // Chooses the thread to run next, moving the clock when nothing can run. Returns
    // the chosen thread, marked running.
    ThreadRec* PickNext(std::unique_lock<std::mutex>& lk) {
        for (;;) {
            if (ThreadRec* t = PopEligible()) return t;
            // Quiescent: every eligible thread is blocked.
            if (controllerInAdvance && !posts.empty()) return controller;
            uint64_t due = EarliestEligibleDeadline();
            if (controllerInAdvance) {
                if (due <= advanceTarget) {
                    if (kernel.mode_ == ClockMode::RealTime && due > Now()) {
                        IdleWait(lk, due);
                        if (Now() < due) continue;  // woken early by another host thread
                    }
                    FireTimers(due);
                    continue;
                }
                if (kernel.mode_ == ClockMode::RealTime && advanceTarget > Now()) {
                    IdleWait(lk, advanceTarget);
                    continue;
                }
                if (advanceTarget > Now()) clock.SetNowMs(advanceTarget);
                return controller;
            }
            if (due != kNoDeadline) {
                if (kernel.mode_ == ClockMode::RealTime && due > Now()) {
                    IdleWait(lk, due);
                    if (Now() < due) continue;
                }
                FireTimers(due);
                continue;
            }
            if (kernel.mode_ == ClockMode::RealTime) {
                IdleWait(lk, kNoDeadline);
                continue;
            }
            Deadlock();
        }
    }

    void HandTo(ThreadRec* next) {
        next->state = ThreadState::Running;
        if (next != running && switchObserver) switchObserver(Now(), next->id);
        running = next;
    }

    // The current thread (already marked blocked, with its wait registered) gives the
    // token away and returns once it holds it again.
    void Block(std::unique_lock<std::mutex>& lk, ThreadRec* self) {
        if (self->state == ThreadState::Running) self->state = ThreadState::Blocked;  // not when yielding
        running = nullptr;
        ThreadRec* next = PickNext(lk);
        HandTo(next);
        if (next == self) return;
        SwitchTo(lk, self, next);
    }

#if SIM_CE_FIBERS
    // Fibers: every simulated thread and the controller run on the controller's host
    // thread, and a hand-over is a user-space stack switch. The kernel lock stays held
    // across the switch (it belongs to the host thread, which does not change) and the
    // resumed thread goes on from its own switch point with the lock held.
    ThreadRec* switchingFrom = nullptr;  // the thread whose context the resumed one keeps

    void SwitchTo(std::unique_lock<std::mutex>&, ThreadRec* self, ThreadRec* next) {
        self->lastError = t_lastError;
        switchingFrom = self;
        BeginStackSwitch(self, next);
        boost::context::fiber from = std::move(next->context).resume();
        Arrived(self, std::move(from));
    }

    // The first thing a thread does once it holds the token again (or for the first
    // time): keep the context it came from in that thread's record, and take back its
    // thread-local state.
    void Arrived(ThreadRec* self, boost::context::fiber&& from) {
        EndStackSwitch(self);
        if (switchingFrom) switchingFrom->context = std::move(from);
        switchingFrom = nullptr;
        SetCurrentThreadRec(self);
        t_lastError = self->lastError;
    }

#if SIM_CE_ASAN_FIBERS
    // AddressSanitizer is told of every stack switch, so that it knows which stack is
    // in use (exceptions and the guarded copies' long jumps clear a stack's poisoning).
    ThreadRec* arriving = nullptr;
    void BeginStackSwitch(ThreadRec* self, ThreadRec* next) {
        arriving = self;
        __sanitizer_start_switch_fiber(self ? &self->fakeStack : nullptr, next->stackBottom, next->stackSize);
    }
    void EndStackSwitch(ThreadRec* self) {
        const void* bottom = nullptr;
        size_t size = 0;
        __sanitizer_finish_switch_fiber(self->fakeStack, &bottom, &size);
        // The first switch from the controller tells where the host thread's stack is.
        if (arriving && arriving->controller && !arriving->stackBottom) {
            arriving->stackBottom = bottom;
            arriving->stackSize = size;
        }
        arriving = nullptr;
    }
#else
    void BeginStackSwitch(ThreadRec*, ThreadRec*) {}
    void EndStackSwitch(ThreadRec*) {}
#endif

    // Starts a simulated thread as a fiber; it first runs when the token reaches it.
    void StartThread(ThreadRec* t, LPTHREAD_START_ROUTINE start, LPVOID param) {
        t->context = boost::context::fiber(
            std::allocator_arg, RecordingStack(t), [this, t, start, param](boost::context::fiber&& from) {
                Arrived(t, std::move(from));
                t_lastError = ERROR_SUCCESS;
                mu.unlock();  // held by the thread that handed the token over
                DWORD code = start(param);
                return Exit(t, code);
            });
    }
#else
    // Host threads: each simulated thread is a std::thread waiting on its semaphore.
    void SwitchTo(std::unique_lock<std::mutex>& lk, ThreadRec* self, ThreadRec* next) {
        lk.unlock();
        next->sem.release();
        self->sem.acquire();
        lk.lock();
    }

    void StartThread(ThreadRec* t, LPTHREAD_START_ROUTINE start, LPVOID param) {
        t->host = std::thread([this, t, start, param] {
            t->sem.acquire();
            SetCurrentThreadRec(t);
            DWORD code = start(param);
            Exit(t, code);
        });
    }
#endif

    // Ends the calling simulated thread: its handle becomes signalled and the token
    // passes on. The caller returns from the host thread right after (with fibers, it
    // returns the context to resume, with the kernel lock held for it).
#if SIM_CE_FIBERS
    boost::context::fiber Exit(ThreadRec* self, DWORD code) {
        mu.lock();
#else
    void Exit(ThreadRec* self, DWORD code) {
        std::unique_lock lk(mu);
#endif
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
#if SIM_CE_FIBERS
        std::unique_lock lk(mu, std::adopt_lock);
        ThreadRec* next = PickNext(lk);
        HandTo(next);
        lk.release();
        switchingFrom = nullptr;  // this context ends: nothing to keep
        BeginStackSwitch(nullptr, next);
        return std::move(next->context);
#else
        ThreadRec* next = PickNext(lk);
        HandTo(next);
        lk.unlock();
        next->sem.release();
#endif
    }

    // A zero time-out poll (a failed zero wait, Sleep(0)): true when the thread has
    // used up its free polls and must be charged a millisecond.
    bool ChargeSpin(ThreadRec* self) { return ++self->spinCount > kSpinAllowance; }

    // A charged poll: the thread sleeps one millisecond, still counted as polling.
    void ChargedSleep(std::unique_lock<std::mutex>& lk, ThreadRec* self) {
        AddTimer(self, Now() + 1);
        Block(lk, self);
    }

    void SleepFor(std::unique_lock<std::mutex>& lk, ThreadRec* self, uint64_t ms) {
        self->spinCount = 0;
        AddTimer(self, Now() + ms);
        Block(lk, self);
    }

    // Shutdown: the calling thread goes to the back of the run queue.
    void Yield(std::unique_lock<std::mutex>& lk, ThreadRec* self) {
        MakeRunnable(self);
        Block(lk, self);
    }

    HANDLE AddHandleLocked(std::shared_ptr<KObject> object) {
        Waitable* waitable = dynamic_cast<Waitable*>(object.get());
        return reinterpret_cast<HANDLE>(handles.Add(std::move(object), waitable));
    }

    std::shared_ptr<KObject> LookupLocked(HANDLE h) const {
        if (h == Kernel::kCurrentThreadPseudoHandle) {
            ThreadRec* self = Self();
            return self ? self->obj : nullptr;
        }
        const HandleEntry* entry = handles.Find(h);
        return entry ? entry->object : nullptr;
    }

    // The handle's object as a Waitable; null for a bad handle or another kind of object.
    std::shared_ptr<Waitable> LookupWaitableLocked(HANDLE h) const {
        if (h == Kernel::kCurrentThreadPseudoHandle) {
            ThreadRec* self = Self();
            return self ? self->obj : nullptr;
        }
        const HandleEntry* entry = handles.Find(h);
        if (!entry || !entry->waitable) return nullptr;
        return std::shared_ptr<Waitable>(entry->object, entry->waitable);
    }

    // Waits on `count` objects (kept alive by the caller) with the lock held; see
    // WaitObjects.
    DWORD WaitLocked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Waitable>* objects, size_t count,
                     DWORD timeoutMs) {
        ThreadRec* self = Self();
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
        self->spinCount = 0;
        WaitBlock wb{self, objects, count};
        for (size_t i = 0; i < count; ++i) {
            auto& waiters = objects[i]->waiters_;
            if (std::find(waiters.begin(), waiters.end(), &wb) == waiters.end()) waiters.push_back(&wb);
        }
        self->wait = &wb;
        if (timeoutMs != INFINITE) AddTimer(self, Now() + timeoutMs);
        Block(lk, self);
        self->wait = nullptr;
        if (self->waitResult == WAIT_FAILED) ::SetLastError(ERROR_INVALID_HANDLE);
        return self->waitResult;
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

    void JoinZombies(std::unique_lock<std::mutex>& lk) {
        while (!zombies.empty()) {
            auto batch = std::move(zombies);
            zombies.clear();
            lk.unlock();
#if !SIM_CE_FIBERS
            for (auto& z : batch) z->host.join();
#endif
            batch.clear();
            lk.lock();
        }
    }

    void RunPosts(std::unique_lock<std::mutex>& lk) {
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

// ---------------------------------------------------------------------------------
// Construction and shutdown
// ---------------------------------------------------------------------------------
Kernel::Kernel(const SystemOptions& options)
    : mode_(options.clockMode), clock_(options), impl_(std::make_unique<Impl>(*this, options)) {
    if (options.clockMode == ClockMode::RealTime && !(options.realTimeSpeed > 0)) {
        Fatal("real-time mode needs a positive realTimeSpeed");
    }
    auto& k = *impl_;
    k.controllerRec = std::make_unique<ThreadRec>();
    ThreadRec* c = k.controllerRec.get();
    c->owner = impl_.get();
    c->serial = 0;
    c->id = ThreadIdForSerial(0);
    c->name = "controller";
    c->controller = true;
    c->priority = kDefaultPriority;
    c->state = ThreadState::Running;
    c->obj = std::make_shared<ThreadObject>();
    c->obj->rec_ = c;
    c->obj->id_ = c->id;
    c->obj->name_ = c->name;
    k.controller = c;
    k.running = c;
    SetCurrentThreadRec(c);
    preemptionSeed_ = options.preemptionSeed;
    if (preemptionSeed_ == 0) {
        if (const char* env = std::getenv("BATT_SIM_PREEMPT_SEED")) preemptionSeed_ = std::strtoull(env, nullptr, 0);
    }
    preemptive_ = preemptionSeed_ != 0;
    if (preemptive_) {
        k.preemptionRng.seed(preemptionSeed_);
        static std::atomic<bool> named{false};
        if (!named.exchange(true)) {
            std::fprintf(stderr, "sim: seeded preemption, seed %llu (BATT_SIM_PREEMPT_SEED=%llu replays this run)\n",
                         static_cast<unsigned long long>(preemptionSeed_),
                         static_cast<unsigned long long>(preemptionSeed_));
        }
    }
    Kernel* expected = nullptr;
    if (!g_kernel.compare_exchange_strong(expected, this)) {
        Fatal("a kernel already exists; only one simulated system may run at a time");
    }
}

Kernel::~Kernel() {
    StopThreads();
    auto& k = *impl_;
    std::unique_lock lk(k.mu);
    // Objects may refer to each other; drop the table before the rest of the kernel.
    auto handles = k.handles.TakeAll();
    lk.unlock();
    handles.clear();
    SetCurrentThreadRec(nullptr);
    g_kernel.store(nullptr);
}

void Kernel::StopThreads() {
    auto& k = *impl_;
    std::unique_lock lk(k.mu);
    if (k.Self() != k.controller) Fatal("the kernel must be shut down on its controller thread");
    if (k.shuttingDown && k.live == 0) return;
    k.shuttingDown = true;
    k.Thaw();
    k.controllerInAdvance = false;
    if (k.live > 0) {
        std::fprintf(stderr, "sim: warning: kernel shut down with %zu simulated thread(s) still running:\n",
                     k.live);
        for (const auto& [serial, t] : k.threads) {
            std::fprintf(stderr, "  thread 0x%x %s (%s)\n", t->id, t->name.c_str(), k.StateText(t.get()).c_str());
        }
        // Round-robin from here on: every thread, whatever its priority, gets a turn
        // before the controller looks again.
        std::vector<ThreadRec*> queued;
        for (const auto& key : k.runq) queued.push_back(std::get<2>(key));
        k.runq.clear();
        for (ThreadRec* t : queued) k.MakeRunnable(t);
    }
    for (unsigned round = 0; k.live > 0; ++round) {
        if (round == kShutdownRounds) {
            std::fprintf(stderr, "sim: simulated threads did not end at shutdown:\n");
            k.DumpThreads();
            Fatal("giving up on shutdown");
        }
        for (const auto& [serial, t] : k.threads) {
            if (t->state == ThreadState::Blocked && !t->csWait) k.Release(t.get(), WAIT_FAILED);
        }
        k.Yield(lk, k.controller);
    }
    k.JoinZombies(lk);
}

void Kernel::Preempt() {
    auto& k = *impl_;
    std::unique_lock lk(k.mu);
    ThreadRec* self = k.Self();
    if (!self || self->controller || self != k.running || k.shuttingDown) return;
    // The first runnable thread that may run now: the run queue is ordered by priority.
    const ThreadRec* best = nullptr;
    for (const auto& key : k.runq) {
        if (k.Eligible(std::get<2>(key))) {
            best = std::get<2>(key);
            break;
        }
    }
    if (!best || best->priority > self->priority) return;
    if (best->priority == self->priority && k.preemptionRng() % Impl::kSliceEndsOneIn != 0) return;
    k.Yield(lk, self);
}

Kernel& Kernel::Current() {
    Kernel* k = g_kernel.load();
    if (!k) Fatal("a platform function was called with no simulated system running");
    return *k;
}

Kernel* Kernel::TryCurrent() { return g_kernel.load(); }

bool Kernel::IsKernelThread() const {
    std::lock_guard lk(impl_->mu);
    return impl_->Self() != nullptr;
}

// ---------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------
HANDLE Kernel::AddHandle(std::shared_ptr<KObject> object) {
    if (!object) return nullptr;
    std::lock_guard lk(impl_->mu);
    return impl_->AddHandleLocked(std::move(object));
}

std::shared_ptr<KObject> Kernel::LookupObject(HANDLE h) const {
    std::lock_guard lk(impl_->mu);
    return impl_->LookupLocked(h);
}

bool Kernel::CloseHandle(HANDLE h) {
    std::shared_ptr<KObject> dropped;  // destroyed after the lock is released
    std::lock_guard lk(impl_->mu);
    if (h == kCurrentThreadPseudoHandle) return true;
    auto* entry = impl_->handles.Find(h);
    if (!entry) return false;
    dropped = impl_->handles.Remove(*entry);
    return true;
}

size_t Kernel::HandleCount() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handles.size();
}

// ---------------------------------------------------------------------------------
// Waitables and events
// ---------------------------------------------------------------------------------
void Kernel::Modify(Waitable& w, const std::function<void()>& change) {
    std::lock_guard lk(impl_->mu);
    change();
    impl_->WakeWaiters(w);
}

bool Kernel::ModifyEvent(Event& e, DWORD op) {
    if (op != EVENT_SET && op != EVENT_RESET && op != EVENT_PULSE) return false;
    std::lock_guard lk(impl_->mu);
    impl_->ApplyEvent(e, op);
    return true;
}

bool Kernel::EventModifyHandle(HANDLE h, DWORD op) {
    std::lock_guard lk(impl_->mu);
    auto e = std::dynamic_pointer_cast<Event>(impl_->LookupLocked(h));
    if (!e) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (op != EVENT_SET && op != EVENT_RESET && op != EVENT_PULSE) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    impl_->ApplyEvent(*e, op);
    return true;
}

HANDLE Kernel::CreateEvent(BOOL manualReset, BOOL initialState, LPCWSTR name) {
    std::u16string n = name ? std::u16string(name) : std::u16string();
    std::lock_guard lk(impl_->mu);
    auto& k = *impl_;
    if (k.faults.createEvent && k.faults.createEvent(n)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!n.empty()) {
        auto it = k.namedEvents.find(n);
        if (it != k.namedEvents.end()) {
            if (auto existing = it->second.lock()) {
                // The existing object; the reset mode and initial state asked for are ignored.
                HANDLE h = k.AddHandleLocked(existing);
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
            k.namedEvents.erase(it);
        }
    }
    auto e = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE, n);
    if (!n.empty()) k.namedEvents[n] = e;
    ::SetLastError(ERROR_SUCCESS);
    return k.AddHandleLocked(std::move(e));
}

HANDLE Kernel::OpenEvent(LPCWSTR name) {
    if (!name || !*name) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lk(impl_->mu);
    auto it = impl_->namedEvents.find(name);
    std::shared_ptr<Event> e = it == impl_->namedEvents.end() ? nullptr : it->second.lock();
    if (!e) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return impl_->AddHandleLocked(std::move(e));
}

BOOL Kernel::SetEventData(HANDLE h, DWORD data) {
    std::lock_guard lk(impl_->mu);
    auto e = std::dynamic_pointer_cast<Event>(impl_->LookupLocked(h));
    if (!e) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->data_ = data;
    return TRUE;
}

DWORD Kernel::GetEventData(HANDLE h) {
    std::lock_guard lk(impl_->mu);
    auto e = std::dynamic_pointer_cast<Event>(impl_->LookupLocked(h));
    if (!e) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Data 0 is a valid value: success clears the last error so callers can tell.
    ::SetLastError(ERROR_SUCCESS);
    return e->data_;
}

// ---------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------
HLOCAL Kernel::LocalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & ~static_cast<UINT>(LMEM_ZEROINIT)) {
        // Only fixed blocks exist here; movable and discardable blocks are not supported.
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lk(impl_->mu);
    if (impl_->faults.localAlloc && impl_->faults.localAlloc(bytes)) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t n = bytes ? bytes : 1;
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
    if (!p) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    impl_->allocations.emplace(p, bytes);
    return p;
}

HLOCAL Kernel::LocalFree(HLOCAL mem) {
    if (!mem) return nullptr;
    std::lock_guard lk(impl_->mu);
    auto it = impl_->allocations.find(mem);
    if (it == impl_->allocations.end()) {
        // Not a block of LocalAlloc (or freed already): refused rather than corrupting the heap.
        ::SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    impl_->allocations.erase(it);
    std::free(mem);
    return nullptr;
}

size_t Kernel::LiveAllocations() const {
    std::lock_guard lk(impl_->mu);
    return impl_->allocations.size();
}

// ---------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------
HANDLE Kernel::CreateThread(LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD threadId) {
    if (!start) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags & CREATE_SUSPENDED) {
        // There is no ResumeThread on this platform's seam: suspended creation is refused.
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::lock_guard lk(impl_->mu);
    auto& k = *impl_;
    if (k.shuttingDown || (k.faults.createThread && k.faults.createThread(start))) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto rec = std::make_unique<ThreadRec>();
    ThreadRec* t = rec.get();
    t->owner = impl_.get();
    t->serial = k.nextSerial++;
    t->id = ThreadIdForSerial(t->serial);
    t->startAddress = reinterpret_cast<void*>(start);
    t->name = RoutineName(t->startAddress);
    t->priority = kDefaultPriority;
    t->obj = std::make_shared<ThreadObject>();
    t->obj->rec_ = t;
    t->obj->id_ = t->id;
    t->obj->name_ = t->name;
    try {
        k.StartThread(t, start, param);
    } catch (const std::exception&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    k.threads.emplace(t->serial, std::move(rec));
    ++k.created;
    ++k.live;
    k.MakeRunnable(t);
    k.NotifyIdle();
    if (threadId) *threadId = t->id;
    return k.AddHandleLocked(t->obj);
}

BOOL Kernel::SetThreadPriority256(HANDLE thread, int priority) {
    std::lock_guard lk(impl_->mu);
    auto obj = impl_->LookupThread(thread);
    if (!obj) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (priority < 0 || priority > 255) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    obj->priority_ = priority;
    ThreadRec* t = obj->rec_;
    if (!t) return TRUE;
    if (t->state == ThreadState::Runnable && impl_->runq.erase(t->runKey)) {
        t->priority = priority;
        t->runKey = std::make_tuple(impl_->shuttingDown ? 0 : priority, t->readySeq, t);
        impl_->runq.insert(t->runKey);
    } else {
        t->priority = priority;
    }
    return TRUE;
}

int Kernel::GetThreadPriority256(HANDLE thread) {
    std::lock_guard lk(impl_->mu);
    auto obj = impl_->LookupThread(thread);
    if (!obj) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return 0x7FFFFFFF;
    }
    return obj->priority_;
}

DWORD Kernel::CurrentThreadId() {
    std::lock_guard lk(impl_->mu);
    ThreadRec* self = impl_->Self();
    return self ? self->id : ForeignThreadId();
}

BOOL Kernel::GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::lock_guard lk(impl_->mu);
    auto obj = impl_->LookupThread(thread);
    if (!obj) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!exitCode) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = obj->exitCode_;
    return TRUE;
}

size_t Kernel::LiveThreadCount() const {
    std::lock_guard lk(impl_->mu);
    return impl_->live;
}

std::vector<ThreadInfo> Kernel::LiveThreads() const {
    std::lock_guard lk(impl_->mu);
    return impl_->Infos();
}

uint64_t Kernel::ThreadsCreated() const {
    std::lock_guard lk(impl_->mu);
    return impl_->created;
}

// ---------------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------------
namespace {
CritSec* CsOf(LPCRITICAL_SECTION cs, const char* call) {
    if (!cs || !cs->impl) {
        std::fprintf(stderr, "sim: %s on a critical section that was never initialised (%p)\n", call,
                     static_cast<void*>(cs));
        std::fflush(stderr);
        std::abort();
    }
    return static_cast<CritSec*>(cs->impl);
}
}  // namespace

void Kernel::InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) Fatal("InitializeCriticalSection(NULL)");
    *cs = CRITICAL_SECTION{};
    cs->impl = new CritSec();
}

void Kernel::DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs || !cs->impl) return;  // deleting twice, or a never-initialised record: nothing to free
    CritSec* c = static_cast<CritSec*>(cs->impl);
    {
        std::lock_guard lk(impl_->mu);
        if (!c->waiters.empty()) Fatal("DeleteCriticalSection while threads wait to enter it");
    }
    delete c;
    cs->impl = nullptr;
}

void Kernel::EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "EnterCriticalSection");
    std::unique_lock lk(impl_->mu);
    ThreadRec* self = impl_->Self();
    DWORD me = self ? self->id : ForeignThreadId();
    if (c->recursion == 0) {
        c->ownerId = me;
        c->recursion = 1;
        return;
    }
    if (c->ownerId == me) {
        ++c->recursion;
        return;
    }
    if (!self) Fatal("EnterCriticalSection would block on a host thread that is not a simulated thread");
    c->waiters.push_back(self);
    self->csWait = c;
    self->spinCount = 0;
    impl_->Block(lk, self);
    self->csWait = nullptr;
}

BOOL Kernel::TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "TryEnterCriticalSection");
    std::lock_guard lk(impl_->mu);
    ThreadRec* self = impl_->Self();
    DWORD me = self ? self->id : ForeignThreadId();
    if (c->recursion == 0) {
        c->ownerId = me;
        c->recursion = 1;
        return TRUE;
    }
    if (c->ownerId == me) {
        ++c->recursion;
        return TRUE;
    }
    return FALSE;
}

void Kernel::LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "LeaveCriticalSection");
    std::lock_guard lk(impl_->mu);
    ThreadRec* self = impl_->Self();
    DWORD me = self ? self->id : ForeignThreadId();
    if (c->recursion == 0 || c->ownerId != me) {
        Fatal("LeaveCriticalSection by a thread that does not own the critical section");
    }
    if (--c->recursion > 0) return;
    c->ownerId = 0;
    if (c->waiters.empty()) return;
    // Ownership passes straight to the waiter of highest priority (first come among
    // equals), so a thread that leaves and re-enters at once cannot starve it.
    auto best = c->waiters.begin();
    for (auto it = c->waiters.begin(); it != c->waiters.end(); ++it) {
        if ((*it)->priority < (*best)->priority) best = it;
    }
    ThreadRec* next = *best;
    c->waiters.erase(best);
    c->ownerId = next->id;
    c->recursion = 1;
    impl_->MakeRunnable(next);
    impl_->NotifyIdle();
}

// ---------------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------------
DWORD Kernel::WaitForMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || waitAll) {
        // Waiting for all objects at once is not supported by this platform.
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    WaitList objects(count);
    std::unique_lock lk(impl_->mu);
    for (DWORD i = 0; i < count; ++i) {
        objects.data()[i] = impl_->LookupWaitableLocked(handles[i]);
        if (!objects.data()[i]) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return impl_->WaitLocked(lk, objects.data(), count, timeoutMs);
}

DWORD Kernel::WaitObjects(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD timeoutMs) {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::unique_lock lk(impl_->mu);
    return impl_->WaitLocked(lk, objects.data(), objects.size(), timeoutMs);
}

void Kernel::Sleep(DWORD ms) {
    auto& k = *impl_;
    std::unique_lock lk(k.mu);
    ThreadRec* self = k.Self();
    if (!self) {
        std::fprintf(stderr, "sim: Sleep was refused: host thread is not a simulated thread\n");
        return;
    }
    if (k.shuttingDown) {
        k.Yield(lk, self);
        return;
    }
    if (ms == 0) {
        if (k.ChargeSpin(self)) {
            k.ChargedSleep(lk, self);
        } else {
            k.Yield(lk, self);  // lets runnable threads of the same or higher priority go first
        }
        return;
    }
    if (ms == INFINITE) {
        self->spinCount = 0;
        k.Block(lk, self);
        return;
    }
    k.SleepFor(lk, self, ms);
}

// ---------------------------------------------------------------------------------
// Controller
// ---------------------------------------------------------------------------------
void Kernel::Advance(std::chrono::milliseconds d) {
    uint64_t target = clock_.NowMs() + static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
    AdvanceTo(target, nullptr);
}

bool Kernel::AdvanceTo(uint64_t target, const std::function<bool()>* stopEarly) {
    auto& k = *impl_;
    std::unique_lock lk(k.mu);
    if (k.Self() != k.controller) Fatal("Advance/Settle/RunUntil must be called on the controller thread");
    if (k.controllerInAdvance) Fatal("Advance called from inside a posted function");
    for (;;) {
        bool ranPosts = !k.posts.empty();
        k.RunPosts(lk);
        k.JoinZombies(lk);
        if (ranPosts && stopEarly) {
            lk.unlock();
            bool stop = (*stopEarly)();
            lk.lock();
            if (stop) return true;
        }
        k.controllerInAdvance = true;
        k.advanceTarget = target;
        k.controller->spinCount = 0;  // letting the simulation run is really blocking
        k.Block(lk, k.controller);
        k.controllerInAdvance = false;
        if (k.posts.empty() && k.Now() >= target) break;
    }
    k.JoinZombies(lk);
    return false;
}

bool Kernel::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    uint64_t end = clock_.NowMs() + static_cast<uint64_t>(std::max<int64_t>(0, limit.count()));
    Settle();
    for (;;) {
        if (pred()) return true;
        uint64_t now = clock_.NowMs();
        if (now >= end) return false;
        uint64_t next;
        {
            std::lock_guard lk(impl_->mu);
            next = std::max(now, std::min(impl_->EarliestEligibleDeadline(), end));
        }
        // Posted functions may make the predicate true between clock steps.
        if (AdvanceTo(next, &pred)) return true;
    }
}

void Kernel::SetFrozen(bool frozen) {
    std::lock_guard lk(impl_->mu);
    if (frozen)
        impl_->Freeze();
    else
        impl_->Thaw();
}

bool Kernel::IsFrozen() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frozen;
}

void Kernel::MarkCurrentThreadExempt(bool exempt) {
    std::lock_guard lk(impl_->mu);
    if (ThreadRec* self = impl_->Self()) self->exempt = exempt;
}

void Kernel::Post(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->posts.push_back(std::move(fn));
    impl_->NotifyIdle();
}

void Kernel::SetFaults(KernelFaults faults) {
    std::lock_guard lk(impl_->mu);
    impl_->faults = std::move(faults);
}

void Kernel::SetSwitchObserver(std::function<void(uint64_t, DWORD)> observer) {
    std::lock_guard lk(impl_->mu);
    impl_->switchObserver = std::move(observer);
}

}  // namespace sim::ce
