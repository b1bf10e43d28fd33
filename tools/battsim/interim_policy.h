// Runs the driver's chip layers on the simulated board the way the device policy's
// status evaluation drives them, until the driver frame and the device policy are part
// of the build: the board areas are mapped through the driver's register-access
// binding, the battery interface starts the gauge, the charger and the backup monitor,
// and a simulated thread evaluates every 500 ms: it reads the charger state, puts the
// charger into the mode that state calls for, supervises the charging safety window,
// switches the backup cell's charging, and reads the gauge's status record. A second
// thread follows the USB function driver's bus events (the event named by
// "USBChargerNotify") and sets the USB charge allowance from them.
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct BattDevice;

namespace sim::board {
class Handheld;
}

namespace battsim {

// One evaluation as a person would read it.
struct Sample {
    uint64_t timeMs = 0;
    DWORD chargerState = 0;
    bool online = false;
    bool batteryDetected = false;
    SYSTEM_POWER_STATUS_EX2 status{};
    bool statLow = false;      // the charger's STAT line: low while charging
    bool discharging = false;  // the gauge's average current flows out of the pack
    bool lowBattery = false;   // the low-main-battery comparator has tripped
};

class InterimPolicy {
public:
    static constexpr DWORD kPollMs = 500;

    explicit InterimPolicy(sim::board::Handheld& board);
    ~InterimPolicy();
    InterimPolicy(const InterimPolicy&) = delete;
    InterimPolicy& operator=(const InterimPolicy&) = delete;

    // Maps the areas, starts the chip layers and the evaluation thread. False with a
    // reason when the driver cannot start.
    bool Start(std::string& error);
    // Ends the evaluation thread, then the chip layers, then the mappings.
    void Stop();

    std::vector<Sample> Samples() const;

    static const char* ChargerStateName(DWORD state);

private:
    static DWORD EvaluationThread(LPVOID self);
    static DWORD UsbEventThread(LPVOID self);
    void Evaluate();
    void OnUsbEvent(DWORD code);

    sim::board::Handheld& board_;
    BattDevice* dev_ = nullptr;
    bool mapped_ = false;
    HANDLE stopEvent_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE usbEvent_ = nullptr;
    HANDLE usbThread_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
};

}  // namespace battsim
