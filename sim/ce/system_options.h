// How a simulated system is set up: its clock mode, the boot time and counters, where
// its files live, how long its call records are, and the preemption seed. Read by the
// System and by the kernel it boots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace sim::ce {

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

}  // namespace sim::ce
