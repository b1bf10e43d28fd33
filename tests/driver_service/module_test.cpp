// The history service and the vendor requests through the loaded driver: BATTDRVR.dll
// loaded by the device manager, requests through "BAT1:", the history file under the
// simulated root, settings in the registry across reloads.
#include "support/module_fixture.h"
#include "support/no_access_page.h"

#include <algorithm>
#include <cstdio>

#include "board/bq27541.h"
#include "ce/files.h"
#include "history_file.h"
#include "battapi.h"

namespace {

const std::string kTimeLog = "TIME LOG        ";
const std::string kAcPresent = "AC PRESENT      ";
const std::string kAcRemoval = "AC REMOVAL      ";

class ServiceModule : public ModuleFixture {
protected:
    static constexpr const char16_t* kLogFile = u"\\Temp\\BatteryLogFile.txt";
    static constexpr const char16_t* kPowerKey = u"ControlPanel\\Power";

    std::string LogFile() { return sys().files().ReadAll(kLogFile).value_or(std::string()); }
    size_t RecordCount() { return Events(LogFile()).size(); }
    bool WaitForRecords(size_t n, std::chrono::milliseconds limit = 10s)
    {
        return RunUntil([&] { return RecordCount() >= n; }, limit);
    }

    // The request's outcome as an application sees it: TRUE, or FALSE and the last error.
    DWORD Result(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen)
    {
        SetLastError(0xDEAD);
        BOOL ok = Ioctl(code, in, inLen, out, outLen);
        return ok ? ERROR_SUCCESS : GetLastError();
    }

    // The record the service writes for an event with the given status, at 9:00:00 or
    // later on the boot day.
    static std::string ExpectedRecord(const std::string& event, const std::string& time,
                                      const SYSTEM_POWER_STATUS_EX2& s)
    {
        char text[300];
        snprintf(text, sizeof(text),
                 "\r\n%s,1/5/2026,%s,0x0000,0x0000,0,0,0,0,0,0,0,0,0,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,,UNKNOWN,",
                 event.c_str(), time.c_str(), s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent,
                 (int)s.BatteryLifeTime, (int)s.BatteryFullLifeTime, s.BackupBatteryFlag, (int)s.BatteryVoltage,
                 (int)s.BatteryCurrent, (int)s.BatteryAverageInterval, (int)s.BatterymAHourConsumed,
                 (int)s.BatteryTemperature, s.BatteryChemistry);
        return Padded(text);
    }
};

// From boot: the record of the power source at start, then one per adapter plug and
// unplug, then a snapshot per period; each record carries the status the driver
// published when it was written.
TEST_F(ServiceModule, BootAdapterAndSnapshotRecords)
{
    Boot();
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(1));
    std::string file = LogFile();
    EXPECT_EQ(file.substr(0, 512), Head("0000000768 LINE:0000003 "));
    EXPECT_EQ(Slot(file, 0), ExpectedRecord(kAcRemoval, "9:00:00 AM", Published()));

    board().PlugAdapter();
    ASSERT_TRUE(WaitForRecords(2));
    file = LogFile();
    EXPECT_EQ(Slot(file, 1), ExpectedRecord(kAcPresent, Column(file, 1, 2), Published()));
    EXPECT_EQ(Column(file, 1, 14), "1");

    Advance(5s);
    board().UnplugAdapter();
    ASSERT_TRUE(WaitForRecords(3));
    file = LogFile();
    EXPECT_EQ(Slot(file, 2), ExpectedRecord(kAcRemoval, Column(file, 2, 2), Published()));
    EXPECT_EQ(Column(file, 2, 14), "0");

    uint64_t unplugged = NowMs();
    ASSERT_TRUE(WaitForRecords(4, 2min));
    EXPECT_NEAR((double)(NowMs() - unplugged), 60000.0, 1000.0) << "a snapshot one period after the last event";
    file = LogFile();
    EXPECT_EQ(Slot(file, 3), ExpectedRecord(kTimeLog, Column(file, 3, 2), Published()));
    EXPECT_EQ(Events(file), (std::vector<std::string>{kAcRemoval, kAcPresent, kAcRemoval, kTimeLog}));
    EXPECT_EQ(HeadOffset(file), "0000001536 LINE:0000006 ");
}

TEST_F(ServiceModule, ThresholdsAndLedSwitchSurviveAReload)
{
    Boot();
    ASSERT_TRUE(Load());
    const WORD thd[2] = {30, 5};
    const DWORD led = 1;
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, thd, sizeof(thd), nullptr, 0), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, &led, sizeof(led), nullptr, 0),
              (DWORD)ERROR_SUCCESS);
    Unload();

    ASSERT_TRUE(Load());
    WORD out[2] = {0, 0};
    DWORD ledOut = 0;
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, nullptr, 0, out, sizeof(out)), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, nullptr, 0, &ledOut, sizeof(ledOut)),
              (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(ledOut, 1u);
}

// The handler's results become the request's BOOL and last error; caller buffers that
// cannot be reached fail the request, not the driver.
TEST_F(ServiceModule, VendorRequestsThroughTheDevice)
{
    Boot();
    ASSERT_TRUE(Load());
    NoAccessPage bad;
    const WORD thd[2] = {25, 8};
    const DWORD two = 2;
    DWORD word = 0;
    BYTE serial[32] = {};
    const struct {
        const char* name;
        DWORD code;
        const void* in = nullptr;
        DWORD inLen = 0;
        void* out = nullptr;
        DWORD outLen = 0;
        DWORD result;
    } cases[] = {
        {.name = "thresholds, short", .code = BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, .in = thd, .inLen = 3,
         .result = ERROR_INVALID_PARAMETER},
        {.name = "thresholds, unreadable", .code = BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, .in = bad.As<BYTE>(),
         .inLen = 4, .result = ERROR_INVALID_PARAMETER},
        {.name = "LED, unwritable", .code = BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, .out = bad.As<BYTE>(),
         .outLen = 4, .result = ERROR_INVALID_PARAMETER},
        {.name = "serial number, unwritable", .code = BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, .out = bad.As<BYTE>(),
         .outLen = 16, .result = ERROR_INVALID_PARAMETER},
        {.name = "USB switch, bad mode", .code = BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, .in = &two, .inLen = 4,
         .result = ERROR_FUNCTION_FAILED},
        {.name = "unused function 0x808", .code = BATTERY_PDD_IOCTL_UNUSED, .result = ERROR_NOT_SUPPORTED},
        {.name = "thresholds", .code = BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, .in = thd, .inLen = 4,
         .result = ERROR_SUCCESS},
        {.name = "LED switch", .code = BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, .out = &word, .outLen = 4,
         .result = ERROR_SUCCESS},
        {.name = "serial number", .code = BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, .out = serial, .outLen = sizeof(serial),
         .result = ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Result(c.code, c.in, c.inLen, c.out, c.outLen), c.result);
    }
    EXPECT_EQ(std::string((char*)serial, 8), "25240042") << "the date code of manufacturer block A";

    const char text[] = "HH-0815";
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, text, 7, nullptr, 0), (DWORD)ERROR_SUCCESS);
    memset(serial, 0, sizeof(serial));
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, nullptr, 0, serial, sizeof(serial)), (DWORD)ERROR_SUCCESS);
    EXPECT_STREQ((char*)serial, "HH-0815");

    const DWORD selector = 40;
    WORD value = 0x0321;
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, &selector, 4, &value, 2), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(board().gauge().GaugingParameter(40), 0x0321);
}

// The watcher follows the driver key: thresholds written by another program are read
// back, and the service goes off and on with BCDEnable.
TEST_F(ServiceModule, WatcherSwitchesTheServiceAndRereadsThresholds)
{
    Boot();
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(1));

    registry().SetDword(DriverKey(), u"BattLowThd", 35);
    Settle();
    WORD out[2] = {0, 0};
    EXPECT_EQ(Result(BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, nullptr, 0, out, sizeof(out)), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(out[0], 35);

    registry().SetDword(kPowerKey, u"BCDEnable", 0);
    registry().SetDword(DriverKey(), u"BattCriticalThd", 9);
    Settle();
    DeleteFileW(kLogFile);
    board().PlugAdapter();
    Advance(30min);
    EXPECT_FALSE(sys().files().Exists(kLogFile));

    registry().SetDword(kPowerKey, u"BCDEnable", 0x1F);
    registry().SetDword(DriverKey(), u"BattCriticalThd", 10);
    ASSERT_TRUE(WaitForRecords(1));
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcPresent}));
}

}  // namespace

namespace {

class HistoryAcrossSuspend : public ServiceModule {};

// A low battery on battery: its record is written before the handheld goes down, the
// adapter plugged in while it sleeps wakes it, and the record of that comes after the
// resume, in order; the pending critical suspend is over once the handheld is up.
TEST_F(HistoryAcrossSuspend, ALowBatterySuspendAndTheWakeAreRecordedInOrder)
{
    Boot();
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(1));
    board().ForceLowBattery(true);
    ASSERT_TRUE(RunUntil([&] { return power().IsSuspended(); }, 2s));
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, "LOW MAIN        "}));
    EXPECT_EQ(Column(LogFile(), 1, 14), "0") << "on battery when it was written";

    Advance(1h);
    board().ForceLowBattery(false);
    board().PlugAdapter();  // a wake source
    ASSERT_TRUE(RunUntil([&] { return !power().IsSuspended(); }, 5s));
    ASSERT_TRUE(WaitForRecords(3));
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, "LOW MAIN        ", kAcPresent}));
    EXPECT_EQ(Column(LogFile(), 2, 14), "1");
    EXPECT_EQ(memory().CritSuspendPending(), 0u);
}

// While another part of the platform has a critical suspend pending, the service holds
// the record it makes in memory; the resume writes it, and the records after it follow
// in the next slots.
TEST_F(HistoryAcrossSuspend, AHeldRecordIsWrittenAtTheResumeBeforeTheNextOne)
{
    Boot();
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(1));
    memory().SetCritSuspendPending(1);
    board().PlugAdapter();
    Advance(2s);
    EXPECT_EQ(RecordCount(), 1u) << "held while the suspend is pending";

    power().Suspend(POWER_STATE_CRITICAL);
    Advance(10min);
    ASSERT_TRUE(power().IsSuspended());
    power().Wake();
    Advance(1s);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, kAcPresent})) << "written at the resume";
    EXPECT_EQ(memory().CritSuspendPending(), 0u);
    board().UnplugAdapter();
    ASSERT_TRUE(WaitForRecords(3));
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, kAcPresent, kAcRemoval}));
}

}  // namespace

namespace {

// A pack run down until the comparator trips: the handheld suspends, the adapter wakes
// it and charges the pack although the line is still low at first; the charged pack
// lifts the line again. Back on battery a new low battery is a new episode: one record
// and a second suspend. Woken again with the line held low all along, the latched
// suspend is refused at every poll, and those refusals add no records to the history.
TEST_F(HistoryAcrossSuspend, AfterALowBatterySuspendTheAdapterChargesAndRefusalsAreNotRecorded)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 6;
    Boot(config);
    board().SetLoad(sim::board::LoadLevel::Busy);
    ASSERT_TRUE(Load());
    ASSERT_TRUE(RunUntil([&] { return power().IsSuspended(); }, 2h)) << "the comparator trips";
    EXPECT_EQ(memory().CritSuspendLatched(), 1u);
    const size_t records = RecordCount();

    board().PlugAdapter();
    ASSERT_TRUE(RunUntil([&] { return !power().IsSuspended(); }, 5s));
    Advance(5s);
    EXPECT_EQ(board().Line(GPIO_NUM_CHG_STAT), 0u) << "charging from the adapter";
    EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
    Advance(30min);
    EXPECT_GT(board().pack().SocPercent(), 15.0);

    EXPECT_EQ(memory().CritSuspendLatched(), 0u) << "the line read inactive: the pack recovered";

    board().UnplugAdapter();
    board().ForceLowBattery(true);
    ASSERT_TRUE(RunUntil([&] { return power().IsSuspended(); }, 5s)) << "a second low battery is caught";
    EXPECT_EQ(memory().CritSuspendLatched(), 1u);
    board().PlugAdapter();
    ASSERT_TRUE(RunUntil([&] { return !power().IsSuspended(); }, 5s));
    Advance(5s);
    board().UnplugAdapter();
    Advance(2min);
    EXPECT_FALSE(power().IsSuspended()) << "refused: latched, the line never read inactive";
    auto events = Events(LogFile());
    ASSERT_GT(events.size(), records);
    EXPECT_EQ(std::count(events.begin() + records, events.end(), "LOW MAIN        "), 1)
        << "one record for the second episode, none per refused suspend";
    EXPECT_EQ(events.back(), kAcRemoval);
}

}  // namespace

namespace {

// A 1 KB history holds two records: the third renews the header and goes to the first
// slot again.
TEST_F(ServiceModule, ASmallFileWrapsToTheFirstSlotWithTheHeaderRenewed)
{
    Boot();
    registry().SetDword(kPowerKey, u"BCDBufferSize", 1);
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(2, 2min));
    EXPECT_EQ(HeadOffset(LogFile()), "0000001024 LINE:0000004 ");
    const std::string second = Slot(LogFile(), 1);
    ASSERT_TRUE(RunUntil([&] { return HeadOffset(LogFile()) == "0000000768 LINE:0000003 "; }, 2min));
    std::string file = LogFile();
    EXPECT_EQ(file.size(), 1024u) << "never beyond the configured size";
    EXPECT_EQ(file.substr(0, 512), Head("0000000768 LINE:0000003 "));
    EXPECT_EQ(EventOf(file, 0), kTimeLog) << "the newest record in the first slot";
    EXPECT_EQ(Slot(file, 1), second) << "the older record stays until it is overwritten";
}

}  // namespace

namespace {

// What the history records of power changes, through the loaded driver.
class HistoryRecords : public ServiceModule {
protected:
    static constexpr const char16_t* kDriverKeyName = BATT_DRIVER_KEY;

    static sim::board::BoardConfig AtHalfCharge()
    {
        auto config = DefaultConfig();
        config.pack.initialSocPercent = 50;
        return config;
    }
    std::vector<std::string> AcEvents()
    {
        std::vector<std::string> out;
        for (const auto& e : Events(LogFile())) {
            if (e == kAcPresent || e == kAcRemoval) out.push_back(e);
        }
        return out;
    }
    // Every AC record is named after the line status it carries.
    void ExpectNamesAgreeWithTheLineStatus()
    {
        const std::string file = LogFile();
        const auto events = Events(file);
        for (size_t k = 0; k < events.size(); k++) {
            if (events[k] == kAcPresent || events[k] == kAcRemoval) {
                EXPECT_EQ(Column(file, k, 14), events[k] == kAcPresent ? "1" : "0") << "record " << k;
            }
        }
    }
    void TouchDriverKey() { registry().SetDword(kDriverKeyName, u"SkipMeasAfterResumeTime", 2); }
};

// Power changes on whole hours, when a TIME LOG record falls due as well: each change
// gets its record, none twice.
TEST_F(HistoryRecords, EveryLineStatusChangeGetsOneRecordWheneverItComes)
{
    Boot(AtHalfCharge());
    ASSERT_TRUE(Load());
    const std::function<void()> steps[] = {
        [&] { board().PlugAdapter(); }, [&] { board().UnplugAdapter(); }, [&] { board().PlugAdapter(); },
        [&] { board().UnplugAdapter(); }, [&] { board().ConnectPc(); }, [&] { board().DisconnectUsb(); },
    };
    for (const auto& step : steps) {
        Advance(1h);
        step();
    }
    Advance(1h);
    EXPECT_EQ(AcEvents(), (std::vector<std::string>{kAcRemoval, kAcPresent, kAcRemoval, kAcPresent, kAcRemoval,
                                                    kAcPresent, kAcRemoval}));
    ExpectNamesAgreeWithTheLineStatus();
}

// Sources that are on-line without an adapter charge, or a PC that stops giving power:
// the record's name follows the line status, at boot as well.
TEST_F(HistoryRecords, RecordNamesFollowTheLineStatus)
{
    const struct {
        const char* name;
        std::function<void(sim::board::Handheld&)> beforeLoad, after;
        size_t acRecords;
    } cases[] = {
        {"a USB charger", nullptr, [](auto& b) { b.ConnectDumbCharger(); }, 2},
        {"a USB charger at boot", [](auto& b) { b.ConnectDumbCharger(); }, nullptr, 1},
        {"an adapter with an input fault", nullptr,
         [](auto& b) {
             b.PlugAdapter();
             b.InjectFault(sim::board::ChargerFault::InOverVoltage);
         },
         2},
        {"an adapter with an input fault at boot",
         [](auto& b) {
             b.PlugAdapter();
             b.InjectFault(sim::board::ChargerFault::InOverVoltage);
         },
         nullptr, 1},
        {"a PC that suspends its bus", nullptr,
         [&](auto& b) {
             b.ConnectPc();
             Advance(1min);
             b.SuspendUsbBus();
             Advance(1min);
             b.ResumeUsbBus();
         },
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(AtHalfCharge());
        if (c.beforeLoad) c.beforeLoad(board());
        ASSERT_TRUE(Load());
        ASSERT_TRUE(WaitForRecords(1));
        if (c.after) c.after(board());
        Advance(2min);
        EXPECT_EQ(AcEvents().size(), c.acRecords);
        ExpectNamesAgreeWithTheLineStatus();
        Unload();
    }
}

// A gauge that stops answering on battery: the driver publishes external power and no
// battery until it answers again. One record for each of those changes, not one per
// poll: the records before them stay in the ring.
TEST_F(HistoryRecords, ASilentGaugeGivesOneRecordPerChange)
{
    Boot(AtHalfCharge());
    ASSERT_TRUE(Load());
    Advance(5min);
    board().DetachGauge();
    Advance(3min);
    EXPECT_EQ(Published().ACLineStatus, 1);
    board().AttachGauge();
    Advance(1min);
    EXPECT_EQ(Published().ACLineStatus, 0);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, kAcPresent, kAcRemoval}));
    EXPECT_EQ(Column(LogFile(), 1, 15), "128") << "no battery";
}

// TIME LOG switched off and on again at run time: the running service follows the
// settings once the driver key changes, and the snapshots come back one interval later.
TEST_F(HistoryRecords, TimeLogComesBackWhenItsBitIsSetAgain)
{
    Boot();
    registry().SetDword(kPowerKey, u"BCDEnable", 0x06);
    ASSERT_TRUE(Load());
    Advance(30min);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval}));

    registry().SetDword(kPowerKey, u"BCDEnable", 0x1F);
    TouchDriverKey();
    const uint64_t set = NowMs();
    ASSERT_TRUE(WaitForRecords(2, 11min));
    EXPECT_EQ(Events(LogFile()).back(), kTimeLog);
    EXPECT_NEAR((double)(NowMs() - set), 600000.0, 1000.0) << "one interval after the setting";

    // Another interval reaches the running service too.
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    TouchDriverKey();
    ASSERT_TRUE(WaitForRecords(3, 61s));
}

// An existing file whose header names an offset off a slot boundary: the record goes to
// the next boundary after a pad of spaces, and the records before stay.
TEST_F(HistoryRecords, AnOffsetOffASlotBoundaryIsPadded)
{
    Boot();
    const std::string old = Padded("\r\nOLD ZERO") + Padded("\r\nOLD ONE");
    ASSERT_TRUE(sys().files().WriteAll(kLogFile, Head("0000001000 LINE:0000003 ") + old));
    ASSERT_TRUE(Load());
    ASSERT_TRUE(WaitForRecords(3));
    const std::string file = LogFile();
    EXPECT_EQ(HeadOffset(file), "0000001280 LINE:0000005 ");
    EXPECT_EQ(file.substr(512, 512), old);
    EXPECT_EQ(EventOf(file, 2), kAcRemoval);
}

// A power cut while the header's offset is rewritten after a record (here after its
// eighth digit): the record stays, and the next goes to the slot after it.
TEST_F(HistoryRecords, APowerCutInTheHeaderLosesNoRecord)
{
    Boot();
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    ASSERT_TRUE(Load());
    ASSERT_TRUE(RunUntil([&] { return HeadOffset(LogFile()) == "0000001280 LINE:0000005 "; }, 3min));
    sys().files().faults("WriteFile", kLogFile).CutAfter(256 + 8, sim::ce::WriteCut::Fail);
    ASSERT_TRUE(RunUntil([&] { return LogFile().substr(0, 10) == "0000001580"; }, 2min)) << HeadOffset(LogFile());
    sys().files().ClearFaults();
    ASSERT_TRUE(RunUntil([&] { return HeadOffset(LogFile()) == "0000001792 LINE:0000007 "; }, 2min))
        << HeadOffset(LogFile());
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, kTimeLog, kTimeLog, kTimeLog, kTimeLog}));
}

// A history file of 2 MB with a 64 KB setting is cut to 64 KB by the first record; a
// folder where the file should be is reported once as an error.
TEST_F(HistoryRecords, TheFileKeepsItsSizeAndAFolderInItsPlaceIsReported)
{
    Boot();
    registry().SetDword(kPowerKey, u"BCDBufferSize", 64);
    std::string big = Head("0000000768 LINE:0000003 ");
    while (big.size() < 2 * 1024 * 1024) big += Padded("\r\nOLD " + std::to_string(big.size()));
    ASSERT_TRUE(sys().files().WriteAll(kLogFile, big));
    ASSERT_TRUE(Load());
    ASSERT_TRUE(RunUntil([&] { return HeadOffset(LogFile()) == "0000001024 LINE:0000004 "; }, 10s));
    std::string file = LogFile();
    EXPECT_EQ(file.size(), 65536u);
    EXPECT_EQ(Slot(file, 0), big.substr(512, 256));
    EXPECT_EQ(EventOf(file, 1), kAcRemoval);
    Unload();

    Boot();
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    registry().SetString(kPowerKey, u"BCDLogFileName", u"\\Temp\\History");
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp\\History", nullptr));
    ASSERT_TRUE(Load());
    Advance(5min);
    EXPECT_EQ(LogCount("History file \\Temp\\History is a folder: no record can be written"), 1u);
}

}  // namespace
