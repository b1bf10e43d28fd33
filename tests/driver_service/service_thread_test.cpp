// The history settings, the service thread (queue, AC records, TIME LOG period, stop)
// and the settings watcher, in virtual time.
#include "service_fixture.h"

namespace {

// Names are padded with spaces to 16 characters, as Events returns them; the comparisons are
// exact, so the padding counts.
const std::string kTimeLog = "TIME LOG        ";
const std::string kAcPresent = "AC PRESENT      ";
const std::string kAcRemoval = "AC REMOVAL      ";

class ServiceThreadTest : public ServiceFixture {
protected:
    // Changes the registry alone; the context keeps its old settings until GetBCDRegistryValues
    // runs again, called by the test or by a woken watcher.
    void SetPower(const char16_t* name, DWORD value) { registry().SetDword(kPowerKey, name, value); }
    // Any change under the driver key wakes the watcher.
    void TouchDriverKey() { registry().SetDword(kDriverKey, u"SkipMeasAfterResumeTime", 2); }
};

// Each case stores one raw value over the default settings, reads everything back and checks all
// four fields, so a bad value is also shown to leave its neighbours alone.
TEST_F(ServiceThreadTest, SettingsAreClampedAndTheNameTerminated)
{
    using sim::ce::RegValue;
    // The byte count decides whether the terminator is stored: 129 characters with it and 130
    // without it both take 260 bytes, 130 with it take 262. Reading one past size() is valid
    // because c_str() ends in a null.
    auto text = [](const std::u16string& s, bool terminated) {
        RegValue v{REG_SZ, {}};
        const BYTE* p = reinterpret_cast<const BYTE*>(s.c_str());
        v.data.assign(p, p + (s.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
        return v;
    };
    const std::u16string name129(129, u'a');
    const std::u16string name130(130, u'b');
    const std::u16string fallback = u"\\Temp\\BatteryLogFile.txt";
    // DWORD values are given as little-endian bytes: {0x05, 0x00, 0x01, 0x00} is 0x00010005, whose
    // low 16 bits are 5, and {0xE8, 0x03, 0, 0} is 1000. The ignored enable expects 0, not the
    // default 0x1F, because the loop clears the field before the read.
    const struct {
        const char* name;
        const char16_t* value;
        RegValue stored;
        DWORD enable, interval, buffer;
        std::u16string file;
    } cases[] = {
        {"enable keeps its low 16 bits", u"BCDEnable", RegValue{REG_DWORD, {0x05, 0x00, 0x01, 0x00}}, 0x05, 10, 64,
         fallback},
        {"enable of another type is ignored", u"BCDEnable", text(u"7", true), 0, 10, 64, fallback},
        {"interval 0 gives 5", u"BCDIntervalTime", RegValue{REG_DWORD, {0, 0, 0, 0}}, 0x1F, 5, 64, fallback},
        {"interval 90 gives 60", u"BCDIntervalTime", RegValue{REG_DWORD, {90, 0, 0, 0}}, 0x1F, 60, 64, fallback},
        {"size 0 gives 1 KB", u"BCDBufferSize", RegValue{REG_DWORD, {0, 0, 0, 0}}, 0x1F, 10, 1, fallback},
        {"size 1000 gives 768 KB", u"BCDBufferSize", RegValue{REG_DWORD, {0xE8, 0x03, 0, 0}}, 0x1F, 10, 768,
         fallback},
        {"a name of 129 characters", u"BCDLogFileName", text(name129, true), 0x1F, 10, 64, name129},
        {"a name too long for the setting", u"BCDLogFileName", text(name130, true), 0x1F, 10, 64, fallback},
        {"a name that fills the setting unterminated", u"BCDLogFileName", text(name130, false), 0x1F, 10, 64,
         name130},
        {"an empty name", u"BCDLogFileName", text(u"", true), 0x1F, 10, 64, fallback},
        {"a name of another type", u"BCDLogFileName", RegValue{REG_DWORD, {1, 0, 0, 0}}, 0x1F, 10, 64, fallback},
    };
    StartPolicy();
    // Taken before the first case and reloaded ahead of each one, so no stored value leaks into
    // the next.
    const std::string defaults = registry().SaveRegText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(registry().LoadRegText(defaults).has_value());
        registry().Set(kPowerKey, c.value, c.stored);
        // Cleared so that an expected value can come only from the call under test.
        dev->dwBCDEnable = dev->dwBCDIntervalTime = dev->dwBCDBufferSize = 0;
        for (WCHAR& ch : dev->szBCDLogFileName) {
            ch = u'x';  // no terminator left from before
        }
        EXPECT_TRUE(GetBCDRegistryValues(dev));
        EXPECT_EQ(dev->dwBCDEnable, c.enable);
        EXPECT_EQ(dev->dwBCDIntervalTime, c.interval);
        EXPECT_EQ(dev->dwBCDBufferSize, c.buffer);
        // Builds the string up to the first null, so the 130-character case passes only if the
        // read itself terminated the name.
        EXPECT_EQ(std::u16string(dev->szBCDLogFileName), c.file);
    }

    // Without the settings key the fields keep their values, then the limits apply.
    registry().RemoveKey(kPowerKey);
    // With nothing to read, 3 passes through, interval 0 rises to 5, size 2000 drops to 768 and
    // the empty name becomes the fallback.
    dev->dwBCDEnable = 3;
    dev->dwBCDIntervalTime = 0;
    dev->dwBCDBufferSize = 2000;
    dev->szBCDLogFileName[0] = 0;
    GetBCDRegistryValues(dev);
    EXPECT_EQ(dev->dwBCDEnable, 3u);
    EXPECT_EQ(dev->dwBCDIntervalTime, 5u);
    EXPECT_EQ(dev->dwBCDBufferSize, 768u);
    EXPECT_EQ(std::u16string(dev->szBCDLogFileName), fallback);
}

// The start record waits for the first status evaluation and is written with the
// status of that moment, named after its line status; a change of the power source
// before it is what it records, not a second record. Then TIME LOG follows the
// interval.
TEST_F(ServiceThreadTest, EventsWaitForTheFirstEvaluation)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    StartPolicy(config);
    SetPower(u"BCDIntervalTime", 1);
    GetBCDRegistryValues(dev);
    ASSERT_NE(BattService_Init(dev), nullptr);
    Advance(1s);

    // The power source changes before any evaluation has completed.
    board().UnplugAdapter();
    Settle();
    OEMGetChargerState(dev);
    PulseEvent(dev->hACEvent);
    Advance(1s);
    EXPECT_FALSE(LogFileExists());

    EvaluateForService();
    Advance(200ms);
    std::string file = LogFile();
    EXPECT_EQ(Events(file), (std::vector<std::string>{kAcRemoval}));
    EXPECT_EQ(Column(file, 0, 14), "0") << "the status at the flush, not at the event";

    Advance(59s);
    EXPECT_EQ(Events(LogFile()).size(), 1u);
    Advance(2s);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval, kTimeLog}));
}

TEST_F(ServiceThreadTest, EventMaskChoosesTheRecords)
{
    const struct {
        DWORD mask;
        std::vector<std::string> events;
    } cases[] = {
        {0x02, {kAcPresent}},
        {0x04, {kAcRemoval, kAcRemoval}},
        {0x01, {kTimeLog, kTimeLog, kTimeLog, kTimeLog}},
        {0x07, {kAcRemoval, kAcPresent, kAcRemoval, kTimeLog, kTimeLog, kTimeLog}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        StartPolicy();
        SetPower(u"BCDEnable", c.mask);
        GetBCDRegistryValues(dev);
        ASSERT_NE(BattService_Init(dev), nullptr);
        EvaluateForService();  // the service records from the first status posted to it
        Advance(1s);

        board().PlugAdapter();
        Settle();
        EvaluateForService();
        Advance(1s);
        board().UnplugAdapter();
        Settle();
        EvaluateForService();
        Advance(30min + 1s);  // three intervals of 10 minutes after the last event
        EXPECT_EQ(Events(LogFile()), c.events);
        StopPolicy();
        Shutdown();
    }
}

TEST_F(ServiceThreadTest, TimeLogPeriodFollowsTheSetting)
{
    const struct {
        DWORD setting;
        int minutes;
    } cases[] = {{0, 5}, {2, 2}, {90, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        StartPolicy();
        SetPower(u"BCDEnable", BATT_EVENT_TIME_LOG);
        SetPower(u"BCDIntervalTime", c.setting);
        GetBCDRegistryValues(dev);
        ASSERT_NE(BattService_Init(dev), nullptr);
        EvaluateForService();
        Advance(1s);  // the first snapshot comes at the first 200 ms poll
        EXPECT_EQ(Events(LogFile()).size(), 1u);
        Advance(std::chrono::minutes(c.minutes) - 2s);
        EXPECT_EQ(Events(LogFile()).size(), 1u);
        Advance(2s);
        EXPECT_EQ(Events(LogFile()).size(), 2u);
        StopPolicy();
        Shutdown();
    }
}

// The service waits up to 30 s for the shell, and a stop during that wait is prompt.
TEST_F(ServiceThreadTest, ServiceWaitsForTheShellAndStopsPromptly)
{
    StartPolicy();
    sys().shell().SetShellReady(false);
    ASSERT_NE(BattService_Init(dev), nullptr);
    EvaluateForService();
    Advance(29s);
    EXPECT_FALSE(LogFileExists());
    Advance(2s);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kAcRemoval}));
    BattService_Stop(dev);

    ASSERT_NE(BattService_Init(dev), nullptr);
    Advance(1s);
    uint64_t before = NowMs();
    BattService_Stop(dev);
    EXPECT_EQ(NowMs(), before);
    EXPECT_EQ(dev->pBattService, nullptr);
    EXPECT_TRUE(LogContains("[BATT-SERVICE]Terminate thread event!"));
    EXPECT_TRUE(LogContains("[BATT-SERVICE] Battery service stopped!!"));
}

// The watcher follows the driver key: it re-reads the thresholds and the history
// settings (also those under ControlPanel\Power, which it does not watch) and switches
// the service off and on.
TEST_F(ServiceThreadTest, WatcherFollowsTheSettings)
{
    StartPolicy();
    ASSERT_NE(BattService_Init(dev), nullptr);
    EvaluateForService();
    StartWatcher();

    registry().SetDword(kDriverKey, u"BattLowThd", 30);
    registry().SetDword(kDriverKey, u"BattCriticalThd", 5);
    Settle();
    EXPECT_EQ(dev->dwBattLowThd, 30u);
    EXPECT_EQ(dev->dwBattCriticalThd, 5u);
    EXPECT_TRUE(LogContains("****  REGISTRY CHANGE EVENT ************* "));
    EXPECT_TRUE(LogContains("[BATT] Low Threshold : 30"));
    EXPECT_TRUE(LogContains("[BATT] Critical Threshold : 5"));

    SetPower(u"BCDEnable", 0);
    Settle();
    EXPECT_NE(dev->pBattService, nullptr) << "ControlPanel\\Power is not watched";
    TouchDriverKey();
    Settle();
    EXPECT_EQ(dev->pBattService, nullptr);
    DeleteFileW(kLogFile);
    Advance(30min);
    EXPECT_FALSE(LogFileExists());

    SetPower(u"BCDEnable", BATT_EVENT_TIME_LOG);
    SetPower(u"BCDIntervalTime", 3);
    TouchDriverKey();
    Settle();
    ASSERT_NE(dev->pBattService, nullptr);
    EvaluateForService();
    Advance(1s);
    Advance(9min);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{kTimeLog, kTimeLog, kTimeLog, kTimeLog}));

    SetEvent(dev->hPddExitEvent);
    Settle();
    EXPECT_EQ(WaitForSingleObject(dev->hBattPDDThread, 0), (DWORD)WAIT_OBJECT_0);
}

TEST_F(ServiceThreadTest, WatcherWithoutNotificationEnds)
{
    StartPolicy();
    dev->hBCDRegistryChangeEvent = nullptr;
    // Called directly on the test's own thread, so it has to return at once instead of waiting for
    // a change.
    EXPECT_EQ(BattPDDThread(dev), (DWORD)-1);
    EXPECT_TRUE(LogContains("[BATT] Event list does not initialize !. hBCDRegistryChangeEvent is NULL!"));
}

}  // namespace
