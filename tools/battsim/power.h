// The battery driver's own power cost: what the handheld spends because the driver
// runs. A PowerMeter watches a run from the controller: every hand-over of the run
// token to a simulated thread is a wake-up of that thread, and the board's bus
// transactions between two hand-overs were made by the thread that held the token, so
// traffic is attributed to the thread (and through its start routine to a purpose)
// without the board drivers knowing who calls them. Between steps it samples what the
// driver holds switched on: the LEDs, the processor speed floor, the host port's 5 V
// supply. The board's PowerModel (board_config.h) turns counts and times into charge.
//
// The cost is an account kept beside the run: it is not taken from the simulated pack,
// whose load is what the scenario sets (the rest of the handheld). The driver's share
// of the pack's drain is therefore what the driver spent while the handheld ran on its
// pack, over that plus what the pack gave the load over the same readings: the driver's
// cost counted on top of the scenario's load.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "driver_session.h"

namespace sim::board {
class Handheld;
}

namespace battsim {


// Why the driver woke or used a bus, from the start routine of the thread.
enum class Purpose : uint8_t {
    StatusEvaluation,  // the poll loop and the policy thread that evaluate the status
    GaugePoll,         // the fuel gauge's poll thread
    Charger,           // the charger's interrupt threads
    History,           // the history service and its settings watcher
    Policy,            // USB, host-cable, door and low-battery threads
    EntryPoints,       // the driver's entry points run by the controller: load, requests, power calls
    Other,             // a thread of no known start routine (or one that ended unnamed)
};
constexpr size_t kPurposes = 7;
const char* PurposeName(Purpose p);  // "status evaluation", ...
const char* PurposeKey(Purpose p);   // "statusEvaluation", ... (JSON)
Purpose PurposeOfRoutine(const std::string& routine);

constexpr size_t kBuses = 5;  // I2C, HDQ, TWL, ADC, GPIO, in sim::board::BoardBus order
const char* BusName(size_t bus);  // "i2c", "hdq", "twl", "adc", "gpio"

// Causes of cost, each with its charge.
enum class Cause : uint8_t { WakeUps, Bus, SpeedFloor, Leds, HostPort };
constexpr size_t kCauses = 5;
const char* CauseName(Cause c);  // "wake-ups", "bus transactions", ...
const char* CauseKey(Cause c);   // "wakeUps", "bus", ...

struct ThreadCount {
    std::string routine;  // the start routine ("controller" for the simulator itself)
    Purpose purpose = Purpose::Other;
    uint64_t wakeUps = 0;
    std::array<uint64_t, kBuses> transactions{};
};

struct PowerCost {
    sim::board::PowerModel model;
    uint64_t runMs = 0;
    std::vector<ThreadCount> threads;                           // by first wake-up
    std::array<std::array<uint64_t, kBuses>, kPurposes> busByPurpose{};
    std::array<uint64_t, kPurposes> wakeUpsByPurpose{};
    uint64_t speedFloorMs = 0, ledOnMs = 0, hostPortMs = 0;  // ledOnMs: summed over LEDs, a blink as half
    std::array<double, kCauses> mAh{};                        // the whole run
    double onBatteryMah = 0;     // what the driver spent while the handheld ran on its pack
    double packDrainMah = 0;     // what the pack gave the scenario's load meanwhile
    uint64_t onBatteryMs = 0;

    double totalMah() const;
    double hours() const { return runMs / 3600000.0; }
    double mAhPerDay() const;
    // onBatteryMah over onBatteryMah + packDrainMah, in per cent; 0 when both are 0.
    double sharePercent() const;
    uint64_t wakeUps() const;
    uint64_t transactions(size_t bus) const;
};

class PowerMeter {
public:
    // Installs the meter on the board's kernel (its thread-switch observer) and starts
    // counting now. The board must outlive it.
    explicit PowerMeter(sim::board::Handheld& board);
    ~PowerMeter();
    PowerMeter(const PowerMeter&) = delete;
    PowerMeter& operator=(const PowerMeter&) = delete;

    // A reading between steps (controller thread): the time since the reading before is
    // charged to what was switched on then. `ledsCount`: the session's count of the
    // reading's LED levels when it is the session's own (ReadingGenerations::leds; while
    // it stands the levels are as before), else ReadingGenerations::kNone.
    void Sample(const Reading& r, uint64_t ledsCount = ReadingGenerations::kNone);
    // The account so far (controller thread).
    PowerCost Cost() const;

private:
    struct Counts;
    void NameNewThreads();
    // What the charge so far is worked out from.
    struct ChargeInputs {
        uint64_t wakeUps = 0;  // the driver's own (entry points left out)
        std::array<uint64_t, kBuses> tx{};
        uint64_t floorMs = 0, ledMs = 0, hostMs = 0;
    };
    ChargeInputs InputsNow() const;
    // The charge of `in`, the sum of the causes' charges.
    double ChargeOf(const ChargeInputs& in) const;
    // The model's figures the counts are multiplied by, taken from it once.
    struct Prices {
        explicit Prices(const sim::board::PowerModel& m);
        double wakeAwakeUs, awakeExtraMa, speedFloorExtraMa, ledMa, hostPortPackMa;
        std::array<double, kBuses> transactionUs;
        // The charge of the counts, by cause.
        std::array<double, kCauses> Charges(const ChargeInputs& in) const;
    };

    sim::board::Handheld& board_;
    const sim::board::PowerModel model_;
    const Prices prices_;
    std::unique_ptr<Counts> counts_;
    // Sampled state (controller only).
    bool haveSample_ = false;
    uint64_t lastMs_ = 0;
    bool lastOnBattery_ = false;
    double lastPackMa_ = 0;
    double lastChargeMah_ = 0;     // the charge at the last sample, when lastChargeKnown_
    bool lastChargeKnown_ = true;  // (nothing is counted before the first sample)
    ChargeInputs lastInputs_;      // the counts at the last sample
    uint64_t speedFloorMs_ = 0, ledOnMs_ = 0, hostPortMs_ = 0, onBatteryMs_ = 0;
    double onBatteryMah_ = 0, packDrainMah_ = 0;
    bool floorHeld_ = false, hostOn_ = false;
    std::array<int, 5> leds_{};
    uint64_t ledsLit_ = 0, ledsBlinking_ = 0;  // of leds_
    uint64_t ledsCount_ = ReadingGenerations::kNone;  // the session's count leds_ was taken at
};

// The terminal summary's lines, the JSON object and the HTML section (a bar by cause).
void WritePowerSummary(std::ostream& out, const PowerCost& cost);
std::string PowerJson(const PowerCost& cost);
std::string PowerHtml(const PowerCost& cost);

// `battsim compare A.json B.json`: two runs' power accounts (and summaries) side by
// side, and with `html` also as a page (the table and each run's cost by cause as a
// bar). Returns the exit code: 0; 2 with a message naming the file when one cannot be
// read or holds no power account, or the page cannot be opened; 3 when writing it fails.
int ComparePowerRuns(const std::string& a, const std::string& b, std::ostream& out, std::ostream& err,
                     const std::string& html = "");

}  // namespace battsim
