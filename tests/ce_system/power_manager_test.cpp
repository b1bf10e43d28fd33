// The power manager: suspend and resume of the simulated handheld with a loaded
// driver, the reported system power state, notifications and power-on events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "test_driver.h"
#include "test_support.h"

namespace sim::ce {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using test_support::DriverLines;

constexpr const char16_t* kDriverKey = u"Drivers\\BuiltIn\\TestDrv";

// A simulated thread that asks for a critical suspend after 500 ms, as a driver does
// on a dying battery, and notes when the call returns.
struct Suspender {
    DWORD result = 0xFFFFFFFF;
    DWORD returnedAt = 0;
    static DWORD Run(LPVOID param) {
        auto* self = static_cast<Suspender*>(param);
        Sleep(500);
        self->result = SetSystemPowerState(nullptr, POWER_STATE_CRITICAL, POWER_FORCE);
        self->returnedAt = GetTickCount();
        return 0;
    }
};

// A simulated thread that counts 100 ms sleeps until told to stop.
struct Ticker {
    bool stop = false;
    int ticks = 0;
    static DWORD Run(LPVOID param) {
        auto* self = static_cast<Ticker*>(param);
        while (!self->stop) {
            Sleep(100);
            ++self->ticks;
        }
        return 0;
    }
};

class PowerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { system.registry().CreateKeyPath(kDriverKey); }
    void LoadDriver(unsigned index) {
        auto loaded = system.deviceManager().LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", index);
        ASSERT_TRUE(loaded) << loaded.error;
    }
    static HANDLE Start(LPTHREAD_START_ROUTINE routine, void* param) {
        HANDLE h = CreateThread(nullptr, 0, routine, param, 0, nullptr);
        EXPECT_NE(h, nullptr);
        return h;
    }
    static std::u16string ReportedName(DWORD* flags) {
        WCHAR name[32] = {};
        EXPECT_EQ(GetSystemPowerState(name, 32, flags), static_cast<DWORD>(ERROR_SUCCESS));
        return name;
    }

    System system;
    Kernel& kernel = system.kernel();
    PowerManager& pm = system.power();
};

TEST_F(PowerManagerTest, CriticalSuspendFreezesTheHandheldUntilAWake) {
    LoadDriver(1);
    Ticker ticker;
    Suspender suspender;
    HANDLE tickerThread = Start(&Ticker::Run, &ticker);
    HANDLE suspenderThread = Start(&Suspender::Run, &suspender);
    kernel.Advance(1000ms);

    // Suspended at 500 ms: drivers powered down, the suspend state reported, the caller
    // blocked, and no other simulated thread runs while the clock moves on.
    ASSERT_TRUE(pm.IsSuspended());
    DWORD flags = 0;
    EXPECT_EQ(ReportedName(&flags), u"critical");
    EXPECT_EQ(flags, static_cast<DWORD>(POWER_STATE_SUSPEND | POWER_STATE_CRITICAL));
    EXPECT_EQ(suspender.result, 0xFFFFFFFFu);
    ASSERT_EQ(pm.Transitions().size(), 1u);
    EXPECT_EQ(pm.TransitionCount(), 1u);
    EXPECT_EQ(pm.Transitions()[0].kind, PowerTransition::Kind::Suspend);
    EXPECT_EQ(pm.Transitions()[0].timeMs, 500u);
    const int ticksWhenSuspended = ticker.ticks;
    kernel.Advance(10min);
    EXPECT_EQ(ticker.ticks, ticksWhenSuspended);
    EXPECT_EQ(kernel.clock().NowMs(), 601000u);
    EXPECT_THAT(DriverLines(system), ElementsAre("DllMain 1", "Init Drivers\\Active\\01", "PowerDown 5a10"));

    // The wake: PowerUp, then the power-on event the driver registered there, then on.
    system.debug().Clear();
    ASSERT_TRUE(pm.Wake());
    kernel.Settle();
    EXPECT_THAT(DriverLines(system), ElementsAre("PowerUp 5a10", "resumed 5a10"));
    EXPECT_FALSE(pm.IsSuspended());
    EXPECT_EQ(ReportedName(&flags), u"on");
    EXPECT_EQ(flags, static_cast<DWORD>(POWER_STATE_ON));
    EXPECT_EQ(suspender.result, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(suspender.returnedAt, 500u) << "the tick count stood still while suspended";
    ASSERT_EQ(pm.Transitions().size(), 2u);
    EXPECT_EQ(pm.TransitionCount(), 2u);
    EXPECT_EQ(pm.Transitions()[1].kind, PowerTransition::Kind::Resume);
    EXPECT_EQ(pm.Transitions()[1].timeMs, 601000u);
    EXPECT_EQ(pm.Transitions()[1].powerOnEventsSet, 1u);
    EXPECT_EQ(pm.SuspendCount(), 1u);
    EXPECT_EQ(pm.PendingPowerOnEvents(), 0u);
    ASSERT_EQ(pm.StateRequests().size(), 1u);
    EXPECT_EQ(pm.StateRequests()[0].flags, static_cast<DWORD>(POWER_STATE_CRITICAL));
    EXPECT_EQ(pm.StateRequests()[0].options, static_cast<DWORD>(POWER_FORCE));
    EXPECT_FALSE(pm.Wake());

    // Threads run again: the ticker's sleep goes on with what it had left, and it keeps
    // its 100 ms period.
    kernel.Advance(1000ms);
    EXPECT_GE(ticker.ticks - ticksWhenSuspended, 10);
    EXPECT_LE(ticker.ticks - ticksWhenSuspended, 11);

    ticker.stop = true;
    kernel.Advance(200ms);
    EXPECT_EQ(WaitForSingleObject(tickerThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(suspenderThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(tickerThread);
    CloseHandle(suspenderThread);
    EXPECT_EQ(kernel.LiveThreadCount(), 1u);  // only the driver's worker; the power thread has ended
}

TEST_F(PowerManagerTest, ControllerSuspendsAndWakesInLoadOrderAndByAlarm) {
    LoadDriver(1);
    LoadDriver(2);
    system.debug().Clear();

    pm.WakeAfter(30min);
    ASSERT_TRUE(pm.Suspend());
    EXPECT_FALSE(pm.Suspend());  // one suspend at a time
    EXPECT_EQ(pm.State().name, u"suspend");
    EXPECT_EQ(pm.State().flags, static_cast<DWORD>(POWER_STATE_SUSPEND));
    EXPECT_TRUE(DriverLines(system).empty());  // the power-down runs with the simulated threads
    kernel.Advance(1h);
    // Later-loaded drivers go down first and come up last.
    EXPECT_THAT(DriverLines(system), ElementsAre("PowerDown 5a11", "PowerDown 5a10", "PowerUp 5a10",
                                                 "PowerUp 5a11", "resumed 5a10", "resumed 5a11"));
    auto transitions = pm.Transitions();
    ASSERT_EQ(transitions.size(), 2u);
    EXPECT_EQ(transitions[0].timeMs, 0u);
    EXPECT_EQ(transitions[1].timeMs, 1800000u);

    // A wake may come from any host thread; it takes effect when the threads run.
    ASSERT_TRUE(pm.Suspend());
    kernel.Settle();
    std::thread waker([&] { EXPECT_TRUE(pm.RequestWake()); });
    waker.join();
    EXPECT_TRUE(pm.IsSuspended());
    kernel.Settle();
    EXPECT_FALSE(pm.IsSuspended());

    // An alarm that fell due while the handheld was on does not end a later suspend.
    pm.WakeAfter(1min);
    kernel.Advance(2min);
    ASSERT_TRUE(pm.Suspend(POWER_STATE_CRITICAL));
    kernel.Advance(10min);
    EXPECT_TRUE(pm.IsSuspended());
    EXPECT_EQ(pm.State().name, u"critical");
    pm.Wake();
    kernel.Settle();
    EXPECT_EQ(pm.SuspendCount(), 3u);
}

TEST_F(PowerManagerTest, SetSystemPowerStateByNameOrFlags) {
    struct Case {
        const char16_t* name;
        DWORD flags;
        DWORD result;
        const char16_t* state;  // reported afterwards
        DWORD stateFlags;
    } cases[] = {
        {nullptr, 0, ERROR_INVALID_PARAMETER, u"on", POWER_STATE_ON},
        {u"bogus", POWER_STATE_ON, ERROR_INVALID_PARAMETER, u"on", POWER_STATE_ON},
        {nullptr, POWER_STATE_RESET, ERROR_NOT_SUPPORTED, u"on", POWER_STATE_ON},
        {nullptr, POWER_STATE_OFF, ERROR_NOT_SUPPORTED, u"on", POWER_STATE_ON},
        {nullptr, POWER_STATE_UNATTENDED, ERROR_SUCCESS, u"unattended", POWER_STATE_UNATTENDED},
        {u"UserIdle", 0, ERROR_SUCCESS, u"useridle", POWER_STATE_USERIDLE},
        {u"On", 0, ERROR_SUCCESS, u"on", POWER_STATE_ON},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SetSystemPowerState(c.name, c.flags, 0), c.result);
        EXPECT_EQ(pm.State().name, c.state);
        EXPECT_EQ(pm.State().flags, c.stateFlags);
    }
    auto requests = pm.StateRequests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[1].name, u"bogus");
    EXPECT_EQ(requests[2].result, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(pm.SuspendCount(), 0u);

    // While suspended only "on" is taken, and it is a wake.
    ASSERT_TRUE(pm.Suspend());
    kernel.Settle();
    EXPECT_EQ(SetSystemPowerState(u"unattended", 0, 0), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(SetSystemPowerState(nullptr, POWER_STATE_ON, 0), static_cast<DWORD>(ERROR_SUCCESS));
    kernel.Settle();
    EXPECT_FALSE(pm.IsSuspended());
}

// A critical suspend that the user did not end comes back unattended; the power button,
// a request for "on" and every other suspend come back on.
TEST_F(PowerManagerTest, TheResumedStateFollowsTheSuspendAndWhatEndedIt) {
    enum class By { User, BoardSource, Alarm, OnRequest };
    struct Case {
        const char* name;
        DWORD suspend;
        By by;
        const char16_t* state;
        DWORD flags;
    } cases[] = {
        {"critical, power button", POWER_STATE_CRITICAL, By::User, u"on", POWER_STATE_ON},
        {"critical, board wake source", POWER_STATE_CRITICAL, By::BoardSource, u"unattended", POWER_STATE_UNATTENDED},
        {"critical, alarm", POWER_STATE_CRITICAL, By::Alarm, u"unattended", POWER_STATE_UNATTENDED},
        {"critical, request for on", POWER_STATE_CRITICAL, By::OnRequest, u"on", POWER_STATE_ON},
        {"suspend, board wake source", POWER_STATE_SUSPEND, By::BoardSource, u"on", POWER_STATE_ON},
        {"suspend, alarm", POWER_STATE_SUSPEND, By::Alarm, u"on", POWER_STATE_ON},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.by == By::Alarm) pm.WakeAfter(1min);
        ASSERT_TRUE(pm.Suspend(c.suspend));
        kernel.Settle();
        if (c.by == By::User) pm.Wake();
        if (c.by == By::BoardSource) pm.RequestWake();
        if (c.by == By::OnRequest) SetSystemPowerState(u"on", 0, 0);
        kernel.Advance(2min);
        ASSERT_FALSE(pm.IsSuspended());
        EXPECT_EQ(pm.State().name, c.state);
        EXPECT_EQ(pm.State().flags, c.flags);
        EXPECT_EQ(pm.Transitions().back().state, c.state);
    }
    // Unattended lasts until a state is asked for; the power button wins over a board
    // source that woke the handheld at the same moment.
    SetSystemPowerState(nullptr, POWER_STATE_ON, 0);
    EXPECT_EQ(pm.State().name, u"on");
    ASSERT_TRUE(pm.Suspend(POWER_STATE_CRITICAL));
    kernel.Settle();
    pm.RequestWake();
    pm.Wake();
    kernel.Settle();
    EXPECT_EQ(pm.State().name, u"on");
}

TEST_F(PowerManagerTest, GetSystemPowerStateFitsTheNameToTheBuffer) {
    pm.SetState(u"unattended", POWER_STATE_UNATTENDED);
    struct Case {
        DWORD chars;
        std::u16string expected;
    } cases[] = {{0, u"xxxxxxxxxxxxxxx"}, {1, u""}, {5, u"unat"}, {11, u"unattended"}, {16, u"unattended"}};
    for (const auto& c : cases) {
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'x');
        buffer[15] = 0;
        DWORD flags = 0;
        EXPECT_EQ(GetSystemPowerState(buffer, c.chars, &flags), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(std::u16string(buffer), c.expected);
        EXPECT_EQ(flags, static_cast<DWORD>(POWER_STATE_UNATTENDED));
    }
    EXPECT_EQ(GetSystemPowerState(nullptr, 0, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    test_support::NoAccessPage page;
    EXPECT_EQ(GetSystemPowerState(page.As<WCHAR>(), 32, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetSystemPowerState(nullptr, 0, page.As<DWORD>()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(PowerManagerTest, PolicyNotificationsAreRecordedWithTheirTimes) {
    EXPECT_TRUE(PowerPolicyNotify(PPN_POWERCHANGE, 0));
    kernel.Advance(250ms);
    EXPECT_TRUE(PowerPolicyNotify(PPN_APPBUTTONPRESSED, 7));
    EXPECT_TRUE(PowerPolicyNotify(PPN_POWERCHANGE, 0));
    auto messages = pm.Messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].timeMs, 250u);
    EXPECT_EQ(messages[1].message, static_cast<DWORD>(PPN_APPBUTTONPRESSED));
    EXPECT_EQ(messages[1].data, 7u);
    EXPECT_EQ(pm.Count(PPN_POWERCHANGE), 2u);
    EXPECT_EQ(pm.Count(PPN_SUSPENDKEYPRESSED), 0u);
    // A cleared record starts again from none.
    pm.ClearMessages();
    EXPECT_TRUE(pm.Messages().empty());
    EXPECT_EQ(pm.Count(PPN_POWERCHANGE), 0u);
    EXPECT_TRUE(PowerPolicyNotify(PPN_POWERCHANGE, 0));
    EXPECT_EQ(pm.Count(PPN_POWERCHANGE), 1u);
}

TEST_F(PowerManagerTest, PowerOnEventsAreSetOnceAtTheNextResume) {
    EXPECT_FALSE(CeSetPowerOnEvent(reinterpret_cast<HANDLE>(uintptr_t{0x7777})));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    Ticker idle{true, 0};
    HANDLE thread = Start(&Ticker::Run, &idle);
    EXPECT_FALSE(CeSetPowerOnEvent(thread));  // not an event
    kernel.Settle();
    CloseHandle(thread);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CeSetPowerOnEvent(event));
    EXPECT_TRUE(CeSetPowerOnEvent(event));
    EXPECT_EQ(pm.PendingPowerOnEvents(), 1u);
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_TRUE(pm.Suspend());
        kernel.Settle();
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        pm.Wake();
        kernel.Settle();
        // Set at the first resume only: the registration does not carry over.
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(cycle == 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT));
        ResetEvent(event);
    }
    CloseHandle(event);
}

TEST(PowerManagerRecord, TheTransitionCountMovesWithEveryEntryPastTheRecordsBound) {
    // A record of two entries: the count goes on where the record drops the oldest.
    SystemOptions options;
    options.recordCapacity = 2;
    System system(options);
    PowerManager& pm = system.power();
    for (uint64_t cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(pm.Suspend());
        EXPECT_EQ(pm.TransitionCount(), 2 * cycle - 2) << "the entry comes when the power thread runs";
        system.kernel().Settle();
        EXPECT_EQ(pm.TransitionCount(), 2 * cycle - 1);
        ASSERT_TRUE(pm.Wake());
        system.kernel().Settle();
        EXPECT_EQ(pm.TransitionCount(), 2 * cycle);
        ASSERT_EQ(pm.Transitions().size(), 2u);
        EXPECT_EQ(pm.Transitions().back().kind, PowerTransition::Kind::Resume);
    }
}

TEST(PowerManagerShutdown, DestroyingASuspendedSystemResumesItFirst) {
    auto log = std::filesystem::temp_directory_path() / ("battsim-pm-shutdown-" + std::to_string(::getpid()) + ".txt");
    Suspender suspender;
    {
        System system;
        ASSERT_TRUE(system.debug().SetFile(log));
        system.registry().CreateKeyPath(kDriverKey);
        ASSERT_TRUE(system.deviceManager().LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", 1));
        HANDLE h = CreateThread(nullptr, 0, &Suspender::Run, &suspender, 0, nullptr);
        CloseHandle(h);
        system.kernel().Advance(1s);
        ASSERT_TRUE(system.power().IsSuspended());
    }
    EXPECT_EQ(suspender.result, static_cast<DWORD>(ERROR_SUCCESS));
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("testdrv: ", 0) == 0 && line.find("resumed") == std::string::npos)
            lines.push_back(line.substr(9));
    std::filesystem::remove(log);
    // (Whether the driver's worker reports the resume before Deinit stops it is up to
    // the scheduler, so that line is left out.)
    EXPECT_THAT(lines, ElementsAre("DllMain 1", "Init Drivers\\Active\\01", "PowerDown 5a10", "PowerUp 5a10",
                                   "Deinit 5a10", "DllMain 0"));
}

}  // namespace
}  // namespace sim::ce
