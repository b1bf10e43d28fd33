// The battery driver as the simulator runs it: BATTDRVR.dll loaded by the simulated
// device manager from its registry key, as at boot, and a sampler that reads what the
// driver published through "BAT1:" (the cached status, so the driver's own poll rhythm
// is left alone) every 500 ms of virtual time, beside what the board shows.
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim::board {
class Handheld;
}

namespace battsim {

// One sample as a person would read it.
struct Sample {
    uint64_t timeMs = 0;
    const char* charger = "";  // what the charger chip does (from its status register)
    bool online = false;       // ACLineStatus as the driver published it
    bool batteryDetected = false;  // the driver reports a pack (BatteryFlag is not "no battery")
    SYSTEM_POWER_STATUS_EX2 status{};
    bool statLow = false;      // the charger's STAT line: low while charging
    bool discharging = false;  // current flows out of the pack
    bool lowBattery = false;   // the low-main-battery comparator has tripped
};

class DriverSession {
public:
    static constexpr DWORD kSampleMs = 500;

    explicit DriverSession(sim::board::Handheld& board);
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // Loads the driver and starts the sampler. False with a reason when the driver
    // does not load.
    bool Start(std::string& error);
    // Ends the sampler, then unloads the driver.
    void Stop();

    std::vector<Sample> Samples() const;

    // The charger's activity as its status register tells it.
    static const char* ChargerActivity(uint8_t status, uint8_t control);

private:
    static DWORD SamplerThread(LPVOID self);
    void TakeSample();

    sim::board::Handheld& board_;
    bool loaded_ = false;
    HANDLE device_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    HANDLE thread_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
};

}  // namespace battsim
