// A soak of the loaded driver in virtual time: hours (or, by the documented command,
// days) of random power events — the wall adapter, the USB port (a PC, a charger, a host
// cable with and without a device, the PC's bus suspending), the battery door, the
// low-battery comparator, user suspends, the load, the user's clock and the RTC — with
// every board bus failing one transaction in a hundred, from one seed. Each simulated
// day ends with a drill: a long wall-adapter charge on a large pack that only the
// six-hour safety window can end.
//
// Checked every simulated minute while the handheld is on:
//  - requests are answered: the status, the lifetime record and a vendor request;
//  - every status field is within its range;
//  - the history file parses: its header names a slot boundary, and every slot holds
//    one whole record; the slots written since the last look are whole records, none
//    the same text as the record before it (written twice), and records keep coming at
//    least once per time-log interval (none lost);
//  - the driver's threads and handles stay within what it holds after loading.
// At the end the driver unloads leaving no thread and no handle (the fixture checks).
//
// BATT_SOAK_HOURS (default 12: five and a half hours of events and one drill) and
// BATT_SOAK_SEED (default 1) choose the simulated length and the seed; the same seed
// gives the same run. Seven days: BATT_SOAK_HOURS=168.
#include "support/module_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "board/bus.h"
#include "board/bq24160.h"
#include "ce/files.h"

namespace {

constexpr DWORD kGetThreshold = BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD;
constexpr const char16_t* kLogFile = u"\\Temp\\BatteryLogFile.txt";
constexpr size_t kHeader = 512, kSlot = 256;
constexpr std::chrono::minutes kTimeLogInterval{10};  // BCDIntervalTime in config/default.reg
constexpr std::chrono::hours kSafetyWindow{6};        // a charge on the wall adapter
constexpr std::chrono::minutes kDrillLength{6 * 60 + 30};

const std::set<std::string> kEventNames = {"TIME LOG        ", "AC PRESENT      ", "AC REMOVAL      ",
                                           "LOW MAIN        ", "DOOR REMOVAL    ", "BATT CHANGE     ",
                                           "TEMPERATURE     ", "<UNKNOWN>       "};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A battery or backup flag: unknown, no battery, or at most one level bit plus charging.
bool ValidFlag(BYTE f) {
    if (f == BATTERY_FLAG_UNKNOWN || f == BATTERY_FLAG_NO_BATTERY) return true;
    if (f & ~0x0F) return false;
    BYTE level = f & 0x07;
    return (level & (level - 1)) == 0;
}

class Soak : public ModuleFixture {
protected:
    static sim::board::BoardConfig SoakConfig() {
        sim::board::BoardConfig config = DefaultConfig();
        // A pack the wall adapter cannot fill within the safety window, so each drill's
        // charge ends by the window.
        config.pack.designCapacityMah = 12000.0;
        config.pack.fullChargeCapacityMah = 12000.0;
        return config;
    }

    void Run(std::chrono::hours length, uint64_t seed) {
        Boot(SoakConfig());
        ASSERT_TRUE(Load());
        rng_.seed(seed);
        seed_ = seed;
        using sim::board::BoardBus;
        for (BoardBus bus : kBuses) board().bus(bus).faults().FailAtRate(0.01, seed * 16 + static_cast<uint64_t>(bus));
        Advance(1min);
        loadedThreads_ = kernel().LiveThreadCount();
        loadedHandles_ = kernel().HandleCount();
        loadedSlots_ = kernel().HandleSlots();
        lastRecordMs_ = NowMs();

        // Each simulated day: random events, then the drill in its last hours. A run
        // shorter than a day has the events first and the drill at its end.
        const uint64_t endMs = NowMs() + static_cast<uint64_t>(std::chrono::milliseconds(length).count());
        const uint64_t dayMs = 24ull * 3600 * 1000, drillMs = std::chrono::milliseconds(kDrillLength).count();
        while (NowMs() + drillMs <= endMs && !HasFailure()) {
            EventsUntil(std::min(endMs, NowMs() + dayMs) - drillMs);
            if (!HasFailure()) Drill();
        }
        EventsUntil(endMs);  // what is left, too short for another drill
        if (HasFailure()) return;
        RestoreQuiet();
        uint64_t faults = 0, transactions = 0;
        for (BoardBus bus : kBuses) {
            faults += board().bus(bus).Failures();
            transactions += board().bus(bus).Total();
        }
        std::printf("soak: seed %llu, %.2f simulated days, %llu events, %llu bus transactions, %llu faults injected, "
                    "%llu history records, %zu drills, %zu suspends\n",
                    static_cast<unsigned long long>(seed), NowMs() / 86400000.0,
                    static_cast<unsigned long long>(events_), static_cast<unsigned long long>(transactions),
                    static_cast<unsigned long long>(faults), static_cast<unsigned long long>(records_), drills_,
                    power().SuspendCount());
        EXPECT_GT(faults, 0u);
        EXPECT_GT(records_, 0u);
    }

private:
    static constexpr sim::board::BoardBus kBuses[] = {sim::board::BoardBus::I2c, sim::board::BoardBus::Hdq,
                                                       sim::board::BoardBus::Twl, sim::board::BoardBus::Adc,
                                                       sim::board::BoardBus::Gpio};

    // Random events, one to twenty minutes apart, until virtual time `untilMs`.
    void EventsUntil(uint64_t untilMs) {
        while (NowMs() < untilMs && !HasFailure()) {
            RandomEvent();
            auto gap = std::chrono::minutes(std::uniform_int_distribution<int>(1, 20)(rng_));
            for (auto m = 0min; m < gap && NowMs() < untilMs && !HasFailure(); ++m) Minute();
        }
    }

    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    void RandomEvent() {
        ++events_;
        switch (Pick(11)) {
            case 0:
                adapter_ = !adapter_;
                adapter_ ? board().PlugAdapter() : board().UnplugAdapter();
                break;
            case 1:
                switch (Pick(5)) {
                    case 0: board().ConnectPc(); pc_ = true; break;
                    case 1: board().ConnectDumbCharger(); pc_ = false; break;
                    case 2: board().AttachHostDevice(); pc_ = false; break;
                    case 3: board().AttachHostCable(); pc_ = false; break;
                    default: board().DisconnectUsb(); pc_ = false; break;
                }
                break;
            case 2:
                if (pc_) Pick(2) ? board().SuspendUsbBus() : board().ResumeUsbBus();
                break;
            case 3:
                door_ = !door_;
                door_ ? board().OpenDoor() : board().CloseDoor();
                break;
            case 4:
                switch (Pick(3)) {
                    case 0: board().ForceLowBattery(true); break;
                    case 1: board().ForceLowBattery(false); break;
                    default: board().ForceLowBattery(std::nullopt); break;
                }
                break;
            case 5: power().Suspend(); break;
            case 6: StepClock(); break;
            case 7: board().JumpRtc(std::uniform_int_distribution<int64_t>(-86400, 86400)(rng_)); break;
            case 8:
                switch (Pick(3)) {
                    case 0: board().SetLoad(sim::board::LoadLevel::Idle); break;
                    case 1: board().SetLoad(sim::board::LoadLevel::Busy); break;
                    default: board().SetLoad(std::uniform_real_distribution<double>(10.0, 900.0)(rng_)); break;
                }
                break;
            case 9: board().SetPackTemperature(std::uniform_int_distribution<uint32_t>(2632, 3332)(rng_)); break;
            default:
                if (power().IsSuspended()) power().Wake();
                break;
        }
    }

    // The user sets the clock some minutes or hours forward or back.
    void StepClock() {
        SYSTEMTIME st;
        FILETIME ft;
        GetSystemTime(&st);
        SystemTimeToFileTime(&st, &ft);
        int64_t minutes = std::uniform_int_distribution<int64_t>(-600, 600)(rng_);
        uint64_t t = (uint64_t{ft.dwHighDateTime} << 32 | ft.dwLowDateTime) + minutes * 60 * 10'000'000;
        ft.dwLowDateTime = static_cast<DWORD>(t);
        ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
        FileTimeToSystemTime(&ft, &st);
        SetSystemTime(&st);
    }

    // One simulated minute, then the checks. A suspend (the driver's, on low battery or
    // the door, or the user's) ends by the power button after a while.
    void Minute() {
        Advance(1min);
        Checks();
    }

    void Checks() {
        if (power().IsSuspended()) {
            onSince_.reset();
            if (++suspendedMinutes_ >= 20) {
                power().Wake();
                Settle();
                suspendedMinutes_ = 0;
            }
            return;
        }
        suspendedMinutes_ = 0;
        if (!onSince_) onSince_ = NowMs();
        CheckRequests();
        CheckHistory();
        EXPECT_LE(kernel().LiveThreadCount(), loadedThreads_ + 4) << "threads pile up";
        EXPECT_LE(kernel().HandleCount(), loadedHandles_ + 32) << "handles pile up";
        EXPECT_LE(kernel().HandleSlots(), loadedSlots_ + 32) << "the handle table grows with the handles ever made";
        board().charger().ClearWrites();
    }

    void CheckRequests() {
        SYSTEM_POWER_STATUS_EX2 s;
        DWORD flag = Pick(2), returned = 0;
        ASSERT_TRUE(Ioctl(kGetStatusEx2, &flag, sizeof flag, &s, sizeof s, &returned)) << "status at " << NowMs();
        ASSERT_EQ(returned, sizeof s);
        EXPECT_TRUE(s.ACLineStatus == AC_LINE_OFFLINE || s.ACLineStatus == AC_LINE_ONLINE ||
                    s.ACLineStatus == AC_LINE_UNKNOWN)
            << int(s.ACLineStatus);
        EXPECT_TRUE(ValidFlag(s.BatteryFlag)) << int(s.BatteryFlag);
        EXPECT_TRUE(ValidFlag(s.BackupBatteryFlag)) << int(s.BackupBatteryFlag);
        EXPECT_TRUE(s.BatteryLifePercent <= 100 || s.BatteryLifePercent == 0xFF) << int(s.BatteryLifePercent);
        EXPECT_TRUE(s.BackupBatteryLifePercent <= 100 || s.BackupBatteryLifePercent == 0xFF)
            << int(s.BackupBatteryLifePercent);
        EXPECT_TRUE(s.BatteryChemistry == BATTERY_CHEMISTRY_LION || s.BatteryChemistry == 0xFF)
            << int(s.BatteryChemistry);
        EXPECT_EQ(s.Reserved1 | s.Reserved2 | s.Reserved3, 0);
        EXPECT_LE(s.BatteryVoltage, 5000u);
        EXPECT_LE(s.BackupBatteryVoltage, 5000u);
        EXPECT_LE(std::abs(static_cast<int32_t>(s.BatteryCurrent)), 5000);
        EXPECT_LE(std::abs(static_cast<int32_t>(s.BatteryAverageCurrent)), 5000);
        EXPECT_LE(std::abs(static_cast<int32_t>(s.BatteryTemperature)), 1000);

        BYTE lifetime[24];
        ASSERT_TRUE(Ioctl(kGetLifetime, nullptr, 0, lifetime, sizeof lifetime, &returned));
        WORD thresholds[2];
        ASSERT_TRUE(Ioctl(kGetThreshold, nullptr, 0, thresholds, sizeof thresholds));
        EXPECT_EQ(thresholds[0], 20);
        EXPECT_EQ(thresholds[1], 10);
        if (HasFailure()) std::printf("failed at %llu ms\n", static_cast<unsigned long long>(NowMs()));
    }

    void CheckHistory() {
        const std::string file = sys().files().ReadAll(kLogFile).value_or(std::string());
        if (file.empty()) return;  // not written yet
        ASSERT_GE(file.size(), kHeader);
        ASSERT_EQ((file.size() - kHeader) % kSlot, 0u) << "the file ends inside a slot";
        const size_t slots = (file.size() - kHeader) / kSlot;
        unsigned offset = 0, line = 0;
        ASSERT_EQ(std::sscanf(file.c_str(), "%10u LINE:%7u ", &offset, &line), 2) << file.substr(0, 24);
        ASSERT_EQ(file[23], ' ');
        ASSERT_GE(offset, kHeader);
        ASSERT_EQ((offset - kHeader) % kSlot, 0u) << "the next write is not at a slot";
        ASSERT_EQ(line, offset / kSlot);
        ASSERT_LE(offset, kHeader + slots * kSlot);
        for (size_t k = 0; k < slots; ++k) CheckSlot(file.substr(kHeader + k * kSlot, kSlot), k);
        if (HasFailure()) return;

        // The slots written since the last look, in the order they were written.
        const size_t next = (offset - kHeader) / kSlot;
        if (nextSlot_ && *nextSlot_ != next) {
            // Up to the end of the file and round from slot 0 when the ring wrapped.
            std::vector<size_t> written;
            if (*nextSlot_ < next) {
                for (size_t k = *nextSlot_; k < next; ++k) written.push_back(k);
            } else {
                for (size_t k = *nextSlot_; k < slots; ++k) written.push_back(k);
                for (size_t k = 0; k < next; ++k) written.push_back(k);
            }
            for (size_t k : written) {
                std::string record = file.substr(kHeader + k * kSlot, kSlot);
                EXPECT_NE(record, lastRecord_) << "slot " << k << " repeats the record before it";
                lastRecord_ = record;
                ++records_;
            }
            lastRecordMs_ = NowMs();
        }
        nextSlot_ = next;
        // While the handheld stayed on, a snapshot follows at most one interval after
        // the last record.
        const uint64_t limit = std::chrono::milliseconds(kTimeLogInterval + 2min).count();
        if (onSince_ && NowMs() - std::max(*onSince_, lastRecordMs_) > limit)
            ADD_FAILURE() << "no history record for " << (NowMs() - lastRecordMs_) / 1000 << " s at " << NowMs();
    }

    // One slot: one whole record (a line break, a known event, 28 comma-terminated
    // columns, space padding), or never written.
    void CheckSlot(const std::string& slot, size_t k) {
        std::string text = slot.substr(0, slot.find_last_not_of(' ') + 1);
        if (text.empty()) return;
        ASSERT_EQ(text.substr(0, 2), "\r\n") << "slot " << k << ": " << text;
        ASSERT_TRUE(kEventNames.count(text.substr(2, 16))) << "slot " << k << ": " << text;
        ASSERT_EQ(text.back(), ',') << "slot " << k << ": " << text;
        size_t columns = 0;
        for (char c : text) columns += c == ',';
        ASSERT_EQ(columns, 28u) << "slot " << k << ": " << text;
        ASSERT_EQ(text.find_first_of("\r\n", 2), std::string::npos) << "slot " << k << ": " << text;
    }

    // Back to a handheld at rest on its pack: no source, door closed, comparator following
    // the pack, awake.
    void RestoreQuiet() {
        if (power().IsSuspended()) {
            power().Wake();
            Settle();
        }
        board().UnplugAdapter();
        board().DisconnectUsb();
        board().CloseDoor();
        board().ForceLowBattery(std::nullopt);
        board().SetLoad(sim::board::LoadLevel::Idle);
        board().SetPackTemperature(2982);
        adapter_ = pc_ = door_ = false;
        Advance(2min);
        if (power().IsSuspended()) {
            power().Wake();
            Settle();
        }
        onSince_.reset();
    }

    // The safety window: a charge on the wall adapter from 15 % on the large pack runs
    // until the six-hour window ends it (the pack would need about eight hours).
    void Drill() {
        ++drills_;
        RestoreQuiet();
        // Every bus keeps failing at its rate: a lost read keeps the state last read, so
        // the charge runs in one piece until its window ends it.
        board().SetCharge(15.0);
        board().PlugAdapter();
        adapter_ = true;
        auto charging = [&] { return board().charger().Status().charging; };
        ASSERT_TRUE(RunUntil(charging, 2min)) << "no charge began";
        const uint64_t started = NowMs();
        const uint64_t limitMs = std::chrono::milliseconds(kDrillLength - 2min).count();
        bool stopped = false;
        while (!stopped && NowMs() - started < limitMs && !HasFailure()) {
            stopped = RunUntil([&] { return !charging(); }, 1min);
            Checks();
        }
        ASSERT_TRUE(stopped) << "the charge ran past its safety window";
        const uint64_t ranMs = NowMs() - started;
        const uint64_t windowMs = std::chrono::milliseconds(kSafetyWindow).count();
        EXPECT_GE(ranMs, windowMs) << "the charge stopped before its window ended";
        EXPECT_LE(ranMs, windowMs + 60'000) << "the charge stopped late";
        EXPECT_FALSE(board().charger().Status().done) << "the pack filled: no window was needed";
        board().UnplugAdapter();
        adapter_ = false;
        Advance(1min);
    }

    std::mt19937_64 rng_;
    uint64_t seed_ = 0;
    bool adapter_ = false, pc_ = false, door_ = false;
    size_t loadedThreads_ = 0, loadedHandles_ = 0, loadedSlots_ = 0;
    std::optional<uint64_t> onSince_;
    int suspendedMinutes_ = 0;
    std::optional<size_t> nextSlot_;
    std::string lastRecord_;
    uint64_t lastRecordMs_ = 0;
    uint64_t records_ = 0, events_ = 0;
    size_t drills_ = 0;
};

TEST_F(Soak, RandomPowerEventsWithBusFaultsKeepEveryInvariant) {
    Run(std::chrono::hours(EnvNumber("BATT_SOAK_HOURS", 12)), EnvNumber("BATT_SOAK_SEED", 1));
}

}  // namespace
