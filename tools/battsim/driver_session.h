// The battery driver as the simulator runs it: BATTDRVR.dll loaded by the simulated
// device manager from its registry key, as at boot, and read from the controller
// between steps of virtual time: what the driver published through "BAT1:" (the cached
// status, so the driver's own poll rhythm is left alone) beside what the board shows.
// While the handheld is suspended no application runs, so nothing is asked of the
// driver: a reading then keeps the driver's last status and says it is suspended.
#pragma once

#include <ceapi.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace sim::board {
class Handheld;
struct SourceState;
}
namespace sim::ce {
class Clock;
class PowerManager;
class Shell;
}

namespace battsim {

// What the charger chip does, from its STAT bits and the enable bit of its control register.
enum class ChargerState : uint8_t {
    NoSource,
    AdapterReady,      // a supply, charging allowed, not charging (full, or nothing to do)
    UsbReady,
    AdapterOff,        // a supply, charging disabled by the control register
    UsbOff,
    ChargingAdapter,
    ChargingUsb,
    Done,
    Fault,
    Unknown,
};
const char* ChargerStateName(ChargerState s);  // "charging-usb": scripts, CSV, JSON
const char* ChargerStateText(ChargerState s);  // "charging from USB": the timeline

// A reading's plain values: everything but its names, copied as one block (a reading
// kept from one to the next copies its names only when they changed).
struct ReadingValues {
    uint64_t timeMs = 0;
    uint64_t localTime100ns = 0;   // the handheld's local time (FILETIME units), clock steps included
    bool suspended = false;        // the handheld sleeps: `status` is the last one read
    bool statusRead = false;       // the driver answered (false before the first answer)
    SYSTEM_POWER_STATUS_EX2 status{};
    ChargerState charger = ChargerState::NoSource;
    bool externalPower = false;    // an adapter, a USB charger or a PC with its bus awake
    bool packPresent = true;
    bool statLow = false;          // the charger's STAT line: low while charging
    bool lowBattery = false;       // the low-main-battery comparator has tripped
    bool powerLost = false;        // the board browned out: the handheld is off, `status` the last one read
    double packSoc = 0, packMv = 0, packMa = 0, packC = 0;  // the board's own truth
    std::array<int, 5> leds{-1, -1, -1, -1, -1};  // OffOnBlink per LED; -1 never set

    bool online() const { return statusRead && status.ACLineStatus == AC_LINE_ONLINE; }
    bool batteryReported() const { return statusRead && status.BatteryFlag != BATTERY_FLAG_NO_BATTERY; }
    // The driver publishes the current's magnitude; this is it signed by the driver's
    // own life time (given only while discharging): + into the pack.
    int32_t driverMa() const;
    double driverC() const { return static_cast<int32_t>(status.BatteryTemperature) / 10.0; }
};
static_assert(std::is_trivially_copyable_v<ReadingValues>);

// One reading as a person would read it.
struct Reading : ReadingValues {
    std::string fault;             // the charger's fault conditions by name, "+"-joined; "" none
    std::string source;            // external sources by name, "+"-joined; "none"
};

// Which parts of the session's own reading (the one Read gives, updated in place) may
// have changed: each count moves whenever its part is made again (the status's whenever
// its bytes or statusRead differ from the reading before), so while a count stands its
// part is the same as at the reading it was taken from. A copy of the reading may have
// been altered: any other reading has no counts (kNone), and its parts are compared.
struct ReadingGenerations {
    static constexpr uint64_t kNone = UINT64_MAX;
    uint64_t status = kNone;  // statusRead and the status bytes
    uint64_t leds = kNone;
    uint64_t names = kNone;   // the fault and source texts

    bool SameStatus(const ReadingGenerations& before) const { return status != kNone && status == before.status; }
    bool SameLeds(const ReadingGenerations& before) const { return leds != kNone && leds == before.leds; }
    bool SameNames(const ReadingGenerations& before) const { return names != kNone && names == before.names; }
};

// BatteryFlag by name: "high", "low", "critical", "charging", "no battery", "unknown"
// (0xFF); a value with several bits names each, "+"-joined ("high+charging"); 0 "none".
std::string FlagText(BYTE flag);
const char* LedText(int offOnBlink);  // "off", "on", "blink", "unset"

// A driver request by name, as the `request` action sends it.
struct RequestAnswer {
    bool ok = false;
    DWORD error = 0;
    bool counted = false;  // the driver said how many bytes it returned
    std::vector<uint8_t> out;
};

class DriverSession {
public:
    explicit DriverSession(sim::board::Handheld& board);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Loads the driver and opens BAT1:. False with a reason when the driver does not load.
    bool Start(std::string& error);
    // Wakes a suspended handheld (its threads stand still until then), then unloads the driver.
    void Stop();
    // The handheld lost power: nothing of the driver runs on (it is unloaded; the files
    // and the registry keep what was written before). Start boots it again.
    void PowerLost() { Stop(); }

    // A reading now (controller thread, between steps). The reading is the session's
    // own, updated in place: it holds until the next Read (copy it to keep it longer).
    const Reading& Read();
    // A request to BAT1: from the controller; `outInit` fills the output buffer first
    // (requests that read their value from it), else `outSize` zero bytes are given.
    RequestAnswer Request(DWORD code, const std::vector<uint8_t>& in, size_t outSize,
                          const std::vector<uint8_t>& outInit = {});

    // The driver's poll interval, from its registry key (500 ms by default).
    DWORD pollMs() const { return pollMs_; }
    // The counts of `r` when it is the session's own reading, else none (see ReadingGenerations).
    ReadingGenerations GenerationsOf(const Reading& r) const {
        if (&r != &reading_) return {};
        return {statusGeneration_, ledsGeneration_, namesGeneration_};
    }

    static ChargerState ChargerActivity(uint8_t status, uint8_t control);
    // The fault conditions the charger's registers show (names as the `fault` action takes them).
    static std::string ChargerFaults(uint8_t status, uint8_t supply, uint8_t safety);

private:
    // What the charger's registers and the sources are named in the reading.
    void NameRegisters(std::array<uint8_t, 8> regs);
    void NameSources(sim::board::SourceState src);

    sim::board::Handheld& board_;
    // The system's parts a reading asks (made with the system, they live as long as it).
    sim::ce::Clock& clock_;
    sim::ce::PowerManager& power_;
    sim::ce::Shell& shell_;
    bool loaded_ = false;
    HANDLE device_ = nullptr;
    DWORD pollMs_ = 500;
    // The last reading. Its status is the last one the driver gave; what is named from
    // the charger's registers, from the sources and from the LED levels is kept with the
    // key of the register bytes, source state and count of level changes it was named
    // from (UINT64_MAX: the levels not fetched yet), and named again when they differ.
    Reading reading_;
    uint64_t registersKey_ = 0, sourcesKey_ = 0, ledsKey_ = UINT64_MAX;
    uint64_t statusGeneration_ = 0, ledsGeneration_ = 0, namesGeneration_ = 0;
};

}  // namespace battsim
