// Charger control against the simulated bq24160, TWL and GPIO lines: the bus gate,
// state detection, the charge-mode setters and fault handling.
#include "charger_fixture.h"

#include <functional>
#include <string>

#include "battapi.h"
#include "board/bus.h"
#include "board/twl.h"
#include "ce/registry.h"

namespace {

using sim::board::BoardBus;
using sim::board::ChargerFault;
using Writes = std::vector<std::pair<int, int>>;

// Exercises the charger control on a simulated board, from single bus transfers up to state
// updates, charge setters, suspend and resume, and fault handling. CHGGetChargerState only works
// out the state from the sources, while OEMGetChargerState also stores it in chg_state and acts on
// a finished charge, a safety timeout or a fault. The tests prepare sources and flags, let the
// board settle, empty the recorded writes with TakeWrites and compare what the next call sends.
// Table tests that need a different board or a fresh driver for each case end the case with Stop
// and Shutdown.
class ChargerTest : public ChargerFixture {
protected:
    // Adapter on, the pack charging from it with the driver's AC setting.
    void StartOnAdapter(double soc = 50)
    {
        auto config = DefaultConfig();
        config.adapterPlugged = true;
        Start(config);
        board().SetCharge(soc);
        // A failed ASSERT leaves only this helper; the calling test would carry on.
        ASSERT_TRUE(CHGSetACCharging(chg()));
        // This update opens the safety window: bCharging is 1 afterwards, which the tests of the
        // window rely on.
        OEMGetChargerState(dev);
        Settle();
        // Callers start with an empty list of writes.
        TakeWrites();
    }
};

// The low-battery gate for both polarities of the comparator line; with the adapter or
// VBUS present the charger stays reachable, so a low pack can be charged.
TEST_F(ChargerTest, LowBatteryGateFollowsTheBoardRevision)
{
    struct Case {
        uint32_t revision;
        bool low;
        bool adapter;
        bool allowed;
    };
    // Revisions 2 and 3 stand on either side of the change of polarity, and 7 shows that later
    // boards follow 3. The last two cases are low packs that stay reachable because of the
    // adapter.
    const Case cases[] = {{2, false, false, true}, {2, true, false, false}, {3, false, false, true},
                          {3, true, false, false}, {7, true, false, false}, {2, true, true, true},
                          {3, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "revision " << c.revision << (c.low ? " low" : " fine")
                                        << (c.adapter ? " on the adapter" : ""));
        auto config = DefaultConfig();
        config.boardRevision = c.revision;
        Start(config);
        if (c.adapter) board().PlugAdapter();
        Settle();
        board().ForceLowBattery(c.low);
        // The line is high for a low pack on revision 2 and for a good pack from revision 3 on.
        // Revision 3 with a low pack gives true != true, so 0; revision 2 with a low pack gives
        // false != true, so 1.
        EXPECT_EQ(board().Line(GPIO_NUM_VBAT_nLOW1), (c.revision >= 3) != c.low ? 1u : 0u);
        auto& i2c = board().bus(BoardBus::I2c);
        i2c.Reset();

        // A value the refused read has to overwrite: finding 0 afterwards proves the buffer is
        // cleared and not just left alone.
        BYTE b = 0xEE;
        DWORD read = ChgBusRead(chg(), BQCHG_REVISION, &b, 1);
        BYTE w = 0x03;
        ChgBusWrite(chg(), BQCHG_VOLTAGE_DDPM, &w, 1);
        if (c.allowed) {
            EXPECT_EQ(read, 1u);
            EXPECT_EQ(b, Reg(BQCHG_REVISION));
            EXPECT_EQ(Reg(BQCHG_VOLTAGE_DDPM) & 0x07, 0x03);
            // One transfer for the read and one for the write.
            EXPECT_EQ(i2c.Total(), 2u);
        } else {
            EXPECT_EQ(read, 0u);
            EXPECT_EQ(b, 0);
            EXPECT_EQ(i2c.Total(), 0u) << "nothing reaches the bus";
        }
        // The board revision is taken from the configuration at Start, so every case needs a new
        // board.
        Stop();
        Shutdown();
    }
}

TEST_F(ChargerTest, FailedBusReadYieldsZero)
{
    Start();
    // Makes the next transfer on the bus fail, here the one read below.
    board().bus(BoardBus::I2c).faults().FailNext(1);
    BYTE b = 0xEE;
    EXPECT_EQ(ChgBusRead(chg(), BQCHG_REVISION, &b, 1), 0u);
    EXPECT_EQ(b, 0);
}

TEST_F(ChargerTest, RegisterDumpInTheInformationZone)
{
    Start();
    // The zone is changed after Start, so the dump has to follow the mask as it stands at the time
    // of the call; with the information zone off again it must disappear.
    g_dwDebugZone = ZONE_ERROR | ZONE_INFO;
    ClearLog();
    OEMGetChargerState(dev);
    EXPECT_EQ(LogCount("************* DUMP BQ2416x registers ************"), 1u);
    char line[64];
    // The expected line is formatted from the model's own register, so the dump must show the real
    // content.
    snprintf(line, sizeof line, "BQCHG_REVISION: 0x%x", Reg(BQCHG_REVISION));
    EXPECT_TRUE(LogContains(line));
    EXPECT_TRUE(LogContains("BQCHG_NTC_MONITOR: 0x"));
    g_dwDebugZone = ZONE_ERROR;
    ClearLog();
    OEMGetChargerState(dev);
    EXPECT_FALSE(LogContains("DUMP BQ2416x"));
}

// CHGGetChargerState from the sources, the soft-connect bit and the USB bookkeeping.
TEST_F(ChargerTest, ChargerStateFromSourcesAndUsbBookkeeping)
{
    enum Source { None, Adapter, Vbus, Both };
    // The defaults describe a 500 mA allowance that the call leaves alone, so a case names only
    // what differs. Designated initialisers must follow the order of the members, and a case with
    // another usbCurrent has to give usbCurrentAfter as well.
    struct Case {
        const char* name;
        Source source;
        bool softConnect = false;
        DWORD usbCurrent = 500;
        bool usbHost = false;
        DWORD hiPower = 500;
        DWORD previous = 0;
        DWORD expected;
        DWORD usbCurrentAfter = 500;
    };
    // The adapter wins over VBUS. On VBUS without soft-connect, a previous USB, end-of-charge or
    // wall-charger state is kept; otherwise the own host port decides between USB host and unknown
    // charger. With soft-connect the allowance decides: 500 and 0 mean USB, 1500 an unknown
    // charger, and 0xFF, no allowance known, falls back on the host port and the high-power
    // setting. With no source at all the allowance is reset to 0xFF.
    const Case cases[] = {
        {.name = "adapter", .source = Adapter, .expected = CHG_STATE_AC},
        {.name = "adapter and VBUS", .source = Both, .softConnect = true, .expected = CHG_STATE_AC},
        {.name = "VBUS kept USB", .source = Vbus, .previous = CHG_STATE_USB, .expected = CHG_STATE_USB},
        {.name = "VBUS kept EOC", .source = Vbus, .previous = CHG_STATE_EOC, .expected = CHG_STATE_EOC},
        {.name = "VBUS kept wall charger", .source = Vbus, .previous = CHG_STATE_WALL_CHARGER,
         .expected = CHG_STATE_WALL_CHARGER},
        {.name = "VBUS own host", .source = Vbus, .usbHost = true, .previous = CHG_STATE_AC,
         .expected = CHG_STATE_USB_HOST},
        {.name = "VBUS not connected", .source = Vbus, .previous = CHG_STATE_AC, .expected = CHG_STATE_UNKNOWN_CHARGER},
        {.name = "connected 1500", .source = Vbus, .softConnect = true, .usbCurrent = 1500,
         .expected = CHG_STATE_UNKNOWN_CHARGER, .usbCurrentAfter = 1500},
        {.name = "connected 500", .source = Vbus, .softConnect = true, .expected = CHG_STATE_USB},
        {.name = "connected 0", .source = Vbus, .softConnect = true, .usbCurrent = 0, .expected = CHG_STATE_USB,
         .usbCurrentAfter = 0},
        {.name = "connected none known, host", .source = Vbus, .softConnect = true, .usbCurrent = 0xFF, .usbHost = true,
         .expected = CHG_STATE_USB_HOST, .usbCurrentAfter = 0xFF},
        {.name = "connected none known", .source = Vbus, .softConnect = true, .usbCurrent = 0xFF,
         .expected = CHG_STATE_UNKNOWN_CHARGER, .usbCurrentAfter = 0xFF},
        {.name = "connected none known, USB off", .source = Vbus, .softConnect = true, .usbCurrent = 0xFF, .hiPower = 0,
         .expected = CHG_STATE_USB, .usbCurrentAfter = 0xFF},
        {.name = "nothing, host", .source = None, .usbHost = true, .expected = CHG_STATE_USB_HOST,
         .usbCurrentAfter = 0xFF},
        {.name = "nothing", .source = None, .previous = CHG_STATE_AC, .expected = CHG_STATE_DISCHARGING,
         .usbCurrentAfter = 0xFF},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver is started once for the whole table, so the sources of the case before have
        // to be taken away first.
        board().UnplugAdapter();
        board().DisconnectUsb();
        if (c.source == Adapter || c.source == Both) board().PlugAdapter();
        if (c.source == Vbus || c.source == Both) board().ConnectDumbCharger();
        memory().SetUsbSoftConnect(c.softConnect);
        memory().SetUsbHostVbusOn(c.usbHost ? 1 : 0);
        chg()->dwUsbCurrent = c.usbCurrent;
        chg()->chg_state = c.previous;
        // Set for every case, so that the clearing by VBUS can be seen. It is cleared even in the
        // case that keeps the wall-charger state.
        chg()->bWallCharger = TRUE;
        dev->dwUsbHiPowerCurrent = c.hiPower;

        EXPECT_EQ(CHGGetChargerState(dev), c.expected);
        EXPECT_EQ(chg()->dwUsbCurrent, c.usbCurrentAfter);
        EXPECT_EQ(chg()->bUsbHost, c.usbHost ? TRUE : FALSE);
        EXPECT_EQ(chg()->chg_state, c.previous) << "only the update stores the state";
        if (c.source == Vbus) {
            EXPECT_FALSE(chg()->bWallCharger) << "VBUS clears the wall-charger flag";
        }
    }

    // An unreadable hardware-conditions byte counts as no source, and changes nothing.
    board().PlugAdapter();
    // The last case left 0xFF here. Since a true absence of sources resets the allowance to 0xFF,
    // 500 surviving the call tells a failed read from an empty board.
    chg()->dwUsbCurrent = 500;
    board().bus(BoardBus::Twl).faults().FailNext(1);
    EXPECT_EQ(CHGGetChargerState(dev), (DWORD)CHG_STATE_DISCHARGING);
    EXPECT_EQ(chg()->dwUsbCurrent, 500u);
}

// Without a battery the state says where external power comes from.
TEST_F(ChargerTest, UpdateWithoutBattery)
{
    // The sources are functions because they run after Start, when the charger device they write
    // to exists.
    struct Case {
        const char* name;
        std::function<void()> sources;
        DWORD expected;
        BYTE battPresentOrAc;
    };
    // The byte in shared memory does not follow from the state alone: AC-only comes with 1 on the
    // adapter and with 0 on a PC, and discharging comes with 1 as well.
    const Case cases[] = {
        {"adapter", [this] { board().PlugAdapter(); }, CHG_STATE_AC_ONLY, 1},
        {"connected to a PC",
         [this] {
             board().ConnectDumbCharger();
             memory().SetUsbSoftConnect(true);
             chg()->dwUsbCurrent = 500;
         },
         CHG_STATE_AC_ONLY, 0},
        {"VBUS from a non-host", [this] { board().ConnectDumbCharger(); }, CHG_STATE_UNKNOWN_CHARGER, 0},
        {"nothing", [] {}, CHG_STATE_DISCHARGING, 1},
        {"own host port", [this] { memory().SetUsbHostVbusOn(1); }, CHG_STATE_USB_HOST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.packInserted = false;
        Start(config);
        ASSERT_FALSE(OEMIsBatteryDetected(dev));
        c.sources();
        auto& i2c = board().bus(BoardBus::I2c);
        // Clears the count of start-up transfers, so that the zero expected below covers the
        // update alone.
        i2c.Reset();
        EXPECT_EQ(OEMGetChargerState(dev), c.expected);
        EXPECT_EQ(chg()->chg_state, c.expected);
        EXPECT_EQ(memory().BattPresentOrAc(), c.battPresentOrAc);
        EXPECT_EQ(i2c.Total(), 0u) << "no charger register is read without a battery";
        Stop();
        Shutdown();
    }
}

TEST_F(ChargerTest, ChargeDoneDetected)
{
    StartOnAdapter(100);
    g_dwDebugZone = ZONE_ERROR | ZONE_INFO;
    // Bits 4 to 6 of the first status register hold the charger's state; 0x50 there is charge
    // done. The pack starts full so that this point is reached soon.
    ASSERT_TRUE(RunUntil([&] { return (Reg(BQCHG_STATUS1) & 0x70) == 0x50; }, 2h));
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_EOC);
    EXPECT_TRUE(LogContains("[BATT] CHGUpdateStatus: Detect EOC!"));
    EXPECT_EQ(memory().BattPresentOrAc(), 1);
}

TEST_F(ChargerTest, SafetyTimeoutStopsTheCharge)
{
    StartOnAdapter(40);
    ASSERT_EQ(board().Line(GPIO_NUM_CHG_STAT), 0u) << "charging";
    // Set by hand, so the test need not wait for the window to run out.
    chg()->bSafetyTimeout = TRUE;
    ClearLog();
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_EOC);
    // The single write is the control value that disables charging; no other setting is touched.
    EXPECT_EQ(TakeWrites(), (Writes{{BQCHG_CONTROL, 0x0E}}));
    EXPECT_TRUE(LogContains("[BATT] CHGSetSaftetyTimeout : Set charging charging stop due to safety timout"))
        << "written with the information zone off";
    // The status line follows the write only after the board has settled: low while charging, high
    // once stopped.
    Settle();
    EXPECT_EQ(board().Line(GPIO_NUM_CHG_STAT), 1u) << "the charger stopped";
    // From now on the stop is recognised from the flag alone.
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_EOC);
    EXPECT_EQ(chg()->bCharging, 0u);
}

TEST_F(ChargerTest, RecheckRequestUnlessUsbWithoutAllowance)
{
    StartOnAdapter(40);
    BYTE off = 0x0E;  // charging disabled: STAT high, neither fault nor done
    ChgBusWrite(chg(), BQCHG_CONTROL, &off, 1);
    Settle();
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_AC);
    // A zero timeout only polls. The signal must be gone again after this wait, because the second
    // half expects a timeout on the same event.
    EXPECT_EQ(WaitForSingleObject(chg()->hStatIntrEvent, 0), (DWORD)WAIT_OBJECT_0) << "re-check requested";

    board().UnplugAdapter();
    board().ConnectDumbCharger();
    memory().SetUsbSoftConnect(true);
    // An allowance of 0 is the exception under test: the charger is just as idle as before, but
    // asking for a re-check would gain nothing.
    chg()->dwUsbCurrent = 0;
    Settle();
    // Disables charging again on the new source, so that both halves look at the same idle
    // charger.
    ChgBusWrite(chg(), BQCHG_CONTROL, &off, 1);
    Settle();
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_USB);
    EXPECT_EQ(WaitForSingleObject(chg()->hStatIntrEvent, 0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(ChargerTest, UnreadableSourceKeepsARunningWindow)
{
    StartOnAdapter(40);
    ASSERT_EQ(chg()->bCharging, 1u);
    // Kept to show that the window is neither restarted nor moved by the lost reads below.
    DWORD start = chg()->dwSafetyStartSec;
    // A lost read of the sources keeps the adapter last read, and the window with it.
    board().bus(BoardBus::Twl).faults().FailNext(1);
    // CHGGetChargerState alone reports discharging after such a failed read; the update goes on
    // with the adapter instead. Taking the failure as an unplugged adapter would end the window
    // and give the pack a fresh one afterwards.
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_AC);
    EXPECT_EQ(chg()->bCharging, 1u);
    EXPECT_EQ(chg()->dwSafetyStartSec, start);
    EXPECT_FALSE(chg()->bSafetyTimeout);
    // Nor does it release a window that has run out: the charge stops as it would have.
    chg()->bSafetyTimeout = TRUE;
    board().bus(BoardBus::Twl).faults().FailNext(1);
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_EOC);
    EXPECT_TRUE(chg()->bSafetyTimeout);
    EXPECT_EQ(chg()->dwSafetyStartSec, start);
}

// Every setter's register writes, in order, as the charger model received them.
TEST_F(ChargerTest, SetterRegisterWrites)
{
    // The writes are pairs of register number and value in the order they arrive; register 1 is
    // BQCHG_STATUS2 and register 2 is BQCHG_CONTROL. A null logLine means the log is not checked.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<BOOL()> call;
        BOOL result;
        Writes writes;
        const char* logLine;
    };
    // The part common to the USB settings; the control value that depends on the allowance comes
    // after it.
    const Writes usbConfig = {{1, 0x00}, {5, 0x38}, {7, 0x08}, {6, 0x00}, {3, 0x8C}, {1, 0x00}};
    // Takes the list by value, so that appending the control write leaves usbConfig as it is for
    // the other cases.
    auto with = [&](Writes w, std::pair<int, int> control) {
        w.push_back(control);
        return w;
    };
    auto soft = [this] { memory().SetUsbSoftConnect(true); };
    auto otg = [this] { chg()->bOtgHost = TRUE; };
    // Returns a function to be called later, once the case has started its driver. The current is
    // captured by value because the parameter is gone by then.
    auto usb = [this](DWORD mA) { return [this, mA] { return CHGSetUsbCharging(chg(), mA); }; };
    // {1, 0x08} followed by {2, 0x0A} is the lock used as OTG host; USB charging writes nothing at
    // all there. For 500 mA the control value is 0x2C when connected or suspended and 0x2A when
    // neither. A wall charger ignores the 0 mA asked for and is programmed for 1500 mA, ending in
    // the same 0x5C as USB 1500.
    const Case cases[] = {
        {"AC", [] {}, [this] { return CHGSetACCharging(chg()); }, TRUE,
         {{2, 0x0C}, {1, 0x00}, {5, 0x52}, {6, 0x00}, {7, 0x08}, {3, 0x8E}},
         "[BATT] CHGSetACCharging:  dwCurrentLimit : 2500 mA but charging current maximum 1000mA for safety charging"},
        {"USB 0", soft, usb(0), TRUE, {{1, 0x08}, {2, 0x0A}}, "[BATT] CHGSetUsbCharging: 0 mV - OTG LOCK "},
        {"USB none known", soft, usb(0xFF), TRUE, {{1, 0x08}, {2, 0x0E}}, "dwCurrentLimit :255"},
        {"USB 100", soft, usb(100), TRUE, with(usbConfig, {2, 0x0E}), "dwCurrentLimit :100"},
        {"USB 500", soft, usb(500), TRUE, with(usbConfig, {2, 0x2C}), "dwCurrentLimit :500"},
        {"USB 500 not connected", [] {}, usb(500), TRUE, with(usbConfig, {2, 0x2A}),
         "[BATT] CHGSetUsbCharging: USB device does not ready!!"},
        {"USB 500 suspended", [this] { chg()->bSuspended = TRUE; }, usb(500), TRUE,
         with(usbConfig, {2, 0x2C}), "dwCurrentLimit :500"},
        {"USB 1500", soft, usb(1500), TRUE, with(usbConfig, {2, 0x5C}),
         "dwCurrentLimit :1500 but charging current maximum 1000mA for safety charging"},
        {"USB 2500", soft, usb(2500), TRUE, with(usbConfig, {2, 0x0E}),
         "dwCurrentLimit :2500 but charging current maximum 1000mA for safety charging"},
        {"USB as OTG host", otg, usb(500), TRUE, {}, "[BATT] CHGSetUsbCharging: OTG Host Attached"},
        {"wall charger on USB", [this] { chg()->bWallCharger = TRUE; }, usb(0), TRUE,
         {{1, 0x00}, {5, 0x39}, {7, 0x08}, {6, 0x00}, {3, 0x8C}, {1, 0x00}, {2, 0x5C}}, "dwCurrentLimit :1500"},
        {"AC only", soft, [this] { return CHGSetAcOnly(chg()); }, TRUE, {{3, 0x8E}, {2, 0x28}},
         "[BATT] CHGSetAcOnly : Set AC only status status1: 28"},
        {"AC only not connected", [] {}, [this] { return CHGSetAcOnly(chg()); }, TRUE,
         {{3, 0x8E}, {2, 0x5A}}, "[BATT] CHGSetAcOnly : Set unknown charger status1: 5a, pChgDev->chg_state: 100"},
        {"unknown charger connected", soft, [this] { return CHGSetUnknownCharger(chg()); }, TRUE,
         {{3, 0x8E}, {2, 0x2A}}, "[BATT] CHGSetUnknownCharger : Set charging disabled ( bWall charger : 0)"},
        {"unknown charger", [] {}, [this] { return CHGSetUnknownCharger(chg()); }, TRUE,
         {{3, 0x8E}, {2, 0x5A}}, "Set charging disabled"},
        {"unknown charger as OTG host", otg, [this] { return CHGSetUnknownCharger(chg()); }, TRUE,
         {{3, 0x8E}, {1, 0x08}, {2, 0x0A}}, "[BATT] CHGSetUnknownCharger OTG Host Attached"},
        {"discharging", [] {}, [this] { return CHGSetDischarging(chg()); }, TRUE,
         {{3, 0x8E}, {1, 0x00}, {2, 0x5A}}, "[BATT] CHGSetDischarging "},
        {"discharging, host port supplied", [this] { memory().SetUsbHostVbusOn(1); },
         [this] { return CHGSetDischarging(chg()); }, TRUE, {{3, 0x8E}, {1, 0x00}, {2, 0x0A}},
         "[BATT] CHGSetDischarging "},
        {"discharging as OTG host", otg, [this] { return CHGSetDischarging(chg()); }, TRUE,
         {{3, 0x8E}, {1, 0x08}, {2, 0x0A}}, "[BATT] CHGSetDischarging OTG Host Attached"},
        {"host port", [] {}, [this] { return CHGSetUSBHDischarging(chg()); }, TRUE,
         {{2, 0x0A}}, "[BATT] CHGSetUSBHDischarging : Set charging disabled ( bWallCharger: 0 ) "},
        {"host port as OTG host", otg, [this] { return CHGSetUSBHDischarging(chg()); }, TRUE,
         {{1, 0x08}, {2, 0x0A}}, "[BATT] CHGSetUSBHDischarging : Set OTG_LOCK BQCHG_STATUS2 : 0x8"},
        {"suspend", [] {}, [this] { return CHGSetSuspend(dev); }, TRUE, {}, nullptr},
        {"suspend as OTG host", otg, [this] { return CHGSetSuspend(dev); }, TRUE,
         {{1, 0x08}, {2, 0x0A}}, "[BATT] CHGSetSuspend : Set charging disabled BQCHG_CONTROL : 0xa"},
        {"suspend as OTG host, already locked",
         [this] {
             // Puts the lock in place beforehand: suspend finds it set and writes nothing, unlike
             // in the case above.
             chg()->bOtgHost = TRUE;
             BYTE lock = 0x08;
             ChgBusWrite(chg(), BQCHG_STATUS2, &lock, 1);
             TakeWrites();
         },
         [this] { return CHGSetSuspend(dev); }, TRUE, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        // With the adapter in, the low-battery gate cannot keep the writes from the bus.
        config.adapterPlugged = true;
        Start(config);
        board().SetCharge(50);
        c.setup();
        // Must come after the setup, which may have written registers itself.
        TakeWrites();
        ClearLog();
        EXPECT_EQ(c.call(), c.result);
        // Compares the whole list, so a missing, extra or reordered write fails the case.
        EXPECT_EQ(TakeWrites(), c.writes);
        if (c.logLine) {
            EXPECT_TRUE(LogContains(c.logLine)) << LogText();
        }
        Stop();
        Shutdown();
    }
}

TEST_F(ChargerTest, SettersStopOnChargeDone)
{
    StartOnAdapter(100);
    ASSERT_TRUE(RunUntil([&] { return (Reg(BQCHG_STATUS1) & 0x70) == 0x50; }, 2h));
    TakeWrites();
    EXPECT_FALSE(CHGSetACCharging(chg()));
    EXPECT_TRUE(LogContains("[BATT] CHGSetACCharging: End of charging!!"));
    // Returns the state code itself where the AC setter returns FALSE, so the result is not a
    // plain success flag.
    EXPECT_EQ(CHGSetUsbCharging(chg(), 500), CHG_STATE_EOC);
    EXPECT_TRUE(LogContains("[BATT] CHGSetUsbCharging: End of charging!!"));
    // The allowance is stored even though nothing was programmed.
    EXPECT_EQ(chg()->dwUsbCurrent, 500u);
    EXPECT_TRUE(TakeWrites().empty());
}

TEST_F(ChargerTest, SuspendAndResumeSettings)
{
    Start();
    EXPECT_TRUE(CHGSetSuspend(dev));
    EXPECT_TRUE(chg()->bSuspended);

    // A resume without a host cable changes nothing.
    TakeWrites();
    EXPECT_TRUE(CHGSetResume(dev));
    // Resume ends the suspended state in any case; host mode needs the cable as well.
    EXPECT_FALSE(chg()->bSuspended);
    EXPECT_FALSE(chg()->bOtgHost);
    EXPECT_TRUE(TakeWrites().empty());

    // Host-cable bit with the detect line high and the supply off: the supply goes on once.
    board().twl().SetConditions(TWL_HW_COND_HOST);
    ASSERT_EQ(board().Line(GPIO_NUM_USBHOST_DET), 1u);
    EXPECT_TRUE(CHGSetResume(dev));
    EXPECT_TRUE(LogContains("CHGSetResume VBUS_HOST_EN Enable"));
    EXPECT_EQ(memory().UsbHostVbusOn(), 1u);
    EXPECT_TRUE(chg()->bOtgHost);
    // The lock pair that the setters also write as OTG host.
    EXPECT_EQ(TakeWrites(), (Writes{{1, 0x08}, {2, 0x0A}}));
    // The enable line is active low: 0 here goes with the supply on, and 1 further down with the
    // supply off.
    EXPECT_EQ(board().gpio().Pin(VBUS_HOST_EN), 0u);
    EXPECT_TRUE(board().HostSupplyOn());

    ClearLog();
    // Supply and lock are already on, so a second resume neither switches nor writes.
    EXPECT_TRUE(CHGSetResume(dev));
    EXPECT_FALSE(LogContains("VBUS_HOST_EN Enable"));
    EXPECT_TRUE(TakeWrites().empty());

    // The cable out: the next state detection ends the host mode and its supply, so the
    // charge setters take a source again.
    board().twl().SetConditions(0);
    // Called for its side effect and not for its result: detection also switches the host supply
    // off when the cable has gone.
    CHGGetChargerState(dev);
    EXPECT_TRUE(LogContains("CHGGetChargerState VBUS_HOST_EN Disable"));
    EXPECT_FALSE(chg()->bOtgHost);
    EXPECT_EQ(memory().UsbHostVbusOn(), 0u);
    EXPECT_EQ(board().gpio().Pin(VBUS_HOST_EN), 1u);
    EXPECT_FALSE(board().HostSupplyOn());
}

// Each fault kind: decoded, logged, recorded in "FaultReason", and the safe setting.
TEST_F(ChargerTest, FaultKindsDecodedLoggedAndRecorded)
{
    // usbSource selects which input powers the board, and usbCurrent is the allowance from which
    // the safe setting takes its current limit. Flags are the exact expected value, so combined
    // faults are given as an OR.
    struct Case {
        const char* name;
        std::vector<ChargerFault> faults;
        bool usbSource;
        DWORD usbCurrent;
        DWORD flags;
        std::vector<std::string> lines;
        Writes writes;
    };
    // The safe setting for an allowance of 0 or 100. With 500 the control value is 0x26 instead of
    // 0x06, and register 3 stays the same.
    const Writes safe100 = {{2, 0x06}, {3, 0x8C}};
    // Battery over-voltage adds two writes to the safe setting: control with bit 0 set, then
    // without it. At 500 mA that is 0x26, then 0x27, then 0x26 again. The other faults stop after
    // the safe setting.
    const Case cases[] = {
        {"thermal", {ChargerFault::ThermalShutdown}, false, 0, CHG_FAULT_THERMAL,
         {"[BATT] *** Charger fault condition by thermal shutdown!! ****"}, safe100},
        {"thermal, cool", {ChargerFault::ThermalShutdown, ChargerFault::TemperatureCool}, false, 0,
         CHG_FAULT_THERMAL | CHG_FAULT_TEMPERATURE,
         {"[BATT] *** Charger fault condition by temperature (TCOOL > TS temp > TCOLD (Charge current reduced by "
          "half, bq24160 only))!! ****"},
         safe100},
        {"thermal, warm", {ChargerFault::ThermalShutdown, ChargerFault::TemperatureWarm}, false, 0,
         CHG_FAULT_THERMAL | CHG_FAULT_TEMPERATURE,
         {"(TWARM < TS temp < THOT (Charge voltage reduced by 140mV, bq24160 only))!! ****"}, safe100},
        {"cold or hot", {ChargerFault::TemperatureColdOrHot}, false, 0, CHG_FAULT_TEMPERATURE,
         {"[BATT] *** Charger fault condition by temperature (TS temp < TCOLD or TS temp > THOT(Charging "
          "suspended))!! ****"},
         safe100},
        {"IN over-voltage", {ChargerFault::InOverVoltage}, false, 0, CHG_FAULT_IN_SUPPLY,
         {"[BATT] *** Charger fault by IN supply over voltage protection!! ****"}, safe100},
        {"IN weak", {ChargerFault::InWeakSource}, false, 0, CHG_FAULT_IN_SUPPLY,
         {"[BATT] *** Charger fault by IN supply week source connected!! ****"}, safe100},
        {"IN under-voltage", {ChargerFault::InUnderVoltage}, false, 0, CHG_FAULT_IN_SUPPLY,
         {"[BATT] *** Charger fault by IN supply VIN < VUVLO!! ****"}, safe100},
        {"USB over-voltage", {ChargerFault::UsbOverVoltage}, true, 500, CHG_FAULT_USB_SUPPLY,
         {"[BATT] *** Charger fault by USB supply over voltage protection!! ****"}, {{2, 0x26}, {3, 0x8C}}},
        {"USB weak", {ChargerFault::UsbWeakSource}, true, 100, CHG_FAULT_USB_SUPPLY,
         {"[BATT] *** Charger fault by USB supply week source connected!! ****"}, safe100},
        {"USB under-voltage", {ChargerFault::UsbUnderVoltage}, true, 100, CHG_FAULT_USB_SUPPLY,
         {"[BATT] *** Charger fault by USB supply VUSB<VUVLO!! ****"}, safe100},
        {"battery over-voltage", {ChargerFault::BatteryOverVoltage}, false, 0, CHG_FAULT_BATTERY,
         {"[BATT] *** Charger fault by battery over voltage protection!! ****", "[BATT] FAULT CLEAR"},
         {{2, 0x06}, {3, 0x8C}, {2, 0x07}, {2, 0x06}}},
        {"battery over-voltage at 500 mA", {ChargerFault::BatteryOverVoltage}, false, 500, CHG_FAULT_BATTERY,
         {"[BATT] FAULT CLEAR"}, {{2, 0x26}, {3, 0x8C}, {2, 0x27}, {2, 0x26}}},
        {"battery absent", {ChargerFault::BatteryAbsent}, false, 0, CHG_FAULT_BATTERY,
         {"[BATT] *** Charger fault by battery does not exist!! ****"}, safe100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        // The board runs from the input the fault belongs to: USB supply faults without the
        // adapter, the others with it.
        config.adapterPlugged = !c.usbSource;
        if (c.usbSource) config.usbAttached = sim::board::UsbAttachment::DumbCharger;
        Start(config);
        board().SetCharge(50);
        chg()->dwUsbCurrent = c.usbCurrent;
        chg()->chg_state = CHG_STATE_DISCHARGING;
        for (ChargerFault f : c.faults) board().InjectFault(f);
        Settle();
        BYTE before[8];
        // Taken before the update, because the fault handling rewrites the control register and
        // register 3. The registry must hold these earlier values, not the safe ones.
        for (int r = 0; r < 8; r++) before[r] = Reg(r);
        // Guards the case itself: without a fault code in the low three bits of register 0, the
        // checks below would test nothing.
        ASSERT_NE(before[0] & 0x07, 0) << "the charger reports a fault";
        TakeWrites();
        ClearLog();

        EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_FAULT);
        EXPECT_EQ(chg()->dwFaultFlags, c.flags);
        for (const auto& line : c.lines) EXPECT_TRUE(LogContains(line)) << line << "\n" << LogText();
        EXPECT_TRUE(LogContains("--- CHGSaveFaultToRegistry ---"));
        EXPECT_EQ(TakeWrites(), c.writes);

        HKEY key = NULL;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &key), ERROR_SUCCESS);
        // Larger than the eight registers, so that a value that is too long shows up as a wrong
        // size and not as a failed query.
        BYTE saved[16] = {};
        DWORD type = 0, size = sizeof saved;
        ASSERT_EQ(RegQueryValueExW(key, u"FaultReason", NULL, &type, saved, &size), ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, (DWORD)REG_BINARY);
        ASSERT_EQ(size, 8u);
        for (int r = 0; r < 8; r++) EXPECT_EQ(saved[r], before[r]) << "register " << r;

        // The flags stay until an update ends in another state.
        ClearLog();
        board().ClearChargerFaults();
        // Programs a normal charge in place of the safe setting before the next update; its result
        // is not needed.
        CHGSetACCharging(chg());
        Settle();
        EXPECT_NE(OEMGetChargerState(dev), (DWORD)CHG_STATE_FAULT);
        // Leaving the fault state is what clears the flags, here by an update that finds another
        // state.
        EXPECT_EQ(chg()->dwFaultFlags, 0u);
        Stop();
        Shutdown();
    }
}

TEST_F(ChargerTest, FaultWithoutRegistryKeyStillMakesTheChargerSafe)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    Start(config);
    // Deleted after Start, so that start-up still finds the key and only the saving of the fault
    // misses it.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY), ERROR_SUCCESS);
    board().InjectFault(ChargerFault::ThermalShutdown);
    Settle();
    TakeWrites();
    ClearLog();
    EXPECT_EQ(OEMGetChargerState(dev), (DWORD)CHG_STATE_FAULT);
    EXPECT_TRUE(LogContains("ERROR: drivers\\battery\\batt_charger line "));
    EXPECT_TRUE(LogContains("[batt] CHGSaveFaultToRegistry: Error open battery reigistry key!"));
    EXPECT_FALSE(LogContains("--- CHGSaveFaultToRegistry ---"));
    // The same two writes as with the key present: failing to record the fault must not hold up
    // the safe setting.
    EXPECT_EQ(TakeWrites(), (Writes{{2, 0x06}, {3, 0x8C}}));
    EXPECT_EQ(chg()->dwFaultFlags, (DWORD)CHG_FAULT_THERMAL);
}

TEST_F(ChargerTest, SetterHandsAFaultToTheFaultHandling)
{
    StartOnAdapter(50);
    board().InjectFault(ChargerFault::ThermalShutdown);
    Settle();
    TakeWrites();
    // The setter meets the fault before programming anything. It stores the fault state and has
    // the safe setting written, so the two writes below are the only ones and none belong to the
    // AC setting.
    EXPECT_FALSE(CHGSetACCharging(chg()));
    EXPECT_TRUE(LogContains("[BATT] CHGSetACCharging: Fault state detected!!"));
    EXPECT_EQ(chg()->chg_state, (DWORD)CHG_STATE_FAULT);
    EXPECT_EQ(TakeWrites(), (Writes{{2, 0x06}, {3, 0x8C}}));
    // As with a finished charge, the USB setter hands back the state code.
    EXPECT_EQ(CHGSetUsbCharging(chg(), 500), CHG_STATE_FAULT);
}

}  // namespace
