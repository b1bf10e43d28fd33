/*
 * Holds the state of the handheld's plugs and door, decides whether the main battery counts as
 * low, and plays the USB function driver that tells the battery driver about bus events. The three
 * classes don't call each other; each guards its own state with its own lock. Source changes go in
 * through Update(), and the chip-facing queries work their answers out from that state on each
 * call. The USB class turns host arrival, departure and bus changes into event codes, which all
 * pass through Deliver() to a named event and a kept history.
 */
#include "board/power_sources.h"

#include <bsp.h>

#include "board/board_memory.h"
#include "board/board_timer.h"
#include "board/trace.h"
#include "ce/registry.h"
#include "ce/system.h"

namespace sim::board {

// ---------------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------------

PowerSources::PowerSources(const BoardConfig& config) {
    // The supply states and the bus-suspended flag are not configured here; they start at their
    // defaults.
    state_.adapter = config.adapterPlugged;
    state_.usb = config.usbAttached;
    state_.doorOpen = config.doorOpen;
}

SourceState PowerSources::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The change runs with the lock held, so a reader sees all of a multi-field edit or none of it. It
// should work through the reference it is given, since State() takes the same lock.
void PowerSources::Update(const std::function<void(SourceState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

ChargerInputState PowerSources::InInput() const {
    std::lock_guard lock(mutex_);
    return {state_.adapter, state_.adapterState};
}

ChargerInputState PowerSources::UsbInput() const {
    std::lock_guard lock(mutex_);
    const bool vbus = state_.usb == UsbAttachment::Pc || state_.usb == UsbAttachment::DumbCharger ||
                      state_.usb == UsbAttachment::UsbCharger;
    // The supply state is passed along even when VBUS is absent. The last field is what sets a
    // dedicated charger apart; a PC and a dumb supply look alike here.
    return {vbus, state_.vbusState, state_.usb == UsbAttachment::UsbCharger};
}

uint8_t PowerSources::TwlConditions(bool hostSupplyOn) const {
    std::lock_guard lock(mutex_);
    uint8_t bits = 0;
    const bool outsideVbus = state_.usb == UsbAttachment::Pc || state_.usb == UsbAttachment::DumbCharger ||
                             state_.usb == UsbAttachment::UsbCharger;
    const bool hostCable = state_.usb == UsbAttachment::HostCable || state_.usb == UsbAttachment::HostDevice;
    if (state_.adapter) bits |= TWL_HW_COND_CHARGER;
    // With a host device attached and the host supply on, the result is VBUS plus HOST; with the
    // supply off, HOST alone.
    if (outsideVbus || hostSupplyOn) bits |= TWL_HW_COND_VBUS;
    if (hostCable) bits |= TWL_HW_COND_HOST;
    return bits;
}

bool PowerSources::HostDeviceAttached() const {
    std::lock_guard lock(mutex_);
    return state_.usb == UsbAttachment::HostDevice;
}

bool PowerSources::DoorOpen() const {
    std::lock_guard lock(mutex_);
    return state_.doorOpen;
}

// ---------------------------------------------------------------------------------
// Comparator
// ---------------------------------------------------------------------------------

bool LowBatteryComparator::Sample(bool packPresent, double terminalMv) {
    std::lock_guard lock(mutex_);
    // Between the two levels the previous state stays. With a trip level of 3400 mV and 100 mV of
    // hysteresis, 3399 trips, 3450 changes nothing and 3501 clears; exactly 3400 or 3500 also
    // changes nothing.
    if (!packPresent)
        tripped_ = false;
    else if (terminalMv < params_.tripMv)
        tripped_ = true;
    else if (terminalMv > params_.tripMv + params_.hysteresisMv)
        tripped_ = false;
    // Forcing replaces only the answer: tripped_ goes on following the voltage, so lifting the
    // force brings back the sampled state.
    return forced_ ? *forced_ : tripped_;
}

std::optional<bool> LowBatteryComparator::SampleAtLeast(double floorMv) {
    std::lock_guard lock(mutex_);
    // A floor can't settle a tripped comparator, because clearing depends on the actual voltage.
    // The negated comparison also turns a NaN floor away.
    if (tripped_ || !(floorMv >= params_.tripMv)) return std::nullopt;
    return forced_ ? *forced_ : false;
}

bool LowBatteryComparator::Tripped() const {
    std::lock_guard lock(mutex_);
    return tripped_;
}

void LowBatteryComparator::KeepSpan(const BatteryPack::FloorSpan& span) {
    std::lock_guard lock(mutex_);
    span_ = span;
}

void LowBatteryComparator::Force(std::optional<bool> low) {
    std::lock_guard lock(mutex_);
    forced_ = low;
}

std::optional<bool> LowBatteryComparator::Forced() const {
    std::lock_guard lock(mutex_);
    return forced_;
}

bool LowBatteryComparator::Low() const {
    std::lock_guard lock(mutex_);
    return forced_ ? *forced_ : tripped_;
}

// ---------------------------------------------------------------------------------
// USB function
// ---------------------------------------------------------------------------------

namespace {
const char* EventName(DWORD code) {
    switch (code) {
        case BATTERY_USBHOST_DISCONNECT: return "disconnect";
        case BATTERY_USBHOST_CONNECT: return "connect";
        case BATTERY_USBDEV_RESET: return "bus reset";
        case BATTERY_USBDEV_RESUME: return "bus resume";
        case BATTERY_USBDEV_SUSPEND: return "bus suspend";
    }
    return "event";
}
}  // namespace

UsbFunction::UsbFunction(BoardMemory& memory, BoardTimer& timer, BoardTrace& trace, Clock clock, UsbParams params)
    : memory_(memory), timer_(timer), trace_(trace), clock_(std::move(clock)), params_(params) {
    // The function driver is up before the battery driver loads: its event exists from
    // the start (and a driver's handle count is not charged with it).
    NotifyEvent();
}

UsbFunction::~UsbFunction() {
    if (event_) CloseHandle(event_);
}

HANDLE UsbFunction::NotifyEvent() {
    auto* system = sim::ce::System::TryCurrent();
    if (!system) return nullptr;
    // The registry is read before the lock is taken. If the name is missing or empty, an event
    // opened earlier stays open and is used again once its name returns.
    const auto name = system->registry().GetString(params_.notifyKey, params_.notifyValue);
    std::lock_guard lock(mutex_);
    if (!name || name->empty()) return nullptr;
    if (event_ && *name == eventName_) return event_;
    if (event_) CloseHandle(event_);
    // Created when the driver has not made it yet, with the attributes the driver asks
    // for (manual reset, not signalled), and kept open like the function driver's own.
    event_ = CreateEventW(nullptr, TRUE, FALSE, name->c_str());
    // A failed creation leaves handle and name both empty, so the next call tries again.
    eventName_ = event_ ? *name : std::u16string();
    return event_;
}

void UsbFunction::Deliver(DWORD code) {
    HANDLE h = NotifyEvent();
    // The data goes in before the event is set, so a waiter that wakes finds the code already
    // there.
    const bool ok = h && SetEventData(h, code) && EventModify(h, EVENT_SET);
    {
        std::lock_guard lock(mutex_);
        // Undelivered events are recorded too, with the flag false.
        events_.push_back(UsbBusEvent{clock_(), code, ok});
    }
    trace_.Add("usb", std::string("function: ") + EventName(code) + (ok ? "" : " (no notification event)"));
}

void UsbFunction::Report(DWORD code) { Deliver(code); }

void UsbFunction::HostArrived() {
    uint64_t session = 0;
    {
        std::lock_guard lock(mutex_);
        if (host_) return;
        host_ = true;
        session = ++session_;
    }
    memory_.SetUsbSoftConnect(true);
    Deliver(BATTERY_USBDEV_RESET);
    timer_.After(params_.enumerationMs, [this, session] {
        {
            std::lock_guard lock(mutex_);
            // Arrivals and departures each raise the session, so a stale timer does nothing. If a
            // host arrives (1), leaves (2) and another arrives (3) before the first timer fires,
            // that timer finds a host but 1 is not 3; only the later timer reports the connection.
            if (!host_ || session != session_) return;
        }
        Deliver(BATTERY_USBHOST_CONNECT);
    });
}

void UsbFunction::HostPresentAtBoot() {
    {
        std::lock_guard lock(mutex_);
        if (host_) return;
        host_ = true;
        ++session_;
    }
    memory_.SetUsbSoftConnect(true);
    Deliver(BATTERY_USBHOST_CONNECT);
}

void UsbFunction::HostLeft() {
    {
        std::lock_guard lock(mutex_);
        // A repeated departure stops here, so one disconnect is reported per host.
        if (!host_) return;
        host_ = false;
        ++session_;
    }
    memory_.SetUsbSoftConnect(false);
    Deliver(BATTERY_USBHOST_DISCONNECT);
}

void UsbFunction::BusSuspended() { Deliver(BATTERY_USBDEV_SUSPEND); }
void UsbFunction::BusResumed() { Deliver(BATTERY_USBDEV_RESUME); }

bool UsbFunction::HostPresent() const {
    std::lock_guard lock(mutex_);
    return host_;
}

std::vector<UsbBusEvent> UsbFunction::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace sim::board
