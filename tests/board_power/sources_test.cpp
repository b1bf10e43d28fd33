// The power sources and switches as the driver sees them: the USB function's bus events
// through the notification event, VBUS and soft-connect, the host port and its supply,
// the door, the low-battery comparator with the board revision's polarity, the pack
// going in and out.
#include <gtest/gtest.h>

#include "board/board_memory.h"
#include "board/bq27541.h"
#include "board/bus.h"
#include "board/hdq_driver.h"
#include "board/pack.h"
#include "board/trace.h"
#include "board/twl.h"
#include "board/request_driver.h"
#include "board/usb_host.h"
#include "board_fixture.h"
#include "ce/registry.h"

namespace sim::board {
namespace {

using namespace testing;

// The name is arbitrary, but the registry value and the event must both carry it, as it is the
// only link between them.
constexpr const char16_t* kNotifyName = u"UsbNotifyForTest";

// The USB function driver's notification event as the USB connection thread opens it.
class UsbNotification {
public:
    // Must be constructed before the bus event under test: a report made while the registry holds
    // no name is recorded but not delivered. The event is manual-reset and starts unsignalled.
    explicit UsbNotification(Board& b) {
        b.sys().registry().SetString(u"Drivers\\BuiltIn\\MUSBOTG\\USBFN", u"USBChargerNotify", kNotifyName);
        h_ = CreateEventW(nullptr, TRUE, FALSE, kNotifyName);
    }
    ~UsbNotification() { CloseHandle(h_); }
    // The next event code, as the thread takes it (data, then reset); nullopt when none.
    std::optional<DWORD> Take() {
        // A zero timeout makes this a poll that never blocks the test. The data is read while the
        // signal still stands, then the signal is cleared by hand. There is only one signal, so
        // the tests take each code before they cause the next.
        if (WaitForSingleObject(h_, 0) != WAIT_OBJECT_0) return std::nullopt;
        const DWORD code = GetEventData(h_);
        ResetEvent(h_);
        return code;
    }

private:
    HANDLE h_;
};

// Follows one cable through connection, suspend, resume and removal, then unplugs a second one too
// early. Each step is checked against the soft-connect state, the TWL conditions or the code
// delivered.
TEST(UsbPort, APcSoftConnectsAndReportsResetThenConnection) {
    Board b;
    Handheld& hh = b.hh();
    UsbNotification usb(b);

    hh.ConnectPc();
    EXPECT_TRUE(hh.memory().UsbSoftConnected());
    // A PC shows up as VBUS alone; the host bit belongs to a host cable plugged into the handheld.
    EXPECT_EQ(hh.twl().Conditions(), TWL_HW_COND_VBUS);
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBDEV_RESET));
    // Stops one millisecond short of the enumeration time and then adds it, which pins the
    // connection report to exactly enumerationMs after the reset.
    b.Advance(std::chrono::milliseconds(hh.config().usb.enumerationMs - 1));
    EXPECT_EQ(usb.Take(), std::nullopt);
    b.Advance(1ms);
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBHOST_CONNECT));

    hh.SuspendUsbBus();
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBDEV_SUSPEND));
    hh.SuspendUsbBus();  // already suspended
    EXPECT_EQ(usb.Take(), std::nullopt);
    hh.ResumeUsbBus();
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBDEV_RESUME));

    hh.DisconnectUsb();
    EXPECT_FALSE(hh.memory().UsbSoftConnected());
    EXPECT_EQ(hh.twl().Conditions(), 0);
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBHOST_DISCONNECT));

    // Unplugged during enumeration: no connection is reported afterwards.
    hh.ConnectPc();
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBDEV_RESET));
    hh.DisconnectUsb();
    EXPECT_EQ(usb.Take(), std::optional<DWORD>(BATTERY_USBHOST_DISCONNECT));
    b.Advance(1s);
    EXPECT_EQ(usb.Take(), std::nullopt);
    // Reset, connect, suspend, resume and disconnect from the first cable, reset and disconnect
    // from the second: seven. The repeated suspend and the enumeration that was cut short add
    // none.
    EXPECT_EQ(hh.usbFunction().Events().size(), 7u);
}

// No UsbNotification here, so the registry lacks the event name. The reset is still recorded,
// marked as undelivered, and the trace tells why.
TEST(UsbPort, WithoutTheRegistryNameNothingIsDelivered) {
    Board b;
    b.hh().ConnectPc();
    const auto events = b.hh().usbFunction().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].delivered);
    EXPECT_TRUE(b.hh().trace().Contains("no notification event"));
}

// Seen from the TWL, a dumb charger looks just like a PC. What sets it apart is that it causes no
// soft-connect and no bus event, however long one waits, while the charger does see a USB input.
TEST(UsbPort, ADumbChargerGivesVbusWithoutAHost) {
    Board b;
    UsbNotification usb(b);
    b.hh().ConnectDumbCharger();
    EXPECT_EQ(b.hh().twl().Conditions(), TWL_HW_COND_VBUS);
    EXPECT_FALSE(b.hh().memory().UsbSoftConnected());
    b.Advance(1s);
    EXPECT_EQ(usb.Take(), std::nullopt);
    EXPECT_TRUE(b.hh().charger().Input(ChargerInput::Usb).present);
}

// The charger chip's D+/D- detection: writing DPDM_EN with VBUS present leaves the
// finding in the USB input limit (1500 mA for shorted data lines, 100 mA otherwise) and
// the bit reads 0 again; without VBUS the limit is left alone.
TEST(UsbPort, DataLineDetectionTellsADedicatedCharger) {
    struct Case {
        const char* name;
        void (Handheld::*attach)();
        uint8_t limit;  // register 2 bits 6-4 after the detection
    };
    const Case cases[] = {
        {"dedicated charger", &Handheld::ConnectUsbCharger, 0x50},
        {"supply with open data lines", &Handheld::ConnectDumbCharger, 0x00},
        {"PC", &Handheld::ConnectPc, 0x00},
        {"nothing", &Handheld::DisconnectUsb, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        Handheld& hh = b.hh();
        (hh.*c.attach)();
        ASSERT_TRUE(hh.charger().WriteRegister(2, 0x2C));  // 500 mA, as a driver may have left it
        ASSERT_TRUE(hh.charger().WriteRegister(3, 0x8D));
        EXPECT_EQ(hh.ChargerRegister(3), 0x8C) << "DPDM_EN reads 0 again";
        EXPECT_EQ(hh.ChargerRegister(2) & 0x70, c.limit);
        EXPECT_EQ(hh.ChargerRegister(2) & 0x0F, 0x0C) << "the rest of register 2 is left";
    }
}

// The board browns out when the pack, with nothing else feeding the handheld, falls
// below the cut-off under load (or is empty): the load stops; asleep it does not; the
// adapter brings power back and the load with it.
TEST(Supply, APackBelowTheCutOffUnderLoadSwitchesTheHandheldOff) {
    auto config = BootedHandheld::DefaultConfig();
    config.pack.initialSocPercent = 3;
    Board b(config);
    Handheld& hh = b.hh();
    EXPECT_EQ(hh.config().supply.cutoffMv, 3300.0);
    hh.SetLoad(300.0);
    EXPECT_TRUE(hh.UpdatePower());

    b.sys().power().Suspend();
    b.Advance(2h);
    EXPECT_TRUE(hh.UpdatePower()) << "asleep, the backup cell holds the memory";
    b.sys().power().Wake();
    b.Settle();

    b.Advance(1s);
    EXPECT_FALSE(hh.UpdatePower());
    EXPECT_FALSE(hh.Powered());
    EXPECT_EQ(hh.PowerLosses(), 1u);
    EXPECT_EQ(hh.pack().LoadMa(), 0.0) << "an off handheld draws nothing";
    b.Advance(1h);
    EXPECT_FALSE(hh.UpdatePower()) << "stays off while the pack rests";
    EXPECT_TRUE(hh.trace().Contains("power lost"));

    hh.PlugAdapter();
    EXPECT_TRUE(hh.UpdatePower());
    EXPECT_EQ(hh.pack().LoadMa(), 300.0);
    EXPECT_EQ(hh.PowerLosses(), 1u);
}

// What the handheld drove when its power went does not outlive the loss: the boot finds
// the host-port supply off (enable line and controller switch), the charger enabled and
// the backup charger off, while the inputs keep what the board drives.
TEST(Supply, ABootAfterABrownOutFindsTheOutputsAsAtPowerOn) {
    auto config = BootedHandheld::DefaultConfig();
    config.pack.initialSocPercent = 0;
    Board b(config);
    Handheld& hh = b.hh();
    Device ehc(kUsbHostDeviceName);
    ASSERT_TRUE(ehc.ok());
    hh.AttachHostCable();
    hh.OpenDoor();
    const uint32_t door = hh.Line(GPIO_NUM_BATT_DOOR);
    ASSERT_TRUE(hh.gpio().DriveLow(VBUS_HOST_EN));
    ASSERT_TRUE(ehc.Words(VELTSD_IOCTL_SET_5VOLT_CTRL, {1}));
    ASSERT_TRUE(hh.gpio().DriveHigh(GPIO_NUM_CHG_CTRL));
    ASSERT_TRUE(hh.gpio().DriveHigh(GPIO_NUM_BKBAT_CHG_EN));
    ASSERT_TRUE(hh.HostSupplyOn());
    hh.SetLoad(300.0);
    b.Advance(1s);
    ASSERT_FALSE(hh.UpdatePower());

    hh.PlugAdapter();
    ASSERT_TRUE(hh.UpdatePower());
    EXPECT_FALSE(hh.HostSupplyOn());
    EXPECT_FALSE(hh.usbHost().SupplyOn());
    EXPECT_EQ(hh.Line(VBUS_HOST_EN), 1u);
    EXPECT_EQ(hh.twl().Conditions() & TWL_HW_COND_VBUS, 0) << "no VBUS from its own supply";
    EXPECT_EQ(hh.Line(GPIO_NUM_CHG_CTRL), 0u);
    EXPECT_EQ(hh.Line(GPIO_NUM_BKBAT_CHG_EN), 0u);
    EXPECT_EQ(hh.Line(GPIO_NUM_BATT_DOOR), door) << "the door stays open";
}

// Two independent controls feed one supply: the host controller's request and the enable line.
// Each is tested alone, with the other one off.
TEST(UsbPort, TheHostPortSupplyFollowsTheControllerAndTheEnableLine) {
    Board b;
    Handheld& hh = b.hh();
    Device ehc(kUsbHostDeviceName);
    ASSERT_TRUE(ehc.ok());
    hh.AttachHostDevice();
    EXPECT_EQ(hh.Line(GPIO_NUM_USBHOST_DET), 0u);
    EXPECT_EQ(hh.twl().Conditions(), TWL_HW_COND_HOST);
    EXPECT_FALSE(hh.charger().Input(ChargerInput::Usb).present);  // no VBUS from outside

    EXPECT_TRUE(ehc.Words(VELTSD_IOCTL_SET_5VOLT_CTRL, {1}));
    EXPECT_TRUE(hh.HostSupplyOn());
    // The handheld's own supply raises the VBUS bit too, so that bit alone does not prove an
    // outside source.
    EXPECT_EQ(hh.twl().Conditions(), TWL_HW_COND_HOST | TWL_HW_COND_VBUS);
    EXPECT_FALSE(hh.charger().Input(ChargerInput::Usb).present);  // its own supply does not charge it
    EXPECT_TRUE(ehc.Words(VELTSD_IOCTL_CLR_5VOLT_CTRL, {1}));
    EXPECT_FALSE(hh.HostSupplyOn());

    // The enable line (low = on) of the diagnostic-port and resume handling.
    ASSERT_TRUE(hh.gpio().DriveLow(VBUS_HOST_EN));
    // The controller's request was cleared just before, so the line by itself is enough to switch
    // the supply on.
    EXPECT_TRUE(hh.HostSupplyOn());
    ASSERT_TRUE(hh.gpio().DriveHigh(VBUS_HOST_EN));
    EXPECT_FALSE(hh.HostSupplyOn());

    // Only the controller's two requests are logged; the supply changes made through the enable
    // line leave no entry.
    const auto reqs = hh.usbHost().log().Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].code, static_cast<DWORD>(VELTSD_IOCTL_SET_5VOLT_CTRL));
    EXPECT_EQ(reqs[0].value, std::optional<DWORD>(1));
    EXPECT_TRUE(reqs[1].accepted);

    // The device goes, the cable stays: one change of the detect line, none of the
    // host-cable bit.
    hh.AttachHostCable();
    EXPECT_EQ(hh.Line(GPIO_NUM_USBHOST_DET), 1u);
    EXPECT_EQ(hh.twl().Conditions(), TWL_HW_COND_HOST);
    hh.DisconnectUsb();
    // Removing the cable clears the host bit but not the detect line, which had already gone back
    // to 1 when the device was taken away.
    EXPECT_EQ(hh.Line(GPIO_NUM_USBHOST_DET), 1u);
    EXPECT_EQ(hh.twl().Conditions(), 0);
}

// The clock runs with simulated time: 1000 + 5 = 1005, and a jump of 3600 gives 4605. Jumping back
// by 10,000 would end at -5395, so the clock stops at 0 rather than wrapping to a huge unsigned
// value.
TEST(Clock, TheRtcCanBeSetAndJump) {
    Board b;
    b.hh().SetRtcSeconds(1000);
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 1000u);
    b.Advance(5s);
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 1005u);
    b.hh().JumpRtc(3600);
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 4605u);
    b.hh().JumpRtc(-10000);
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 0u);
    EXPECT_TRUE(b.hh().trace().Contains("jumped", "rtc"));
}

// A known code with too little input gives ERROR_INVALID_PARAMETER, an unknown code with enough
// input ERROR_NOT_SUPPORTED, so the two kinds of refusal can be told apart.
TEST(BoardRequests, HostControllerAndProxyRecordAndCheckTheirRequests) {
    Board b;
    Device ehc(kUsbHostDeviceName), pxy(kPowerProxyDeviceName);
    ASSERT_TRUE(ehc.ok() && pxy.ok());
    struct Case {
        Device* dev;
        DWORD code;
        DWORD inLen;
        bool ok;
        DWORD error;
    };
    const Case cases[] = {
        {&ehc, VELTSD_IOCTL_SET_5VOLT_CTRL, 0, false, ERROR_INVALID_PARAMETER},
        {&ehc, 0x01012108, 4, false, ERROR_NOT_SUPPORTED},
        {&pxy, PXY_IOCTL_SET_SPEED_FLOOR, 4, true, 0},
        {&pxy, PXY_IOCTL_SET_SPEED_FLOOR, 2, false, ERROR_INVALID_PARAMETER},
        {&pxy, 0x001E019C, 4, false, ERROR_NOT_SUPPORTED},
    };
    // Every row sends this same word, and only the accepted proxy request may turn it into a speed
    // floor.
    DWORD level = 7;
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(c.dev->get(), c.code, &level, c.inLen, nullptr, 0, nullptr, nullptr) != FALSE, c.ok)
            << std::hex << c.code;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.code;
        }
    }
    EXPECT_EQ(b.hh().proxy().SpeedFloor(), std::optional<DWORD>(7));
    level = 1;
    EXPECT_TRUE(pxy.Words(PXY_IOCTL_SET_SPEED_FLOOR, {1}));
    EXPECT_EQ(b.hh().proxy().SpeedFloor(), std::optional<DWORD>(1));
    // Two rows of the table plus the request just above make three: the one refused for its 2-byte
    // input is logged as well.
    EXPECT_EQ(b.hh().proxy().log().Count(PXY_IOCTL_SET_SPEED_FLOOR), 3u);
    // The only supply request here was refused for want of input, so it must not have switched
    // anything.
    EXPECT_FALSE(b.hh().HostSupplyOn());
}

TEST(Switches, TheDoorLine) {
    Board b;
    EXPECT_EQ(b.hh().Line(GPIO_NUM_BATT_DOOR), 0u);
    b.hh().OpenDoor();
    EXPECT_EQ(b.hh().Line(GPIO_NUM_BATT_DOOR), 1u);
    b.hh().CloseDoor();
    EXPECT_EQ(b.hh().Line(GPIO_NUM_BATT_DOOR), 0u);
}

// Revisions 0 to 2 read 0 while the battery is fine and 1 when it is low; from revision 3 on it is
// the other way round. Going up to 7 shows that the later polarity holds past the boundary.
TEST(Switches, TheComparatorLineHasTheBoardRevisionsPolarity) {
    for (uint32_t revision = 0; revision < 8; ++revision) {
        SCOPED_TRACE(revision);
        BoardConfig cfg;
        cfg.boardRevision = revision;
        Board b(cfg);
        // The level of a good battery; the low level is then 1 - fine for either polarity.
        const uint32_t fine = revision >= 3 ? 1 : 0;
        EXPECT_EQ(b.hh().Line(GPIO_NUM_VBAT_nLOW1), fine);
        b.hh().ForceLowBattery(true);
        EXPECT_EQ(b.hh().Line(GPIO_NUM_VBAT_nLOW1), 1 - fine);
        b.hh().ForceLowBattery(false);
        EXPECT_EQ(b.hh().Line(GPIO_NUM_VBAT_nLOW1), fine);
    }
}

// Here the pack's own voltage moves the line, not ForceLowBattery. Starting at 8 percent keeps the
// simulated discharge short.
TEST(Switches, TheComparatorTripsAsThePackRunsDown) {
    BoardConfig cfg;
    cfg.pack.initialSocPercent = 8;
    Board b(cfg);
    Handheld& hh = b.hh();
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Revision 3: the line falls when the battery goes low (mode 5, as the driver sets it).
    ASSERT_TRUE(hh.gpio().SetMode(GPIO_NUM_VBAT_nLOW1, GIO_MODE_INPUT | GIO_MODE_INT_FALLING));
    ASSERT_TRUE(hh.gpio().BindEvent(GPIO_NUM_VBAT_nLOW1, ev));
    hh.SetLoad(LoadLevel::Busy);
    // The line must start high, or there would be no falling edge to signal the event.
    ASSERT_EQ(hh.Line(GPIO_NUM_VBAT_nLOW1), 1u);
    // Gives the discharge up to two simulated hours, looked at in one-minute steps; a pack that
    // has not tripped by then fails the test.
    ASSERT_TRUE(b.AdvanceUntil([&] { return hh.Line(GPIO_NUM_VBAT_nLOW1) == 0; }, std::chrono::hours(2), 1min));
    EXPECT_LT(hh.pack().TerminalMv(), hh.config().comparator.tripMv);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Charging lifts it again, past the hysteresis.
    hh.ForceLowBattery(std::nullopt);
    // The adapter only offers power; the charger still has to be programmed over its bus. Both
    // come before the minute of simulated time in which the voltage recovers.
    hh.PlugAdapter();
    ChargerBus chg;
    chg.ProgramAcCharging();
    b.Advance(1min);
    EXPECT_EQ(hh.Line(GPIO_NUM_VBAT_nLOW1), 1u);
    CloseHandle(ev);
}

// Watches one pack change through three views: gauge reads over HDQ, the charger's registers and
// the pack model itself.
TEST(ThePack, RemovedAndReplaced) {
    BoardConfig cfg;
    cfg.adapterPlugged = true;
    Board b(cfg);
    Handheld& hh = b.hh();
    ChargerBus chg;
    chg.ProgramAcCharging();
    Device hdq(HdqDriver::kDeviceName);
    auto table = hdq.GetTable<HdqDriver::DirectTable>(BSP_HDQ_GUID);
    ASSERT_TRUE(table);
    // The first byte names the register to read. Only the success of each read is checked, not the
    // voltage that comes back.
    BYTE io[2] = {bq27541::kVoltage, 0};
    EXPECT_TRUE(table->read(table->context, io, 2));

    hh.RemovePack();
    EXPECT_FALSE(table->read(table->context, io, 2));  // the gauge went with it
    EXPECT_EQ(chg.R(1) & 0x06, 0x04);                 // battery not present
    // With the pack gone, the charger reports the missing battery in its fault field as well as in
    // the two status bits above.
    EXPECT_EQ(FaultField(chg.R(0)), 7);
    hh.InsertPack();
    EXPECT_TRUE(table->read(table->context, io, 2));
    EXPECT_EQ(chg.R(1) & 0x06, 0x00);

    // A foreign pack: its own capacity and gauge.
    PackParams other;
    other.designCapacityMah = 1500;
    other.fullChargeCapacityMah = 1400;
    other.initialSocPercent = 40;
    GaugeConfig foreign;
    foreign.deviceType = 0x0500;
    // The new pack brings its own gauge. The design capacity read below through a gauge command is
    // that of the pack, 1500, so the two must be replaced together.
    hh.ReplacePack(other, foreign);
    EXPECT_NEAR(hh.pack().SocPercent(), 40, 0.5);
    EXPECT_EQ(hh.gauge().config().deviceType, 0x0500);
    EXPECT_EQ(hh.gauge().StandardCommand(bq27541::kDesignCapacity), 1500);

    // The gauge taken off the bus fails every transaction; back, it answers again.
    hh.DetachGauge();
    // The pack is still in place here, so a failed read does not by itself mean that the pack was
    // removed.
    EXPECT_FALSE(table->read(table->context, io, 2));
    hh.AttachGauge();
    EXPECT_TRUE(table->read(table->context, io, 2));
    EXPECT_TRUE(hh.trace().Contains("removed", "pack"));
}

}  // namespace
}  // namespace sim::board
