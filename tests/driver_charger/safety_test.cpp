// The charging safety window (start, release, supervision against the RTC) and the
// external-power announcements.
#include "charger_fixture.h"

#include "board/board_memory.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/shell.h"

namespace {

// Drives the charging safety window and the external-power announcements directly. The tests write
// the charger's state fields, set the RTC, call the driver's functions and read back the fields,
// the log, the shell's records, the named events and the board memory. A window is a start second
// plus a length in hours: opening it fills both, releasing it zeroes both, and the supervision
// compares them with the RTC. The device has to be started, by Start or by booting and
// initialising it by hand, before any charger field is touched.
class SafetyTest : public ChargerFixture {
protected:
    void SetRtc(uint32_t seconds) { kernel().clock().SetRtcSeconds(seconds); }
    uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
    {
        // The top byte is made unsigned before the shift, because a promoted int would overflow
        // for values from 0x80 up. The bytes EB 00 00 00 give 235. Indexing is unchecked, so the
        // caller must have at least four bytes from `at` on.
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    }
};

TEST_F(SafetyTest, WindowOpensSixHoursOnTheAdapterAndTwelveOtherwise)
{
    struct Case {
        DWORD state;
        DWORD hours;
    };
    // All cases run on one started device, so each pass has to set every field it depends on and
    // ends with the window released again.
    const Case cases[] = {{CHG_STATE_AC, 6}, {CHG_STATE_WALL_CHARGER, 6}, {CHG_STATE_USB, 12},
                          {CHG_STATE_UNKNOWN_CHARGER, 12}};
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        SetRtc(50000);
        chg()->chg_state = c.state;
        // Set beforehand so that the later check proves opening a window clears an earlier
        // timeout.
        chg()->bSafetyTimeout = TRUE;
        // The previous pass leaves 57200 here. With 0 the time since the last stop is 50000 - 0,
        // the value expected in record 234.
        chg()->dwChgStopSec = 0;
        ClearLog();
        size_t before = sys().shell().CeLogRecords().size();

        EXPECT_TRUE(SafetyTimerSet(chg(), 1));
        EXPECT_EQ(chg()->dwSafetyHours, c.hours);
        EXPECT_EQ(chg()->dwSafetyStartSec, 50000u);
        EXPECT_EQ(chg()->dwChgStartSec, 50000u);
        EXPECT_FALSE(chg()->bSafetyTimeout);

        // Log lines: local time now + hours => the end of the window.
        SYSTEMTIME now;
        // The expected text contains seconds, so it matches only because the clock does not move
        // between the call and this read.
        GetLocalTime(&now);
        char first[96];
        // Only the part up to the arrow is compared; the end of the window is checked through the
        // notification's start time.
        snprintf(first, sizeof first, "[BATT] SafetyTimerSet: %d-%d %02d:%02d:%02d + %d hours=> ", now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, (int)c.hours);
        EXPECT_TRUE(LogContains(first)) << LogText();

        // The timed notification marks the end of the window.
        auto note = sys().shell().Notification(chg()->hSafetyNotify);
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(note->type, (DWORD)CNT_TIME);
        EXPECT_EQ(note->event, 0u);
        EXPECT_FALSE(note->application.has_value());
        EXPECT_FALSE(note->hasUserNotification);
        FILETIME ftNow, ftEnd;
        SystemTimeToFileTime(&now, &ftNow);
        SystemTimeToFileTime(&note->startTime, &ftEnd);
        // FILETIME counts 100 ns units, so dividing by 10,000,000 gives whole seconds. For the
        // adapter the difference must be 6 * 3600 = 21600.
        uint64_t tNow = ((uint64_t)ftNow.dwHighDateTime << 32 | ftNow.dwLowDateTime) / 10000000ULL;
        uint64_t tEnd = ((uint64_t)ftEnd.dwHighDateTime << 32 | ftEnd.dwLowDateTime) / 10000000ULL;
        EXPECT_EQ(tEnd - tNow, c.hours * 3600);

        // Record 234 carries the time since the last stop: here the RTC value itself.
        auto records = sys().shell().CeLogRecords();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(Le32(records.back().data, 0), 234u);
        EXPECT_EQ(Le32(records.back().data, 4), 50000u);

        // Release after 2 h: the notification is cleared, record 235 has the duration.
        HANDLE hNote = chg()->hSafetyNotify;
        SetRtc(50000 + 7200);
        ClearLog();
        EXPECT_TRUE(SafetyTimerSet(chg(), 0));
        EXPECT_FALSE(sys().shell().Notification(hNote).has_value());
        EXPECT_EQ(chg()->hSafetyNotify, nullptr);
        // Zero in either the start or the hours is what the supervision takes for a released
        // window.
        EXPECT_EQ(chg()->dwSafetyStartSec, 0u);
        EXPECT_EQ(chg()->dwSafetyHours, 0u);
        EXPECT_EQ(chg()->dwChgStopSec, 57200u);
        EXPECT_TRUE(LogContains("[BATT] SafetyTimerSet: Release safety timer!"));
        // The records fetched earlier are a copy from before the release, so they have to be
        // fetched again to see record 235.
        records = sys().shell().CeLogRecords();
        EXPECT_EQ(Le32(records.back().data, 0), 235u);
        EXPECT_EQ(Le32(records.back().data, 4), 7200u);
    }
}

TEST_F(SafetyTest, RtcAtZeroStillOpensAWindow)
{
    Start();
    SetRtc(0);
    chg()->chg_state = CHG_STATE_AC;
    SafetyTimerSet(chg(), 1);
    EXPECT_NE(chg()->dwSafetyStartSec, 0u) << "a start of 0 would read as a released timer";
    // The supervision ignores the window unless the battery is marked as charging.
    chg()->bCharging = 1;
    // The extra second leaves room for a start moved from 0 to 1: 21601 - 1 is still the full
    // 21600 s, so the timeout is due.
    SetRtc(6 * 3600 + 1);
    CheckSafetyTimer(dev);
    EXPECT_TRUE(chg()->bSafetyTimeout);
}

// The supervision's decisions for a window opened at 100000 s.
TEST_F(SafetyTest, SupervisionAgainstTheClock)
{
    const DWORD start = 100000;
    struct Case {
        const char* name;
        DWORD charging, startSec, hours;
        BOOL timeoutBefore;
        DWORD now;
        BOOL timeoutAfter;
        DWORD startAfter;
        const char* line;      // always written
        const char* absent;    // must not appear
    };
    // The timeout falls exactly on the limit: 21599 s passes, 21600 s stops. A clock before the
    // start moves the start to the present time, here 99999. The jump check works on whole hours,
    // so 20:59 counts as 20 and is accepted while 21:00 restarts; those rows use a 24-hour window
    // to keep the ordinary timeout out of the way. In the last row both limits are passed and the
    // restart wins.
    const Case cases[] = {
        {"not charging", 0, start, 6, FALSE, start + 7 * 3600, FALSE, start, nullptr, "Charging elapsed"},
        {"released start", 1, 0, 6, FALSE, start + 7 * 3600, FALSE, 0, nullptr, "Charging elapsed"},
        {"released hours", 1, start, 0, FALSE, start + 7 * 3600, FALSE, start, nullptr, "Charging elapsed"},
        {"5:59:59", 1, start, 6, FALSE, start + 6 * 3600 - 1, FALSE, start, nullptr, "safety timer for battery"},
        {"6:00:00", 1, start, 6, FALSE, start + 6 * 3600, TRUE, start,
         "[BATT] The safety timer for battery was detected!!( 6:0:0)", nullptr},
        {"after the timeout", 1, start, 6, TRUE, start + 6 * 3600 + 60, TRUE, start, nullptr,
         "safety timer for battery"},
        {"12-hour window at 11:59", 1, start, 12, FALSE, start + 12 * 3600 - 60, FALSE, start, nullptr,
         "safety timer"},
        {"12-hour window at 12:00", 1, start, 12, FALSE, start + 12 * 3600, TRUE, start,
         "The safety timer for battery was detected!!( 12:0:0)", nullptr},
        {"clock one second back", 1, start, 6, FALSE, start - 1, FALSE, start - 1,
         "[BATT] RTC time is invalid!!, reset safety time!", nullptr},
        {"20:59 accepted", 1, start, 24, FALSE, start + 20 * 3600 + 59 * 60, FALSE, start, nullptr, "over than 20"},
        {"21:00 restarts", 1, start, 24, FALSE, start + 21 * 3600, FALSE, start + 21 * 3600,
         "[BATT] Safety hour is over than 20(21)!!, reset safety time!", nullptr},
        {"clock jump forward restarts instead of stopping", 1, start, 6, FALSE, start + 30 * 3600, FALSE,
         start + 30 * 3600, "over than 20(30)", "safety timer for battery"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are written directly instead of through SafetyTimerSet, because rows such as
        // a zero start with six hours cannot come from a normal opening.
        chg()->bCharging = c.charging;
        chg()->dwSafetyStartSec = c.startSec;
        chg()->dwSafetyHours = c.hours;
        chg()->bSafetyTimeout = c.timeoutBefore;
        SetRtc(c.now);
        // Cleared for each row, so that an unwanted line cannot be left over from the one before.
        ClearLog();
        CheckSafetyTimer(dev);
        EXPECT_EQ(chg()->bSafetyTimeout, c.timeoutAfter);
        EXPECT_EQ(chg()->dwSafetyStartSec, c.startAfter);
        if (c.line) {
            EXPECT_TRUE(LogContains(c.line)) << LogText();
        }
        if (c.absent) {
            EXPECT_FALSE(LogContains(c.absent)) << LogText();
        }
    }
}

TEST_F(SafetyTest, SupervisionTraceInTheInformationZone)
{
    Start();
    g_dwDebugZone = ZONE_ERROR | ZONE_INFO;
    chg()->bCharging = 1;
    chg()->dwSafetyStartSec = 1000;
    chg()->dwSafetyHours = 6;
    // One second before the start, so the window restarts at 999 and the elapsed time reads 0:0:0.
    SetRtc(999);
    ClearLog();
    CheckSafetyTimer(dev);
    EXPECT_TRUE(LogContains("[BATT] Charging elapsed time : 0:0:0"));
    // Counted from the restarted 999 this is 6:1:1; from the original 1000 it would be 6:1:0, so
    // the text also proves the restart.
    SetRtc(999 + 6 * 3600 + 61);
    CheckSafetyTimer(dev);
    // The second call finds the timeout already set: the detection line is not repeated, but the
    // request to stop charging is written again.
    CheckSafetyTimer(dev);
    EXPECT_EQ(LogCount("[BATT]The battery safety timeout occured! Set charging stop!"), 2u);
    EXPECT_EQ(LogCount("The safety timer for battery was detected!!( 6:1:1)"), 1u);
    EXPECT_TRUE(LogContains("[BATT] Charging elapsed time : 6:1:1"));
}

// One announcement per change of external power, with everything it drives.
TEST_F(SafetyTest, ExternalPowerAnnouncedOncePerChange)
{
    Start();
    auto& shell = sys().shell();
    HANDLE hOn = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOnEvent");
    HANDLE hOff = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOffEvent");
    // Auto-reset, so a successful wait uses up the signal and each step can test for a fresh one.
    HANDLE hMinOpm = CreateEventW(NULL, FALSE, FALSE, u"SetMinOpm");
    ASSERT_NE(hOn, nullptr);
    ASSERT_NE(hOff, nullptr);
    // Started on battery: announced offline.
    EXPECT_EQ(chg()->bAcOnline, 0u);
    EXPECT_EQ(WaitForSingleObject(hOff, 0), (DWORD)WAIT_OBJECT_0);

    struct Step {
        DWORD state;
        bool announced;
        bool online;
    };
    // The order matters, because a step is announced only when its online value differs from the
    // step before. The device starts offline, so AC is a change; end of charge and USB stay online
    // and are silent, and the fault flips it back.
    const Step steps[] = {
        {CHG_STATE_AC, true, true},           {CHG_STATE_EOC, false, true},
        {CHG_STATE_USB, false, true},         {CHG_STATE_FAULT, true, false},
        {CHG_STATE_USB_HOST, false, false},   {CHG_STATE_UNKNOWN_CHARGER, true, true},
        {CHG_STATE_AC_ONLY, false, true},     {CHG_STATE_DISCHARGING, true, false},
        {CHG_STATE_WALL_CHARGER, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        size_t on = shell.EventReportCount(NOTIFICATION_EVENT_ON_AC_POWER);
        size_t off = shell.EventReportCount(NOTIFICATION_EVENT_OFF_AC_POWER);
        // Drains any earlier signal, so the wait after the call sees only what this step raised.
        WaitForSingleObject(hMinOpm, 0);
        ClearLog();

        chg()->chg_state = s.state;
        CHGNotifyAcPower(chg());

        EXPECT_EQ(chg()->bAcOnline, s.online ? 1u : 0u);
        // The condition adds 1 or 0, so an unannounced step must leave both counts as they were.
        EXPECT_EQ(shell.EventReportCount(NOTIFICATION_EVENT_ON_AC_POWER), on + (s.announced && s.online));
        EXPECT_EQ(shell.EventReportCount(NOTIFICATION_EVENT_OFF_AC_POWER), off + (s.announced && !s.online));
        EXPECT_EQ(LogContains("[BATT] NOTIFICATION_EVENT_ON_AC_POWER"), s.announced && s.online);
        EXPECT_EQ(LogContains("[BATT] NOTIFICATION_EVENT_OFF_AC_POWER"), s.announced && !s.online);
        // The backlight events, the boot status bit and the MinOpm values must match the online
        // state on every step, announced or not. The shell reports, the log lines and the
        // SetMinOpm signal appear only on a change.
        EXPECT_EQ(WaitForSingleObject(hOn, 0) == WAIT_OBJECT_0, s.online);
        EXPECT_EQ(WaitForSingleObject(hOff, 0) == WAIT_OBJECT_0, !s.online);
        EXPECT_EQ((memory().BootStatus() & 0x20) != 0, s.online);
        EXPECT_EQ(memory().MinOpmRequest(1), s.online ? 5 : 1);
        EXPECT_EQ(memory().MinOpm(), s.online ? 5u : 1u);
        EXPECT_EQ(WaitForSingleObject(hMinOpm, 0) == WAIT_OBJECT_0, s.announced) << "SetMinOpm signalled";
        // The gauge's poll thread has to run before its line can be in the log.
        Settle();
        EXPECT_EQ(LogContains("[BATT] PackPollThread: hPollResetEvent received!"), s.announced)
            << "the gauge polls afresh";
    }
    CloseHandle(hOn);
    CloseHandle(hOff);
    CloseHandle(hMinOpm);
}

TEST_F(SafetyTest, AnnouncementWhileNotOnWakesTheUserInterface)
{
    Start();
    auto& power = sys().power();
    size_t before = power.Count(PPN_APPBUTTONPRESSED);
    chg()->chg_state = CHG_STATE_AC;
    CHGNotifyAcPower(chg());
    EXPECT_EQ(power.Count(PPN_APPBUTTONPRESSED), before) << "the system is on";

    power.SetState(u"unattended", POWER_STATE_UNATTENDED);
    // The state has to flip each time, since an unchanged one would not be announced and nothing
    // would be sent.
    chg()->chg_state = CHG_STATE_DISCHARGING;
    CHGNotifyAcPower(chg());
    EXPECT_EQ(power.Count(PPN_APPBUTTONPRESSED), before + 1);

    // Without the window manager the platform report is skipped, the rest goes on.
    sys().shell().SetApiReady(SH_WMGR, false);
    // Counted after the window manager is marked as not ready, so the next change must add no
    // report at all.
    size_t reports = sys().shell().EventReports().size();
    chg()->chg_state = CHG_STATE_AC;
    CHGNotifyAcPower(chg());
    EXPECT_EQ(sys().shell().EventReports().size(), reports);
    EXPECT_EQ(memory().MinOpm(), 5u);
}

TEST_F(SafetyTest, NoAnnouncementBeforeTheShellIsReady)
{
    auto config = DefaultConfig();
    Boot(config);
    // This has to happen between the boot and OEMBatteryInit, which is why the device is built by
    // hand here instead of with Start.
    sys().shell().SetShellReady(false);
    auto& shell = sys().shell();
    dev = NewDevice();
    board().PlugAdapter();
    ASSERT_TRUE(OEMBatteryInit(dev));
    // 0xFF is neither online nor offline, so the first real announcement counts as a change
    // whichever way it goes.
    EXPECT_EQ(chg()->bAcOnline, 0xFFu) << "not announced yet";
    EXPECT_EQ(shell.EventReportCount(NOTIFICATION_EVENT_ON_AC_POWER), 0u);
    // Start-up still tells the backlight and the board about the adapter.
    HANDLE hOn = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOnEvent");
    EXPECT_EQ(WaitForSingleObject(hOn, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_NE(memory().BootStatus() & 0x20, 0u);
    EXPECT_EQ(memory().MinOpm(), 5u);
    CloseHandle(hOn);

    sys().shell().SetShellReady(true);
    // The next evaluation with the shell ready makes up the announcement that start-up held back,
    // and makes it once.
    OEMGetChargerState(dev);
    EXPECT_EQ(chg()->bAcOnline, 1u);
    EXPECT_EQ(shell.EventReportCount(NOTIFICATION_EVENT_ON_AC_POWER), 1u);
}

}  // namespace

namespace {

class SafetyRepeatTest : public ChargerFixture {};

// A charge started and stopped over and over (the adapter coming and going for ever):
// the shell's event log and event reports stop growing once full, and the window's
// timed notification stays one.
TEST_F(SafetyRepeatTest, EndlessStartsAndStopsLeaveBoundedShellRecords)
{
    Start();
    auto& shell = sys().shell();
    // Each pass opens and releases one window and flips the external power twice, so it offers the
    // shell two log records and two event reports. The state is set before SafetyTimerSet because
    // the window's length depends on it.
    auto cycle = [&](int times) {
        for (int i = 0; i < times; i++) {
            chg()->chg_state = CHG_STATE_AC;
            SafetyTimerSet(chg(), 1);
            CHGNotifyAcPower(chg());
            chg()->chg_state = CHG_STATE_DISCHARGING;
            SafetyTimerSet(chg(), 0);
            CHGNotifyAcPower(chg());
        }
    };
    constexpr int kCycles = 5000;  // more records than a shell record keeps
    cycle(kCycles);
    const size_t logRecords = shell.CeLogRecords().size();
    const size_t reports = shell.EventReports().size();
    cycle(kCycles);
    // The first run offers 2 * 5000 = 10000 of each. Fewer kept shows the limit was already
    // reached, so the equal sizes after the second run mean that growth has stopped.
    EXPECT_LT(logRecords, 2u * kCycles);
    EXPECT_LT(reports, 2u * kCycles);
    EXPECT_EQ(shell.CeLogRecords().size(), logRecords);
    EXPECT_EQ(shell.EventReports().size(), reports);
    EXPECT_LE(shell.Notifications().size(), 1u);
}

}  // namespace
