// USB power sources: the charge allowance a PC on the device port gives, and the host
// port's 5 V supply for a device on a host cable.
#include "protect_fixture.h"

#include "ce/devices.h"

#include <functional>
#include <optional>

namespace {

using sim::board::UsbAttachment;

constexpr const char16_t* kUsbFnKey = u"Drivers\\BuiltIn\\MUSBOTG\\USBFN";
constexpr const char16_t* kChargingStatusEvent = u"_CHARGING_STATUS_CHANGED_EVENT_";

// Charger control register as the USB allowance programs it.
constexpr uint8_t kControl500mA = 0x2C;  // 500 mA input limit, charging on
constexpr uint8_t kControl100mA = 0x0E;  // 100 mA input limit, charging off
constexpr uint8_t kControlNone = 0x0A;   // 100 mA input limit, charging off, no termination

class UsbConnTest : public ProtectFixture {
protected:
    void StartConn(DWORD hiPowerCurrent, const std::function<void()>& prepare = {})
    {
        StartPolicy(prepare);
        dev->dwUsbHiPowerCurrent = hiPowerCurrent;
        hStatus = CreateEventW(nullptr, FALSE, FALSE, kChargingStatusEvent);
        conn = StartWorker(UsbConnThread);
        Settle();
    }
    void OnStop() override
    {
        CloseHandle(hStatus);
        hStatus = nullptr;
    }
    bool StatusEventSet() { return WaitForSingleObject(hStatus, 0) == WAIT_OBJECT_0; }
    bool PcBit() { return (memory().BootStatus() & 0x200) != 0; }

    HANDLE hStatus = nullptr;
    HANDLE conn = nullptr;
};

// A PC's session step by step, with high-power mode on and off: the allowance the
// charger is given, the PC bit in dwBootStatus and the charging-status event. A bus
// that resumes without a reset gets back what it had before the suspend.
TEST_F(UsbConnTest, PcSessionSetsTheChargeAllowance)
{
    struct Step {
        const char* name;
        std::function<void(sim::board::Handheld&)> act;
        std::optional<DWORD> allowanceHiPower;  // nullopt: left as it was
        std::optional<DWORD> allowanceOff;
        bool pcBit;
        bool statusEvent;
        std::chrono::milliseconds advance = 100ms;
    };
    auto report = [](DWORD code) { return [code](sim::board::Handheld& b) { b.usbFunction().Report(code); }; };
    const std::vector<Step> steps = {
        {"plugged in: bus reset", [](auto& b) { b.ConnectPc(); }, 100, std::nullopt, false, false},
        {"enumerated: connect", [](auto&) {}, 500, std::nullopt, true, true, 200ms},
        {"bus suspend", [](auto& b) { b.SuspendUsbBus(); }, 0, 0, true, false},
        {"bus resume", [](auto& b) { b.ResumeUsbBus(); }, 500, 0, true, false},
        {"suspend again", [](auto& b) { b.SuspendUsbBus(); }, 0, 0, true, false},
        {"reset while suspended", report(BATTERY_USBDEV_RESET), 100, 0, true, false},
        {"resume after the reset", [](auto& b) { b.ResumeUsbBus(); }, 100, 0, true, false},
        {"unknown event code", report(9), 100, 0, true, false},
        {"unplugged", [](auto& b) { b.DisconnectUsb(); }, 0, 0, false, true},
        {"resume with no PC", [](auto& b) { b.ResumeUsbBus(); }, 0, 0, false, false},
    };
    const uint8_t controlFor[] = {kControlNone, kControl100mA, kControl500mA};
    auto control = [&](DWORD mA) { return mA == 0 ? controlFor[0] : mA == 100 ? controlFor[1] : controlFor[2]; };

    for (DWORD hiPower : {500u, 0u}) {
        SCOPED_TRACE(hiPower ? "high-power mode" : "high-power mode off");
        StartConn(hiPower);
        const DWORD before = chg()->dwUsbCurrent;
        const uint8_t controlBefore = Reg(BQCHG_CONTROL);
        std::optional<DWORD> last;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            s.act(board());
            Advance(s.advance);
            std::optional<DWORD> expected = hiPower ? s.allowanceHiPower : s.allowanceOff;
            if (expected) last = expected;
            EXPECT_EQ(chg()->dwUsbCurrent, last ? *last : before);
            EXPECT_EQ(Reg(BQCHG_CONTROL), last ? control(*last) : controlBefore);
            EXPECT_EQ(PcBit(), s.pcBit);
            EXPECT_EQ(StatusEventSet(), s.statusEvent);
        }
        EXPECT_EQ(WaitForSingleObject(conn, 0), (DWORD)WAIT_TIMEOUT) << "the thread follows the bus";
        for (const char* m : {"UsbConnThread: BATTERY_USBDEV_RESET", "UsbConnThread: BATTERY_USBHOST_CONNECT",
                              "UsbConnThread: BATTERY_USBDEV_SUSPEND", "UsbConnThread: BATTERY_USBDEV_RESUME",
                              "UsbConnThread: BATTERY_USBHOST_DISCONNECT"}) {
            EXPECT_TRUE(LogContains(m)) << m;
        }
        StopPolicy();
        Shutdown();
    }
}

// While a critical suspend is pending, a disconnect leaves the charger as it is; the PC
// bit and the charging-status event still follow.
TEST_F(UsbConnTest, DisconnectDuringACriticalSuspendLeavesTheCharger)
{
    StartConn(500);
    board().ConnectPc();
    Advance(300ms);
    ASSERT_EQ(chg()->dwUsbCurrent, 500u);
    StatusEventSet();
    memory().SetCritSuspendPending(1);
    board().DisconnectUsb();
    Advance(300ms);
    EXPECT_EQ(chg()->dwUsbCurrent, 500u);
    EXPECT_EQ(Reg(BQCHG_CONTROL), kControl500mA);
    EXPECT_FALSE(PcBit());
    EXPECT_TRUE(StatusEventSet());
}

// The event name is taken from a REG_SZ of at most 512 bytes, terminated inside the
// buffer whatever is stored; a value that cannot name an event ends the thread.
TEST_F(UsbConnTest, NotifyEventNameIsTerminatedInsideItsBuffer)
{
    auto bytes = [](const std::u16string& text, bool terminated) {
        std::vector<BYTE> out(reinterpret_cast<const BYTE*>(text.data()),
                              reinterpret_cast<const BYTE*>(text.data() + text.size()));
        if (terminated) out.insert(out.end(), {0, 0});
        return out;
    };
    const std::u16string longest(256, u'N');
    struct Case {
        const char* name;
        std::optional<sim::ce::RegValue> value;  // nullopt: no value
        std::u16string eventName;                // empty: the thread ends
        const char* message;
    };
    const Case cases[] = {
        {"terminated", sim::ce::RegValue{REG_SZ, bytes(u"UsbNotify", true)}, u"UsbNotify", nullptr},
        {"without terminator", sim::ce::RegValue{REG_SZ, bytes(u"UsbNotify", false)}, u"UsbNotify", nullptr},
        {"odd byte count", sim::ce::RegValue{REG_SZ, [&] { auto b = bytes(u"UsbNotify", false); b.push_back('x');
                                                         return b; }()}, u"UsbNotify", nullptr},
        {"256 characters without terminator", sim::ce::RegValue{REG_SZ, bytes(longest, false)}, longest, nullptr},
        {"257 characters", sim::ce::RegValue{REG_SZ, bytes(longest + u"N", true)}, u"",
         "UsbConnThread: RegQueryValueEx failed"},
        {"empty", sim::ce::RegValue{REG_SZ, {}}, u"", "UsbConnThread: RegQueryValueEx failed"},
        {"only a terminator", sim::ce::RegValue{REG_SZ, {0, 0}}, u"", "UsbConnThread: RegQueryValueEx failed"},
        {"not a string", sim::ce::RegValue{REG_DWORD, {1, 0, 0, 0}}, u"", "UsbConnThread: RegQueryValueEx failed"},
        {"no value", std::nullopt, u"", "UsbConnThread: RegQueryValueEx failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartConn(500, [&] {
            registry().RemoveValue(kUsbFnKey, u"USBChargerNotify");
            if (c.value) registry().Set(kUsbFnKey, u"USBChargerNotify", *c.value);
        });
        if (c.eventName.empty()) {
            EXPECT_EQ(WaitForSingleObject(conn, 0), (DWORD)WAIT_OBJECT_0) << "the thread has ended";
            EXPECT_TRUE(LogContains(c.message)) << LogText();
        } else {
            // The function driver reports a connection through the event of that name.
            HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, c.eventName.c_str());
            ASSERT_NE(h, nullptr);
            SetEventData(h, BATTERY_USBHOST_CONNECT);
            SetEvent(h);
            Settle();
            EXPECT_TRUE(PcBit());
            CloseHandle(h);
        }
        StopPolicy();
        Shutdown();
    }

    StartConn(500, [&] { registry().RemoveKey(kUsbFnKey); });
    EXPECT_EQ(WaitForSingleObject(conn, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(LogContains("UsbConnThread: RegOpenKeyEx failed"));
}

class UsbHostTest : public ProtectFixture {
protected:
    void StartHost(const sim::board::BoardConfig& config, const std::function<void()>& prepare = {})
    {
        StartPolicy(config, ZONE_ERROR, prepare);
        host = StartWorker(UsbHostDetectThread);
        Advance(600ms);  // the first look at the port
    }
    void StartHost() { StartHost(DefaultConfig()); }

    std::vector<sim::board::BoardRequest> HostRequests() { return board().usbHost().log().Requests(); }
    bool LockHeld() { return (memory().SkipPowerButton() & 0x10) != 0; }
    // Runs until the lock bit reads `held`; the time it took.
    uint64_t TimeUntilLock(bool held)
    {
        const uint64_t start = NowMs();
        EXPECT_TRUE(RunUntil([&] { return LockHeld() == held; }, 20s));
        return NowMs() - start;
    }

    HANDLE host = nullptr;
};

// A device on the host port: after the line has settled, the charger discharges into
// the bus, the 5 V supply goes on through "EHC1:", dwUsbHostVbusOn follows and the
// power button stays locked for 5 s. The cable out switches the supply off.
TEST_F(UsbHostTest, DeviceOnTheHostPortGetsTheSupply)
{
    StartHost();
    auto line = board().gpio().Line(GPIO_NUM_USBHOST_DET);
    EXPECT_EQ(line.mode, 7u);
    EXPECT_TRUE(line.wake);
    EXPECT_TRUE(line.armed);
    EXPECT_NE(hUsbHostDetEvent, nullptr);
    EXPECT_TRUE(LogContains("UsbHostDetectThread: output = 0 "));
    EXPECT_TRUE(HostRequests().empty()) << "nothing attached, nothing to switch";

    memory().SetSkipPowerButton(0x4);  // another component's bit stays
    board().AttachHostDevice();
    Advance(499ms);
    EXPECT_TRUE(HostRequests().empty()) << "the line settles first";
    Advance(2ms);
    auto requests = HostRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, (DWORD)VELTSD_IOCTL_SET_5VOLT_CTRL);
    EXPECT_EQ(requests[0].value, 1u);
    EXPECT_TRUE(requests[0].accepted);
    EXPECT_TRUE(board().HostSupplyOn());
    EXPECT_EQ(memory().UsbHostVbusOn(), 1u);
    EXPECT_EQ(memory().SkipPowerButton(), 0x14u);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_USBH_DISCHARGING);
    EXPECT_TRUE(LogContains("UsbHostDetectThread: VELTSD_IOCTL_SET_5VOLT_CTRL"));

    const uint64_t held = TimeUntilLock(false);
    EXPECT_GE(held, 4999u);
    EXPECT_LE(held, 5001u);
    EXPECT_EQ(memory().SkipPowerButton(), 0x4u);
    EXPECT_TRUE(LogContains("ReleasePowerButtonLockThread: Release lock"));

    // A wake-up with nothing changed sends nothing.
    SetEvent(hUsbHostDetEvent);
    Advance(600ms);
    EXPECT_EQ(HostRequests().size(), 1u);

    board().DisconnectUsb();
    Advance(600ms);
    requests = HostRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].code, (DWORD)VELTSD_IOCTL_CLR_5VOLT_CTRL);
    EXPECT_EQ(requests[1].value, 1u);
    EXPECT_FALSE(board().HostSupplyOn());
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
    EXPECT_TRUE(board().gpio().Line(GPIO_NUM_USBHOST_DET).armed);
}

// The lock lasts until 5 s after the last switch-on, or until the device goes.
TEST_F(UsbHostTest, PowerButtonLockFollowsTheLastSwitchOn)
{
    struct Case {
        const char* name;
        bool replug;            // unplug at 1 s and plug in again at 2 s
        uint64_t releasedAtMs;  // from the first plug-in
    };
    const Case cases[] = {
        {"plugged in again within 5 s", true, 7500},
        {"unplugged within 5 s", false, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHost();
        const uint64_t start = NowMs();
        board().AttachHostDevice();
        Advance(1s);
        ASSERT_TRUE(LockHeld());
        board().DisconnectUsb();
        if (c.replug) {
            Advance(1s);
            board().AttachHostDevice();
            TimeUntilLock(true);
        }
        TimeUntilLock(false);
        EXPECT_GE(NowMs() - start, c.releasedAtMs);
        EXPECT_LE(NowMs() - start, c.releasedAtMs + 1);
        if (!c.replug) {
            // The hold time of the switch-on still runs out and says so.
            ClearLog();
            Advance(5s);
            EXPECT_TRUE(LogContains("ReleasePowerButtonLockThread: Release lock"));
            EXPECT_FALSE(LockHeld());
        }
        StopPolicy();
        Shutdown();
    }
}

// The port given to the radio's diagnostic port: the device is not put to use, the
// supply path is switched on the lines, and the host controller is left alone.
TEST_F(UsbHostTest, DiagnosticPortKeepsTheDeviceFromTheHostController)
{
    StartHost(DefaultConfig(), [&] { registry().SetDword(u"Software\\Microsoft\\RIL", u"DMPortEnable", 1); });
    EXPECT_TRUE(LogContains("[BATT] DM port enabled!"));
    EXPECT_TRUE(LogContains("[BATT] VBUS_HOST_EN set to low, HSUSB1_RST set to low!"))
        << "every wake-up acts, also with nothing attached";

    board().AttachHostDevice();
    Advance(600ms);
    EXPECT_TRUE(LogContains("[BATT] USB host detected! But, it does not use now due to enable DMPort!"));
    EXPECT_TRUE(LogContains("[BATT] VBUS_HOST_EN set to High, HSUSB1_RST set to low!"));
    auto& gpio = board().gpio();
    EXPECT_EQ(gpio.Pin(HSUSB1_RST), 0u);
    EXPECT_EQ(gpio.Pin(VBUS_HOST_EN), 0u);
    EXPECT_FALSE(gpio.Line(GPIO_NUM_CHG_STAT).wake);
    EXPECT_FALSE(gpio.Line(GPIO_NUM_USBHOST_DET).wake);
    EXPECT_TRUE(chg()->bDMPortHost);
    EXPECT_EQ(memory().UsbHostVbusOn(), 1u);
    EXPECT_TRUE(board().HostSupplyOn());
    EXPECT_FALSE(LockHeld());

    board().DisconnectUsb();
    Advance(600ms);
    EXPECT_EQ(gpio.Pin(VBUS_HOST_EN), 1u);
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
    EXPECT_FALSE(board().HostSupplyOn());
    EXPECT_TRUE(HostRequests().empty());
}

// A device unplugged while the line's reads fail: a failed read (level 0) is not taken
// for a device still attached; the port is looked at again until a read succeeds, and
// the supply goes off then.
TEST_F(UsbHostTest, AFailedLineReadIsLookedAtAgain)
{
    StartHost();
    board().AttachHostDevice();
    Advance(1s);
    ASSERT_TRUE(board().HostSupplyOn());

    auto& gpio = board().bus(sim::board::BoardBus::Gpio);
    gpio.faults().FailAtRate(1.0, 1);
    board().DisconnectUsb();
    Advance(2s);
    EXPECT_GT(gpio.Failures(), 0u);
    gpio.faults().FailAtRate(0.0, 1);
    Advance(1s);
    EXPECT_FALSE(board().HostSupplyOn());
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
}

// While the charger's resume handling has the handheld acting as USB host, the port is
// left alone; the line is still re-armed.
TEST_F(UsbHostTest, OtgHostModeLeavesThePortAlone)
{
    StartHost();
    chg()->bOtgHost = TRUE;
    board().AttachHostDevice();
    Advance(1s);
    EXPECT_TRUE(HostRequests().empty());
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
    EXPECT_TRUE(board().gpio().Line(GPIO_NUM_USBHOST_DET).armed);
}

// The event is registered at every power-up, so the port is looked at again after each
// resume.
TEST_F(UsbHostTest, EveryResumeLooksAtThePortAgain)
{
    StartHost();
    ClearLog();
    ASSERT_TRUE(CeSetPowerOnEvent(hUsbHostDetEvent));
    ASSERT_TRUE(power().Suspend());
    Advance(1min);
    power().Wake();
    Advance(600ms);
    EXPECT_TRUE(LogContains("UsbHostDetectThread: output = 0 "));
}

// "EHC1:" not loaded yet: the thread tries again every second and handles the port
// once it can reach the host controller.
TEST_F(UsbHostTest, WaitsForTheHostControllerDriver)
{
    std::shared_ptr<sim::ce::StreamDevice> ehc;
    auto config = DefaultConfig();
    config.usbAttached = UsbAttachment::HostDevice;
    StartHost(config, [&] {
        ehc = sys().devices().Find(u"EHC1:");
        sys().devices().Unregister(u"EHC1:");
    });
    ASSERT_NE(ehc, nullptr);
    Advance(3s);
    EXPECT_TRUE(HostRequests().empty());
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
    sys().devices().Register(u"EHC1:", ehc);
    ASSERT_TRUE(RunUntil([&] { return !HostRequests().empty(); }, 2s));
    EXPECT_EQ(HostRequests()[0].code, (DWORD)VELTSD_IOCTL_SET_5VOLT_CTRL);
    EXPECT_EQ(memory().UsbHostVbusOn(), 1u);
}

}  // namespace
