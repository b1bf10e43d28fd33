// Invariants: what must hold on every reading of every run, whatever the script does.
// Each has a name (scripts ask for one with `expect always <name>`, a whole run with
// --invariants), a one-line statement, and, once broken, the moment it first broke and
// what was seen then. The checker looks at the driver's published status beside the
// board's own truth; it reads the history file itself, a header and the slots written
// since the last look, so a long run costs no more than a short one per reading.
//
// Bounds chosen here (the statements say them too):
//  - a percentage step of 5 points or more between two readings needs a cause in the
//    minute before it (a source change, the pack, the gauge or the HDQ bus coming or
//    going, a suspend or resume, the charger's state, the pack's own charge set);
//  - "no battery" with the pack in and its gauge on the bus may last 60 s at most (a
//    charger fault shows "no battery" by design and is left out);
//  - a charge within one connection runs at most its window plus one minute: 6 h on
//    the adapter or a USB charger, 12 h on a PC alone (a PC's bus suspend and resume is
//    the same connection); a pause of the charge up to 2 min (the driver switching it
//    off and on again after a lost read) is the same charge, a longer one ends it; the
//    pack out, a new source or a step of the clock or of the real-time clock starts a
//    new allowance, as the driver's window counts clock time;
//  - an AC history record follows each change of the published line status within
//    60 s when the event mask asks for it; a record no change explains is allowed twice
//    a run (a line-status flip shorter than one reading), a third is a flood;
//  - the low-battery line becoming active on battery while the handheld is awake (or
//    battery power beginning while it is active) is followed by a critical suspend
//    within 30 s; the pack never runs below 3.0 V while the handheld is awake on it;
//  - at most 12 LED changes in any minute, outside the charger-fault and no-battery
//    states (the driver toggles the LEDs by hand there).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "battapi.h"
#include "driver_session.h"

namespace sim::board {
class Handheld;
class BusMonitor;
}
namespace sim::ce {
class Clock;
class Registry;
}

namespace battsim {

struct InvariantInfo {
    const char* name;
    const char* statement;
};

// Every invariant, in the order reports list them.
const std::vector<InvariantInfo>& AllInvariants();
const InvariantInfo* FindInvariant(const std::string& name);
// "status-range, battery-seen, ...".
std::string InvariantNames();

struct Breach {
    std::string name;
    uint64_t atMs = 0;
    std::string seen;
};

// Figures over one run, for the fleet's worst cases and distributions.
struct RunFigures {
    unsigned lowestPercent = 100;
    unsigned finalPercent = 0;
    uint64_t longestChargeMs = 0;
    unsigned mostLedChangesPerMinute = 0;
    uint64_t busTransactions = 0;
    uint64_t historyRecords = 0;
};

class InvariantChecker {
public:
    // `names`: the invariants to check (empty: every one). Unknown names are the
    // caller's to refuse first (FindInvariant).
    InvariantChecker(sim::board::Handheld& board, DriverSession& session, std::vector<std::string> names);

    bool Checks(const std::string& name) const;
    // Before the driver loads: what the system holds without it.
    void BeforeLoad();
    // Every reading of the run, in time order.
    void OnReading(const Reading& r);
    // After the driver was unloaded and the kernel settled.
    void AfterUnload(uint64_t atMs);

    // The first breach of each invariant, in the order they broke.
    const std::vector<Breach>& breaches() const { return breaches_; }
    bool Broken(const std::string& name) const;
    RunFigures figures() const;

private:
    void Break(const std::string& name, uint64_t atMs, std::string seen);
    void CheckStatus(const Reading& r, const ReadingGenerations& generations);
    void CheckPercent(const Reading& r);
    void CheckBattery(const Reading& r);
    void CheckCharge(const Reading& r, bool sourceChanged);
    void CheckHistory(uint64_t nowMs, bool final);
    void AgePending(uint64_t nowMs, bool final);
    // The header's next write position and line count as sscanf finds them; the count of
    // fields it found.
    int ParseHeader(const std::string& header, unsigned& offset, unsigned& line);
    void CheckLowBattery(const Reading& r);
    void CheckLeds(const Reading& r);
    std::optional<std::pair<unsigned, unsigned>> Thresholds();
    void FollowHistorySettings(const Reading& r);
    // `driverKeyChanges`: the driver key's count of value changes when just read.
    void ReadHistorySettings(std::optional<uint64_t> driverKeyChanges = std::nullopt);

    sim::board::Handheld& board_;
    DriverSession& session_;
    // What every reading looks at, each made with the board and kept for its life.
    const sim::ce::Clock& clock_;
    const sim::ce::Registry& registry_;
    const sim::board::BusMonitor& hdqBus_;
    std::vector<std::string> names_;
    std::pair<unsigned, unsigned> thresholds_{20, 10};
    // The status the last check passed (when statusPassed_), and the session's counts of
    // the reading it came with.
    bool statusPassed_ = false;
    SYSTEM_POWER_STATUS_EX2 passedStatus_{};
    ReadingGenerations passedGenerations_;
    std::vector<Breach> breaches_;

    bool haveLast_ = false;
    // The reading before, as far as the checks compare with it.
    struct Before {
        uint64_t timeMs = 0;
        bool statusRead = false, suspended = false, powerLost = false, packPresent = true;
        BYTE acLine = 0, batteryFlag = 0, percent = 0;  // of the status
        ChargerState charger = ChargerState::NoSource;
        double packSoc = 0;
        std::array<int, 5> leds{-1, -1, -1, -1, -1};
        std::string source;
        ReadingGenerations generations;  // the session's counts of that reading
        bool batteryReported() const { return statusRead && batteryFlag != BATTERY_FLAG_NO_BATTERY; }
    };
    Before last_;
    uint64_t lastCauseMs_ = 0;
    bool hdqPresent_ = true;
    int64_t wallOffsetMs_ = 0, rtcOffsetS_ = 0;

    // Battery seen.
    std::optional<uint64_t> noBatterySince_;
    // Charge window.
    std::string connection_;
    std::string sourceConnection_;  // the connection of the last reading's source
    bool connectionPackPresent_ = false;  // the pack at the reading before
    std::optional<uint64_t> chargeSince_;
    uint64_t chargeWindowMs_ = 0;
    uint64_t lastChargingMs_ = 0;
    uint64_t longestChargeMs_ = 0;
    // History.
    struct PendingAc {
        uint64_t atMs;
        unsigned ac;    // the new line status
        bool required;  // both the mask in force and the registry's ask for its record
    };
    std::deque<PendingAc> pendingAc_;
    std::optional<size_t> nextSlot_;
    // The header last parsed and what was found in it.
    bool headerParsed_ = false;
    std::string parsedHeader_;
    unsigned parsedOffset_ = 0, parsedLine_ = 0;
    int parsedFields_ = 0;
    uint64_t historyLookMs_ = 0;
    unsigned unexplainedRecords_ = 0;
    struct UnexplainedRecord {
        uint64_t seenMs;
        unsigned ac;
        bool counted;  // towards the flood
    };
    std::deque<UnexplainedRecord> unexplainedAc_;  // AC records no change explained (yet)
    uint64_t lastAwakeMs_ = 0;
    bool sleepLook_ = false;  // the look in progress is the one as the handheld sleeps or wakes                                 // the last reading of an awake handheld
    uint64_t historyRecords_ = 0;
    uint32_t mask_ = 0x1F;
    // The file the last look read (by its device path) and where it lies on the host; the
    // host path depends on the device path and the file system's root alone, which stays
    // for the system's life.
    std::u16string fileName_;
    std::optional<std::filesystem::path> hostPath_;
    bool fileNameRead_ = true;  // the settings' file name was read again since the last look
    // The history settings the driver has in force (read when it starts and when its key
    // changes) and the count of changes of its key seen.
    uint32_t settingsMask_ = 0x1F;
    std::u16string settingsFileName_ = BATT_LOG_DEFAULT_FILE;
    uint64_t driverKeyChanges_ = 0;
    std::optional<uint64_t> settingsKeyChanges_;  // the settings key's count when its values were read
    uint64_t registryGeneration_ = UINT64_MAX;  // the registry's change generation at the last look
    bool settingsReadAtLoad_ = false;  // BeforeLoad took the settings the driver starts with
    // Low battery.
    std::optional<uint64_t> lowSince_;
    bool lowArmed_ = true;
    // LEDs.
    std::deque<uint64_t> ledChanges_;
    unsigned mostLedChanges_ = 0;
    // Figures.
    unsigned lowestPercent_ = 100;
    // Clean unload.
    size_t handlesBefore_ = 0, allocationsBefore_ = 0, notificationsBefore_ = 0, powerOnBefore_ = 0;
};

}  // namespace battsim
