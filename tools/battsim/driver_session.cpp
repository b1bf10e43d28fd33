#include "driver_session.h"
#include "battapi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/handheld.h"
#include "board/pack.h"
#include "board/power_sources.h"
#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"

namespace battsim {
namespace {
constexpr const char16_t* kDriverKey = BATT_DRIVER_KEY;
constexpr char16_t kDevice[] = u"BAT1:";
constexpr DWORD kGetStatusEx2 = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;
constexpr DWORD kGpioChargerStat = 42;

void Join(std::string& into, const char* name) {
    if (!into.empty()) into += '+';
    into += name;
}

// The charger's register bytes as one key: equal keys, equal registers.
uint64_t RegistersKey(const std::array<uint8_t, 8>& regs) {
    uint64_t key = 0;
    std::memcpy(&key, regs.data(), regs.size());
    return key;
}

// What the sources are named from, as one key.
uint64_t SourcesKey(const sim::board::SourceState& src) {
    return uint64_t{src.adapter} | uint64_t{static_cast<uint8_t>(src.usb)} << 8 | uint64_t{src.pcBusSuspended} << 16;
}

// The external sources by name, "+"-joined; "none".
std::string SourceNames(const sim::board::SourceState& src) {
    std::string source;
    if (src.adapter) Join(source, "adapter");
    switch (src.usb) {
    case sim::board::UsbAttachment::Pc: Join(source, src.pcBusSuspended ? "pc-suspended" : "pc"); break;
    case sim::board::UsbAttachment::DumbCharger: Join(source, "usb-supply"); break;
    case sim::board::UsbAttachment::UsbCharger: Join(source, "usb-charger"); break;
    case sim::board::UsbAttachment::HostCable: Join(source, "host-cable"); break;
    case sim::board::UsbAttachment::HostDevice: Join(source, "host-device"); break;
    case sim::board::UsbAttachment::None: break;
    }
    return source.empty() ? "none" : source;
}
}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a state added
// without a name here. Unknown breaks out to the shared return.
const char* ChargerStateName(ChargerState s) {
    switch (s) {
    case ChargerState::NoSource: return "no-source";
    case ChargerState::AdapterReady: return "adapter-ready";
    case ChargerState::UsbReady: return "usb-ready";
    case ChargerState::AdapterOff: return "adapter-off";
    case ChargerState::UsbOff: return "usb-off";
    case ChargerState::ChargingAdapter: return "charging-adapter";
    case ChargerState::ChargingUsb: return "charging-usb";
    case ChargerState::Done: return "done";
    case ChargerState::Fault: return "fault";
    case ChargerState::Unknown: break;
    }
    return "unknown";
}

const char* ChargerStateText(ChargerState s) {
    switch (s) {
    case ChargerState::NoSource: return "no source";
    case ChargerState::AdapterReady: return "adapter, not charging";
    case ChargerState::UsbReady: return "USB, not charging";
    case ChargerState::AdapterOff: return "adapter, charging off";
    case ChargerState::UsbOff: return "USB, charging off";
    case ChargerState::ChargingAdapter: return "charging from adapter";
    case ChargerState::ChargingUsb: return "charging from USB";
    case ChargerState::Done: return "charge done";
    case ChargerState::Fault: return "charger fault";
    case ChargerState::Unknown: break;
    }
    return "charger state unknown";
}

std::string FlagText(BYTE flag) {
    if (flag == BATTERY_FLAG_UNKNOWN) return "unknown";
    if (flag == 0) return "none";
    static const struct {
        BYTE bit;
        const char* name;
    } kBits[] = {{BATTERY_FLAG_HIGH, "high"}, {BATTERY_FLAG_LOW, "low"}, {BATTERY_FLAG_CRITICAL, "critical"},
                 {BATTERY_FLAG_CHARGING, "charging"}, {BATTERY_FLAG_NO_BATTERY, "no battery"}};
    std::string out;
    for (const auto& b : kBits)
        if (flag & b.bit) Join(out, b.name);
    const unsigned other =
        flag & ~(BATTERY_FLAG_HIGH | BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL | BATTERY_FLAG_CHARGING | BATTERY_FLAG_NO_BATTERY);
    if (other != 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", other);
        Join(out, hex);
    }
    return out;
}

// The -1 that a reading holds for an LED without settings ends in the default, as does any other
// value outside 0 to 2.
const char* LedText(int offOnBlink) {
    switch (offOnBlink) {
    case 0: return "off";
    case 1: return "on";
    case 2: return "blink";
    default: return "unset";
    }
}

int32_t ReadingValues::driverMa() const {
    // The status carries the magnitude; the driver gives a life time only while the
    // pack discharges (unknown while it charges or rests), which says the direction.
    const auto ma = static_cast<int32_t>(status.BatteryCurrent);
    return status.BatteryLifeTime != BATTERY_LIFE_UNKNOWN && ma > 0 ? -ma : ma;
}

DriverSession::DriverSession(sim::board::Handheld& board)
    : board_(board),
      clock_(board.system().kernel().clock()),
      power_(board.system().power()),
      shell_(board.system().shell()) {
    // The reading starts named from all-zero registers and no source, so that every
    // key is one the reading was named from.
    NameRegisters({});
    NameSources({});
}

DriverSession::~DriverSession() { Stop(); }

bool DriverSession::Start(std::string& error) {
    auto& system = board_.system();
    if (auto poll = system.registry().GetDword(kDriverKey, BATT_REG_POLL_INTERVAL); poll && *poll > 0) pollMs_ = *poll;
    auto result = system.deviceManager().LoadFromRegistry(kDriverKey);
    if (!result) {
        error = "the battery driver did not load: " + result.error;
        return false;
    }
    loaded_ = true;
    device_ = CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) {
        device_ = nullptr;
        error = "BAT1: cannot be opened";
        return false;
    }
    return true;
}

// Each step tests and then clears its own member, so a partly completed Start and a second call
// are both handled.
void DriverSession::Stop() {
    // The driver unloads only on a running system: a handheld still asleep at the end
    // is woken (the power button).
    if (board_.system().power().IsSuspended()) {
        board_.system().power().Wake();
        board_.system().kernel().Settle();
    }
    // The handle is closed while its device still exists; the unload follows.
    if (device_ != nullptr) {
        CloseHandle(device_);
        device_ = nullptr;
    }
    if (loaded_) {
        board_.system().deviceManager().UnloadDriver(kDevice);
        loaded_ = false;
    }
}

const Reading& DriverSession::Read() {
    Reading& r = reading_;
    r.timeMs = clock_.NowMs();
    r.localTime100ns = clock_.WallTime100ns() - static_cast<int64_t>(clock_.TimeZoneBiasMinutes()) * 600000000LL;
    r.suspended = power_.IsSuspended();
    r.powerLost = !board_.Powered();
    // The status stays the last one the driver gave while it does not answer.
    if (!r.suspended && device_ != nullptr) {
        DWORD update = 0, returned = 0;
        SYSTEM_POWER_STATUS_EX2 status{};
        if (DeviceIoControl(device_, kGetStatusEx2, &update, sizeof update, &status, sizeof status, &returned,
                            nullptr) &&
            (!r.statusRead || std::memcmp(&status, &r.status, sizeof status) != 0)) {
            r.status = status;
            r.statusRead = true;
            ++statusGeneration_;
        }
    }
    // The board's state is read once per reading: the charger's registers from one
    // evaluation, the pack from one snapshot. What is named from the registers (the
    // charger's activity and faults) and from the sources is worked out again only when
    // the bytes or the source state it is named from change.
    if (const auto regs = board_.ChargerRegisters(); RegistersKey(regs) != registersKey_) NameRegisters(regs);
    if (const sim::board::SourceState src = board_.sources().State(); SourcesKey(src) != sourcesKey_) NameSources(src);
    r.statLow = board_.Line(kGpioChargerStat) == 0;
    r.lowBattery = board_.comparator().Low();
    const sim::board::PackSnapshot pack = board_.pack().Snapshot();
    r.packPresent = pack.present;
    r.packSoc = pack.socPercent;
    r.packMv = pack.terminalMv;
    r.packMa = pack.currentMa;
    r.packC = (static_cast<double>(pack.temperatureDeciK) - 2731.5) / 10.0;
    // The levels are fetched again only when a level changed since (the count is taken
    // first: a change made meanwhile is fetched at the next reading).
    if (const uint64_t changes = shell_.LedLevelChanges(); changes != ledsKey_) {
        ledsKey_ = changes;
        shell_.LedLevels(r.leds);
        ++ledsGeneration_;
    }
    return r;
}

void DriverSession::NameRegisters(std::array<uint8_t, 8> regs) {
    registersKey_ = RegistersKey(regs);
    reading_.charger = ChargerActivity(regs[0], regs[2]);
    reading_.fault = ChargerFaults(regs[0], regs[1], regs[7]);
    ++namesGeneration_;
}

void DriverSession::NameSources(sim::board::SourceState src) {
    sourcesKey_ = SourcesKey(src);
    reading_.source = SourceNames(src);
    ++namesGeneration_;
    // A PC that has suspended its bus lends the handheld only its suspend current.
    reading_.externalPower = src.adapter || (src.usb == sim::board::UsbAttachment::Pc && !src.pcBusSuspended) ||
                             src.usb == sim::board::UsbAttachment::DumbCharger ||
                             src.usb == sim::board::UsbAttachment::UsbCharger;
}

RequestAnswer DriverSession::Request(DWORD code, const std::vector<uint8_t>& in, size_t outSize,
                                     const std::vector<uint8_t>& outInit) {
    RequestAnswer a;
    if (device_ == nullptr) {
        a.error = ERROR_INVALID_HANDLE;
        return a;
    }
    // DeviceIoControl takes a pointer to writable input, so it gets a copy and the caller's vector
    // stays untouched.
    std::vector<uint8_t> input = in;
    a.out = outInit;
    // The larger size wins and the tail is zeroed. Four initial bytes with outSize 16 give 16
    // bytes, the last 12 zero; 16 initial bytes with outSize 4 stay 16.
    a.out.resize(std::max(outSize, outInit.size()), 0);
    DWORD returned = 0;
    a.ok = DeviceIoControl(device_, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                           a.out.empty() ? nullptr : a.out.data(), static_cast<DWORD>(a.out.size()), &returned,
                           nullptr) != FALSE;
    // The error code is read straight after the request, before another call can replace it.
    a.error = a.ok ? 0 : GetLastError();
    // Some requests fill the buffer without giving a byte count: the caller reads the
    // buffer all the same, so it is kept whole then.
    a.counted = returned != 0;
    // With a 16-byte buffer, a count of 4 leaves 4 bytes and a count of 0 leaves all 16. A count
    // above the buffer size does not enlarge it.
    if (a.counted && returned < a.out.size()) a.out.resize(returned);
    return a;
}

// The state is in bits 6 to 4 of the status: 0x30 gives 3, charging from the adapter. The disable
// bit matters only for states 1 and 2, so status 0x10 with control 0x02 is AdapterOff, while 0x30
// with the same control is still ChargingAdapter. Code 6 gives Unknown.
ChargerState DriverSession::ChargerActivity(uint8_t status, uint8_t control) {
    const uint8_t stat = (status >> 4) & 0x07;
    const bool disabled = (control & 0x02) != 0;
    switch (stat) {
    case 0: return ChargerState::NoSource;
    case 1: return disabled ? ChargerState::AdapterOff : ChargerState::AdapterReady;
    case 2: return disabled ? ChargerState::UsbOff : ChargerState::UsbReady;
    case 3: return ChargerState::ChargingAdapter;
    case 4: return ChargerState::ChargingUsb;
    case 5: return ChargerState::Done;
    case 7: return ChargerState::Fault;
    default: return ChargerState::Unknown;
    }
}

// Names are appended in a fixed order: chip, adapter input, USB input, battery, temperature band.
// Status 0x03 with supply 0x40 and safety 0 gives "watchdog+in-ov".
std::string DriverSession::ChargerFaults(uint8_t status, uint8_t supply, uint8_t safety) {
    // Indexed by a two-bit field. The null at 0 means no fault, and both tests below skip it.
    static const char* const kSupply[] = {nullptr, "ov", "weak", "uvlo"};
    std::string out;
    switch (status & 0x07) {
    case 1: Join(out, "thermal"); break;
    case 3: Join(out, "watchdog"); break;
    case 4: Join(out, "chip-safety-timer"); break;
    default: break;  // the other codes repeat what the supply, battery and band bits name
    }
    if (const char* s = kSupply[(supply >> 6) & 3]) Join(out, (std::string("in-") + s).c_str());
    if (const char* s = kSupply[(supply >> 4) & 3]) Join(out, (std::string("usb-") + s).c_str());
    switch ((supply >> 1) & 3) {
    case 1: Join(out, "batt-ov"); break;
    case 2: Join(out, "batt-absent"); break;
    default: break;
    }
    switch ((safety >> 1) & 3) {
    case 1: Join(out, "cold-hot"); break;
    case 2: Join(out, "cool"); break;
    case 3: Join(out, "warm"); break;
    default: break;
    }
    return out;
}

}  // namespace battsim
