// Charger start-up, the two interrupt threads and teardown.
#include "charger_fixture.h"

#include <string>

#include "board/bus.h"
#include "board/twl.h"
#include "board/twl_driver.h"
#include "ce/kernel.h"

namespace {

using sim::board::ChargerFault;

// Boots the driver on a simulated board, changes the hardware, lets simulated time run and reads
// the result from the driver's fields, named events, log and kernel counts. The start-up tests
// check the first state and its announcement, the interrupt tests what a power or STAT interrupt
// does to currBattStatus, and the last two that threads and handles go away again. Tests with a
// case table bring up a fresh board per row and end the row with Stop and Shutdown, so no state
// carries over.
class ThreadsTest : public ChargerFixture {};

TEST_F(ThreadsTest, StartUpArmsTheInterruptsAndTakesTheFirstState)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    Start(config);
    auto& gpio = board().gpio();
    auto stat = gpio.Line(GPIO_NUM_CHG_STAT);
    EXPECT_EQ(stat.mode, (uint32_t)(GIO_MODE_INPUT | GIO_MODE_INT_RISING));
    EXPECT_NE(stat.event, nullptr);
    EXPECT_TRUE(stat.wake);
    EXPECT_EQ(gpio.Line(GPIO_NUM_CHG_CTRL).mode, (uint32_t)GIO_MODE_OUTPUT);
    EXPECT_EQ(gpio.Pin(GPIO_NUM_CHG_CTRL), 0u);
    auto intr = board().twl().PowerInterrupt();
    EXPECT_TRUE(intr.enabled);
    EXPECT_EQ(intr.flag, 1u);
    uint8_t config33 = 0;
    ASSERT_TRUE(board().twl().ReadRegister(TWL_PWR_INT_CONFIG, config33));
    // Both bits of the mask must be set, so the comparison is with 0x0C and not with non-zero.
    EXPECT_EQ(config33 & 0x0C, 0x0C);

    EXPECT_EQ(chg()->chg_state, (DWORD)CHG_STATE_AC);
    HANDLE hOn = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOnEvent");
    // A zero timeout only polls: the event must already be signalled when start-up returns.
    EXPECT_EQ(WaitForSingleObject(hOn, 0), (DWORD)WAIT_OBJECT_0);
    CloseHandle(hOn);
    EXPECT_NE(memory().BootStatus() & 0x20, 0u);
    EXPECT_EQ(memory().MinOpm(), 5u);
}

// After start-up exactly one backlight event is signalled, and it agrees with the
// external-power state announced so far.
TEST_F(ThreadsTest, StartUpBacklightEventsFollowTheExternalPower)
{
    using sim::board::UsbAttachment;
    struct Case {
        const char* name;
        bool adapter, pack, shellReady;
        UsbAttachment usb;
        DWORD state;
        // Which of the two events start-up must signal: true for the On event, false for the Off
        // event.
        bool on;
    };
    const Case cases[] = {
        {"adapter", true, true, true, UsbAttachment::None, CHG_STATE_AC, true},
        {"adapter without battery", true, false, true, UsbAttachment::None, CHG_STATE_AC_ONLY, true},
        {"unknown charger", false, true, true, UsbAttachment::DumbCharger, CHG_STATE_UNKNOWN_CHARGER, true},
        {"battery", false, true, true, UsbAttachment::None, CHG_STATE_DISCHARGING, false},
        // Not announced yet: only the adapter and USB count, until the first announcement.
        {"adapter without battery, shell not ready", true, false, false, UsbAttachment::None, CHG_STATE_AC_ONLY,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.adapterPlugged = c.adapter;
        config.packInserted = c.pack;
        config.usbAttached = c.usb;
        // Boot and OEMBatteryInit are called separately so that shell readiness can be set in
        // between, before the driver takes its first state.
        Boot(config);
        sys().shell().SetShellReady(c.shellReady);
        dev = NewDevice();
        ASSERT_TRUE(OEMBatteryInit(dev));
        EXPECT_EQ(chg()->chg_state, c.state);
        HANDLE hOn = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOnEvent");
        HANDLE hOff = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BackLightAcLineStatusOffEvent");
        EXPECT_EQ(WaitForSingleObject(hOn, 0) == WAIT_OBJECT_0, c.on);
        // Together with the line above this demands exactly one signalled event; both or neither
        // fails in every row.
        EXPECT_EQ(WaitForSingleObject(hOff, 0) == WAIT_OBJECT_0, !c.on);
        if (c.shellReady) {
            EXPECT_EQ(chg()->bAcOnline, c.on ? 1u : 0u);
            EXPECT_EQ((memory().BootStatus() & 0x20) != 0, c.on);
            EXPECT_EQ(memory().MinOpm(), c.on ? 5u : 1u);
        } else {
            // The first announcement puts the events right.
            sys().shell().SetShellReady(true);
            // With the shell now ready, this evaluation makes the announcement, and the signalled
            // event swaps from Off to On.
            OEMGetChargerState(dev);
            EXPECT_EQ(WaitForSingleObject(hOn, 0), (DWORD)WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(hOff, 0), (DWORD)WAIT_TIMEOUT);
        }
        CloseHandle(hOn);
        CloseHandle(hOff);
        Stop();
        Shutdown();
    }
}

TEST_F(ThreadsTest, PowerInterruptMakesTheNextEvaluationApplyTheModeAgain)
{
    Start();
    // Preset to something other than BATT_STATUS_NONE, so that the reset by the interrupt thread
    // shows.
    dev->currBattStatus = BATT_STATUS_DISCHARGING;
    ClearLog();
    board().PlugAdapter();
    Advance(99ms);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_DISCHARGING) << "the source settles first";
    // 99 ms plus 2 ms brackets a settling time of 100 ms: no change before it, the reset just
    // after it.
    Advance(2ms);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_NONE);
    EXPECT_EQ(LogCount("CHGACThread : AC interrupt"), 1u);

    // A different starting value and the opposite edge show that the reset depends on neither.
    dev->currBattStatus = BATT_STATUS_AC_CHARGING;
    board().UnplugAdapter();
    Advance(200ms);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_NONE);
    // The log was not cleared in between, so the count covers both the plug and the unplug.
    EXPECT_EQ(LogCount("CHGACThread : AC interrupt"), 2u) << "once per interrupt";
}

// The STAT thread's rule for the power-source state, on a real rising edge of STAT.
TEST_F(ThreadsTest, StatInterruptFollowsTheChargerStopping)
{
    struct Case {
        const char* name;
        // The status the driver believes in when STAT rises. The hardware is charging from the
        // adapter in every row; only this field differs.
        DWORD status;
        bool done;
        // Goes into dwUsbHiPowerCurrent. It decides the USB rows: with 0 the status stays, with
        // 500 a charge that stopped short becomes BATT_STATUS_UNKNOWN_CHARGER.
        DWORD hiPower;
        DWORD expected;
    };
    const Case cases[] = {
        {"AC, done", BATT_STATUS_AC_CHARGING, true, 500, BATT_STATUS_AC_CHARGING},
        {"AC, stopped short", BATT_STATUS_AC_CHARGING, false, 500, BATT_STATUS_NONE},
        {"USB, stopped, USB charging off", BATT_STATUS_USB_CHARGING, false, 0, BATT_STATUS_USB_CHARGING},
        {"USB, stopped short", BATT_STATUS_USB_CHARGING, false, 500, BATT_STATUS_UNKNOWN_CHARGER},
        {"unknown charger", BATT_STATUS_UNKNOWN_CHARGER, false, 500, BATT_STATUS_UNKNOWN_CHARGER},
        {"discharging", BATT_STATUS_DISCHARGING, false, 500, BATT_STATUS_DISCHARGING},
        {"host port", BATT_STATUS_USBH_DISCHARGING, false, 500, BATT_STATUS_USBH_DISCHARGING},
        {"AC only", BATT_STATUS_AC_ONLY, false, 500, BATT_STATUS_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        config.adapterPlugged = true;
        Start(config, ZONE_ERROR | ZONE_INFO);
        board().SetCharge(c.done ? 100 : 50);
        ASSERT_TRUE(CHGSetACCharging(chg()));
        Settle();
        // STAT has to be low first, otherwise the end of the charge gives no rising edge.
        ASSERT_EQ(board().Line(GPIO_NUM_CHG_STAT), 0u);
        // Set only after CHGSetACCharging and Settle, so that bringing up the charge cannot
        // overwrite the row's values.
        dev->currBattStatus = c.status;
        dev->dwUsbHiPowerCurrent = c.hiPower;
        ClearLog();
        if (c.done) {
            // A full battery ends the charge by itself, so wait in simulated time until STAT goes
            // high.
            ASSERT_TRUE(RunUntil([&] { return board().Line(GPIO_NUM_CHG_STAT) == 1; }, 3h));
        } else {
            // Stops the charge at 50 by a direct register write, which leaves the row's
            // currBattStatus for the STAT thread to judge.
            BYTE off = 0x0E;
            ChgBusWrite(chg(), BQCHG_CONTROL, &off, 1);
        }
        Advance(150ms);
        EXPECT_EQ(LogCount("+++ CHGChangedThread: udata : "), 1u) << LogText();
        EXPECT_EQ(dev->currBattStatus, c.expected);
        // An interrupt that is not armed again would lose the next edge.
        EXPECT_TRUE(board().gpio().Line(GPIO_NUM_CHG_STAT).armed) << "re-armed";
        Stop();
        Shutdown();
    }
}

TEST_F(ThreadsTest, StatInterruptWithAFaultRunsTheFaultHandlingOnce)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    Start(config);
    board().SetCharge(50);
    ASSERT_TRUE(CHGSetACCharging(chg()));
    Settle();
    // Without the fault this status could stay as it is; the expected BATT_STATUS_NONE must come
    // from the interrupt.
    dev->currBattStatus = BATT_STATUS_AC_CHARGING;
    ClearLog();
    board().InjectFault(ChargerFault::ThermalShutdown);
    Advance(150ms);
    EXPECT_EQ(LogCount("+++ CHGSaveFaultToRegistry +++"), 1u);
    EXPECT_EQ(chg()->chg_state, (DWORD)CHG_STATE_FAULT);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_NONE);
}

TEST_F(ThreadsTest, TeardownEndsBothThreads)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    Boot(config);
    // Taken after Boot but before the driver starts, so the difference later is the driver's own
    // threads.
    size_t base = kernel().LiveThreadCount();
    dev = NewDevice();
    ASSERT_TRUE(OEMBatteryInit(dev));
    Settle();
    // Copied while the charger object is alive, as the checks after BulkADCDeInit still need the
    // value.
    HANDLE hNotify = chg()->hSafetyNotify;
    ASSERT_TRUE(sys().shell().Notification(hNotify).has_value()) << "charging: a safety window is open";
    size_t running = kernel().LiveThreadCount();
    EXPECT_EQ(running, base + 3) << "gauge poll thread and the two charger threads";
    HANDLE hStat = chg()->hStatIntrEvent;
    size_t handles = kernel().HandleCount();

    BulkADCDeInit(chg());
    // Only the charger is torn down here; dev and the gauge poll thread go on until Stop, so the
    // stale pointer must go.
    dev->pChgDev = NULL;
    Settle();
    // Two fewer leaves base + 1, the gauge poll thread.
    EXPECT_EQ(kernel().LiveThreadCount(), running - 2);
    EXPECT_FALSE(SetEvent(hStat)) << "the events are closed";
    EXPECT_FALSE(sys().shell().Notification(hNotify).has_value()) << "the window's notification is cleared";
    EXPECT_LT(kernel().HandleCount(), handles);
    EXPECT_EQ(board().gpioDriver().OpenHandles(), 0u);
    EXPECT_EQ(board().twlDriver().OpenHandles(), 0u);
    // Interrupts after teardown find nobody.
    board().PlugAdapter();
    Advance(1s);
    Stop();
    EXPECT_EQ(kernel().LiveThreadCount(), base);
}

TEST_F(ThreadsTest, FailedStartUpLeavesNoThreadBehind)
{
    struct Case {
        const char* name;
        // Runs after PackInit and before BulkADCInit, so only the charger's start-up meets the
        // failure.
        std::function<void()> inject;
        const char* line;
    };
    const Case cases[] = {
        {"second thread",
         [this] {
             // Fails only threads that start at CHGChangedThread, so the other charger thread can
             // already be running and has to be ended again.
             kernel().faults("CreateThread", sim::ce::RoutineTarget(CHGChangedThread)).FailAtRate(1.0, 0);
         },
         "[BATT] PackInit: Create CHGChangedThread failed!"},
        {"no GPIO driver", [this] { sys().devices().Unregister(u"GIO1:"); }, "[BATT] Cannot open GPIO handle!"},
        {"no TWL driver", [this] { sys().devices().Unregister(u"TWL1:"); }, "[BATT] Cannot open TWL handle!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        dev = NewDevice();
        dev->pPackDev = PackInit(dev);
        ASSERT_NE(dev->pPackDev, nullptr);
        Settle();
        // Includes what PackInit started, so a clean failure must return to exactly this number.
        size_t base = kernel().LiveThreadCount();
        c.inject();
        EXPECT_FALSE(BulkADCInit(dev));
        kernel().ClearFaults();
        EXPECT_EQ(dev->pChgDev, nullptr);
        EXPECT_TRUE(LogContains(c.line)) << LogText();
        // A power interrupt after the failed start must find no leftover thread or handler.
        board().PlugAdapter();
        Advance(1s);
        EXPECT_EQ(kernel().LiveThreadCount(), base);
        Stop();
        Shutdown();
    }
}

}  // namespace
