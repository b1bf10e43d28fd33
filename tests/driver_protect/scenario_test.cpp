// What a user and the platform see of the low-battery, battery-door and USB handling,
// through the loaded driver, the simulated board and the power manager.
#include "support/module_fixture.h"
#include "support/named_event.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/usb_host.h"
#include "ce/devices.h"

namespace {

using sim::board::UsbAttachment;

class Protection : public ModuleFixture {
protected:
    // Boots with the driver's information messages on, and loads it.
    void BootAndLoad(const sim::board::BoardConfig& config, const std::function<void()>& prepare = {})
    {
        Boot(config);
        registry().SetDword(DriverKey(), u"DebugZone", ZONE_ERROR_AND_INFO);
        if (prepare) prepare();
        ASSERT_TRUE(Load());
        Advance(2s);
    }

    std::optional<DWORD> RegistryCount() { return registry().GetDword(DriverKey(), u"CriticalSuspend"); }
    bool Suspended() { return power().IsSuspended(); }
    // Runs until the handheld suspends; the virtual time it took, or nothing.
    std::optional<uint64_t> TimeToSuspend(std::chrono::milliseconds limit)
    {
        const uint64_t start = NowMs();
        if (!RunUntil([&] { return Suspended(); }, limit)) return std::nullopt;
        return NowMs() - start;
    }
    uint8_t Control() { return board().ChargerRegister(2); }

    // Watches a named event from before the load until the test's system goes.
    NamedEvent& Watch(const char16_t* name)
    {
        events_.push_back(std::make_unique<NamedEvent>(name));
        return *events_.back();
    }
    void TearDown() override
    {
        events_.clear();
        ModuleFixture::TearDown();
    }

    static constexpr DWORD ZONE_ERROR_AND_INFO = 0x3;

private:
    std::vector<std::unique_ptr<NamedEvent>> events_;
};

// The low-battery line held active on battery, on every board revision (each its own
// polarity and interrupt edge): the suspend comes from the line's interrupt about
// 100 ms later, counted in the registry, with the critical flag, while the board's
// wake sources stay armed. The charger plugged in wakes the handheld unattended.
TEST_F(Protection, LowBatteryOnBatteryForcesACriticalSuspend)
{
    for (uint32_t revision = 0; revision < 8; ++revision) {
        SCOPED_TRACE("revision " + std::to_string(revision));
        auto config = DefaultConfig();
        config.boardRevision = revision;
        NamedEvent* lowMain = nullptr;
        BootAndLoad(config, [&] { lowMain = &Watch(u"VeltBatteryLowMain"); });
        EXPECT_EQ(board().gpio().Line(GPIO_NUM_VBAT_nLOW1).mode, revision >= 3 ? 5u : 3u);
        ASSERT_FALSE(Suspended());
        ClearLog();

        board().ForceLowBattery(true);
        auto took = TimeToSuspend(1s);
        ASSERT_TRUE(took.has_value());
        EXPECT_LE(*took, 120u) << "the interrupt, not the next poll";
        EXPECT_GE(*took, 100u) << "after the debounce";
        EXPECT_TRUE(LogContains("**** Battery low detected!"));
        EXPECT_TRUE(LogContains("**** System will be entered critical suspend!************"));
        auto requests = power().StateRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].flags, (DWORD)POWER_STATE_CRITICAL);
        EXPECT_EQ(requests[0].options, (DWORD)POWER_FORCE);
        EXPECT_EQ(power().State().name, u"critical");
        EXPECT_EQ(RegistryCount(), 1u);
        EXPECT_EQ(memory().CritSuspendPending(), 1u);
        EXPECT_EQ(memory().CritSuspendLatched(), 1u) << "the line stayed active";
        EXPECT_TRUE(lowMain->Taken());
        EXPECT_TRUE(shell().KeyEvents().empty());

        Advance(2h);
        EXPECT_TRUE(Suspended());
        board().PlugAdapter();
        Advance(2s);
        EXPECT_FALSE(Suspended());
        EXPECT_EQ(power().State().name, u"unattended") << "woken by the board, not the user";
        EXPECT_EQ(LogCount("++[BATT] BatteryPDDResume++"), 1u);
        EXPECT_EQ(power().StateRequests().size(), 1u) << "on external power now";
        TearDown();
    }
}

// A pulse shorter than the debounce, or the line held with external power: nothing.
TEST_F(Protection, NoSuspendForAShortPulseOrWithExternalPower)
{
    struct Case {
        const char* name;
        std::optional<uint32_t> pulseMs;  // nullopt: held
        bool adapter;
        UsbAttachment usb;
    };
    const Case cases[] = {
        {"50 ms pulse on battery", 50, false, UsbAttachment::None},
        {"held, wall adapter", std::nullopt, true, UsbAttachment::None},
        {"held, PC on USB", std::nullopt, false, UsbAttachment::Pc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.adapterPlugged = c.adapter;
        config.usbAttached = c.usb;
        BootAndLoad(config);
        board().ForceLowBattery(true);
        if (c.pulseMs) {
            Advance(std::chrono::milliseconds(*c.pulseMs));
            board().ForceLowBattery(std::nullopt);
        }
        Advance(10s);
        EXPECT_FALSE(Suspended());
        EXPECT_TRUE(power().StateRequests().empty());
        EXPECT_EQ(RegistryCount(), 0u);
        EXPECT_EQ(memory().CritSuspendPending(), 0u);
        EXPECT_FALSE(LogContains("**** Battery low detected!"));
        if (!c.pulseMs) {
            EXPECT_TRUE(LogContains("[BATT] Battery low detect ! But AC line detected and skip go to low battery "
                                    "processing!"));
        }
        TearDown();
    }
}

// A GPIO or TWL request lost while the driver starts (a bus after a brown-out) does not
// keep it from loading: a line's mode and event binding and the power interrupt's
// binding are tried again, each failed try logged, and the low-battery line still takes
// the handheld down afterwards. Every request of a start is lost in turn.
TEST_F(Protection, ARequestLostAtStartLeavesThePackProtected)
{
    struct Case {
        const char* name;
        sim::board::BoardBus bus;
        const char* retried;  // the message of a retried binding
    };
    const Case cases[] = {
        {"GPIO", sim::board::BoardBus::Gpio, "event binding failed (try 1 of 3)"},
        {"TWL", sim::board::BoardBus::Twl, "TWL POWER interrupt binding failed (try 1 of 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootAndLoad(DefaultConfig());
        const uint64_t requests = board().bus(c.bus).Count(sim::board::BusKind::Request);
        ASSERT_GT(requests, 0u);
        TearDown();
        bool retried = false;
        for (uint64_t k = 1; k <= requests; ++k) {
            SCOPED_TRACE("request " + std::to_string(k) + " lost");
            Boot(DefaultConfig());
            registry().SetDword(DriverKey(), u"DebugZone", ZONE_ERROR_AND_INFO);
            board().bus(c.bus).faults(u"request").FailNth(static_cast<uint32_t>(k));
            ASSERT_TRUE(Load()) << LogText();
            Advance(2s);
            retried = retried || LogContains(c.retried);
            board().ForceLowBattery(true);
            EXPECT_TRUE(TimeToSuspend(10s)) << LogText();
            TearDown();
        }
        EXPECT_TRUE(retried) << "a lost binding was tried again";
    }
}

// A PC that suspended its bus lends the handheld nothing (its allowance is 0 mA): the
// handheld runs on its battery, and the low-battery line or the door takes it down as
// on battery alone; also after a charge done on the adapter, whose "done" the charger
// still shows once the adapter is gone.
TEST_F(Protection, APcThatSuspendedItsBusIsNoExternalPower)
{
    struct Case {
        const char* name;
        bool door;
        bool doneOnAdapter;
        bool highPowerRequest = false;  // an application turns high-power charging on meanwhile
        bool hotPack = false;           // the pack too hot: the charger shows a fault
    };
    const Case cases[] = {
        {"low-battery line", false, false},
        {"door opened", true, false},
        {"low-battery line after a charge done on the adapter", false, true},
        {"low-battery line after high-power charging is turned on", false, false, true},
        {"low-battery line with the pack too hot", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.usbAttached = UsbAttachment::Pc;
        config.adapterPlugged = c.doneOnAdapter;
        config.pack.initialSocPercent = c.doneOnAdapter ? 99 : 50;
        BootAndLoad(config);
        if (c.doneOnAdapter) {
            auto done = [&] { return Published().BatteryLifePercent == 100 && board().Line(GPIO_NUM_CHG_STAT) == 1; };
            ASSERT_TRUE(RunUntil(done, 3h));
        }
        board().SuspendUsbBus();
        if (c.doneOnAdapter) {
            Advance(1min);
            board().UnplugAdapter();
        }
        if (c.highPowerRequest) {
            const DWORD on = 1;
            Advance(30s);
            ASSERT_TRUE(Ioctl(BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, &on, sizeof on, nullptr, 0));
            Advance(30s);
        }
        if (c.hotPack) {
            board().SetPackTemperature(2731 + 650);
            Advance(1min);
        }
        Advance(2s);
        if (!c.hotPack) {
            ASSERT_EQ(Published().ACLineStatus, AC_LINE_OFFLINE);
        }
        c.door ? board().OpenDoor() : board().ForceLowBattery(true);
        EXPECT_TRUE(TimeToSuspend(10s)) << LogText();
        EXPECT_EQ(RegistryCount(), 1u);
        EXPECT_FALSE(LogContains("But AC line detected"));
        TearDown();
    }
}

// The battery door opened once the platform has booted: the same suspend, with the door
// flag and without the latch; closing the door wakes the handheld. Opened before boot
// completion, the door is acted on only once booting has completed.
TEST_F(Protection, DoorOpenedAfterBootCompletionForcesACriticalSuspend)
{
    for (bool booted : {true, false}) {
        SCOPED_TRACE(booted ? "booted" : "before boot completion");
        auto config = DefaultConfig();
        config.bootCompleted = booted;
        BootAndLoad(config);
        board().OpenDoor();
        if (!booted) {
            Advance(10s);
            EXPECT_FALSE(Suspended());
            EXPECT_TRUE(power().StateRequests().empty());
            EXPECT_EQ(memory().BattDoorRemoved(), 0u);
            memory().SetBootStatus(memory().BootStatus() | 0x80);
        }
        auto took = TimeToSuspend(1s);
        ASSERT_TRUE(took.has_value());
        EXPECT_LE(*took, 120u);
        EXPECT_TRUE(LogContains("**** Battery door removal detected!"));
        EXPECT_EQ(memory().BattDoorRemoved(), 1u);
        EXPECT_EQ(memory().CritSuspendPending(), 1u);
        EXPECT_EQ(memory().CritSuspendLatched(), 0u);
        EXPECT_EQ(RegistryCount(), 1u);

        board().CloseDoor();
        Advance(2s);
        EXPECT_FALSE(Suspended());
        EXPECT_EQ(power().State().name, u"unattended");
        EXPECT_TRUE(LogContains("[BATT] BattDoorRemovalThreadProc: Battery door opened!"));
        EXPECT_EQ(power().StateRequests().size(), 1u);
        TearDown();
    }
}

// The Enter key before the suspend when the board asks for it, and not otherwise.
TEST_F(Protection, EnterKeyBeforeTheSuspendOnlyWhenAskedFor)
{
    for (uint32_t press : {1u, 0u}) {
        SCOPED_TRACE("dwPressEnterBeforeSuspend " + std::to_string(press));
        auto config = DefaultConfig();
        config.pressEnterBeforeSuspend = press;
        BootAndLoad(config);
        board().ForceLowBattery(true);
        auto took = TimeToSuspend(3s);
        ASSERT_TRUE(took.has_value());
        auto keys = shell().KeyEvents();
        if (press == 1) {
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_EQ(keys[0].virtualKey, VK_RETURN);
            EXPECT_EQ(keys[0].flags, (DWORD)KEYEVENTF_SILENT);
            EXPECT_EQ(keys[1].virtualKey, VK_RETURN);
            EXPECT_EQ(keys[1].flags, (DWORD)KEYEVENTF_KEYUP);
            EXPECT_EQ(power().StateRequests()[0].timeMs - keys[0].timeMs, 1500u);
        } else {
            EXPECT_TRUE(keys.empty());
            EXPECT_LE(*took, 120u);
        }
        TearDown();
    }
}

// A PC on the USB port, with high-power mode on and off: the allowance after the bus
// reset, the connection, a suspend and its resume, a reset while suspended, and the
// disconnection; the charger programmed for each, the PC bit in dwBootStatus and the
// charging-status event. The published status shows the PC as external power while
// 500 mA are allowed.
TEST_F(Protection, PcOnTheUsbPortSetsTheChargeAllowance)
{
    struct Step {
        const char* name;
        std::function<void(sim::board::Handheld&)> act;
        std::optional<uint8_t> controlHiPower;  // charger control register; nullopt: not checked
        std::optional<uint8_t> controlOff;
        bool pcBit;
        bool statusEvent;
        BYTE acLineHiPower;
        std::chrono::milliseconds wait = 1ms;  // before the first look
    };
    const std::vector<Step> steps = {
        {"bus reset", [](auto& b) { b.ConnectPc(); }, 0x0E, std::nullopt, false, false, 0},
        {"connected", [](auto&) {}, 0x2C, std::nullopt, true, true, 1, 2100ms},
        {"bus suspended", [](auto& b) { b.SuspendUsbBus(); }, 0x0A, 0x0A, true, false, 0},
        {"bus resumed", [](auto& b) { b.ResumeUsbBus(); }, 0x2C, 0x0A, true, false, 1},
        {"suspended again", [](auto& b) { b.SuspendUsbBus(); }, 0x0A, 0x0A, true, false, 0},
        {"reset while suspended", [](auto& b) { b.usbFunction().Report(BATTERY_USBDEV_RESET); }, 0x0E, 0x0A, true,
         false, 0},
        {"resumed after the reset", [](auto& b) { b.ResumeUsbBus(); }, 0x0E, 0x0A, true, false, 0},
        {"disconnected", [](auto& b) { b.DisconnectUsb(); }, std::nullopt, std::nullopt, false, true, 0},
    };
    for (DWORD hiPower : {1u, 0u}) {
        SCOPED_TRACE(hiPower ? "high-power mode" : "high-power mode off");
        auto config = DefaultConfig();
        config.usb.enumerationMs = 3000;  // the reset and the connection a few polls apart
        NamedEvent* status = nullptr;
        BootAndLoad(config, [&] {
            registry().SetDword(u"SOFTWARE\\Tarn\\PowerStatus", u"USBHiPowerMode", hiPower);
            status = &Watch(u"_CHARGING_STATUS_CHANGED_EVENT_");
        });
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            s.act(board());
            // The function driver's event is handled at once.
            Advance(s.wait);
            auto control = hiPower ? s.controlHiPower : s.controlOff;
            if (control) {
                EXPECT_EQ(Control(), *control);
            }
            EXPECT_EQ((memory().BootStatus() & 0x200) != 0, s.pcBit);
            EXPECT_EQ(status->Taken(), s.statusEvent);
            Advance(1s);
            EXPECT_EQ(Published().ACLineStatus, hiPower ? s.acLineHiPower : 0);
        }
        TearDown();
    }
}

// A device on the host port: the 5 V supply requested from "EHC1:", dwUsbHostVbusOn,
// the power-button lock bit for 5 s; the cable out switches the supply off.
TEST_F(Protection, DeviceOnTheHostPortGetsTheSupply)
{
    BootAndLoad(DefaultConfig());
    auto requests = [&] { return board().usbHost().log().Requests(); };
    ASSERT_TRUE(requests().empty());

    board().AttachHostDevice();
    Advance(499ms);
    EXPECT_TRUE(requests().empty());
    Advance(2ms);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].code, (DWORD)VELTSD_IOCTL_SET_5VOLT_CTRL);
    EXPECT_TRUE(board().HostSupplyOn());
    EXPECT_EQ(memory().UsbHostVbusOn(), 1u);
    EXPECT_EQ(memory().SkipPowerButton() & 0x10, 0x10u);
    Advance(4990ms);
    EXPECT_EQ(memory().SkipPowerButton() & 0x10, 0x10u);
    Advance(20ms);
    EXPECT_EQ(memory().SkipPowerButton() & 0x10, 0u) << "released 5 s after the switch-on";
    EXPECT_EQ(Published().ACLineStatus, 0) << "the handheld feeds the bus";

    board().DisconnectUsb();
    Advance(600ms);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].code, (DWORD)VELTSD_IOCTL_CLR_5VOLT_CTRL);
    EXPECT_FALSE(board().HostSupplyOn());
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
}

// Unloading while a worker waits (a debounce, a suspend on its way, the door waiting for
// boot completion, the host detection waiting for its controller or holding the lock)
// ends every driver thread; a suspend not issued yet is abandoned. The fixture checks
// that no thread and no handle is left.
TEST_F(Protection, UnloadWhileAWorkerWaitsEndsItCleanly)
{
    struct Case {
        const char* name;
        std::function<void(sim::board::BoardConfig&)> configure;
        std::function<void()> prepare;  // before the load
        std::function<void()> act;      // before the unload
        bool lockHeld;                  // the host port's lock bit is held then
    };
    auto noConfig = [](sim::board::BoardConfig&) {};
    auto nothing = [] {};
    const Case cases[] = {
        {"low-battery debounce", noConfig, nothing,
         [this] {
             board().ForceLowBattery(true);
             Advance(50ms);
         },
         false},
        {"Enter-key pause", [](sim::board::BoardConfig& c) { c.pressEnterBeforeSuspend = 1; }, nothing,
         [this] {
             board().ForceLowBattery(true);
             Advance(1s);
         },
         false},
        {"power-button lock", noConfig, nothing,
         [this] {
             memory().SetSkipPowerButton(0x4);
             board().ForceLowBattery(true);
             Advance(3s);
         },
         false},
        {"door before boot completion", [](sim::board::BoardConfig& c) { c.bootCompleted = false; }, nothing,
         [this] {
             board().OpenDoor();
             Advance(3s);
         },
         false},
        {"host controller not loaded", noConfig, [this] { sys().devices().Unregister(u"EHC1:"); },
         [this] { Advance(3s); }, false},
        {"host port lock held", [](sim::board::BoardConfig& c) { c.usbAttached = UsbAttachment::HostDevice; },
         nothing, [this] { Advance(1s); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        c.configure(config);
        Boot(config);
        c.prepare();
        ASSERT_TRUE(Load());
        c.act();
        ASSERT_FALSE(Suspended());
        EXPECT_EQ((memory().SkipPowerButton() & 0x10) != 0, c.lockHeld);
        const uint64_t at = NowMs();
        Unload();
        // The gauge's 100 ms poll step is the longest wait of an unload; no worker of
        // these adds to it.
        EXPECT_LE(NowMs() - at, 100u) << "no worker kept the unload waiting";
        EXPECT_TRUE(power().StateRequests().empty());
        EXPECT_EQ(memory().SkipPowerButton() & 0x10, 0u);
        TearDown();
    }
}

}  // namespace

namespace {

class ProtectionOverALife : public Protection {
protected:
    bool Charging() { return board().Line(GPIO_NUM_CHG_STAT) == 0; }
    size_t CriticalRequests()
    {
        size_t n = 0;
        for (const auto& r : power().StateRequests()) n += r.flags == (DWORD)POWER_STATE_CRITICAL;
        return n;
    }
    // Errors-only debug output: these runs are hours long.
    void Start(const sim::board::BoardConfig& config)
    {
        Boot(config);
        ASSERT_TRUE(Load());
        Advance(2s);
    }
};

// One boot, two low batteries: the first suspends and latches; the adapter wakes the
// handheld and the line reads inactive again (the pack recovered), which ends the
// latch; the second, hours later on battery, suspends the handheld again. A line that
// stays active never suspends it twice.
TEST_F(ProtectionOverALife, ASecondLowBatteryInOneBootIsCaught)
{
    Start(DefaultConfig());
    board().ForceLowBattery(true);
    ASSERT_TRUE(TimeToSuspend(1s).has_value());
    EXPECT_EQ(memory().CritSuspendLatched(), 1u);

    board().PlugAdapter();
    Advance(2s);
    ASSERT_FALSE(Suspended());
    Advance(1min);
    EXPECT_EQ(memory().CritSuspendLatched(), 1u) << "the line is still active";
    board().ForceLowBattery(false);
    Advance(2s);
    EXPECT_EQ(memory().CritSuspendLatched(), 0u) << "the line read inactive";

    Advance(3h);
    board().UnplugAdapter();
    Advance(1min);
    board().ForceLowBattery(true);
    ASSERT_TRUE(TimeToSuspend(1s).has_value()) << "the second low battery";
    EXPECT_EQ(CriticalRequests(), 2u);
    EXPECT_EQ(RegistryCount(), 2u);

    // Woken with the line still active: no suspend loop.
    board().PlugAdapter();
    Advance(2s);
    board().UnplugAdapter();
    Advance(5min);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(CriticalRequests(), 2u);
}

// A dedicated USB charger (data lines shorted, no host) charges at its 1500 mA input
// limit on a 6-hour window, red LED, BatteryFlag 8; a PC that is slow to enumerate is
// never taken for one, and charges as a PC once it has.
TEST_F(ProtectionOverALife, AUsbChargerChargesAndASlowPcIsNoCharger)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 30;
    config.usb.enumerationMs = 60000;
    Start(config);

    board().ConnectUsbCharger();
    Advance(2s);
    EXPECT_TRUE(Charging());
    EXPECT_EQ(Control() & 0x72, 0x50) << "1500 mA input limit, charging on";
    EXPECT_EQ(Published().ACLineStatus, 1);
    EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
    EXPECT_TRUE(LogContains("[BATT] SafetyTimerSet:") && LogContains("+ 6 hours=> "));
    auto led = board().Led(1);
    ASSERT_TRUE(led.has_value());

    // The gauge away for a minute, or the pack out: back to charging once it answers.
    for (bool packOut : {false, true}) {
        SCOPED_TRACE(packOut ? "pack out for a minute" : "gauge silent for a minute");
        if (packOut) {
            board().RemovePack();
        } else {
            board().DetachGauge();
        }
        Advance(1min);
        if (packOut) {
            board().InsertPack();
        } else {
            board().AttachGauge();
        }
        EXPECT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_CHARGING; }, 30s))
            << "no stuck 'no battery'";
        EXPECT_EQ(Published().ACLineStatus, 1);
    }
    board().DisconnectUsb();
    Advance(2s);
    EXPECT_FALSE(Charging());

    ClearLog();
    board().ConnectPc();
    for (int i = 0; i < 55; ++i) {
        Advance(1s);
        ASSERT_NE(Published().BatteryFlag, BATTERY_FLAG_CHARGING) << "a PC not yet enumerated is no charger";
        ASSERT_FALSE(Charging());
    }
    EXPECT_FALSE(LogContains("dedicated charger"));
    Advance(10s);
    EXPECT_TRUE(Charging()) << "charging from the PC once enumerated";
    EXPECT_EQ(Control() & 0x70, 0x20) << "at the PC's 500 mA";
}

// A PC that suspends its bus every two hours for a minute: the charge on it keeps one
// 12-hour window (never opened again), the window ends the charge on time and the
// resumes do not start it again; a new connection gets a new window.
TEST_F(ProtectionOverALife, APcThatSleepsCannotResetTheUsbWindow)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 10;
    Start(config);
    board().SetLoad(900.0);  // more than a PC gives: the charge never completes
    // The low-battery line held fine: with its bus asleep the PC feeds nothing, and a
    // pack this low would take the handheld down at the first suspend.
    board().ForceLowBattery(false);
    board().ConnectPc();
    Advance(2s);
    ASSERT_TRUE(Charging());
    ClearLog();
    const uint64_t start = NowMs();
    constexpr uint64_t kHour = 3600000;
    std::optional<uint64_t> ended;
    bool chargedAfterTheEnd = false;
    while (NowMs() - start < 16 * kHour) {
        const uint64_t since = NowMs() - start;
        if (since % (2 * kHour) == 0 && since > 0) board().SuspendUsbBus();
        if (since % (2 * kHour) == 60000 && since > 60000) board().ResumeUsbBus();
        Advance(5s);
        // The log is looked at only near the window's end: it is long by then.
        if (!ended && since > 12 * kHour - 60000 && LogContains("The safety timer for battery was detected")) {
            ended = since;
        }
        if (ended && since > *ended + 10000) chargedAfterTheEnd |= Charging();
    }
    ASSERT_TRUE(ended.has_value()) << "the window ended the charge";
    EXPECT_GE(*ended, 12 * kHour - 10000u);
    EXPECT_LT(*ended, 12 * kHour + 60000u);
    EXPECT_FALSE(chargedAfterTheEnd) << "a resume does not start the charge the window ended";
    EXPECT_EQ(LogCount("+ 12 hours=> "), LogCount("the charge on this USB connection continues its window"))
        << "every charge after a resume continues the window";
    EXPECT_GT(LogCount("continues its window"), 0u);

    ClearLog();
    board().DisconnectUsb();
    Advance(5s);
    board().ConnectPc();
    Advance(2s);
    EXPECT_TRUE(Charging()) << "a new connection charges";
    EXPECT_EQ(LogCount("+ 12 hours=> "), 1u) << "with a new window";
}

}  // namespace
