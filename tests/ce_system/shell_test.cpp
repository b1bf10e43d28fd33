// The shell services: API readiness, event reports, keys, user notifications, the
// notification LEDs and the event log.
#include <gtest/gtest.h>

#include <cstring>

#include "ce/kernel.h"
#include "ce/shell.h"
#include "ce/system.h"
#include "test_support.h"

namespace sim::ce {
namespace {

using namespace std::chrono_literals;
using test_support::NoAccessPage;

// What a driver thread does at start-up: open the shell's event as an auto-reset event
// (the existing object keeps its manual reset) and wait for it, at most 30 s.
struct ShellWaiter {
    // Both fields stay 0 until the wait ends. Only `at` can tell a thread that is still waiting
    // from a released one, because WAIT_OBJECT_0 is itself 0.
    DWORD result = 0;
    DWORD at = 0;
    // Static, so that it can be passed to CreateThread. `param` must point to a ShellWaiter that
    // outlives the thread, since the results are written through it.
    static DWORD Run(LPVOID param) {
        auto* self = static_cast<ShellWaiter*>(param);
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"SYSTEM/ShellAPIReady");
        self->result = WaitForSingleObject(h, 30000);
        // Taken directly after the wait, so it holds the simulated time of the release, or of the
        // timeout.
        self->at = GetTickCount();
        CloseHandle(h);
        return 0;
    }
};

// Each test gets its own simulated system, so its clock starts at 0 and its records start empty.
// The exact times and counts expected below rely on that.
class ShellTest : public ::testing::Test {
protected:
    // A complete, valid trigger that the tests then alter. The third SYSTEMTIME field is the day
    // of the week, so the date is Monday, 5 January 2026. Everything not set here is zero or null.
    static CE_NOTIFICATION_TRIGGER TimeTrigger(WORD hour) {
        CE_NOTIFICATION_TRIGGER t{};
        t.dwSize = sizeof t;
        t.dwType = CNT_TIME;
        t.stStartTime = SYSTEMTIME{2026, 1, 1, 5, hour, 0, 0, 0};
        return t;
    }

    // Must stay the first member: members are initialised in declaration order, and the two
    // references below are taken from it.
    System system;
    Kernel& kernel = system.kernel();
    Shell& shell = system.shell();
};

TEST_F(ShellTest, ApiReadinessAndTheShellReadyEvent) {
    struct Case {
        DWORD api;
        BOOL ready;
    } boot[] = {{SH_WIN32, TRUE}, {SH_GDI, TRUE}, {SH_WMGR, TRUE}, {SH_SHELL, TRUE}, {99, FALSE}};
    // 99 is no known API number and is reported as not ready, without disturbing the others.
    for (const auto& c : boot) EXPECT_EQ(IsAPIReady(c.api), c.ready) << c.api;
    // Withdrawing one API leaves the others as they were.
    shell.SetApiReady(SH_WMGR, false);
    EXPECT_FALSE(IsAPIReady(SH_WMGR));
    EXPECT_TRUE(IsAPIReady(SH_GDI));

    // A shell that comes up 5 s after boot releases every thread waiting for it.
    shell.SetShellReady(false);
    // Taking the shell down also takes SH_GDI with it, although that was still ready a moment ago,
    // while SH_WIN32 stays up.
    EXPECT_FALSE(IsAPIReady(SH_SHELL));
    EXPECT_FALSE(IsAPIReady(SH_GDI));
    EXPECT_TRUE(IsAPIReady(SH_WIN32));
    ShellWaiter first, second;
    // Closing the handle does not end the thread. It only gives up the test's reference to it.
    CloseHandle(CreateThread(nullptr, 0, &ShellWaiter::Run, &first, 0, nullptr));
    CloseHandle(CreateThread(nullptr, 0, &ShellWaiter::Run, &second, 0, nullptr));
    // The threads reach their wait during this step. 5 s is well inside their 30 s limit, so a
    // release at 5000 ms cannot be mistaken for a timeout.
    kernel.Advance(5s);
    EXPECT_EQ(first.at, 0u);
    shell.SetShellReady(true);
    // Lets the released threads run to their end without moving the clock, which is why both
    // report 5000. They must also be done before `first` and `second` go out of scope.
    kernel.Settle();
    // Both waiters have to be released by the one signal. An event that reset itself would let
    // only one through and leave the other to time out.
    for (const auto* w : {&first, &second}) {
        EXPECT_EQ(w->result, static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(w->at, 5000u);
    }
    EXPECT_TRUE(shell.ShellReady());
    // SH_WMGR was withdrawn on its own earlier; the shell coming up restores it too.
    EXPECT_TRUE(IsAPIReady(SH_WMGR));
}

TEST_F(ShellTest, EventReportsAndKeysAreRecorded) {
    EXPECT_TRUE(CeEventHasOccurred(NOTIFICATION_EVENT_ON_AC_POWER, nullptr));
    kernel.Advance(100ms);
    WCHAR args[] = u"-wake";
    EXPECT_TRUE(CeEventHasOccurred(NOTIFICATION_EVENT_OFF_AC_POWER, args));
    // Arguments that cannot be read make the call fail, and the refused report is not recorded:
    // three calls were made, but two reports are expected.
    NoAccessPage page;
    EXPECT_FALSE(CeEventHasOccurred(NOTIFICATION_EVENT_OFF_AC_POWER, page.As<WCHAR>()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto reports = shell.EventReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].event, NOTIFICATION_EVENT_ON_AC_POWER);
    // Null arguments are kept as "no value", which is distinct from an empty command line.
    EXPECT_FALSE(reports[0].commandLine.has_value());
    EXPECT_EQ(reports[1].timeMs, 100u);
    EXPECT_EQ(reports[1].commandLine, std::u16string(u"-wake"));
    EXPECT_EQ(shell.EventReportCount(NOTIFICATION_EVENT_OFF_AC_POWER), 1u);

    // Without KEYEVENTF_KEYUP the call is a key press, so these two lines are one press and
    // release of the same key.
    keybd_event(VK_RETURN, 0, KEYEVENTF_SILENT, 0);
    keybd_event(VK_RETURN, 0, KEYEVENTF_KEYUP, 9);
    auto keys = shell.KeyEvents();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].virtualKey, VK_RETURN);
    EXPECT_EQ(keys[0].flags, static_cast<DWORD>(KEYEVENTF_SILENT));
    EXPECT_EQ(keys[1].flags, static_cast<DWORD>(KEYEVENTF_KEYUP));
    EXPECT_EQ(keys[1].extraInfo, 9u);
    // The clock has not moved since the 100 ms step above.
    EXPECT_EQ(keys[1].timeMs, 100u);
}

TEST_F(ShellTest, UserNotificationsAreKeptReplacedAndCleared) {
    auto trigger = TimeTrigger(15);
    // A null first argument creates a new notification; an existing handle there replaces that
    // one.
    HANDLE timed = CeSetUserNotificationEx(nullptr, &trigger, nullptr);
    ASSERT_NE(timed, nullptr);
    auto n = shell.Notification(timed);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->size, sizeof(CE_NOTIFICATION_TRIGGER));
    EXPECT_EQ(n->type, static_cast<DWORD>(CNT_TIME));
    EXPECT_EQ(n->startTime.wHour, 15);
    EXPECT_FALSE(n->application.has_value());
    EXPECT_FALSE(n->hasUserNotification);

    // Moves the clock so that the time of the replacement differs from that of the first setting.
    kernel.Advance(1s);
    trigger.stStartTime.wHour = 21;
    // Replacing keeps the handle, so a caller can go on using the one it has. The contents,
    // revision and setting time change.
    EXPECT_EQ(CeSetUserNotificationEx(timed, &trigger, nullptr), timed);
    n = shell.Notification(timed);
    EXPECT_EQ(n->startTime.wHour, 21);
    EXPECT_EQ(n->revision, 1u);
    EXPECT_EQ(n->setAtMs, 1000u);

    WCHAR app[] = u"\\Windows\\charger.exe";
    WCHAR args[] = u"-ac";
    CE_NOTIFICATION_TRIGGER onAc{};
    onAc.dwSize = sizeof onAc;
    onAc.dwType = CNT_EVENT;
    onAc.dwEvent = NOTIFICATION_EVENT_ON_AC_POWER;
    onAc.lpszApplication = app;
    onAc.lpszArguments = args;
    HANDLE event = CeSetUserNotificationEx(nullptr, &onAc, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(event, timed);
    // The strings are compared by content with the caller's buffers.
    EXPECT_EQ(shell.Notification(event)->application, std::u16string(app));
    EXPECT_EQ(shell.Notification(event)->arguments, std::u16string(args));
    EXPECT_EQ(shell.Notifications().size(), 2u);

    EXPECT_TRUE(CeClearUserNotification(timed));
    EXPECT_FALSE(CeClearUserNotification(timed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(CeSetUserNotificationEx(timed, &trigger, nullptr), nullptr);  // replacing a cleared one
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The failed replacement must not have created a new entry under another handle, so only the
    // event notification is left.
    ASSERT_EQ(shell.Notifications().size(), 1u);
    EXPECT_EQ(shell.Notifications()[0].handle, event);
}

TEST_F(ShellTest, BadTriggersAreRefused) {
    NoAccessPage page;
    // Starts from a valid trigger and applies one change, so that a refusal can only come from
    // that change.
    auto with = [](auto change) {
        auto t = TimeTrigger(10);
        change(t);
        return t;
    };
    // `null` and `unreadable` replace the address passed to the call; `trigger` is then not used.
    struct Case {
        const char* what;
        CE_NOTIFICATION_TRIGGER trigger;
        bool unreadable = false;
        bool null = false;
    } cases[] = {
        {"no trigger", {}, false, true},
        {"unreadable trigger", {}, true},
        // 52 bytes with 32-bit pointers, 64 with 64-bit ones: the other build's size.
        {"the size with the other pointer width",
         with([](auto& t) { t.dwSize = sizeof(CE_NOTIFICATION_TRIGGER) == 52 ? 64 : 52; })},
        {"size 0", with([](auto& t) { t.dwSize = 0; })},
        {"type 0", with([](auto& t) { t.dwType = 0; })},
        {"type 9", with([](auto& t) { t.dwType = 9; })},
        {"month 13", with([](auto& t) { t.stStartTime.wMonth = 13; })},
        {"event type without an event", with([](auto& t) { t.dwType = CNT_EVENT; })},
        {"period ending before it starts",
         with([](auto& t) {
             // Start and end are the same day, with the start at 10:00 and the end at 9:00, so the
             // period ends an hour early.
             t.dwType = CNT_PERIOD;
             t.stEndTime = t.stStartTime;
             t.stEndTime.wHour = 9;
         })},
        {"unreadable application", with([&](auto& t) { t.lpszApplication = page.As<WCHAR>(); })},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case, so an error code left by the previous one cannot satisfy the
        // check.
        SetLastError(ERROR_SUCCESS);
        auto* trigger = c.null ? nullptr : c.unreadable ? page.As<CE_NOTIFICATION_TRIGGER>() : &c.trigger;
        EXPECT_EQ(CeSetUserNotificationEx(nullptr, trigger, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(shell.Notifications().empty());
}

TEST_F(ShellTest, NotificationLedsKeepTheirStateAndFailOnRequest) {
    NLED_SETTINGS_INFO blinkRed{4, 2, 0, 300, 300, 1, 1};
    NLED_SETTINGS_INFO greenOn{1, 1, 0, 0, 0, 0, 0};
    EXPECT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &blinkRed));
    EXPECT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &greenOn));
    ASSERT_TRUE(shell.Led(4).has_value());
    EXPECT_EQ(shell.Led(4)->settings.OffOnBlink, 2);
    EXPECT_EQ(shell.Led(4)->settings.OnTime, 300);
    EXPECT_EQ(shell.Led(4)->settings.MetaCycleOff, 1);
    EXPECT_EQ(shell.Led(1)->settings.OffOnBlink, 1);
    EXPECT_FALSE(shell.Led(2).has_value());
    // The count of level changes moves with a new level only: refused calls, failed ones
    // and a setting that keeps the level leave it.
    EXPECT_EQ(shell.LedLevelChanges(), 2u);
    NLED_SETTINGS_INFO greenOnAgain{1, 1, 0, 500, 500, 0, 0};
    EXPECT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &greenOnAgain));
    EXPECT_EQ(shell.LedLevelChanges(), 2u);

    NoAccessPage page;
    NLED_SETTINGS_INFO badLed{5, 1, 0, 0, 0, 0, 0}, badMode{4, 3, 0, 0, 0, 0, 0}, negative{4, -1, 0, 0, 0, 0, 0};
    struct Case {
        UINT id;
        void* input;
    } refused[] = {{NLED_COUNT_INFO_ID, &greenOn}, {NLED_SUPPORTS_INFO_ID, &greenOn}, {NLED_SETTINGS_INFO_ID, nullptr},
                   {NLED_SETTINGS_INFO_ID, page.As<void>()}, {NLED_SETTINGS_INFO_ID, &badLed},
                   {NLED_SETTINGS_INFO_ID, &badMode}, {NLED_SETTINGS_INFO_ID, &negative}};
    for (const auto& c : refused) {
        EXPECT_FALSE(NLedSetDevice(c.id, c.input));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(shell.Led(4)->settings.OffOnBlink, 2);

    NLED_SETTINGS_INFO redOff{4, 0, 0, 0, 0, 0, 0};
    shell.faults("NLedSetDevice", u"4").FailNext(2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &redOff));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    }
    EXPECT_EQ(shell.Led(4)->settings.OffOnBlink, 2);
    EXPECT_EQ(shell.LedLevelChanges(), 2u);
    EXPECT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &redOff));
    EXPECT_EQ(shell.Led(4)->settings.OffOnBlink, 0);
    EXPECT_EQ(shell.LedLevelChanges(), 3u);

    auto calls = shell.LedCalls();
    ASSERT_EQ(calls.size(), 3u + std::size(refused) + 3u);
    const auto& injected = calls[calls.size() - 2];
    EXPECT_FALSE(injected.result);
    EXPECT_EQ(injected.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    ASSERT_TRUE(injected.settings.has_value());
    EXPECT_EQ(injected.settings->LedNum, 4u);
    EXPECT_TRUE(calls.back().result);
}

TEST_F(ShellTest, EventLogRecordsTheBytesAndEveryArgument) {
    // Four DWORDs, so the logged length is 16 bytes.
    const DWORD record[4] = {0xEA, 3600, 1, 0x12345678};
    kernel.Advance(2s);
    CeLogData(FALSE, 0x3FFF, const_cast<DWORD*>(record), sizeof record, 0, 0x40000000, 0, FALSE);
    // The zones and the flag are 1, 2 and 3, so swapped arguments would show up in the record.
    CeLogData(TRUE, 7, nullptr, 0, 1, 2, 3, TRUE);
    NoAccessPage page;
    // Unreadable data does not drop the record. It is kept with its stated length and marked as
    // not readable.
    CeLogData(FALSE, 8, page.As<void>(), 16, 0, 0, 0, FALSE);

    auto log = shell.CeLogRecords();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].timeMs, 2000u);
    EXPECT_FALSE(log[0].timeStamp);
    EXPECT_EQ(log[0].id, 0x3FFF);
    EXPECT_EQ(log[0].length, 16);
    ASSERT_EQ(log[0].data.size(), 16u);
    EXPECT_EQ(std::memcmp(log[0].data.data(), record, 16), 0);
    EXPECT_EQ(log[0].zoneCE, 0x40000000u);
    EXPECT_TRUE(log[1].timeStamp);
    EXPECT_TRUE(log[1].data.empty());
    EXPECT_EQ(log[1].zoneUser, 1u);
    EXPECT_EQ(log[1].flag, 3);
    EXPECT_TRUE(log[1].flagged);
    EXPECT_FALSE(log[2].dataReadable);
    EXPECT_EQ(log[2].length, 16);
}

}  // namespace
}  // namespace sim::ce
