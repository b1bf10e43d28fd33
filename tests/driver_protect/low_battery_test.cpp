// Low main battery, battery door removal and the critical suspend they force.
#include "protect_fixture.h"

#include <optional>

namespace {

using sim::board::UsbAttachment;
using sim::board::device_api::kItemAcknowledge;
using sim::board::device_api::kItemStatusFlags;
using Kind = sim::board::DeviceApiCall::Kind;

class LowBatteryTest : public ProtectFixture {};

// Level of line 140 and what the line tests make of it, for every board revision.
TEST_F(LowBatteryTest, LineTestsReadTheLinesAsTheBoardRevisionWiresThem)
{
    Start(DefaultConfig(), ZONE_ERROR | ZONE_INFO);
    for (uint32_t revision = 0; revision < 8; ++revision) {
        memory().SetBoardRevision(revision);
        for (bool low : {false, true}) {
            SCOPED_TRACE("revision " + std::to_string(revision) + (low ? ", low" : ", fine"));
            board().ForceLowBattery(low);
            ClearLog();
            EXPECT_EQ(board().Line(GPIO_NUM_VBAT_nLOW1), (low == (revision < 3)) ? 1u : 0u);
            EXPECT_EQ(IsLowBattery(chg()), low ? TRUE : FALSE);
            EXPECT_EQ(LogContains("LOW BATTERY DETECTED"), low);
        }
    }
    for (bool open : {false, true}) {
        open ? board().OpenDoor() : board().CloseDoor();
        ClearLog();
        EXPECT_EQ(IsBattDoorOpen(chg()), open ? TRUE : FALSE);
        EXPECT_EQ(LogContains("Battery cover opend DETECTED"), open);
    }
    EXPECT_FALSE(IsLowBattery(nullptr));
    EXPECT_FALSE(IsBattDoorOpen(nullptr));
}

// The line held low on battery, on every board revision (each with its polarity and the
// interrupt edge its mode selects): about 100 ms of debounce, then the critical suspend
// with everything that goes with it. A board wake source ends it, and the line is
// watched again.
TEST_F(LowBatteryTest, LowBatteryHeldOnBatteryForcesACriticalSuspend)
{
    for (uint32_t revision = 0; revision < 8; ++revision) {
        SCOPED_TRACE("revision " + std::to_string(revision));
        auto config = DefaultConfig();
        config.boardRevision = revision;
        StartPolicy(config);
        StartWorker(BattPDDBattLowThread);
        HANDLE hLowMain = CreateEventW(nullptr, FALSE, FALSE, u"VeltBatteryLowMain");
        const uint64_t flushes = registry().FlushCount();
        Settle();
        ClearLog();

        board().ForceLowBattery(true);
        auto took = TimeToSuspend(1s);
        ASSERT_TRUE(took.has_value()) << LogText();
        EXPECT_GE(*took, 100u);
        EXPECT_LE(*took, 110u);
        auto requests = StateRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].name.empty());
        EXPECT_EQ(requests[0].flags, (DWORD)POWER_STATE_CRITICAL);
        EXPECT_EQ(requests[0].options, (DWORD)POWER_FORCE);
        EXPECT_EQ(power().State().name, u"critical");
        EXPECT_TRUE(LogContains("**** Battery low detected!"));
        EXPECT_TRUE(LogContains("**** System will be entered critical suspend!************"));
        EXPECT_EQ(dev->dwCriticalSuspend, 1u);
        EXPECT_EQ(RegistryCount(), 1u);
        EXPECT_GT(registry().FlushCount(), flushes) << "the count is flushed before the suspend";
        EXPECT_TRUE(dev->bCriticalSuspend);
        EXPECT_EQ(memory().CritSuspendPending(), 1u);
        EXPECT_EQ(memory().CritSuspendLatched(), 1u) << "the line was still low";
        EXPECT_EQ(memory().BattDoorRemoved(), 0u);
        EXPECT_EQ(WaitForSingleObject(hLowMain, 0), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(boardLibraries().DeviceApiCallCount(Kind::Get, kItemStatusFlags), 1u);
        EXPECT_EQ(boardLibraries().DeviceApiCallCount(Kind::Set, kItemAcknowledge), 0u);
        EXPECT_TRUE(shell().KeyEvents().empty());

        Advance(1h);
        ASSERT_TRUE(power().RequestWake());
        Settle();
        EXPECT_FALSE(Suspended());
        EXPECT_EQ(power().State().name, u"unattended");
        EXPECT_TRUE(board().gpio().Line(GPIO_NUM_VBAT_nLOW1).armed);
        CloseHandle(hLowMain);
        StopPolicy();
        Shutdown();
    }
}

// A pulse shorter than the debounce, or external power: no suspend, no count, and the
// line is watched again. A USB device on the host port is no external power: the
// handheld feeds it from the battery.
TEST_F(LowBatteryTest, NoSuspendForAShortPulseOrExternalPower)
{
    enum class Line { Battery, Door };
    struct Case {
        const char* name;
        Line line;
        std::optional<uint32_t> pulseMs;  // nullopt: held
        bool adapter;
        UsbAttachment usb;
        bool suspends;
        const char* message;
    };
    const Case cases[] = {
        {"low battery, 50 ms pulse", Line::Battery, 50, false, UsbAttachment::None, false, nullptr},
        {"low battery, 85 ms pulse", Line::Battery, 85, false, UsbAttachment::None, false, nullptr},
        {"low battery, wall adapter", Line::Battery, std::nullopt, true, UsbAttachment::None, false,
         "[BATT] Battery low detect ! But AC line detected and skip go to low battery processing!"},
        {"low battery, PC on USB", Line::Battery, std::nullopt, false, UsbAttachment::Pc, false,
         "[BATT] Battery low detect ! But AC line detected"},
        // The PC suspended its bus: its allowance is 0 mA, the handheld runs on its battery.
        {"low battery, PC that suspended its bus", Line::Battery, std::nullopt, false, UsbAttachment::Pc, true,
         "**** Battery low detected!"},
        {"low battery, USB charger", Line::Battery, std::nullopt, false, UsbAttachment::DumbCharger, false,
         "[BATT] Battery low detect ! But AC line detected"},
        {"low battery, dedicated USB charger", Line::Battery, std::nullopt, false, UsbAttachment::UsbCharger, false,
         "[BATT] Battery low detect ! But AC line detected"},
        {"low battery, device on the host port", Line::Battery, std::nullopt, false, UsbAttachment::HostDevice,
         true, "**** Battery low detected!"},
        {"door, 50 ms", Line::Door, 50, false, UsbAttachment::None, false, nullptr},
        {"door, wall adapter", Line::Door, std::nullopt, true, UsbAttachment::None, false,
         "[BATT] Battery door removal! But AC line detected and skip go to low battery processing!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.adapterPlugged = c.adapter;
        config.usbAttached = c.usb;
        StartPolicy(config, ZONE_ERROR | ZONE_INFO);
        if (c.usb == UsbAttachment::HostDevice) {
            memory().SetUsbHostVbusOn(1);  // as the host detection leaves it
        }
        if (c.usb == UsbAttachment::Pc) {
            // The allowance as the USB connection thread leaves it: 500 mA once the PC
            // has connected, 0 mA after it suspended its bus.
            dev->pChgDev->dwUsbCurrent = c.suspends ? 0 : 500;
        }
        StartWorker(c.line == Line::Battery ? BattPDDBattLowThread : BattDoorRemovalThreadProc);
        Settle();
        ClearLog();

        const DWORD gpioLine = c.line == Line::Battery ? GPIO_NUM_VBAT_nLOW1 : GPIO_NUM_BATT_DOOR;
        auto set = [&](bool active) {
            if (c.line == Line::Battery) {
                board().ForceLowBattery(active ? std::optional<bool>(true) : std::nullopt);
            } else {
                active ? board().OpenDoor() : board().CloseDoor();
            }
        };
        set(true);
        if (c.pulseMs) {
            Advance(std::chrono::milliseconds(*c.pulseMs));
            set(false);
        }
        Advance(1s);
        EXPECT_EQ(Suspended(), c.suspends) << LogText();
        EXPECT_EQ(dev->dwCriticalSuspend, c.suspends ? 1u : 0u);
        EXPECT_EQ(RegistryCount(), c.suspends ? 1u : 0u);
        if (c.message) {
            EXPECT_TRUE(LogContains(c.message)) << LogText();
        }
        if (!c.suspends) {
            EXPECT_TRUE(StateRequests().empty());
            EXPECT_EQ(memory().CritSuspendPending(), 0u);
            EXPECT_TRUE(board().gpio().Line(gpioLine).armed);
        }
        StopPolicy();
        Shutdown();
    }
}

// The door opened once the platform has booted: the same suspend, with the door flag and
// without the latch. Before boot completion, or while the shell is still coming up,
// the event waits.
TEST_F(LowBatteryTest, DoorOpenedAfterBootCompletionForcesACriticalSuspend)
{
    struct Case {
        const char* name;
        bool bootCompleted;
        bool shellReady;
        uint64_t suspendAtMs;  // from the worker's start; the door opens at 1 s
    };
    const Case cases[] = {
        {"booted", true, true, 1100},
        // Boot completion comes at 10 s.
        {"before boot completion", false, true, 10100},
        // The thread gives the shell 30 s.
        {"shell not ready", true, false, 30100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.bootCompleted = c.bootCompleted;
        StartPolicy(config, ZONE_ERROR | ZONE_INFO);
        shell().SetShellReady(c.shellReady);
        const uint64_t start = NowMs();
        StartWorker(BattDoorRemovalThreadProc);
        Advance(1s);
        board().OpenDoor();
        if (!c.bootCompleted) {
            Advance(9s);
            EXPECT_FALSE(Suspended());
            memory().SetBootStatus(memory().BootStatus() | 0x80);
        }
        ASSERT_TRUE(RunUntil([&] { return Suspended(); }, 40s));
        EXPECT_GE(NowMs() - start, c.suspendAtMs);
        EXPECT_LE(NowMs() - start, c.suspendAtMs + 15);
        EXPECT_EQ(memory().BattDoorRemoved(), 1u);
        EXPECT_EQ(memory().CritSuspendPending(), 1u);
        EXPECT_EQ(memory().CritSuspendLatched(), 0u) << "the battery line is fine";
        EXPECT_EQ(RegistryCount(), 1u);
        EXPECT_TRUE(LogContains("**** Battery door removal detected!"));
        EXPECT_FALSE(LogContains("[BATT] BattDoorRemovalThreadProc: Battery door opened!")) << "not before the resume";

        // Closing the door wakes the handheld; the thread finishes the episode.
        board().CloseDoor();
        Settle();
        EXPECT_FALSE(Suspended());
        EXPECT_EQ(power().State().name, u"unattended");
        EXPECT_TRUE(LogContains("[BATT] BattDoorRemovalThreadProc: Battery door opened!"));
        EXPECT_TRUE(board().gpio().Line(GPIO_NUM_BATT_DOOR).armed);
        StopPolicy();
        Shutdown();
    }
}

// GotoCriticalSuspend on its own, from a caller that waits for the resume (the alarm
// wakes the handheld a minute later).
class GotoCriticalSuspendTest : public ProtectFixture {
protected:
    BOOL Suspend()
    {
        power().WakeAfter(1min);
        return GotoCriticalSuspend(dev);
    }
};

// The Enter key comes first, and only when the board asks for exactly 1; the suspend
// follows 1.5 s later.
TEST_F(GotoCriticalSuspendTest, EnterKeyBeforeTheSuspendWhenTheBoardAsksForIt)
{
    for (uint32_t press : {0u, 1u, 2u}) {
        SCOPED_TRACE("dwPressEnterBeforeSuspend " + std::to_string(press));
        auto config = DefaultConfig();
        config.pressEnterBeforeSuspend = press;
        StartPolicy(config);
        const uint64_t start = NowMs();
        EXPECT_TRUE(Suspend());
        auto keys = shell().KeyEvents();
        auto requests = StateRequests();
        ASSERT_EQ(requests.size(), 1u);
        if (press == 1) {
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_EQ(keys[0].virtualKey, VK_RETURN);
            EXPECT_EQ(keys[0].scanCode, 0);
            EXPECT_EQ(keys[0].flags, (DWORD)KEYEVENTF_SILENT);
            EXPECT_EQ(keys[1].virtualKey, VK_RETURN);
            EXPECT_EQ(keys[1].flags, (DWORD)KEYEVENTF_KEYUP);
            EXPECT_EQ(keys[0].timeMs, start);
            EXPECT_EQ(requests[0].timeMs, start + 1500);
        } else {
            EXPECT_TRUE(keys.empty());
            EXPECT_EQ(requests[0].timeMs, start);
        }
        StopPolicy();
        Shutdown();
    }
}

// A power-button lock holds the suspend back until it is released, 5 s at most, with a
// message every second of the wait.
TEST_F(GotoCriticalSuspendTest, PowerButtonLockHoldsTheSuspendBackUpTo5s)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> releaseAtMs;
        uint64_t suspendAtMs;
        int messages;
    };
    const Case cases[] = {
        {"released after 2.5 s", 2500, 2500, 3},
        {"held", std::nullopt, 5000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPolicy();
        StartWorker(BattPDDBattLowThread);
        memory().SetSkipPowerButton(0x4);  // another component's bit
        Settle();
        ClearLog();
        board().ForceLowBattery(true);
        Advance(100ms);  // the debounce
        const uint64_t start = NowMs();
        if (c.releaseAtMs) {
            Advance(std::chrono::milliseconds(*c.releaseAtMs - 50));
            EXPECT_FALSE(Suspended());
            memory().SetSkipPowerButton(0);
        }
        ASSERT_TRUE(RunUntil([&] { return Suspended(); }, 10s));
        EXPECT_GE(NowMs() - start, c.suspendAtMs - 100);
        EXPECT_LE(NowMs() - start, c.suspendAtMs + 10);
        std::string log = LogText();
        for (int s = 0; s < 5; ++s) {
            std::string wait = "skipPowerButton flag is not 0 ( 0x4 )! wait for " + std::to_string(s) + " seconds";
            EXPECT_EQ(log.find(wait) != std::string::npos, s < c.messages) << wait;
        }
        StopPolicy();
        Shutdown();
    }
}

// One system state change per wake period: a second event before the next resume only
// counts. Once a suspend was taken with the battery line still low, later ones are
// refused until the driver starts again.
TEST_F(GotoCriticalSuspendTest, OneStateChangePerWakePeriodAndNoneOnceLatched)
{
    StartPolicy(DefaultConfig(), ZONE_ERROR | ZONE_INFO);
    StartWorker(BattPDDBattLowThread);
    StartWorker(BattDoorRemovalThreadProc);
    Settle();

    // The door, with the battery line fine: no latch.
    board().OpenDoor();
    ASSERT_TRUE(TimeToSuspend(1s).has_value());
    power().RequestWake();
    Settle();
    // The status evaluation sees the door still open.
    SetEvent(dev->hDoorIntrEvent);
    Advance(1s);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(StateRequests().size(), 1u);
    EXPECT_EQ(RegistryCount(), 2u);
    EXPECT_EQ(memory().CritSuspendLatched(), 0u);

    // The next wake period (the resume clears bCriticalSuspend): the battery line low.
    dev->bCriticalSuspend = FALSE;
    board().CloseDoor();
    board().ForceLowBattery(true);
    ASSERT_TRUE(TimeToSuspend(1s).has_value());
    EXPECT_EQ(memory().CritSuspendLatched(), 1u);
    power().RequestWake();
    Settle();

    dev->bCriticalSuspend = FALSE;
    ClearLog();
    SetEvent(dev->hLowMainIntrEvent);
    board().OpenDoor();
    Advance(1s);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(StateRequests().size(), 2u);
    EXPECT_EQ(RegistryCount(), 3u);
    EXPECT_TRUE(LogContains(
        "**** GotoCriticalSuspend : Ciritical suspend detected alread! skip this time ************"));
    EXPECT_TRUE(LogContains("[BATT] Set GPIO_NUM_VBAT_nLOW1 to HIGH!"));
    EXPECT_FALSE(GotoCriticalSuspend(dev));
}

// The count in the registry: a write that fails is reported with its error and a
// missing key is left missing; the suspend goes ahead either way.
TEST_F(GotoCriticalSuspendTest, CountIsKeptWhenTheRegistryWriteFails)
{
    struct Case {
        const char* name;
        bool removeKey;
        bool failWrite;
        bool reported;
    };
    const Case cases[] = {
        {"write refused", false, true, true},
        {"no driver key", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPolicy();
        if (c.removeKey) registry().RemoveKey(kBatteryKey);
        if (c.failWrite) registry().FailSetValue(kBatteryKey, u"CriticalSuspend", ERROR_ACCESS_DENIED);
        ClearLog();
        EXPECT_TRUE(Suspend());
        EXPECT_EQ(dev->dwCriticalSuspend, 1u);
        EXPECT_EQ(RegistryCount(), c.removeKey ? std::nullopt : std::optional<DWORD>(0));
        EXPECT_EQ(LogContains("RegSetValueEx 'CriticalSuspend' failed 5"), c.reported) << LogText();
        EXPECT_EQ(LogContains("ERROR: drivers\\battery\\batt_pdd line"), c.reported);
        EXPECT_EQ(StateRequests().size(), 1u);
        StopPolicy();
        Shutdown();
    }
}

// The device-API flag word decides whether the second item is set.
TEST_F(GotoCriticalSuspendTest, DeviceApiFlagsDecideTheSecondRequest)
{
    struct Case {
        const char* name;
        std::optional<DWORD> flags;  // nullopt: the read fails
        bool set;
    };
    const Case cases[] = {
        {"no flag", 0x00000000, false},
        {"flag outside the mask", 0x9FFC1BFF, false},
        {"lowest flag of the mask", 0x00000400, true},
        {"highest flag of the mask", 0x40000000, true},
        {"read fails", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPolicy();
        if (c.flags) {
            boardLibraries().SetDeviceApiValue(kItemStatusFlags, *c.flags);
        } else {
            boardLibraries().FailDeviceApiItem(kItemStatusFlags, true);
        }
        EXPECT_TRUE(Suspend());
        EXPECT_EQ(boardLibraries().DeviceApiCallCount(Kind::Set, kItemAcknowledge), c.set ? 1u : 0u);
        EXPECT_EQ(StateRequests().size(), 1u);
        StopPolicy();
        Shutdown();
    }
}

}  // namespace
