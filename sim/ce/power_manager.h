// The power manager of the simulated handheld: the system power state, notifications
// from drivers (PowerPolicyNotify), the power-on events drivers register
// (CeSetPowerOnEvent), and suspend and resume.
//
// Suspend. A request for a suspend state (SetSystemPowerState with POWER_STATE_SUSPEND
// or POWER_STATE_CRITICAL, or the controller's Suspend) switches the reported state at
// once ("suspend" with POWER_STATE_SUSPEND, or "critical" with
// POWER_STATE_SUSPEND | POWER_STATE_CRITICAL) and starts the power thread, a simulated
// thread of priority 0 that is exempt from the freeze. When it runs it freezes the
// kernel (no other simulated thread runs; the clock, wall time and RTC advance while
// the tick count and the other threads' time-outs stand still), calls PowerDown of
// every loaded driver, and waits for a wake. A thread that asked for the suspend with
// SetSystemPowerState stays blocked until the resume (the controller too: it then
// needs an alarm, or a wake from another host thread, or the kernel reports the
// deadlock); the controller's Suspend returns at once, and the power-down happens when
// the simulated threads next run (Settle or Advance). While suspended the power thread
// counts among the kernel's live threads.
//
// Wake. Wake() (controller), RequestWake() (a board wake source) or an alarm set with
// WakeAfter end the suspend: the power thread calls PowerUp of every driver, then sets
// every event registered with CeSetPowerOnEvent (the list is one-shot: it is emptied,
// and drivers register again at each PowerUp), reports the state the handheld resumes
// into, unfreezes the kernel, releases the threads blocked in SetSystemPowerState and
// ends. A wake request only signals the power thread, so it may come from any host
// thread; it takes effect when the simulated threads next run.
//
// The state after the resume. Wake() stands for the user's power button (and a request
// for "on" during a suspend for a program that wants the handheld on): the handheld
// resumes "on" with POWER_STATE_ON. A critical suspend that ends without the user (a
// board wake source: the charger plugged in, the battery door closed, the battery
// replaced; or an alarm) resumes "unattended" with POWER_STATE_UNATTENDED: the system
// runs with nobody at it, and drivers that held work back for the critical suspend
// (the battery driver's history service, its gauge reads) see from that state that the
// suspend is over. It stays unattended until a state is requested or set, or the next
// suspend. Any other suspend resumes "on", whatever woke it.
//
// Everything is recorded with virtual time stamps; the accessors return copies and
// are thread-safe.
#pragma once

#include <ceapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ce/record_ring.h"

namespace sim::ce {

class Kernel;
class DeviceManager;
class Event;
class ThreadObject;

struct PolicyNotification {
    uint64_t timeMs = 0;
    DWORD message = 0;
    DWORD data = 0;
};

struct PowerStateRequest {  // one SetSystemPowerState call
    uint64_t timeMs = 0;
    std::u16string name;  // empty for a NULL name
    DWORD flags = 0;
    DWORD options = 0;
    DWORD result = 0;  // what the call returned (recorded when it was decided)
};

struct PowerTransition {
    enum class Kind { Suspend, Resume };
    Kind kind = Kind::Suspend;
    uint64_t timeMs = 0;
    std::u16string state;  // the state reported from then on
    DWORD flags = 0;
    size_t powerOnEventsSet = 0;  // Resume: how many registered events were set
};

struct SystemPowerState {
    std::u16string name;
    DWORD flags = 0;
};

class PowerManager {
public:
    PowerManager(Kernel& kernel, DeviceManager& devices, size_t recordCapacity = kRecordCapacity);
    // The system shuts the power manager down before the device manager, but drivers
    // use the power manager until they are unloaded (their threads notify it, Deinit
    // may ask for the power state). So the destructor wakes a handheld that is still
    // suspended (drivers get their PowerUp) and then has the device manager unload
    // every driver, while the power manager still answers.
    ~PowerManager();
    PowerManager(const PowerManager&) = delete;
    PowerManager& operator=(const PowerManager&) = delete;

    // ---- The platform calls -------------------------------------------------------
    BOOL PowerPolicyNotify(DWORD message, DWORD data);
    // Copies the state name (truncated to fit, always terminated) and flags; either
    // output may be NULL. ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for an output that
    // cannot be written.
    DWORD GetSystemPowerState(LPWSTR buffer, DWORD bufferChars, PDWORD flags);
    // By name ("on", "useridle", "unattended", "suspend", "critical"; case ignored) or,
    // with no name, by flags. Suspend states block the caller until the resume and
    // then return ERROR_SUCCESS. "on" during a suspend is a wake. Off, reset and boot
    // are refused with ERROR_NOT_SUPPORTED; an unknown name or no state at all with
    // ERROR_INVALID_PARAMETER. Options (POWER_FORCE) are recorded; every request is
    // honoured.
    DWORD SetSystemPowerState(LPCWSTR name, DWORD flags, DWORD options);
    // FALSE with ERROR_INVALID_HANDLE when the handle is no event.
    BOOL CeSetPowerOnEvent(HANDLE event);

    // ---- Controller ---------------------------------------------------------------
    // Suspends without blocking the caller (see the header comment); false when a
    // suspend is already under way. `flags` is POWER_STATE_SUSPEND or POWER_STATE_CRITICAL.
    bool Suspend(DWORD flags = POWER_STATE_SUSPEND);
    // End the current suspend as the user's power button does; false when there is
    // none. Safe from any host thread.
    bool Wake();
    // End the current suspend as a board wake source does (see the header comment for
    // the state it resumes into); false when there is none. Safe from any host thread.
    bool RequestWake();
    // An alarm `after` from now: a suspend under way then ends at that moment. An alarm
    // that falls due while the handheld is on is discarded at the next suspend.
    void WakeAfter(std::chrono::milliseconds after);
    // While suspended, `watch` runs every `period` of virtual time on the power thread
    // (the one thread that runs then), so that hardware whose state changes with time
    // alone (a charge ending, a comparator tripping) can raise its wake source as it
    // would on the real board. `watch` may call RequestWake. An empty function or a
    // zero period removes it.
    void SetSuspendWatch(std::chrono::milliseconds period, std::function<void()> watch);
    // Sets the reported state without a transition (e.g. "unattended" with
    // POWER_STATE_UNATTENDED). Ignored while suspended.
    void SetState(std::u16string name, DWORD flags);

    // ---- Observation --------------------------------------------------------------
    // The notifications, state requests and transitions are records of the latest
    // kRecordCapacity entries each (Count looks at those).
    SystemPowerState State() const;
    bool IsSuspended() const;
    size_t SuspendCount() const;
    // How many transitions were ever recorded (the record itself keeps the latest
    // kRecordCapacity): it moves exactly when Transitions() has a new entry, so a caller
    // polling for transitions compares it instead of copying the record. Inline: the
    // simulator asks at every step.
    uint64_t TransitionCount() const { return transitionCount_.load(std::memory_order_acquire); }
    std::vector<PolicyNotification> Messages() const;
    // Empties the record of notifications (Messages and Count start again from none):
    // a long run that does not read it keeps its memory flat.
    void ClearMessages();
    size_t Count(DWORD message) const;
    std::vector<PowerStateRequest> StateRequests() const;
    std::vector<PowerTransition> Transitions() const;
    size_t PendingPowerOnEvents() const;

private:
    struct Session;
    static DWORD PowerThread(LPVOID self);
    void RunSession(Session& session);
    // Starts a suspend; the session to wait on, or the one already under way.
    std::shared_ptr<Session> BeginSuspend(DWORD requestFlags);
    bool RequestWakeFrom(bool user);
    uint64_t Now() const;

    Kernel& kernel_;
    DeviceManager& devices_;
    const std::shared_ptr<Event> wake_;  // auto-reset: the power thread re-examines its state

    mutable std::mutex mutex_;
    SystemPowerState state_;
    std::shared_ptr<Session> session_;  // the suspend under way
    // Whether a suspend is under way, and the count of suspends: written with mutex_
    // held, read without it (the two are asked on every reading of the handheld).
    std::atomic<bool> suspended_{false};
    std::shared_ptr<ThreadObject> lastPowerThread_;
    bool wakeRequested_ = false;
    bool userWake_ = false;  // the wake under way came from the user (Wake)
    std::chrono::milliseconds watchPeriod_{0};
    std::function<void()> watch_;
    std::optional<uint64_t> alarmMs_;
    std::vector<std::shared_ptr<Event>> powerOnEvents_;
    std::atomic<size_t> suspends_{0};
    RecordRing<PolicyNotification> messages_;
    RecordRing<PowerStateRequest> requests_;
    RecordRing<PowerTransition> transitions_;
    // Raised with mutex_ held, after each transition is recorded; read without it.
    std::atomic<uint64_t> transitionCount_{0};
};

}  // namespace sim::ce
