// What the user plugs into the handheld and the switches the board reads:
//  - the wall adapter on the charger's IN input (with the supply state it presents:
//    normal, over-voltage, weak, below under-voltage lockout);
//  - the USB port: nothing, a PC host, a dumb supply (VBUS without a host, data lines
//    open), a dedicated USB charger (VBUS with D+ shorted to D-, no host), a host
//    (OTG) cable with nothing detected on it, or a host cable with a USB device on it
//    (the TWL host-cable bit reports the cable, GPIO 173 low the device); a PC can
//    suspend and resume its bus;
//  - the battery door switch;
//  - the low-main-battery comparator, which watches the pack's terminal voltage and
//    can be forced either way.
//
// PowerSources keeps that state and derives the electrical facts the chips see; the
// board (Handheld) passes them on. UsbFunction is the board's USB function driver: it
// soft-connects to a PC, reports the bus events through the event named by the
// registry string USBChargerNotify (event data = event code, then the event is set; the
// event is opened when the board is made, as the function driver is up before the
// battery driver, and again under a new name when the registry string changes), and
// sequences a PC's enumeration in virtual time (bus reset at once, connected after the
// enumeration time).
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board_lock.h"
#include "board/board_config.h"
#include "board/bq24160.h"

namespace sim::board {

class BoardMemory;
class BoardTimer;
class BoardTrace;

using SupplyState = bq24160::SupplyState;

struct SourceState {
    bool adapter = false;
    SupplyState adapterState = SupplyState::Normal;
    UsbAttachment usb = UsbAttachment::None;
    SupplyState vbusState = SupplyState::Normal;  // of a PC or charger's VBUS
    bool pcBusSuspended = false;
    bool doorOpen = false;
};

class PowerSources {
public:
    explicit PowerSources(const BoardConfig& config);
    PowerSources(const PowerSources&) = delete;
    PowerSources& operator=(const PowerSources&) = delete;

    SourceState State() const;
    void Update(const std::function<void(SourceState&)>& change);

    // ---- What the chips see --------------------------------------------------------
    ChargerInputState InInput() const;
    // VBUS from outside (a PC or a charger); the handheld's own host-port supply does
    // not feed the charger.
    ChargerInputState UsbInput() const;
    // The TWL hardware-conditions bits: VBUS (from outside, or the handheld's own
    // host-port supply, which drives the connector's VBUS whether or not a cable is in),
    // host cable, adapter.
    uint8_t TwlConditions(bool hostSupplyOn) const;
    bool HostDeviceAttached() const;  // GPIO 173 low
    bool DoorOpen() const;            // GPIO 107 high

private:
    mutable BoardMutex mutex_;
    SourceState state_;
};

// The low-main-battery comparator with its hysteresis.
class LowBatteryComparator {
public:
    explicit LowBatteryComparator(ComparatorParams params) : params_(params) {}
    // True when the battery counts as low at `terminalMv` (a missing pack is not low).
    bool Sample(bool packPresent, double terminalMv);
    // The same for a pack known to be in with its terminal voltage at or above
    // `floorMv`, when that settles it: not tripped and the floor at or above the trip
    // level, where a sample leaves the state as it is. nullopt otherwise (then the
    // caller samples the voltage itself).
    std::optional<bool> SampleAtLeast(double floorMv);
    // SampleAtLeast through a kept span of the pack's floor (BatteryPack::
    // TerminalFloorAtLeast(TripMv())): at an instant `nowMs` inside it, while the pack's
    // generation is the span's, the floor is at or above the trip level, so a comparator
    // not tripped stays so. False when that does not settle it; else true, with the
    // verdict in `low`. Inline: it is most samples of the line.
    bool SettledBySpan(uint64_t packGeneration, uint64_t nowMs, bool& low) {
        std::lock_guard lock(mutex_);
        if (tripped_ || packGeneration != span_.generation || nowMs < span_.fromMs || nowMs > span_.untilMs)
            return false;
        low = forced_ ? *forced_ : false;
        return true;
    }
    void KeepSpan(const BatteryPack::FloorSpan& span);  // for SettledBySpan
    bool Tripped() const;  // no span settles a sample then
    double TripMv() const { return params_.tripMv; }
    void Force(std::optional<bool> low);
    std::optional<bool> Forced() const;
    bool Low() const;

private:
    const ComparatorParams params_;
    mutable BoardMutex mutex_;
    std::optional<bool> forced_;
    bool tripped_ = false;
    BatteryPack::FloorSpan span_{0, 1, 0};  // the span SettledBySpan works from (none at first)
};

struct UsbBusEvent {
    uint64_t timeMs = 0;
    DWORD code = 0;          // BATTERY_USB*
    bool delivered = false;  // the notification event existed and was set
};

class UsbFunction {
public:
    using Clock = std::function<uint64_t()>;

    UsbFunction(BoardMemory& memory, BoardTimer& timer, BoardTrace& trace, Clock clock, UsbParams params);
    ~UsbFunction();  // closes the notification event
    UsbFunction(const UsbFunction&) = delete;
    UsbFunction& operator=(const UsbFunction&) = delete;

    // A PC host came: soft-connect, report the bus reset, then (after the enumeration
    // time) the connection. A host that is already there is left alone.
    void HostArrived();
    // A PC that was there when the handheld booted: enumerated before the system ran,
    // so the connection is the event waiting for the driver.
    void HostPresentAtBoot();
    // The cable went out (or the host went away): disconnect at once.
    void HostLeft();
    void BusSuspended();
    void BusResumed();
    // Any event code, as the function driver would report it (a test's own codes too).
    void Report(DWORD code);

    bool HostPresent() const;
    std::vector<UsbBusEvent> Events() const;

private:
    void Deliver(DWORD code);
    HANDLE NotifyEvent();  // opened on first use, kept until destruction

    BoardMemory& memory_;
    BoardTimer& timer_;
    BoardTrace& trace_;
    const Clock clock_;
    const UsbParams params_;
    mutable BoardMutex mutex_;
    bool host_ = false;
    uint64_t session_ = 0;  // a pending enumeration belongs to the host that started it
    HANDLE event_ = nullptr;
    std::u16string eventName_;
    std::vector<UsbBusEvent> events_;
};

}  // namespace sim::board
