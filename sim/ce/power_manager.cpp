/*
 * Keeps the reported power state of a simulated handheld and carries it through suspend and
 * resume. A suspend request goes through BeginSuspend, which publishes a Session and starts a
 * power thread; that thread runs RunSession, which freezes the kernel, powers the drivers down,
 * waits, and then undoes it all in order. Wakes, alarms and the suspend watch only change fields
 * under mutex_ and then signal wake_, so the power thread alone performs the resume. mutex_ guards
 * the shared fields and is released before calls into drivers, the watch or a kernel wait, because
 * those may need it again. The C functions at the end forward to the one published instance.
 */
#include "ce/power_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ce/device_manager.h"
#include "ce/kernel.h"

namespace sim::ce {
namespace {

constexpr int kPowerThreadPriority = 0;

// The power manager the platform calls reach. It is published for its whole life,
// destructor included, rather than reached through System::power(): System releases
// its pointer before the destructor runs, and the destructor still has drivers calling
// back (see ~PowerManager).
std::atomic<PowerManager*> g_powerManager{nullptr};

// Ends the process rather than returning an error, so a platform call must fall between the
// constructor's store and the destructor's clearing of the pointer.
PowerManager& CurrentPowerManager() {
    PowerManager* pm = g_powerManager.load();
    if (!pm) {
        std::fprintf(stderr, "sim: a power manager call was made with no System running\n");
        std::abort();
    }
    return *pm;
}

// What a SetSystemPowerState request asks for.
struct Target {
    // On is kept apart from Set because during a suspend it means a wake, while any Set request is
    // then refused as busy.
    enum class Kind { On, Set, Suspend, Unsupported, Invalid } kind = Kind::Invalid;
    std::u16string name;
    DWORD flags = 0;  // the flags reported in that state
};

Target SuspendTarget(bool critical) {
    if (critical) return {Target::Kind::Suspend, u"critical", POWER_STATE_SUSPEND | POWER_STATE_CRITICAL};
    return {Target::Kind::Suspend, u"suspend", POWER_STATE_SUSPEND};
}

// The first match wins, so the order decides mixed flags: off, reset or boot refuse the whole
// request, and critical is tested before suspend because a critical request may carry both bits.
// For example, SUSPEND | CRITICAL gives "critical", and ON | USERIDLE gives "useridle".
Target FromFlags(DWORD flags) {
    if (flags & (POWER_STATE_OFF | POWER_STATE_RESET | POWER_STATE_BOOT)) return {Target::Kind::Unsupported, {}, 0};
    if (flags & POWER_STATE_CRITICAL) return SuspendTarget(true);
    if (flags & POWER_STATE_SUSPEND) return SuspendTarget(false);
    if (flags & POWER_STATE_UNATTENDED) return {Target::Kind::Set, u"unattended", POWER_STATE_UNATTENDED};
    if (flags & POWER_STATE_USERIDLE) return {Target::Kind::Set, u"useridle", POWER_STATE_USERIDLE};
    if (flags & POWER_STATE_ON) return {Target::Kind::On, u"on", POWER_STATE_ON};
    return {Target::Kind::Invalid, {}, 0};
}

// Folds only ASCII letters, so the match does not depend on a locale: "UserIdle" becomes
// "useridle". The whole name must match.
Target FromName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (folded == u"on") return FromFlags(POWER_STATE_ON);
    if (folded == u"useridle") return FromFlags(POWER_STATE_USERIDLE);
    if (folded == u"unattended") return FromFlags(POWER_STATE_UNATTENDED);
    if (folded == u"suspend") return SuspendTarget(false);
    if (folded == u"critical") return SuspendTarget(true);
    return {Target::Kind::Invalid, {}, 0};
}

}  // namespace

// One suspend, from the request to the resume.
struct PowerManager::Session {
    // Manual-reset and initially unset, so one set releases every thread that joined this suspend,
    // including one that starts waiting after the resume.
    std::shared_ptr<Event> resumed = std::make_shared<Event>(true, false);  // set at the resume
};

PowerManager::PowerManager(Kernel& kernel, DeviceManager& devices, size_t recordCapacity)
    : kernel_(kernel),
      devices_(devices),
      wake_(std::make_shared<Event>(false, false)),
      messages_(recordCapacity),
      requests_(recordCapacity),
      transitions_(recordCapacity) {
    state_ = {u"on", POWER_STATE_ON};
    g_powerManager.store(this);
}

PowerManager::~PowerManager() {
    Wake();
    std::shared_ptr<ThreadObject> thread;
    {
        std::lock_guard lock(mutex_);
        thread = lastPowerThread_;
    }
    // The wait is made without mutex_, since the power thread needs that lock to finish its
    // resume. Drivers are unloaded only afterwards, so PowerUpAll does not overlap the unloading.
    if (thread) kernel_.WaitObjects({thread}, INFINITE);
    devices_.UnloadAll();
    g_powerManager.store(nullptr);
}

uint64_t PowerManager::Now() const { return kernel_.clock().NowMs(); }

BOOL PowerManager::PowerPolicyNotify(DWORD message, DWORD data) {
    std::lock_guard lock(mutex_);
    messages_.Add({Now(), message, data});
    return TRUE;
}

// Works on a copy of the state, so no lock is held while caller memory is written. With room for 4
// characters, "suspend" is cut to "sus" and 4 characters are copied, terminator included. With
// bufferChars 0 no name is written and the call can still succeed.
DWORD PowerManager::GetSystemPowerState(LPWSTR buffer, DWORD bufferChars, PDWORD flags) {
    SystemPowerState state = State();
    if (buffer && bufferChars > 0) {
        std::u16string text = state.name.substr(0, bufferChars - 1);
        if (!CeSafeCopyMemory(buffer, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))))
            return ERROR_INVALID_PARAMETER;
    }
    if (flags && !CeSafeCopyMemory(flags, &state.flags, sizeof(DWORD))) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

DWORD PowerManager::SetSystemPowerState(LPCWSTR name, DWORD flags, DWORD options) {
    std::u16string requested = name ? std::u16string(name) : std::u16string();
    // A name takes precedence over the flags; an empty name counts as no name.
    Target target = requested.empty() ? FromFlags(flags) : FromName(requested);
    // Takes mutex_ itself, so it must not be called with the lock held.
    auto record = [&](DWORD result) {
        std::lock_guard lock(mutex_);
        requests_.Add({Now(), requested, flags, options, result});
        return result;
    };
    switch (target.kind) {
        case Target::Kind::Invalid:
            return record(ERROR_INVALID_PARAMETER);
        case Target::Kind::Unsupported:
            return record(ERROR_NOT_SUPPORTED);
        case Target::Kind::On:
            // With no suspend to end, Wake returns false and "on" is set like any other state.
            if (Wake()) return record(ERROR_SUCCESS);
            [[fallthrough]];
        case Target::Kind::Set: {
            std::lock_guard lock(mutex_);
            DWORD result = ERROR_SUCCESS;
            if (session_)
                result = ERROR_BUSY;  // a suspended handheld takes no other state but "on"
            else
                state_ = {target.name, target.flags};
            // Added directly because the lock is already held here; calling record would lock
            // mutex_ a second time.
            requests_.Add({Now(), requested, flags, options, result});
            return result;
        }
        case Target::Kind::Suspend:
            break;
    }
    auto session = BeginSuspend(target.flags);
    if (!session) return record(ERROR_NOT_ENOUGH_MEMORY);
    // Recorded before the wait, so the request shows in StateRequests while its caller is still
    // blocked.
    record(ERROR_SUCCESS);
    // Blocks until the resume (a host thread outside the simulation returns at once).
    kernel_.WaitObjects({session->resumed}, INFINITE);
    return ERROR_SUCCESS;
}

BOOL PowerManager::CeSetPowerOnEvent(HANDLE event) {
    auto e = kernel_.Lookup<Event>(event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    // Holds the event object rather than the handle, and registering the same event again adds
    // nothing, so a resume sets it once.
    if (std::find(powerOnEvents_.begin(), powerOnEvents_.end(), e) == powerOnEvents_.end())
        powerOnEvents_.push_back(std::move(e));
    return TRUE;
}

bool PowerManager::Suspend(DWORD flags) {
    {
        std::lock_guard lock(mutex_);
        if (session_) return false;
    }
    return BeginSuspend((flags & POWER_STATE_CRITICAL) ? POWER_STATE_CRITICAL : POWER_STATE_SUSPEND) != nullptr;
}

// Publishes the session, the suspended flag and the new state under one lock, so a second request
// either sees no suspend or joins this one. If the thread cannot be created, the previous state is
// put back and null is returned.
std::shared_ptr<PowerManager::Session> PowerManager::BeginSuspend(DWORD requestFlags) {
    Target target = SuspendTarget((requestFlags & POWER_STATE_CRITICAL) != 0);
    std::shared_ptr<Session> session;
    SystemPowerState before;
    {
        std::lock_guard lock(mutex_);
        if (session_) return session_;  // joins the suspend under way
        session = session_ = std::make_shared<Session>();
        suspended_.store(true, std::memory_order_release);
        before = state_;
        state_ = {target.name, target.flags};
        // A wake requested during a start that then failed would leave these set and end this
        // suspend at once.
        wakeRequested_ = false;
        userWake_ = false;
        // An overdue alarm would wake the handheld immediately. At time 800 an alarm for 500 is
        // dropped, while one for 1200 stays and ends this suspend.
        if (alarmMs_ && *alarmMs_ <= Now()) alarmMs_.reset();
    }
    HANDLE thread = kernel_.CreateThread(&PowerManager::PowerThread, this, 0, nullptr);
    if (!thread) {
        std::lock_guard lock(mutex_);
        session_.reset();
        suspended_.store(false, std::memory_order_release);
        state_ = before;
        return nullptr;
    }
    kernel_.SetThreadPriority256(thread, kPowerThreadPriority);
    // The object is looked up before the handle is closed; the destructor later waits on it.
    auto object = kernel_.Lookup<ThreadObject>(thread);
    kernel_.CloseHandle(thread);
    std::lock_guard lock(mutex_);
    ++suspends_;
    lastPowerThread_ = std::move(object);
    return session;
}

// Its own shared_ptr keeps the Session alive after RunSession clears session_, since the resumed
// event is set after that.
DWORD PowerManager::PowerThread(LPVOID self) {
    auto* pm = static_cast<PowerManager*>(self);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(pm->mutex_);
        session = pm->session_;
    }
    if (session) pm->RunSession(*session);
    return 0;
}

void PowerManager::RunSession(Session& session) {
    // The exemption comes first, or the freeze would stop this thread too.
    kernel_.MarkCurrentThreadExempt(true);
    kernel_.SetFrozen(true);
    {
        std::lock_guard lock(mutex_);
        transitions_.Add({PowerTransition::Kind::Suspend, Now(), state_.name, state_.flags, 0});
        transitionCount_.fetch_add(1, std::memory_order_release);
    }
    // Called without mutex_, so a driver can call back into the power manager from its power-down.
    devices_.PowerDownAll();

    uint64_t nextWatchMs = 0;  // 0: no watch scheduled
    // Each pass rereads the alarm, wake request and watch, then sleeps until the nearest deadline.
    // With a period of 100 and an alarm at 1250, starting at 1000, the watch is due at 1100 and
    // 1200; the next would be 1300, so the last wait is 50 and the alarm ends the loop.
    for (;;) {
        DWORD timeout = INFINITE;
        std::function<void()> watch;
        {
            std::lock_guard lock(mutex_);
            if (alarmMs_ && *alarmMs_ <= Now()) {
                alarmMs_.reset();
                wakeRequested_ = true;
            }
            if (wakeRequested_) break;
            if (watch_ && watchPeriod_.count() > 0) {
                if (nextWatchMs == 0) nextWatchMs = Now() + static_cast<uint64_t>(watchPeriod_.count());
                if (nextWatchMs <= Now()) {
                    // Copied so that it runs outside the lock: it may call RequestWake, and
                    // SetSuspendWatch may replace watch_ meanwhile.
                    watch = watch_;
                    nextWatchMs = Now() + static_cast<uint64_t>(watchPeriod_.count());
                }
            } else {
                // Forgets the schedule, so a watch installed later waits a full period first.
                nextWatchMs = 0;
            }
            uint64_t until = UINT64_MAX;
            if (alarmMs_) until = *alarmMs_;
            if (nextWatchMs != 0) until = std::min(until, nextWatchMs);
            // Capped below INFINITE, so a very distant deadline stays a finite wait; when it ends
            // early the loop computes the rest.
            if (until != UINT64_MAX) timeout = static_cast<DWORD>(std::min<uint64_t>(until - Now(), INFINITE - 1));
        }
        if (watch) {
            watch();  // may request the wake: the loop looks again at once
            continue;
        }
        // Timeouts and signals are treated alike, so a signal left over from before the suspend
        // costs only one extra pass.
        if (kernel_.WaitObjects({wake_}, timeout) == WAIT_FAILED) break;  // the kernel is shutting down
    }

    devices_.PowerUpAll();
    std::vector<std::shared_ptr<Event>> events;
    {
        std::lock_guard lock(mutex_);
        // Taken after PowerUpAll, so an event registered during power-up is set in this same
        // resume; later registrations wait for the next one.
        events.swap(powerOnEvents_);
    }
    for (const auto& e : events) kernel_.ModifyEvent(*e, EVENT_SET);
    {
        // userWake_ is read under the lock that also ends the session, so a Wake arriving while
        // drivers power up still makes a critical suspend resume "on".
        std::lock_guard lock(mutex_);
        // A critical suspend that the user did not end comes back unattended.
        if ((state_.flags & POWER_STATE_CRITICAL) && !userWake_)
            state_ = {u"unattended", POWER_STATE_UNATTENDED};
        else
            state_ = {u"on", POWER_STATE_ON};
        wakeRequested_ = false;
        userWake_ = false;
        session_.reset();
        suspended_.store(false, std::memory_order_release);
        transitions_.Add({PowerTransition::Kind::Resume, Now(), state_.name, state_.flags, events.size()});
        transitionCount_.fetch_add(1, std::memory_order_release);
    }
    kernel_.SetFrozen(false);
    kernel_.MarkCurrentThreadExempt(false);
    // Set last, so a thread released from SetSystemPowerState finds the new state in place and the
    // kernel unfrozen.
    kernel_.ModifyEvent(*session.resumed, EVENT_SET);
}

bool PowerManager::Wake() { return RequestWakeFrom(true); }

bool PowerManager::RequestWake() { return RequestWakeFrom(false); }

// The request is stored before wake_ is signalled, so the power thread finds it when it looks. A
// later board wake does not clear userWake_.
bool PowerManager::RequestWakeFrom(bool user) {
    {
        std::lock_guard lock(mutex_);
        if (!session_) return false;
        wakeRequested_ = true;
        if (user) userWake_ = true;  // the power button wins over a board source
    }
    kernel_.ModifyEvent(*wake_, EVENT_SET);
    return true;
}

void PowerManager::WakeAfter(std::chrono::milliseconds after) {
    {
        std::lock_guard lock(mutex_);
        // Replaces any earlier alarm. A negative delay counts as zero, so the alarm is due at
        // once.
        alarmMs_ = Now() + static_cast<uint64_t>(std::max<int64_t>(after.count(), 0));
    }
    kernel_.ModifyEvent(*wake_, EVENT_SET);  // a power thread waiting re-reads the alarm
}

void PowerManager::SetSuspendWatch(std::chrono::milliseconds period, std::function<void()> watch) {
    {
        std::lock_guard lock(mutex_);
        watchPeriod_ = period;
        watch_ = std::move(watch);
    }
    kernel_.ModifyEvent(*wake_, EVENT_SET);  // a power thread waiting re-reads the watch
}

void PowerManager::SetState(std::u16string name, DWORD flags) {
    std::lock_guard lock(mutex_);
    if (!session_) state_ = {std::move(name), flags};
}

SystemPowerState PowerManager::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Turns true when the suspend is requested, before the drivers are powered down, and false once
// the resume state is set.
bool PowerManager::IsSuspended() const { return suspended_.load(std::memory_order_acquire); }

// Counts only suspends whose power thread was created; joining one under way adds nothing.
size_t PowerManager::SuspendCount() const { return suspends_.load(std::memory_order_relaxed); }

std::vector<PolicyNotification> PowerManager::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_.ToVector();
}

void PowerManager::ClearMessages() {
    std::lock_guard lock(mutex_);
    messages_.Clear();
}

size_t PowerManager::Count(DWORD message) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) { return m.message == message; }));
}

std::vector<PowerStateRequest> PowerManager::StateRequests() const {
    std::lock_guard lock(mutex_);
    return requests_.ToVector();
}

// An entry and its count are updated under the same lock, so a caller that saw TransitionCount
// rise finds the entry here, unless newer ones have pushed it out.
std::vector<PowerTransition> PowerManager::Transitions() const {
    std::lock_guard lock(mutex_);
    return transitions_.ToVector();
}

// Falls to zero when a resume takes the list, before those events are set.
size_t PowerManager::PendingPowerOnEvents() const {
    std::lock_guard lock(mutex_);
    return powerOnEvents_.size();
}

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform calls
// ---------------------------------------------------------------------------------
extern "C" {

BOOL PowerPolicyNotify(DWORD dwMessage, DWORD dwData) {
    return sim::ce::CurrentPowerManager().PowerPolicyNotify(dwMessage, dwData);
}

DWORD GetSystemPowerState(LPWSTR pBuffer, DWORD dwBufChars, PDWORD pdwFlags) {
    return sim::ce::CurrentPowerManager().GetSystemPowerState(pBuffer, dwBufChars, pdwFlags);
}

DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options) {
    return sim::ce::CurrentPowerManager().SetSystemPowerState(pwsSystemState, StateFlags, Options);
}

BOOL CeSetPowerOnEvent(HANDLE hEvt) { return sim::ce::CurrentPowerManager().CeSetPowerOnEvent(hEvt); }

}  // extern "C"
