#include "invariants.h"
#include "battapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "board/bq27541.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"

namespace battsim {
namespace {

constexpr uint64_t kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin;
constexpr unsigned kPercentStep = 5;
constexpr uint64_t kCauseMs = kMin;
constexpr uint64_t kNoBatteryMs = 60 * kSec;
constexpr uint64_t kWindowSlackMs = kMin;
constexpr uint64_t kChargePauseMs = 2 * kMin;
constexpr uint64_t kAdapterWindowMs = 6 * kHour, kPcWindowMs = 12 * kHour;
constexpr uint64_t kHistoryLookMs = 30 * kSec;
constexpr uint64_t kRecordWaitMs = 60 * kSec;
constexpr unsigned kUnexplainedAllowed = 2;
constexpr uint64_t kLowSuspendMs = 30 * kSec;
constexpr double kCutOffMv = 3000.0;
constexpr unsigned kLedChangesPerMinute = 12;
constexpr size_t kHeader = 512, kSlot = 256;
constexpr DWORD kGetThreshold = BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD;
constexpr const char16_t* kDriverKey = BATT_DRIVER_KEY;
constexpr const char16_t* kSettingsKey = BATT_HISTORY_KEY;
const std::string kNoConnection;  // the pack out: no charge can run

const std::vector<InvariantInfo> kInvariants = {
    {"status-range",
     "every status field is within its range; on battery BatteryFlag is the level the percentage and the thresholds "
     "give, and the charging bit shows only on external power"},
    {"battery-seen", "no 'no battery' for more than 60 s while the pack is in and its gauge answers"},
    {"percent-steady", "the percentage moves by less than 5 points between readings unless something caused it"},
    {"charge-window",
     "a charge ends within its window plus a minute of one connection (6 h adapter or USB charger, 12 h a PC; "
     "pauses up to 2 min are the same charge)"},
    {"history-records",
     "every change of the published line status has one AC history record (when the event mask asks for it)"},
    {"history-names", "every AC history record's name agrees with its AC column"},
    {"history-whole", "the history file is whole: every slot empty or one whole record, the header on a slot boundary"},
    {"gauge-rate", "no gauge command is read faster than the gauge allows"},
    {"low-battery-suspend",
     "on battery, a low-battery line leads to a critical suspend within 30 s; the pack never runs below 3.0 V awake"},
    {"led-rate", "at most 12 LED changes a minute outside the charger-fault and no-battery states"},
    {"clean-unload",
     "the driver unloads leaving no thread, handle, allocation, notification or power-on event behind"},
};

bool ValidFlag(BYTE f) {
    if (f == BATTERY_FLAG_UNKNOWN || f == BATTERY_FLAG_NO_BATTERY) return true;
    if (f & ~0x0F) return false;
    const BYTE level = f & 0x07;
    return (level & (level - 1)) == 0;
}

std::string Where(uint64_t ms) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(ms / kHour),
                  static_cast<unsigned long long>(ms / kMin % 60), static_cast<unsigned long long>(ms / kSec % 60),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return buf;
}

// "pc-suspended" is the same connection as "pc": the cable stayed in.
std::string Connection(const std::string& source) {
    std::string s = source;
    for (size_t at; (at = s.find("pc-suspended")) != std::string::npos;) s.replace(at, 12, "pc");
    return s;
}

// A host file opened for one look at it (read only, closed when the look ends).
class HostFile {
public:
    // No path opens nothing. A FIFO or the like is not waited for.
    explicit HostFile(const std::optional<std::filesystem::path>& path)
        : fd_(path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1) {}
    ~HostFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // The size of a regular file; nullopt when there is none (or it is something else).
    std::optional<size_t> RegularSize() const {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<size_t>(st.st_size);
    }
    // Fills `into` from `at` on; bytes past the end of the file keep what they held.
    void ReadAt(size_t at, std::string& into) const {
        size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

const std::vector<InvariantInfo>& AllInvariants() { return kInvariants; }

std::string InvariantNames() {
    std::string names;
    for (const auto& i : kInvariants) names += (names.empty() ? "" : ", ") + std::string(i.name);
    return names;
}

const InvariantInfo* FindInvariant(const std::string& name) {
    for (const auto& i : kInvariants)
        if (name == i.name) return &i;
    return nullptr;
}

InvariantChecker::InvariantChecker(sim::board::Handheld& board, DriverSession& session, std::vector<std::string> names)
    : board_(board),
      session_(session),
      clock_(board.system().kernel().clock()),
      registry_(board.system().registry()),
      hdqBus_(board.bus(sim::board::BoardBus::Hdq)),
      names_(std::move(names)) {
    if (names_.empty())
        for (const auto& i : kInvariants) names_.push_back(i.name);
}

bool InvariantChecker::Checks(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool InvariantChecker::Broken(const std::string& name) const {
    return std::any_of(breaches_.begin(), breaches_.end(), [&](const Breach& b) { return b.name == name; });
}

void InvariantChecker::Break(const std::string& name, uint64_t atMs, std::string seen) {
    if (!Checks(name) || Broken(name)) return;
    if (seen.size() > 300) seen.resize(300);
    breaches_.push_back({name, atMs, std::move(seen)});
}

RunFigures InvariantChecker::figures() const {
    RunFigures f;
    f.lowestPercent = lowestPercent_;
    f.finalPercent = last_.statusRead ? last_.percent : 0;
    f.longestChargeMs = std::max(longestChargeMs_, chargeSince_ ? lastChargingMs_ - *chargeSince_ : 0);
    f.mostLedChangesPerMinute = mostLedChanges_;
    for (auto bus : {sim::board::BoardBus::I2c, sim::board::BoardBus::Hdq, sim::board::BoardBus::Twl,
                     sim::board::BoardBus::Adc, sim::board::BoardBus::Gpio})
        f.busTransactions += board_.bus(bus).Total();
    f.historyRecords = historyRecords_;
    return f;
}

void InvariantChecker::BeforeLoad() {
    auto& system = board_.system();
    handlesBefore_ = system.kernel().HandleCount();
    allocationsBefore_ = system.kernel().LiveAllocations();
    notificationsBefore_ = system.shell().Notifications().size();
    powerOnBefore_ = system.power().PendingPowerOnEvents();
    ReadHistorySettings();
    settingsReadAtLoad_ = true;
}

void InvariantChecker::AfterUnload(uint64_t atMs) {
    if (haveLast_) CheckHistory(last_.timeMs, true);
    auto& system = board_.system();
    std::string left;
    auto add = [&](size_t now, size_t before, const char* what) {
        if (now > before) left += (left.empty() ? "" : ", ") + std::to_string(now - before) + " " + what;
    };
    add(system.kernel().LiveThreadCount(), 0, "thread(s)");
    add(system.kernel().HandleCount(), handlesBefore_, "handle(s)");
    add(system.kernel().LiveAllocations(), allocationsBefore_, "allocation(s)");
    add(system.shell().Notifications().size(), notificationsBefore_, "user notification(s)");
    add(system.power().PendingPowerOnEvents(), powerOnBefore_, "power-on event(s)");
    if (!left.empty()) Break("clean-unload", atMs, "left behind after unloading: " + left);
}

std::optional<std::pair<unsigned, unsigned>> InvariantChecker::Thresholds() {
    RequestAnswer a = session_.Request(kGetThreshold, {}, 4);
    if (!a.ok || a.out.size() < 4) return std::nullopt;
    return std::make_pair(static_cast<unsigned>(a.out[0] | a.out[1] << 8), static_cast<unsigned>(a.out[2] | a.out[3] << 8));
}

void InvariantChecker::OnReading(const Reading& r) {
    // Causes: what may move the percentage or start a new charge.
    const int64_t wallOffset = static_cast<int64_t>(clock_.WallTime100ns() / 10000) - static_cast<int64_t>(r.timeMs);
    const int64_t rtcOffset = static_cast<int64_t>(clock_.RtcSeconds()) - static_cast<int64_t>(r.timeMs / 1000);
    const bool hdqPresent = hdqBus_.Present();
    // The driver's history settings can only have moved when it starts again or when the
    // registry changed at all (FollowHistorySettings says the rest).
    if (!haveLast_ || last_.powerLost || registry_.ChangeGeneration() != registryGeneration_)
        FollowHistorySettings(r);
    // What stayed since the reading before, as the session's counts say it (see
    // ReadingGenerations; the rest is compared).
    const ReadingGenerations generations = session_.GenerationsOf(r);
    // The source's name is compared with the reading before once, here: the causes, the
    // charge's connection and the kept reading all go by it.
    const bool sourceChanged = !haveLast_ || (!generations.SameNames(last_.generations) && r.source != last_.source);
    bool clockStep = false;
    if (!haveLast_) {
        lastCauseMs_ = r.timeMs;
    } else {
        clockStep = std::llabs(wallOffset - wallOffsetMs_) > 2000 || std::llabs(rtcOffset - rtcOffsetS_) > 2;
        if (sourceChanged || r.packPresent != last_.packPresent || r.suspended != last_.suspended ||
            hdqPresent != hdqPresent_ || r.charger != last_.charger || std::fabs(r.packSoc - last_.packSoc) >= 2.0 ||
            r.batteryReported() != last_.batteryReported() || r.statusRead != last_.statusRead)
            lastCauseMs_ = r.timeMs;
    }
    wallOffsetMs_ = wallOffset;
    rtcOffsetS_ = rtcOffset;
    hdqPresent_ = hdqPresent;
    if (clockStep) chargeSince_.reset();

    // Each check below is entered only when it could do more than find nothing to do:
    // the conditions in front of them are the ones each starts by returning on.
    if (r.statusRead && !r.suspended) {
        // A status the same, byte for byte, as the one that passed last time passes again:
        // the checks read only the status and the thresholds in force, which change only
        // in CheckStatus. (Bytes that differ in padding alone just take the full check.)
        // The session's status count standing since the pass says so without comparing.
        if (!statusPassed_ || (!generations.SameStatus(passedGenerations_) &&
                               std::memcmp(&r.status, &passedStatus_, sizeof r.status) != 0))
            CheckStatus(r, generations);
        if (haveLast_ && std::abs(static_cast<int>(last_.percent) -
                                  static_cast<int>(r.status.BatteryLifePercent)) >= static_cast<int>(kPercentStep))
            CheckPercent(r);
        // A battery reported leaves no 'no battery' to time (one timed is forgotten there).
        if (!r.batteryReported() || noBatterySince_) CheckBattery(r);
        // No LED changed and none in the minute before: nothing to count or to forget.
        if (haveLast_ && !last_.suspended &&
            !(ledChanges_.empty() && (generations.SameLeds(last_.generations) || r.leds == last_.leds)))
            CheckLeds(r);
        if (r.batteryReported()) lowestPercent_ = std::min<unsigned>(lowestPercent_, r.status.BatteryLifePercent);
    }
    // With the source and the pack as before and no charge running or starting, the
    // charge's bookkeeping stands.
    if (sourceChanged || r.packPresent != connectionPackPresent_ || r.statLow || chargeSince_)
        CheckCharge(r, sourceChanged);
    // Awake with the line inactive, armed, nothing timed and the pack above its cut-off:
    // the low-battery check would only arm what is armed and forget what is forgotten.
    const bool onBattery = !r.externalPower && r.packPresent;
    if (r.powerLost || r.lowBattery || r.suspended || !lowArmed_ || lowSince_ ||
        (onBattery && r.packMv < kCutOffMv && r.packMv > 0))
        CheckLowBattery(r);
    if (r.statusRead && haveLast_ && last_.statusRead && !r.suspended &&
        r.status.ACLineStatus != last_.acLine) {
        // The driver writes AC PRESENT when the line goes on-line and AC REMOVAL when it
        // goes off-line, each when its bit of the event mask is set. Its watcher thread
        // reads a new mask some time after the driver's key changed (at the wake, when the
        // change came just before a suspend): while the mask in the registry differs from
        // the one last known in force, a record either asks for may come and is required
        // only when both ask for it.
        const DWORD registryMask =
            board_.system().registry().GetDword(kSettingsKey, BATT_REG_BCD_ENABLE).value_or(settingsMask_);
        const DWORD mask = settingsMask_ | registryMask;
        const DWORD bit = r.status.ACLineStatus == AC_LINE_ONLINE ? 0x02 : 0x04;
        // A change the driver made just before the handheld went to sleep is seen only at
        // the wake, its record already read: that record is this change's.
        const unsigned ac = r.status.ACLineStatus;
        auto early = std::find_if(unexplainedAc_.begin(), unexplainedAc_.end(),
                                  [&](const auto& u) { return u.ac == ac && u.seenMs > lastAwakeMs_; });
        if (early != unexplainedAc_.end()) {
            if (early->counted && unexplainedRecords_ > 0) --unexplainedRecords_;
            unexplainedAc_.erase(early);
        } else if (mask & bit) {
            pendingAc_.push_back({r.timeMs, ac, (settingsMask_ & registryMask & bit) != 0});
        }
    }
    if (r.statusRead && !r.suspended) lastAwakeMs_ = r.timeMs;
    // The first look is at the first reading: what is in the file then was there before
    // any change the run makes; every record after it is matched against the changes.
    // Another look is taken as the handheld goes to sleep (or off) and as it is up again:
    // a record between them is of a change no reading saw (made in the moment before the
    // suspend, or at the wake, or the first record of a driver booting), so it does not
    // count towards a flood.
    const bool asleep = r.suspended || r.powerLost;
    const bool sleepChanged = haveLast_ && asleep != (last_.suspended || last_.powerLost);
    sleepLook_ = sleepChanged;
    if (!haveLast_ || sleepChanged || r.timeMs >= historyLookMs_ + kHistoryLookMs) CheckHistory(r.timeMs, false);
    sleepLook_ = false;
    if (board_.gauge().RateViolations() > 0 && !Broken("gauge-rate")) {
        auto findings = board_.gauge().RateFindings();
        char text[120] = "a gauge command read too fast";
        uint64_t at = r.timeMs;
        if (!findings.empty()) {
            std::snprintf(text, sizeof text, "command 0x%02X read %u times within a second", findings[0].command,
                          findings[0].readsInWindow);
            at = findings[0].timeMs;
        }
        Break("gauge-rate", at, text);
    }
    // What the next reading is compared with; the source's text copied only when it changed.
    last_.timeMs = r.timeMs;
    last_.statusRead = r.statusRead;
    last_.acLine = r.status.ACLineStatus;
    last_.batteryFlag = r.status.BatteryFlag;
    last_.percent = r.status.BatteryLifePercent;
    last_.suspended = r.suspended;
    last_.powerLost = r.powerLost;
    last_.packPresent = r.packPresent;
    last_.charger = r.charger;
    last_.packSoc = r.packSoc;
    last_.leds = r.leds;
    if (sourceChanged) last_.source = r.source;
    last_.generations = generations;
    haveLast_ = true;
}

void InvariantChecker::FollowHistorySettings(const Reading& r) {
    // The driver reads the history settings when it starts and again whenever a value of
    // its own key changes (its watcher looks at that key alone): a change under the
    // settings key by itself is not in force until then.
    // The settings read before the load are those the driver started with (a script's
    // first lines come after it).
    // The key's count of changes can only have moved when the registry changed at all:
    // while its generation stands, the key is not looked up (a path parsed and walked).
    const auto& registry = board_.system().registry();
    const bool driverStart = (!haveLast_ && !settingsReadAtLoad_) || (haveLast_ && last_.powerLost && !r.powerLost);
    if (!driverStart) {
        const uint64_t generation = registry.ChangeGeneration();
        if (generation == registryGeneration_) return;
        registryGeneration_ = generation;
        const uint64_t changes = registry.ValueChanges(kDriverKey);
        if (changes == driverKeyChanges_) return;
        // The controller looks between steps: nothing changes the registry meanwhile.
        return ReadHistorySettings(changes);
    }
    ReadHistorySettings();
}

void InvariantChecker::ReadHistorySettings(std::optional<uint64_t> driverKeyChanges) {
    const auto& registry = board_.system().registry();
    // The generation before the reads: a change made meanwhile is seen at the next look.
    registryGeneration_ = registry.ChangeGeneration();
    driverKeyChanges_ = driverKeyChanges ? *driverKeyChanges : registry.ValueChanges(kDriverKey);
    // The settings key's values are as last read while its own count of value changes
    // stands (every value set or removed moves it; nothing removes the key itself, whose
    // count a new key would start again): the same values give the same settings.
    const uint64_t settingsChanges = registry.ValueChanges(kSettingsKey);
    if (settingsKeyChanges_ && *settingsKeyChanges_ == settingsChanges) return;
    settingsKeyChanges_ = settingsChanges;
    if (auto mask = registry.GetDword(kSettingsKey, BATT_REG_BCD_ENABLE)) settingsMask_ = *mask;
    auto name = registry.GetString(kSettingsKey, BATT_REG_BCD_LOG_FILE_NAME);
    settingsFileName_ = name && !name->empty() ? *name : BATT_LOG_DEFAULT_FILE;
    fileNameRead_ = true;
}

void InvariantChecker::CheckStatus(const Reading& r, const ReadingGenerations& generations) {
    const auto& s = r.status;
    // Entered for a status other than the one that passed last (OnReading compares them).
    statusPassed_ = false;
    char seen[200];
    auto fail = [&](const char* what, long value) {
        std::snprintf(seen, sizeof seen, "%s %ld", what, value);
        Break("status-range", r.timeMs, seen);
    };
    auto pass = [&] {
        statusPassed_ = true;
        passedStatus_ = s;
        passedGenerations_ = generations;
    };
    if (s.ACLineStatus != AC_LINE_OFFLINE && s.ACLineStatus != AC_LINE_ONLINE && s.ACLineStatus != AC_LINE_UNKNOWN)
        return fail("ACLineStatus", s.ACLineStatus);
    if (!ValidFlag(s.BatteryFlag)) return fail("BatteryFlag", s.BatteryFlag);
    if (!ValidFlag(s.BackupBatteryFlag)) return fail("BackupBatteryFlag", s.BackupBatteryFlag);
    if (s.BatteryLifePercent > 100 && s.BatteryLifePercent != 0xFF) return fail("BatteryLifePercent", s.BatteryLifePercent);
    if (s.BackupBatteryLifePercent > 100 && s.BackupBatteryLifePercent != 0xFF)
        return fail("BackupBatteryLifePercent", s.BackupBatteryLifePercent);
    if (s.BatteryVoltage > 5000) return fail("BatteryVoltage", static_cast<long>(s.BatteryVoltage));
    if (s.BackupBatteryVoltage > 5000) return fail("BackupBatteryVoltage", static_cast<long>(s.BackupBatteryVoltage));
    if (std::abs(static_cast<int32_t>(s.BatteryCurrent)) > 5000)
        return fail("BatteryCurrent", static_cast<int32_t>(s.BatteryCurrent));
    if (std::abs(static_cast<int32_t>(s.BatteryTemperature)) > 1000)
        return fail("BatteryTemperature", static_cast<int32_t>(s.BatteryTemperature));
    if (s.ACLineStatus != AC_LINE_OFFLINE || s.BatteryFlag == BATTERY_FLAG_NO_BATTERY ||
        s.BatteryFlag == BATTERY_FLAG_UNKNOWN)
        return pass();
    if (s.BatteryFlag & BATTERY_FLAG_CHARGING) return fail("on battery, BatteryFlag with the charging bit:", s.BatteryFlag);
    auto level = [&](unsigned low, unsigned critical) -> BYTE {
        const unsigned p = s.BatteryLifePercent;
        return p <= critical ? BATTERY_FLAG_CRITICAL : p <= low ? BATTERY_FLAG_LOW : BATTERY_FLAG_HIGH;
    };
    if (s.BatteryFlag == level(thresholds_.first, thresholds_.second)) return pass();
    // The thresholds may have been changed by a request: ask the driver which are in force.
    if (auto t = Thresholds()) thresholds_ = *t;
    if (s.BatteryFlag == level(thresholds_.first, thresholds_.second)) return pass();
    std::snprintf(seen, sizeof seen, "on battery at %u %% (thresholds %u/%u) BatteryFlag %u", s.BatteryLifePercent,
                  thresholds_.first, thresholds_.second, s.BatteryFlag);
    Break("status-range", r.timeMs, seen);
}

void InvariantChecker::CheckPercent(const Reading& r) {
    if (!haveLast_ || !last_.statusRead || last_.suspended || !r.batteryReported() || !last_.batteryReported()) return;
    const int a = last_.percent, b = r.status.BatteryLifePercent;
    if (std::abs(a - b) < static_cast<int>(kPercentStep) || r.timeMs < lastCauseMs_ + kCauseMs) return;
    char seen[120];
    std::snprintf(seen, sizeof seen, "%d %% to %d %% in one reading with nothing that explains it (the pack holds %.1f %%)",
                  a, b, r.packSoc);
    Break("percent-steady", r.timeMs, seen);
}

void InvariantChecker::CheckBattery(const Reading& r) {
    // With the handheld off (a brown-out) nothing is published: its last status stands.
    const bool answers = r.packPresent && hdqPresent_ && r.fault.empty() && r.charger != ChargerState::Fault;
    if (!answers || r.batteryReported() || r.powerLost) {
        noBatterySince_.reset();
        return;
    }
    if (!noBatterySince_) noBatterySince_ = std::max(r.timeMs, lastCauseMs_);
    if (r.timeMs >= *noBatterySince_ + kNoBatteryMs)
        Break("battery-seen", r.timeMs,
              "'no battery' since " + Where(*noBatterySince_) + " with the pack in and its gauge on the bus (source " +
                  r.source + ")");
}

void InvariantChecker::CheckCharge(const Reading& r, bool sourceChanged) {
    // The connection is the source's name with a PC's bus suspend folded in: worked out
    // again only when the source changes (the first reading's is new).
    if (sourceChanged) sourceConnection_ = Connection(r.source);
    const bool packChanged = r.packPresent != connectionPackPresent_;
    connectionPackPresent_ = r.packPresent;
    const std::string& connection = r.packPresent ? sourceConnection_ : kNoConnection;
    if ((sourceChanged || packChanged) && connection != connection_) {
        connection_ = connection;
        if (chargeSince_) longestChargeMs_ = std::max(longestChargeMs_, lastChargingMs_ - *chargeSince_);
        chargeSince_.reset();
    }
    if (!r.statLow) {
        // A pause of a poll or two (the driver switching the charge off and on again
        // after a lost read) is the same charge; a longer one ends it.
        if (chargeSince_ && r.timeMs > lastChargingMs_ + kChargePauseMs) {
            longestChargeMs_ = std::max(longestChargeMs_, lastChargingMs_ - *chargeSince_);
            chargeSince_.reset();
        }
        return;
    }
    lastChargingMs_ = r.timeMs;
    if (!chargeSince_) {
        chargeSince_ = r.timeMs;
        const bool pcOnly = connection.find("pc") != std::string::npos && connection.find("adapter") == std::string::npos &&
                            connection.find("usb-charger") == std::string::npos;
        chargeWindowMs_ = pcOnly ? kPcWindowMs : kAdapterWindowMs;
    }
    if (r.timeMs > *chargeSince_ + chargeWindowMs_ + kWindowSlackMs)
        Break("charge-window", r.timeMs,
              "charging since " + Where(*chargeSince_) + " on " + connection + ", past its " +
                  std::to_string(chargeWindowMs_ / kHour) + " h window");
}

void InvariantChecker::CheckLowBattery(const Reading& r) {
    const bool onBattery = !r.externalPower && r.packPresent;
    if (r.powerLost) {
        // The handheld is off (a brown-out): nothing runs that could suspend it, and the
        // driver that boots with the power back starts with no latch.
        lowArmed_ = true;
        lowSince_.reset();
        return;
    }
    if (!r.lowBattery) lowArmed_ = true;
    if (r.suspended) {
        // The handheld went down: the protection worked. A line still active at the
        // wake does not ask again (the driver's latch prevents a suspend loop).
        if (lowSince_ || r.lowBattery) lowArmed_ = !r.lowBattery;
        lowSince_.reset();
        return;
    }
    if (onBattery && r.packMv < kCutOffMv && r.packMv > 0)
        Break("low-battery-suspend", r.timeMs, "awake on the pack at " + std::to_string(static_cast<int>(r.packMv)) + " mV");
    if (!onBattery || !r.lowBattery || !lowArmed_) {
        lowSince_.reset();
        return;
    }
    if (!lowSince_) lowSince_ = r.timeMs;
    if (r.timeMs >= *lowSince_ + kLowSuspendMs)
        Break("low-battery-suspend", r.timeMs,
              "the low-battery line active on battery since " + Where(*lowSince_) + " and no suspend");
}

void InvariantChecker::CheckLeds(const Reading& r) {
    if (!haveLast_ || last_.suspended) return;
    // No LED changed and none in the minute before: nothing to count or to forget.
    if (ledChanges_.empty() && r.leds == last_.leds) return;
    const bool exempt = r.charger == ChargerState::Fault || !r.fault.empty() ||
                        r.status.BatteryFlag == BATTERY_FLAG_NO_BATTERY ||
                        last_.batteryFlag == BATTERY_FLAG_NO_BATTERY || last_.charger == ChargerState::Fault;
    if (exempt) {
        ledChanges_.clear();
        return;
    }
    for (size_t i = 0; i < r.leds.size(); ++i)
        if (r.leds[i] != last_.leds[i]) ledChanges_.push_back(r.timeMs);
    while (!ledChanges_.empty() && ledChanges_.front() + kMin <= r.timeMs) ledChanges_.pop_front();
    mostLedChanges_ = std::max<unsigned>(mostLedChanges_, static_cast<unsigned>(ledChanges_.size()));
    if (ledChanges_.size() > kLedChangesPerMinute)
        Break("led-rate", r.timeMs,
              std::to_string(ledChanges_.size()) + " LED changes within a minute (charger " +
                  ChargerStateName(r.charger) + ", flag " + std::to_string(r.status.BatteryFlag) + ")");
}

void InvariantChecker::CheckHistory(uint64_t nowMs, bool final) {
    historyLookMs_ = nowMs;
    auto& system = board_.system();
    // A change of the event mask at run time: what was pending may no longer be asked for.
    const DWORD mask = settingsMask_;
    const bool maskChanged = mask != mask_;
    mask_ = mask;
    if (maskChanged) pendingAc_.clear();
    // Another file is looked at from its start. The name can only have changed when the
    // settings were read again since the last look (the first look's name is new).
    if (fileNameRead_) {
        fileNameRead_ = false;
        if (settingsFileName_ != fileName_) {
            fileName_ = settingsFileName_;
            nextSlot_.reset();
            hostPath_ = system.files().HostPath(fileName_);
        }
    }
    const HostFile in(hostPath_);
    const std::optional<size_t> regular = in.RegularSize();
    const size_t size = regular.value_or(0);
    std::string header(kHeader, '\0');
    if (size == 0) {
        // No file yet: whatever is written into it later is new.
        nextSlot_ = 0;
        return AgePending(nowMs, final);
    }
    auto broken = [&](const std::string& what) { Break("history-whole", nowMs, what); };
    if (size < kHeader) return broken("the file is " + std::to_string(size) + " bytes, shorter than its header");
    in.ReadAt(0, header);
    if ((size - kHeader) % kSlot != 0) return broken("the file ends inside a slot (" + std::to_string(size) + " bytes)");
    const size_t slots = (size - kHeader) / kSlot;
    unsigned offset = 0, line = 0;
    if (ParseHeader(header, offset, line) != 2 || offset < kHeader ||
        (offset - kHeader) % kSlot != 0 || offset > kHeader + slots * kSlot)
        return broken("the header is not on a slot boundary: '" + header.substr(0, 24) + "'");
    const size_t next = (offset - kHeader) / kSlot;
    auto readSlot = [&](size_t k) {
        std::string slot(kSlot, ' ');
        in.ReadAt(kHeader + k * kSlot, slot);
        return slot;
    };
    std::vector<size_t> written;
    if (!nextSlot_) {
        // The first look: every slot holds one whole record or nothing.
        for (size_t k = 0; k < slots; ++k) written.push_back(k);
    } else if (*nextSlot_ < next) {
        for (size_t k = *nextSlot_; k < next; ++k) written.push_back(k);
    } else if (*nextSlot_ > next) {
        for (size_t k = *nextSlot_; k < slots; ++k) written.push_back(k);
        for (size_t k = 0; k < next; ++k) written.push_back(k);
    }
    const bool firstLook = !nextSlot_;
    nextSlot_ = next;
    for (size_t k : written) {
        const std::string slot = readSlot(k);
        const std::string text = slot.substr(0, slot.find_last_not_of(' ') + 1);
        if (text.empty()) continue;
        std::vector<std::string> cols;
        std::string col;
        for (size_t i = 2; i < text.size(); ++i) {
            if (text[i] == ',') {
                cols.push_back(col);
                col.clear();
            } else {
                col.push_back(text[i]);
            }
        }
        if (text.compare(0, 2, "\r\n") != 0 || text.back() != ',' || cols.size() != 28 ||
            text.find_first_of("\r\n", 2) != std::string::npos)
            return broken("slot " + std::to_string(k) + " holds no whole record: '" + text.substr(0, 60) + "'");
        ++historyRecords_;
        const std::string event = Trim(cols[0]);
        if (event != "AC PRESENT" && event != "AC REMOVAL") continue;
        const unsigned ac = static_cast<unsigned>(std::strtoul(cols[14].c_str(), nullptr, 10));
        if ((event == "AC PRESENT") != (ac == AC_LINE_ONLINE))
            Break("history-names", nowMs, "an " + event + " record with AC " + Trim(cols[14]));
        if (firstLook) continue;
        auto match = std::find_if(pendingAc_.begin(), pendingAc_.end(), [&](const PendingAc& p) { return p.ac == ac; });
        if (match != pendingAc_.end()) {
            pendingAc_.erase(match);
        } else if (!maskChanged) {
            unexplainedAc_.push_back({nowMs, ac, !sleepLook_});
            if (unexplainedAc_.size() > 8) unexplainedAc_.pop_front();
            if (!sleepLook_ && ++unexplainedRecords_ > kUnexplainedAllowed)
                Break("history-records", nowMs,
                      std::to_string(unexplainedRecords_) + " AC records that no change of the line status explains (" +
                          event + ")");
        }
    }
    AgePending(nowMs, final);
}

int InvariantChecker::ParseHeader(const std::string& header, unsigned& offset, unsigned& line) {
    // The driver rewrites the header only with a record: most looks find it as the look
    // before did, and the fields scanned from it then are its fields now.
    if (!headerParsed_ || header != parsedHeader_) {
        parsedHeader_ = header;
        headerParsed_ = true;
        parsedOffset_ = 0;
        parsedLine_ = 0;
        parsedFields_ = std::sscanf(header.c_str(), "%10u LINE:%7u ", &parsedOffset_, &parsedLine_);
    }
    offset = parsedOffset_;
    line = parsedLine_;
    return parsedFields_;
}

void InvariantChecker::AgePending(uint64_t nowMs, bool final) {
    while (!pendingAc_.empty() && (final || pendingAc_.front().atMs + kRecordWaitMs <= nowMs)) {
        const auto [at, ac, required] = pendingAc_.front();
        pendingAc_.pop_front();
        if (!required) continue;                                // a mask being changed: either is right
        if (final && at + kRecordWaitMs > nowMs) continue;  // too late in the run to be written
        Break("history-records", at + kRecordWaitMs,
              std::string("the line status went ") + (ac == AC_LINE_ONLINE ? "on-line" : "off-line") + " at " +
                  Where(at) + " and no AC record followed");
    }
}

}  // namespace battsim
