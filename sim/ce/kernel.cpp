/*
 * Runs a simulated operating system inside one host process: handles, events, local memory,
 * threads, critical sections, waits and the clock. The public calls check their arguments, take
 * the kernel lock and leave scheduling to Impl, whose records and run queue they share; most
 * failures are reported through the last error. The host thread that constructs the kernel becomes
 * its controller, and that same thread must drive the clock and shut the kernel down. While the
 * controller is blocked in AdvanceTo the simulated threads get their turns, and posted functions
 * run on the controller between those stretches. At shutdown the threads are run to their end
 * first, then the handle table is emptied, and last the kernel stops being the current one.
 */
#include "ce/kernel.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ce/kernel_impl.h"
#include "ce/textconv.h"
#include "ce/thread_state.h"

namespace sim::ce {

namespace {

std::atomic<uint64_t> g_preemptionDraws{0};  // see Kernel::PreemptionDrawsInProcess

// Keeps ASCII and puts one question mark for each other UTF-16 unit, so a character outside the
// basic plane, a surrogate pair, becomes two of them.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += (c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

// The symbol of a start routine when the dynamic linker knows it, else its address.
std::string RoutineName(void* address) {
    // Zeroed first, because the module test further down reads these fields even when dladdr fails
    // and has filled in nothing.
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled) ? demangled : info.dli_sname;
        // The demangler returns a malloc'ed buffer, copied into the string by now; on failure the
        // pointer is null, which free accepts.
        std::free(demangled);
        return name;
    }
    if (info.dli_fname && info.dli_fbase) {
        std::string module = info.dli_fname;
        // With no slash in the path find_last_of gives npos, and npos + 1 wraps to 0, so the whole
        // name is kept.
        module = module.substr(module.find_last_of('/') + 1);
        return module + "+" + KernelHex(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    return "thread@" + KernelHex(reinterpret_cast<uintptr_t>(address));
}

// Ids are multiples of 4 like handle values: the controller, serial 0, has 0x1000, and serials 1
// and 2 give 0x1004 and 0x1008. They would meet the range of foreign threads at 0x40000000 after
// 268,434,432 serials.
DWORD ThreadIdForSerial(uint64_t serial) { return static_cast<DWORD>(0x1000 + 4 * serial); }

// Host threads that are not simulated threads get ids from a range of their own.
DWORD ForeignThreadId() {
    // The counter is shared by the whole process, and each host thread draws from it once, at its
    // first call here. A thread therefore keeps its id for life, which critical section ownership
    // relies on: Enter and Leave must see the same value.
    static std::atomic<DWORD> next{0x40000000};
    thread_local DWORD id = next.fetch_add(4);
    return id;
}

}  // namespace

// The routine's name in the form the fault rules take as a target; CreateThread passes it to
// faults_, so it is the same text as the new thread's own name.
std::u16string RoutineTarget(LPTHREAD_START_ROUTINE start) {
    return text::FromUtf8(RoutineName(reinterpret_cast<void*>(start)));
}

std::string KernelHex(uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
    return buf;
}

// Ends the process with the message flushed to stderr. It does not return or unwind, so callers
// may hold the kernel lock and need no code for the case after it.
[[noreturn]] void KernelFatal(const char* what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

DWORD& CurrentLastError() { return t_lastError; }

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

std::string ThreadObject::Describe() const { return "thread " + KernelHex(id_) + " (" + name_ + ")"; }

// ---------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------
Clock::Clock(const SystemOptions& options)
    : initialTicks_(options.initialTickCount),
      wallOffset100ns_(static_cast<int64_t>(options.bootWallTime100ns)),
      rtcSetTo_(options.initialRtcSeconds),
      biasMinutes_(options.timeZoneBiasMinutes) {}

// Stores the distance between wall time and the running clock, not the wall time itself, so the
// time set goes on moving with the clock. One millisecond is 10,000 units of 100 ns: setting
// 50,000,000 when NowMs is 2000 stores 30,000,000. The distance is signed because a time smaller
// than the elapsed one makes it negative.
void Clock::SetWallTime100ns(uint64_t value) {
    wallOffset100ns_.store(static_cast<int64_t>(value) - static_cast<int64_t>(NowMs() * 10000));
}

void Clock::StepWallTime(int64_t delta100ns) { wallOffset100ns_.fetch_add(delta100ns); }

void Clock::StopTicks() {
    // The flag bit says that the other bits are a frozen tick reading. A second stop changes
    // nothing, so the reading of the first one stays.
    if (!(ticks_.load() & kStopped)) ticks_.store(kStopped | RunningMs());
}

void Clock::RestartTicks() {
    const uint64_t ticks = ticks_.load();
    // Turns the frozen reading back into an offset from the clock, so that ticks go on from where
    // they stopped: frozen at 500 and restarted at NowMs 800, it stores 300, and 800 - 300 is 500
    // again. The stop flag is masked out first; without a stop before it, the call does nothing.
    if (ticks & kStopped) ticks_.store(NowMs() - (ticks & ~kStopped));
}

void Clock::SetRtcSeconds(uint32_t seconds) {
    rtcSetAtMs_.store(NowMs());
    rtcSetTo_.store(seconds);
}


// ---------------------------------------------------------------------------------
// Construction and shutdown
// ---------------------------------------------------------------------------------
Kernel::Kernel(const SystemOptions& options)
    : mode_(options.clockMode), clock_(options), impl_(std::make_unique<Impl>(*this, options)) {
    // Written as a negation so that NaN is refused along with zero and negative speeds.
    if (options.clockMode == ClockMode::RealTime && !(options.realTimeSpeed > 0)) {
        KernelFatal("real-time mode needs a positive realTimeSpeed");
    }
    auto& k = *impl_;
    // The constructing host thread gets a record like any simulated thread, so the scheduler can
    // block it, yield from it and let it own critical sections. It is not put into the thread map
    // or counted as live, so shutdown does not wait for it.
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
    preemptionSeed_ = options.preemptionSeed;
    // A seed in the options wins over the environment variable. Base 0 lets the variable be
    // decimal, octal or 0x-prefixed hex; text that is no number parses to 0, which leaves
    // preemption off.
    if (preemptionSeed_ == 0) {
        if (const char* env = std::getenv("BATT_SIM_PREEMPT_SEED")) preemptionSeed_ = std::strtoull(env, nullptr, 0);
    }
    preemptive_ = preemptionSeed_ != 0;
    if (preemptive_) {
        k.preemptionRng.seed(preemptionSeed_);
        // Static, so the seed is announced once per process, by the first preemptive kernel,
        // however many kernels follow it.
        static std::atomic<bool> named{false};
        if (!named.exchange(true)) {
            std::fprintf(stderr, "sim: seeded preemption, seed %llu (BATT_SIM_PREEMPT_SEED=%llu replays this run)\n",
                         static_cast<unsigned long long>(preemptionSeed_),
                         static_cast<unsigned long long>(preemptionSeed_));
        }
    }
    // Must come after preemptive_ is settled, since it depends on it. The controller's record
    // takes its value from this flag just below, and CreateThread does the same for later threads.
    k.inlineCritSecs = k.mu.serial() && !preemptive_;
    if (k.inlineCritSecs) c->inlineCritSecOnce = CritSec::OwnedOnceBy(c->id);
    SetCurrentThreadRec(c);
    // The slot is claimed by a compare-exchange, so of two kernels constructed at the same time
    // one succeeds and the other ends the process. This is the last step: whoever finds the kernel
    // through current_ finds it fully set up.
    Kernel* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
        KernelFatal("a kernel already exists; only one simulated system may run at a time");
    }
}

Kernel::~Kernel() {
    StopThreads();
    auto& k = *impl_;
    KernelLock lk(k.mu);
    // Objects may refer to each other; drop the table before the rest of the kernel.
    auto handles = k.handles.TakeAll();
    // The objects are destroyed without the lock, so a destructor may call back into the kernel.
    // current_ is cleared after that, which keeps this kernel reachable for such calls.
    lk.unlock();
    handles.clear();
    SetCurrentThreadRec(nullptr);
    current_.store(nullptr, std::memory_order_release);
}

// Ends the simulated threads by making their waits fail: each round releases the blocked ones with
// WAIT_FAILED and yields, so that they can run on and return from their start routines. A thread
// that blocks again is released in the next round, up to kShutdownRounds; after that the threads
// are dumped and the process is aborted.
void Kernel::StopThreads() {
    auto& k = *impl_;
    KernelLock lk(k.mu);
    if (k.Self() != k.controller) KernelFatal("the kernel must be shut down on its controller thread");
    // Makes a repeated call harmless: the destructor calls this again after an explicit shutdown.
    if (k.shuttingDown && k.live == 0) return;
    // Set before any thread is let run: from here on CreateThread refuses new threads, so live can
    // only fall, and Sleep merely yields.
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
        // The queued threads are copied out before the queue is cleared, since the walk needs the
        // queue's links and MakeRunnable puts the same records back in.
        for (ThreadRec* t = k.runq.front(); t; t = k.runq.next(t)) queued.push_back(t);
        k.runq.clear();
        for (ThreadRec* t : queued) k.MakeRunnable(t);
    }
    for (unsigned round = 0; k.live > 0; ++round) {
        if (round == kShutdownRounds) {
            std::fprintf(stderr, "sim: simulated threads did not end at shutdown:\n");
            k.DumpThreads();
            KernelFatal("giving up on shutdown");
        }
        for (const auto& [serial, t] : k.threads) {
            // A thread waiting for a critical section is left alone, because EnterContended takes
            // its return from Block as proof of ownership. Releasing it here would let it into a
            // section another thread still owns; it gets its turn when the owner leaves and PassOn
            // picks it.
            if (t->state == ThreadState::Blocked && !t->csWait) k.Release(t.get(), WAIT_FAILED);
        }
        k.Yield(lk, k.controller);
    }
    k.JoinZombies(lk);
}

// A point where the running thread may lose its turn. It does nothing for the controller, for host
// threads without a record, for a thread that is not the running one, or during shutdown.
void Kernel::Preempt() {
    auto& k = *impl_;
    KernelLock lk(k.mu);
    ThreadRec* self = k.Self();
    if (!self || self->controller || self != k.running || k.shuttingDown) return;
    // The first runnable thread that may run now: the run queue is ordered by priority.
    const ThreadRec* best = nullptr;
    for (const ThreadRec* t = k.runq.front(); t; t = k.runq.next(t)) {
        if (k.Eligible(t)) {
            best = t;
            break;
        }
    }
    // A smaller number is a higher priority. If the caller has 251, a best candidate of 252
    // changes nothing, one of 250 takes over at once without a draw, and one of 251 goes to the
    // draw below.
    if (!best || best->priority > self->priority) return;
    if (best->priority == self->priority) {
        g_preemptionDraws.fetch_add(1, std::memory_order_relaxed);
        // Among equals one draw in kSliceEndsOneIn ends the slice on average. The generator is
        // seeded and advanced here just for such ties, so an extra draw elsewhere would change the
        // schedule a given seed replays.
        if (k.preemptionRng() % Impl::kSliceEndsOneIn != 0) return;
    }
    k.Yield(lk, self);
}

uint64_t Kernel::PreemptionDrawsInProcess() { return g_preemptionDraws.load(std::memory_order_relaxed); }

std::atomic<Kernel*> Kernel::current_{nullptr};

void Kernel::NoCurrentKernel() { KernelFatal("a platform function was called with no simulated system running"); }

// True for the controller too, since the constructor gives it a record.
bool Kernel::IsKernelThread() const {
    std::lock_guard lk(impl_->mu);
    return impl_->Self() != nullptr;
}

// ---------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------
HANDLE Kernel::AddHandle(std::shared_ptr<KObject> object) {
    // The table would hand out a value for a null object that Find then does not recognise, and
    // its slot could not be freed through Remove.
    if (!object) return nullptr;
    std::lock_guard lk(impl_->mu);
    return impl_->AddHandleLocked(std::move(object));
}

std::shared_ptr<KObject> Kernel::LookupObject(HANDLE h) const {
    // Reads the table and copies one reference, calling nothing: a fast path of the lock
    // (see FastPathLock), the flag's case first.
    if (impl_->mu.serial()) [[likely]] return impl_->LookupLocked(h);
    std::lock_guard lk(impl_->mu);
    return impl_->LookupLocked(h);
}

bool Kernel::CloseHandle(HANDLE h) {
    std::shared_ptr<KObject> dropped;  // destroyed after the lock is released
    std::lock_guard lk(impl_->mu);
    // The pseudo handle has no table entry, so closing it succeeds and changes nothing.
    if (h == kCurrentThreadPseudoHandle) return true;
    const auto* entry = impl_->handles.Find(h);
    if (!entry) return false;
    // Read before Remove, which resets the slot's extra data that entry points to.
    Waitable* const waitable = entry->extra.waitable;
    dropped = impl_->handles.Remove(h);
    // WaitForSingle holds no reference to what it waits for, so an object whose handle goes away
    // during such a wait has to be kept here.
    impl_->KeepWhileWaitedOn(dropped, waitable);
    return true;
}

size_t Kernel::HandleCount() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handles.size();
}

size_t Kernel::HandleSlots() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handles.slots();
}

// ---------------------------------------------------------------------------------
// Waitables and events
// ---------------------------------------------------------------------------------
void Kernel::Modify(Waitable& w, const std::function<void()>& change) {
    std::lock_guard lk(impl_->mu);
    // Runs under the lock, so the change and the waking of waiters are one step for other threads.
    // The function should stay short and not call back into methods that take the lock.
    change();
    impl_->WakeWaiters(w);
}

bool Kernel::ModifyEvent(Event& e, DWORD op) {
    // Unlike EventModifyHandle, this reports an unknown operation by its result alone and leaves
    // the last error as it was.
    if (op != EVENT_SET && op != EVENT_RESET && op != EVENT_PULSE) return false;
    std::lock_guard lk(impl_->mu);
    impl_->ApplyEvent(e, op);
    return true;
}

bool Kernel::EventModifyHandle(HANDLE h, DWORD op) {
    std::lock_guard lk(impl_->mu);
    // The handle is checked before the operation, so when both are bad the caller sees
    // ERROR_INVALID_HANDLE.
    Event* e = impl_->EventLocked(h);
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
    // A null name and an empty one both mean an unnamed event, which is not entered in namedEvents
    // and which OpenEvent cannot find.
    std::u16string n = name ? std::u16string(name) : std::u16string();
    std::lock_guard lk(impl_->mu);
    auto& k = *impl_;
    // An injected fault comes before the name lookup, so it can also fail a call that would have
    // returned an existing event.
    if (DWORD error = 0; faults_.Fails("CreateEvent", n, ERROR_NOT_ENOUGH_MEMORY, &error)) {
        ::SetLastError(error);
        return nullptr;
    }
    if (!n.empty()) {
        auto it = k.namedEvents.find(n);
        if (it != k.namedEvents.end()) {
            // The map holds weak references, so a name does not keep its event alive. Once the
            // last reference is gone lock() gives null, the stale entry is erased and the name
            // gets a new event.
            if (auto existing = it->second.lock()) {
                // The existing object; the reset mode and initial state asked for are ignored.
                HANDLE h = k.AddHandleLocked(existing);
                ::SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
            k.namedEvents.erase(it);
        }
    }
    // A new event also sets the last error, to success, so the caller can tell it from the
    // ERROR_ALREADY_EXISTS of an existing one.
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
    // An entry whose event has died counts as not found; it stays in the map until CreateEvent
    // meets the name again.
    std::shared_ptr<Event> e = it == impl_->namedEvents.end() ? nullptr : it->second.lock();
    if (!e) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return impl_->AddHandleLocked(std::move(e));
}

BOOL Kernel::SetEventData(HANDLE h, DWORD data) {
    std::lock_guard lk(impl_->mu);
    Event* e = impl_->EventLocked(h);
    if (!e) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->data_ = data;
    return TRUE;
}

DWORD Kernel::GetEventData(HANDLE h) {
    std::lock_guard lk(impl_->mu);
    Event* e = impl_->EventLocked(h);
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
    // Armed is asked first so that the size is turned into text just when a rule for this call
    // exists.
    if (DWORD error = 0; faults_.Armed("LocalAlloc") &&
                         faults_.Fails("LocalAlloc", text::FromUtf8(std::to_string(bytes)), ERROR_NOT_ENOUGH_MEMORY, &error)) {
        ::SetLastError(error);
        return nullptr;
    }
    // malloc and calloc may return null for zero bytes, which would look like exhausted memory.
    // One byte is allocated instead, while the table still records the 0 asked for.
    size_t n = bytes ? bytes : 1;
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
    if (!p) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    impl_->allocations.emplace(p, bytes);
    return p;
}

// Follows the platform's reversed convention: null means the block was freed, or that there was
// nothing to free, and the block itself comes back on failure.
HLOCAL Kernel::LocalFree(HLOCAL mem) {
    if (!mem) return nullptr;
    std::lock_guard lk(impl_->mu);
    auto it = impl_->allocations.find(mem);
    if (it == impl_->allocations.end()) {
        // Not a block of LocalAlloc (or freed already): refused rather than corrupting the heap.
        ::SetLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    // The entry goes in the same locked section as the block. If it outlived the free, LocalAlloc
    // could get the same address again and its emplace would leave the old size in place.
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
    // A thread made now could keep StopThreads from ever seeing live reach zero.
    if (k.shuttingDown) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (DWORD error = 0;
        faults_.Armed("CreateThread") && faults_.Fails("CreateThread", RoutineTarget(start), ERROR_NOT_ENOUGH_MEMORY, &error)) {
        ::SetLastError(error);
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
    if (k.inlineCritSecs) t->inlineCritSecOnce = CritSec::OwnedOnceBy(t->id);
    // The thread object is shared with the handles and can outlive the record, so it carries its
    // own copy of the id and name. Its rec_ may be null later, which SetThreadPriority256 checks
    // for.
    t->obj = std::make_shared<ThreadObject>();
    t->obj->rec_ = t;
    t->obj->id_ = t->id;
    t->obj->name_ = t->name;
    try {
        // Comes before the record is listed and counted, so when it throws, the map and both
        // counters are untouched and the record is dropped on return. Just the serial number is
        // used up.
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
    // Kept on the object too, so that it can be read and set through a handle even when the record
    // is gone.
    obj->priority_ = priority;
    ThreadRec* t = obj->rec_;
    if (!t) return TRUE;
    if (t->state == ThreadState::Runnable && RunQueue::contains(t)) {
        // The run queue is ordered by priority, so the record must be taken out under its old
        // value and put back under the new one. During shutdown the run priority stays 0 for all,
        // which keeps the round-robin turns.
        impl_->runq.erase(t);
        t->priority = priority;
        t->runPriority = impl_->shuttingDown ? 0 : priority;
        impl_->runq.insert(t);
    } else {
        // Outside the queue the new number is enough; for a thread waiting to enter a critical
        // section, PassOn reads it at the handover.
        t->priority = priority;
    }
    return TRUE;
}

int Kernel::GetThreadPriority256(HANDLE thread) {
    std::lock_guard lk(impl_->mu);
    auto obj = impl_->LookupThread(thread);
    if (!obj) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        // Outside the 0 to 255 that SetThreadPriority256 accepts, so it cannot be mistaken for a
        // priority.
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
// Entering and leaving return nothing, so misuse cannot be reported to the caller; the process
// ends with the name of the call and the address of the section.
CritSec* CsOf(LPCRITICAL_SECTION cs, const char* call) {
    if (!cs || !cs->impl) [[unlikely]] {
        std::fprintf(stderr, "sim: %s on a critical section that was never initialised (%p)\n", call,
                     static_cast<void*>(cs));
        std::fflush(stderr);
        std::abort();
    }
    return static_cast<CritSec*>(cs->impl);
}
}  // namespace

void Kernel::InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs) KernelFatal("InitializeCriticalSection(NULL)");
    *cs = CRITICAL_SECTION{};
    // The record owns this object until DeleteCriticalSection frees it and clears the pointer,
    // after which CsOf rejects the section.
    cs->impl = new CritSec();
}

void Kernel::DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs || !cs->impl) return;  // deleting twice, or a never-initialised record: nothing to free
    CritSec* c = static_cast<CritSec*>(cs->impl);
    {
        std::lock_guard lk(impl_->mu);
        // A waiting thread's record points at the section through csWait, and the owner would
        // still have to hand it over, so it must not go away under them.
        if (!c->waiters.empty()) KernelFatal("DeleteCriticalSection while threads wait to enter it");
    }
    delete c;
    cs->impl = nullptr;
}

// Entering a free critical section, re-entering an owned one and leaving one nobody
// waits for are the common cases: they touch only the record and the caller's id, and
// the rest (blocking, handing over) lives out of line, so that they stay a few
// instructions under the kernel lock.
void Kernel::EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "EnterCriticalSection");
    {
        FastPathLock lk(impl_->mu);
        ThreadRec* self = impl_->Self();
        if (c->TryTake(self ? self->id : ForeignThreadId())) [[likely]] return;
    }
    // The fast lock is released by the scope above, as EnterContended takes the lock itself.
    impl_->EnterContended(*c);
}

BOOL Kernel::TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "TryEnterCriticalSection");
    std::lock_guard lk(impl_->mu);
    ThreadRec* self = impl_->Self();
    return c->TryTake(self ? self->id : ForeignThreadId()) ? TRUE : FALSE;
}

void Kernel::LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CritSec* c = CsOf(cs, "LeaveCriticalSection");
    {
        FastPathLock lk(impl_->mu);
        ThreadRec* self = impl_->Self();
        const DWORD me = self ? self->id : ForeignThreadId();
        if (c->recursion() == 0 || c->ownerId() != me) [[unlikely]] {
            KernelFatal("LeaveCriticalSection by a thread that does not own the critical section");
        }
        // An inner leave just counts down, even when others wait: recursion 2 becomes 1 and the
        // caller stays owner. At recursion 1 with a waiter the section is left owned and PassOn
        // hands it over.
        if (c->recursion() > 1 || c->waiters.empty()) [[likely]] {
            c->LeaveOnce();
            return;
        }
    }
    impl_->PassOn(*c);
}

// Takes the lock again and tries once more: only a host thread that is not a simulated
// thread (real time) can have left the section in between, and then it is free.
void Kernel::Impl::EnterContended(CritSec& c) {
    KernelLock lk(mu);
    ThreadRec* self = Self();
    if (c.TryTake(self ? self->id : ForeignThreadId())) return;
    // Such a thread has no record to put on the waiters list or to block.
    if (!self) KernelFatal("EnterCriticalSection would block on a host thread that is not a simulated thread");
    c.waiters.push_back(self);
    // Tells StopThreads that this is a wait it must not release.
    self->csWait = &c;
    self->spinCount = 0;
    // When this returns, PassOn has already written this thread in as owner and taken it off the
    // list, so nothing is tried again.
    Block(lk, self);
    self->csWait = nullptr;
}

// The last Leave of a section others wait for (the caller owns it once still; the lock
// is taken again, and nobody can enter the section in between). Ownership passes
// straight to the waiter of highest priority (first come among equals), so a thread
// that leaves and re-enters at once cannot starve it.
void Kernel::Impl::PassOn(CritSec& c) {
    std::lock_guard lk(mu);
    c.word = 0;
    if (c.waiters.empty()) return;
    auto best = c.waiters.begin();
    for (auto it = c.waiters.begin(); it != c.waiters.end(); ++it) {
        // The strict comparison keeps the earliest among equals, since waiters are appended in
        // order of arrival: with priorities 251, 250, 250 the second one is chosen.
        if ((*it)->priority < (*best)->priority) best = it;
    }
    ThreadRec* next = *best;
    c.waiters.erase(best);
    // Ownership is written before the waiter is made runnable, so no other thread finds the
    // section free before it runs.
    c.word = CritSec::OwnedOnceBy(next->id);
    MakeRunnable(next);
    NotifyIdle();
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
    auto& k = *impl_;
    KernelLock lk(k.mu);
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        // All handles are resolved before anything is waited for, so one bad handle fails the call
        // without consuming a signal from the others. The array cannot overflow, as count was
        // checked above.
        objects[i] = k.WaitableLocked(handles[i]);
        if (!objects[i]) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    ThreadRec* self = k.Self();
    if (auto result = k.WaitAtOnce(lk, self, objects, count, timeoutMs)) return *result;
    // The handles may be closed while the thread waits: the wait holds its own references.
    WaitRefs refs(count);
    // Taken just when the wait is going to block; one that is answered at once copies no
    // references.
    for (DWORD i = 0; i < count; ++i) refs[i] = k.LookupLocked(handles[i]);
    return k.WaitBlocked(lk, self, objects, count, timeoutMs);
}

// The one-handle wait looks its handle up once and takes no reference to the object:
// should its handle be closed while the wait blocks, the kernel keeps the object until
// no wait lists it (Impl::orphans).
DWORD Kernel::WaitForSingle(HANDLE handle, DWORD timeoutMs) {
    // The pseudo handle has no table entry for the lookup below to find, so it takes the general
    // path.
    if (handle == kCurrentThreadPseudoHandle) return WaitForMultiple(1, &handle, FALSE, timeoutMs);
    auto& k = *impl_;
    KernelLock lk(k.mu);
    auto* entry = k.handles.Find(handle);
    Waitable* object = entry ? entry->extra.waitable : nullptr;
    if (!object) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    ThreadRec* self = k.Self();
    // Copied out of the entry before waiting: the entry lies in the table's vector, which another
    // thread's new handle can move while this one is blocked.
    Event* const event = entry->extra.event;
    if (auto result = event ? k.WaitAtOnce(lk, self, &event, 1, timeoutMs) : k.WaitAtOnce(lk, self, &object, 1, timeoutMs))
        return *result;
    return k.WaitBlocked(lk, self, &object, 1, timeoutMs);
}

DWORD Kernel::WaitObjects(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD timeoutMs) {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Waitable* raw[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < objects.size(); ++i) raw[i] = objects[i].get();
    auto& k = *impl_;
    KernelLock lk(k.mu);
    ThreadRec* self = k.Self();
    if (auto result = k.WaitAtOnce(lk, self, raw, objects.size(), timeoutMs)) return *result;
    return k.WaitBlocked(lk, self, raw, objects.size(), timeoutMs);  // the caller holds the references
}

void Kernel::Sleep(DWORD ms) {
    auto& k = *impl_;
    KernelLock lk(k.mu);
    ThreadRec* self = k.Self();
    if (!self) {
        std::fprintf(stderr, "sim: Sleep was refused: host thread is not a simulated thread\n");
        return;
    }
    // During shutdown a sleep of any length is just a yield, so threads reach their end without
    // the clock having to move.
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
        // A wait without a deadline; StopThreads releases it along with the other blocked threads.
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
    // The duration becomes an absolute time, so at 1000 ms an advance of 250 runs until 1250. A
    // negative duration counts as 0, which still lets threads that are ready now run.
    uint64_t target = clock_.NowMs() + static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
    AdvanceTo(target, nullptr);
}

bool Kernel::AdvanceTo(uint64_t target, const std::function<bool()>* stopEarly) {
    auto& k = *impl_;
    KernelLock lk(k.mu);
    if (k.Self() != k.controller) KernelFatal("Advance/Settle/RunUntil must be called on the controller thread");
    if (k.controllerInAdvance) KernelFatal("Advance called from inside a posted function");
    for (;;) {
        // Noted before RunPosts empties the list, so that stopEarly is asked only after posts that
        // may have changed its answer.
        bool ranPosts = !k.posts.empty();
        k.RunPosts(lk);
        k.JoinZombies(lk);
        if (ranPosts && stopEarly) {
            // The predicate is the caller's code and may use kernel methods that take the lock.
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
        // The controller can be woken early by a post, so reaching the target is not enough: new
        // posts, or a clock still short of the target, mean another round.
        if (k.posts.empty() && k.Now() >= target) break;
    }
    k.JoinZombies(lk);
    return false;
}

bool Kernel::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    uint64_t end = clock_.NowMs() + static_cast<uint64_t>(std::max<int64_t>(0, limit.count()));
    // Lets what is ready at the present time finish first, so the predicate is not judged in the
    // middle of pending work.
    Settle();
    for (;;) {
        if (pred()) return true;
        uint64_t now = clock_.NowMs();
        if (now >= end) return false;
        uint64_t next;
        {
            std::lock_guard lk(impl_->mu);
            // Steps the clock from one deadline to the next, so the predicate is tested after each
            // instant at which something was due. With now 100 and end 400, a deadline at 150
            // gives 150, one at 900 gives 400, and one already past at 90 gives 100.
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

// Queues a function for the controller, which runs it in AdvanceTo; until the controller advances,
// it stays queued. The notification is for a scheduler that is idle, which would otherwise not
// notice the new work.
void Kernel::Post(std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->posts.push_back(std::move(fn));
    impl_->NotifyIdle();
}

void Kernel::SetSwitchObserver(SwitchObserverFn observer, void* context) {
    std::lock_guard lk(impl_->mu);
    impl_->switchObserver = observer;
    // Removing the observer also drops the context, so no pointer to the caller's data is kept.
    impl_->switchObserverContext = observer ? context : nullptr;
}

}  // namespace sim::ce
