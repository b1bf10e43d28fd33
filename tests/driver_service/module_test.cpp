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
#include "pdd_ioctl.h"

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
        {.name = "unused function 0x808", .code = 0x00292020, .result = ERROR_NOT_SUPPORTED},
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
// it and charges the pack although the line is still low at first. Back on battery with
// the line held low, the latched suspend is refused at every poll, and those refusals
// add no records to the history.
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

    board().UnplugAdapter();
    board().ForceLowBattery(true);
    Advance(2min);
    EXPECT_FALSE(power().IsSuspended()) << "refused: latched";
    auto events = Events(LogFile());
    ASSERT_GT(events.size(), records);
    EXPECT_EQ(std::count(events.begin() + records, events.end(), "LOW MAIN        "), 0)
        << "no record per refused suspend";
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
