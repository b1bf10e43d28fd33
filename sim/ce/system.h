// The simulated operating system as one object. Constructing a System boots it and
// installs it as the system that the platform functions of the seam (CreateEventW,
// RegQueryValueExW, DeviceIoControl, ...) act on; destroying it shuts it down. One
// System exists at a time. The thread that constructs it is the controller: the test
// or simulator thread that drives the virtual clock (see Kernel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace sim::ce {

class Kernel;
class DebugOutput;
class Registry;
class Devices;
class FileSystem;
class Libraries;
class Shell;
class DeviceManager;
class PowerManager;

enum class ClockMode {
    Virtual,   // time stands still while any simulated thread can run (deterministic)
    RealTime,  // time follows the host clock, scaled by realTimeSpeed (interactive use)
};

struct SystemOptions {
    ClockMode clockMode = ClockMode::Virtual;
    double realTimeSpeed = 1.0;  // RealTime only: virtual milliseconds per host millisecond
    // Wall-clock time at boot, in FILETIME units (100 ns since 1601-01-01, UTC).
    // Default: Monday 2026-01-05 09:00:00.
    uint64_t bootWallTime100ns = 134120772000000000ULL;
    int32_t timeZoneBiasMinutes = 0;  // local time = UTC - bias
    uint32_t initialTickCount = 0;    // GetTickCount at boot (set near 2^32 to test wraps)
    uint32_t initialRtcSeconds = 0;   // RTC seconds at boot
    // Host folder below which device paths such as \Temp\x.txt live. Empty: a fresh
    // temporary folder that is removed with the System.
    std::filesystem::path fileRoot;
    // Entries each record of a caller's calls keeps (shell, power manager, and the
    // board's line writes and request logs): the latest ones, oldest dropped first.
    size_t recordCapacity = 4096;
    // Seeded preemption (see kernel.h): 0 leaves the scheduler non-preemptive; any other
    // value lets a running simulated thread be switched out at the seam's
    // synchronisation calls, the same way for the same seed. When 0, the environment
    // variable BATT_SIM_PREEMPT_SEED may give one.
    uint64_t preemptionSeed = 0;
};

class System {
public:
    explicit System(SystemOptions options = {});
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The installed system; aborts with a message when there is none.
    static System& Current();
    static System* TryCurrent();

    const SystemOptions& options() const { return options_; }
    Kernel& kernel() { return *kernel_; }
    DebugOutput& debug() { return *debug_; }
    Registry& registry() { return *registry_; }
    Devices& devices() { return *devices_; }
    FileSystem& files() { return *files_; }
    Libraries& libraries() { return *libraries_; }
    Shell& shell() { return *shell_; }
    DeviceManager& deviceManager() { return *deviceManager_; }
    PowerManager& power() { return *power_; }

private:
    SystemOptions options_;
    std::filesystem::path ownedRoot_;  // the temporary file root, when the System made one
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<DebugOutput> debug_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<Devices> devices_;
    std::unique_ptr<FileSystem> files_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<DeviceManager> deviceManager_;
    std::unique_ptr<PowerManager> power_;
};

}  // namespace sim::ce
