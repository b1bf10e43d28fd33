// Whole charges in virtual time through the loaded driver, as the handheld runs them:
// the driver's own poll loop evaluates, the test only changes the world and watches.
#include <algorithm>
#include <functional>
#include <string_view>

#include "support/module_fixture.h"
#include "board/bq24160.h"
#include "board/bq27541.h"
#include "board/bus.h"
#include "board/pack.h"

namespace {

constexpr uint8_t kControlCharge = 0x0C;  // 100 mA USB limit, STAT on, termination, charging on
constexpr uint8_t kChargeDisable = 0x02;

class ChargeScenario : public ModuleFixture {
protected:
    void StartOnBattery(double socPercent)
    {
        auto config = DefaultConfig();
        config.pack.initialSocPercent = socPercent;
        Boot(config);
        ASSERT_TRUE(Load());
        Advance(1s);
        board().charger().ClearWrites();
    }
    size_t ControlWrites(uint8_t value)
    {
        size_t n = 0;
        for (const auto& w : board().charger().Writes()) n += (w.reg == 2 && w.value == value);
        return n;
    }
    bool Charging() { return board().Line(GPIO_NUM_CHG_STAT) == 0; }
    // The percentage the driver shows for the gauge's state of charge (the bottom 5 %
    // is reserved).
    int GaugePercent()
    {
        uint8_t soc = 0;
        board().gauge().ReadRegister(0x2C, soc);
        return soc < 5 ? 0 : (soc - 5) * 100 / 95;
    }
    // Runs until the log shows `text`; the virtual time it took.
    std::chrono::milliseconds RunUntilLog(std::string_view text, std::chrono::milliseconds limit)
    {
        const uint64_t start = NowMs();
        RunUntil([&] { return LogContains(text); }, limit);
        return std::chrono::milliseconds(NowMs() - start);
    }
};

TEST_F(ChargeScenario, WallAdapterChargesFromTwentyPercentToDone)
{
    StartOnBattery(20);
    board().PlugAdapter();
    Advance(1s);
    EXPECT_TRUE(Charging());
    EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
    const uint64_t start = NowMs();

    ASSERT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 6h));
    auto took = std::chrono::milliseconds(NowMs() - start);
    EXPECT_GT(took, 1h);
    EXPECT_LT(took, 5h) << "done before the safety window ends";
    EXPECT_EQ(Published().BatteryLifePercent, 100);
    EXPECT_GT(board().pack().SocPercent(), 95.0);
    EXPECT_EQ(ControlWrites(kControlCharge), 1u) << "programmed once for the whole charge";

    // The window closed with the charge: record 235 carries the charge's length.
    Advance(10s);
    auto records = shell().CeLogRecords();
    ASSERT_GE(records.size(), 2u);
    const auto& stop = records.back().data;
    EXPECT_EQ(stop[0], 0xEB);
    uint32_t seconds = stop[4] | (stop[5] << 8) | (stop[6] << 16) | ((uint32_t)stop[7] << 24);
    EXPECT_NEAR(seconds, took.count() / 1000.0, 30.0);

    board().UnplugAdapter();
    Advance(1s);
    EXPECT_EQ(Published().ACLineStatus, 0);
    EXPECT_EQ(memory().MinOpm(), 1u);
}

// The adapter cannot fill the pack under a heavy load: the 6-hour window ends the
// charge. A stop by the window is not a full pack: the driver shows the gauge's
// percentage, not 100.
TEST_F(ChargeScenario, AdapterWindowEndsTheChargeAndTheGaugesPercentageStands)
{
    StartOnBattery(20);
    board().SetLoad(2400.0);  // leaves about 100 mA of the 2.5 A input for the pack
    board().PlugAdapter();
    Advance(1s);
    ASSERT_TRUE(Charging());
    ClearLog();

    auto took = RunUntilLog("[BATT] The safety timer for battery was detected!!( 6:0:", 7h);
    EXPECT_GE(took, 6h - 2s);
    EXPECT_LT(took, 6h + 1min);
    Advance(2s);
    EXPECT_TRUE(LogContains("[BATT] CHGSetSaftetyTimeout : Set charging charging stop due to safety timout"));
    EXPECT_NE(board().ChargerRegister(2) & kChargeDisable, 0) << "charging disabled";
    EXPECT_FALSE(Charging());
    EXPECT_LT(board().pack().SocPercent(), 90.0) << "the pack never filled";
    auto st = Published();
    EXPECT_EQ(st.ACLineStatus, 1);
    EXPECT_LT(st.BatteryLifePercent, 90);
    EXPECT_NEAR(st.BatteryLifePercent, GaugePercent(), 1);

    // The stop holds while the adapter stays in.
    Advance(1h);
    EXPECT_FALSE(Charging());
}

// The 6-hour window, restarted once by a clock set backwards and once by a jump of more
// than 20 hours, ends in a safety stop 6 hours after the last restart.
TEST_F(ChargeScenario, AdapterWindowRestartsOnClockJumpsThenStops)
{
    StartOnBattery(20);
    board().SetRtcSeconds(1000000);
    board().SetLoad(2400.0);
    board().PlugAdapter();
    Advance(1s);
    ASSERT_TRUE(Charging());

    Advance(3h);
    ClearLog();
    board().SetRtcSeconds(1000000 - 600);  // before the window began
    Advance(1s);
    EXPECT_TRUE(LogContains("[BATT] RTC time is invalid!!, reset safety time!"));

    Advance(5h);
    EXPECT_TRUE(Charging()) << "the window restarted: no stop 6 h after the start";
    ClearLog();
    board().JumpRtc(25 * 3600);
    Advance(1s);
    EXPECT_TRUE(LogContains("[BATT] Safety hour is over than 20(30)!!, reset safety time!"));

    auto took = RunUntilLog("[BATT] The safety timer for battery was detected!!( 6:0:", 7h);
    EXPECT_GE(took, 6h - 20s);
    EXPECT_LT(took, 6h + 1min);
    Advance(2s);
    EXPECT_FALSE(Charging());
}

// A charger chip reset in the middle of a charge (a supply glitch, a watchdog expiry)
// falls back to its power-up regulation voltage, 3.60 V, and reports done at once for
// a pack above that. The driver must not take that for a full pack: it programs the
// charge again and the pack is charged to full.
TEST_F(ChargeScenario, AChargerResetToItsPowerUpRegulationStillChargesToFull)
{
    StartOnBattery(60);
    board().PlugAdapter();
    Advance(10min);
    ASSERT_TRUE(Charging());
    ClearLog();
    ASSERT_TRUE(board().charger().WriteRegister(2, 0x80));  // RESET: every register to its default
    ASSERT_EQ(board().ChargerRegister(3) & 0xFC, 0x14) << "3.60 V after the reset";
    Advance(2s);
    EXPECT_TRUE(LogContains("done at a regulation voltage not programmed"));
    Advance(10s);
    EXPECT_TRUE(Charging()) << "charging again";
    EXPECT_EQ(board().ChargerRegister(3) & 0xFC, 0x8C);
    EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
    ASSERT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 5h));
    EXPECT_GT(board().pack().SocPercent(), 95.0);
    EXPECT_EQ(Published().BatteryLifePercent, 100);
}

// A device on the host port gets its 5 V from the handheld, which puts VBUS on the port:
// when the adapter goes after a done charge, that VBUS is no source. The handheld is on
// its pack: off-line, the gauge's percentage, no longer "full".
TEST_F(ChargeScenario, ADoneChargeEndsWithTheAdapterWhileTheHostPortFeedsADevice)
{
    StartOnBattery(97);
    board().PlugAdapter();
    Advance(2s);
    ASSERT_TRUE(RunUntil(
        [&] { return Published().ACLineStatus == AC_LINE_ONLINE && Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 3h));
    board().AttachHostDevice();
    Advance(10s);
    ASSERT_TRUE(board().HostSupplyOn());
    board().UnplugAdapter();
    Advance(3s);
    EXPECT_EQ(Published().ACLineStatus, AC_LINE_OFFLINE);
    board().pack().SetSoc(90);
    Advance(12s);
    EXPECT_EQ(Published().ACLineStatus, AC_LINE_OFFLINE);
    EXPECT_EQ(Published().BatteryLifePercent, GaugePercent());
}

// One gauge transaction in a hundred lost, seeded: the pack never reads as gone, and
// the charging window is neither restarted nor cut short by the losses.
TEST_F(ChargeScenario, LostGaugeTransactionsAreNotAPackRemoval)
{
    StartOnBattery(20);
    board().bus(sim::board::BoardBus::Hdq).faults().FailAtRate(0.01, 20261222);
    board().SetLoad(2400.0);
    board().PlugAdapter();
    Advance(1s);
    ClearLog();
    bool sawNoBattery = false;
    const uint64_t start = NowMs();
    RunUntil(
        [&] {
            sawNoBattery |= Published().BatteryFlag == BATTERY_FLAG_NO_BATTERY;
            return LogContains("[BATT] The safety timer for battery was detected!!");
        },
        7h);
    auto took = std::chrono::milliseconds(NowMs() - start);
    EXPECT_FALSE(sawNoBattery) << "no battery published with the pack in";
    EXPECT_GE(took, 6h - 2s);
    EXPECT_LT(took, 6h + 1min) << "the window ends the charge at its time";
    EXPECT_EQ(ControlWrites(kControlCharge), 1u) << "the charge was programmed once";

    // A real removal is still seen.
    board().RemovePack();
    EXPECT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_NO_BATTERY; }, 30s));
}

}  // namespace

// Failed reads on the board's buses are not changes of the world: the driver keeps what
// the last successful read found, and a real change is still seen at the next one.
class TransientFaults : public ChargeScenario {};

// One TWL transaction in a hundred lost, seeded: the hardware-conditions byte failing
// now and then never reads as "adapter out", so the charge is neither announced off
// and on again nor cut into pieces with a fresh window each: the window ends it.
TEST_F(TransientFaults, LostTwlReadsKeepTheAdapterAndItsWindow)
{
    StartOnBattery(20);
    board().SetLoad(2400.0);
    board().PlugAdapter();
    Advance(1s);
    ASSERT_TRUE(Charging());
    board().bus(sim::board::BoardBus::Twl).faults().FailAtRate(0.01, 20261222);
    ClearLog();
    bool sawAcOff = false;
    const uint64_t start = NowMs();
    RunUntil(
        [&] {
            sawAcOff |= Published().ACLineStatus != 1;
            return LogContains("[BATT] The safety timer for battery was detected!!");
        },
        7h);
    auto took = std::chrono::milliseconds(NowMs() - start);
    EXPECT_GT(board().bus(sim::board::BoardBus::Twl).Failures(), 0u);
    EXPECT_FALSE(sawAcOff) << "AC off published with the adapter in";
    EXPECT_FALSE(LogContains("NOTIFICATION_EVENT_OFF_AC_POWER"));
    EXPECT_GE(took, 6h - 2s);
    EXPECT_LT(took, 6h + 1min) << "the window ends the charge at its time";
    EXPECT_EQ(ControlWrites(kControlCharge), 1u) << "the charge was programmed once";

    // A real removal is still seen.
    board().UnplugAdapter();
    EXPECT_TRUE(RunUntil([&] { return Published().ACLineStatus == 0; }, 30s));
}

// After the window has stopped a charge, lost GPIO reads of the STAT line (a failed read
// answers level 0, "charging") neither open a new window nor resume the charge.
TEST_F(TransientFaults, LostStatReadsDoNotResumeAChargeTheWindowStopped)
{
    StartOnBattery(20);
    board().SetLoad(2400.0);
    board().PlugAdapter();
    Advance(1s);
    ASSERT_TRUE(Charging());
    ASSERT_GE(RunUntilLog("[BATT] The safety timer for battery was detected!!( 6:0:", 7h), 6h - 2s);
    Advance(2s);
    ASSERT_FALSE(Charging());
    board().bus(sim::board::BoardBus::Gpio).faults().FailAtRate(0.01, 20261222);
    bool sawCharging = false;
    RunUntil(
        [&] {
            sawCharging |= Charging();
            return false;
        },
        2h);
    EXPECT_GT(board().bus(sim::board::BoardBus::Gpio).Failures(), 0u);
    EXPECT_FALSE(sawCharging) << "the stopped charge resumed";
    EXPECT_EQ(ControlWrites(kControlCharge), 1u);
}

// On battery, lost reads of the low-main-battery line (inverted on this board revision,
// so a failed read's level 0 means "low") neither report a low battery nor force a
// critical suspend; a real low battery still does.
TEST_F(TransientFaults, LostLowBatteryLineReadsAreNotALowBattery)
{
    StartOnBattery(60);
    ClearLog();
    board().bus(sim::board::BoardBus::Gpio).faults().FailAtRate(0.01, 20261222);
    bool sawSuspend = false;
    RunUntil(
        [&] {
            sawSuspend |= power().IsSuspended();
            return false;
        },
        2h);
    EXPECT_GT(board().bus(sim::board::BoardBus::Gpio).Failures(), 0u);
    EXPECT_FALSE(sawSuspend);
    EXPECT_FALSE(LogContains("LOW BATTERY DETECTED"));
    EXPECT_FALSE(LogContains("**** Battery low detected!"));

    board().ForceLowBattery(true);
    EXPECT_TRUE(RunUntil([&] { return LogContains("**** Battery low detected!"); }, 30s));
}

// Lost gauge reads leave their readings missing, and the status evaluation (twice a
// second) asks for them again: it may not read a command again faster than the gauge
// allows (twice a second, the poll thread's own reading included). The readings still
// come back once the gauge answers.
TEST_F(TransientFaults, LostGaugeReadsAreNotReadAgainTooFast)
{
    struct Case {
        const char* what;
        bool adapter;
        double rate;
    };
    const Case cases[] = {{"on battery", false, 0.2}, {"on the adapter", true, 0.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOnBattery(50);
        if (c.adapter) board().PlugAdapter();
        Advance(1s);
        board().bus(sim::board::BoardBus::Hdq).faults().FailAtRate(c.rate, 409346);
        Advance(3min);
        EXPECT_GT(board().bus(sim::board::BoardBus::Hdq).Failures(), 0u);
        EXPECT_EQ(board().gauge().RateViolations(), 0u);
        board().bus(sim::board::BoardBus::Hdq).ClearFaults();
        Advance(12s);
        // (Within what a charge moves them between two passes of the poll thread.)
        const auto status = Status();
        EXPECT_NEAR(status.BatteryLifePercent, GaugePercent(), 1) << "the readings come back";
        EXPECT_NEAR(status.BatteryVoltage, board().gauge().StandardCommand(0x08), 20);
        TearDown();
    }
}

// Every change of the line status restarts the gauge poll with all readings forgotten.
// Changes close together (an adapter's plug bouncing) restart it again and again: wherever
// they fall in the poll's rhythm, no command is read more often than the gauge allows,
// and the readings come back.
TEST_F(TransientFaults, PowerChangesCloseTogetherDoNotReadTheGaugeTooFast)
{
    for (int offsetMs = 0; offsetMs < 11000; offsetMs += 500) {
        SCOPED_TRACE("changes from 10 s + " + std::to_string(offsetMs) + " ms");
        StartOnBattery(50);
        Advance(std::chrono::milliseconds(10000 + offsetMs));
        for (int i = 0; i < 2; i++) {
            board().PlugAdapter();
            Advance(500ms);
            board().UnplugAdapter();
            Advance(500ms);
        }
        Advance(12s);
        EXPECT_EQ(board().gauge().RateViolations(), 0u);
        EXPECT_EQ(Status().BatteryLifePercent, GaugePercent());
        TearDown();
    }
}

// A charge the charger ended shows a full pack, 100 %, also at an evaluation whose gauge
// reading was lost part way (after the percentage, before the rest): the published
// percentage does not drop to the gauge's figure and back. (A warm pack, whose charge
// the charger ends at a lower voltage, below the gauge's full.)
TEST_F(TransientFaults, LostGaugeReadsKeepADoneChargeFull)
{
    StartOnBattery(90);
    board().pack().SetTemperature(3230);  // 50 C, the warm band
    board().PlugAdapter();
    Advance(2s);
    ASSERT_TRUE(RunUntil(
        [&] { return Published().ACLineStatus == AC_LINE_ONLINE && Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 3h));
    ASSERT_EQ(Published().BatteryLifePercent, 100);
    ASSERT_LT(GaugePercent(), 100);
    board().bus(sim::board::BoardBus::Hdq).faults().FailAtRate(0.2, 156374);
    unsigned lowest = 100;
    RunUntil(
        [&] {
            const auto status = Published();
            if (status.ACLineStatus == AC_LINE_ONLINE && status.BatteryFlag == BATTERY_FLAG_HIGH)
                lowest = std::min<unsigned>(lowest, status.BatteryLifePercent);
            return false;
        },
        5min);
    EXPECT_GT(board().bus(sim::board::BoardBus::Hdq).Failures(), 0u);
    EXPECT_EQ(lowest, 100u);
}

// Lost reads of the charger's status after a charge is done are not a charge taken up
// again: the flag and the LED stay at "full" instead of flipping to charging and back
// at every lost read.
TEST_F(TransientFaults, LostChargerReadsKeepADoneChargeDone)
{
    StartOnBattery(97);
    board().PlugAdapter();
    Advance(2s);
    ASSERT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
    ASSERT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 2h));
    board().bus(sim::board::BoardBus::I2c).faults().FailAtRate(0.2, 931558);
    unsigned notFull = 0;
    RunUntil(
        [&] {
            notFull += Published().BatteryFlag != BATTERY_FLAG_HIGH;
            return false;
        },
        3min);
    EXPECT_GT(board().bus(sim::board::BoardBus::I2c).Failures(), 0u);
    EXPECT_EQ(notFull, 0u) << "readings that did not show the done charge";
    EXPECT_FALSE(Charging());

    // A real change is still seen.
    board().UnplugAdapter();
    EXPECT_TRUE(RunUntil([&] { return Published().ACLineStatus == AC_LINE_OFFLINE; }, 30s));
}

// The safety window belongs to the charge, not to the sight of the pack: a gauge that
// stops answering while the source stays connected and the charger goes on charging
// neither ends the window nor gives the charge a new one; a pack that was changed does
// get a new charge.
class WindowWithoutGauge : public ChargeScenario {
protected:
    static constexpr std::string_view kWindowEnd = "[BATT] The safety timer for battery was detected!!";
    using Tick = std::function<void(std::chrono::milliseconds sincePlug)>;

    // On the adapter from 20 %, `tick` called every 10 s of the charge; the time from
    // the plug to the window's end (or 8 h when it never ends).
    std::chrono::milliseconds ChargeUntilTheWindowEnds(const Tick& tick)
    {
        StartOnBattery(20);
        board().SetLoad(2400.0);  // the adapter cannot finish the charge within 6 h
        board().PlugAdapter();
        ClearLog();
        const uint64_t start = NowMs();
        auto since = [&] { return std::chrono::milliseconds(NowMs() - start); };
        while (!LogContains(kWindowEnd) && since() < 8h) {
            tick(since());
            Advance(10s);
        }
        return since();
    }
    // Runs to the window's end on the adapter and lets the stop take effect.
    void ChargeToTheSafetyStop()
    {
        ASSERT_LT(ChargeUntilTheWindowEnds([](auto) {}), 6h + 1min);
        Advance(2s);
        ASSERT_FALSE(Charging());
    }
    void AllBuses(double rate, uint64_t seed)
    {
        using sim::board::BoardBus;
        for (BoardBus b : {BoardBus::I2c, BoardBus::Hdq, BoardBus::Twl, BoardBus::Adc, BoardBus::Gpio})
            board().bus(b).faults().FailAtRate(rate, seed + static_cast<uint64_t>(b));
    }
    sim::board::BusMonitor& hdq() { return board().bus(sim::board::BoardBus::Hdq); }
};

TEST_F(WindowWithoutGauge, EveryWindowEndsOnTimeWhateverTheGaugeBusDoes)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::function<void(milliseconds sincePlug)> tick;  // every 10 s
    };
    const Case cases[] = {
        {"6 failed gauge transactions in a row at 1 h",
         [this](milliseconds since) {
             if (since == 1h) hdq().faults().FailNext(6);
         }},
        {"gauge off the bus for 5 min at 1 h",
         [this](milliseconds since) {
             if (since == 1h) board().DetachGauge();
             if (since == 1h + 5min) board().AttachGauge();
         }},
        {"gauge off the bus for 5 min across the window's end",
         [this](milliseconds since) {
             if (since == 5h + 58min) board().DetachGauge();
             if (since == 6h + 3min) board().AttachGauge();
         }},
        {"1 % of gauge transactions lost",
         [this](milliseconds since) {
             if (since == 0ms) hdq().faults().FailAtRate(0.01, 7);
         }},
        {"5 % of gauge transactions lost",
         [this](milliseconds since) {
             if (since == 0ms) hdq().faults().FailAtRate(0.05, 7);
         }},
        {"5 % lost on every bus",
         [this](milliseconds since) {
             if (since == 0ms) AllBuses(0.05, 11);
         }},
        {"gauge bus dead for 30 s every 40 min",
         [this](milliseconds since) {
             hdq().SetPresent(!(since > 0ms && since % 40min < 30s));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto took = ChargeUntilTheWindowEnds([&](milliseconds since) { c.tick(since); });
        EXPECT_GE(took, 6h - 10s);
        EXPECT_LT(took, 6h + 1min) << "the window ends the charge at its time";
        EXPECT_EQ(LogCount("hours=> "), 1u) << "one window, never opened again";
        TearDown();
    }
}

TEST_F(WindowWithoutGauge, ARemovedPackStopsTheChargeAtOnceAndANewPackGetsANewCharge)
{
    StartOnBattery(20);
    board().PlugAdapter();
    Advance(1h);
    ASSERT_TRUE(Charging());
    ClearLog();
    board().RemovePack();
    Advance(2s);
    EXPECT_FALSE(Charging());
    EXPECT_TRUE(LogContains("[BATT] SafetyTimerSet: Release safety timer!")) << "the window ends with the pack";

    board().InsertPack();
    ASSERT_TRUE(RunUntil([&] { return Charging(); }, 30s)) << "the new pack charges";
    Advance(2s);
    EXPECT_EQ(LogCount("hours=> "), 1u) << "with a window of its own";
}

// After the window stopped a charge with the adapter left in: a pack taken out and put
// back (or another one) is charged again; a gauge that was silent for two minutes is
// the same pack, whose charge stays ended; a plug after the adapter went out while the
// gauge was silent charges again.
TEST_F(WindowWithoutGauge, AfterASafetyStopANewPackOrANewPlugChargesAndADropOutDoesNot)
{
    struct Case {
        const char* name;
        std::function<void()> act;
        bool charges;
    };
    const Case cases[] = {
        {"pack out for 10 s and back",
         [this] {
             board().RemovePack();
             Advance(10s);
             board().InsertPack();
         },
         true},
        {"door opened, pack out and back, door shut",
         [this] {
             board().OpenDoor();
             board().RemovePack();
             Advance(5s);
             board().InsertPack();
             board().CloseDoor();
         },
         true},
        {"gauge silent for 2 min",
         [this] {
             board().DetachGauge();
             Advance(2min);
             board().AttachGauge();
         },
         false},
        {"adapter out and in again while the gauge is silent",
         [this] {
             board().DetachGauge();
             Advance(30s);
             board().UnplugAdapter();
             Advance(30s);
             board().AttachGauge();
             Advance(5s);
             board().PlugAdapter();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChargeToTheSafetyStop();
        if (HasFatalFailure()) return;
        c.act();
        bool charged = RunUntil([&] { return Charging(); }, 10min);
        EXPECT_EQ(charged, c.charges);
        if (c.charges) {
            EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_CHARGING);
        }
        TearDown();
    }
}

// The charge-start record gives the time since the last stop; with the clock set back
// in between it is 0, as the window's own measure gives, not a wrapped 4-billion count.
TEST_F(WindowWithoutGauge, ChargeStartRecordAfterTheClockWentBackIsZero)
{
    auto value = [&](const std::vector<uint8_t>& d, size_t at) {
        return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
    };
    StartOnBattery(20);
    board().SetRtcSeconds(47888);
    board().PlugAdapter();
    Advance(10min);
    board().UnplugAdapter();
    Advance(10s);
    board().SetRtcSeconds(38166);
    const size_t before = sys().shell().CeLogRecords().size();
    board().PlugAdapter();
    Advance(10s);
    ASSERT_TRUE(Charging());
    auto records = sys().shell().CeLogRecords();
    bool found = false;
    for (size_t i = before; i < records.size(); ++i) {
        if (value(records[i].data, 0) != 234) continue;
        found = true;
        EXPECT_EQ(value(records[i].data, 4), 0u);
    }
    EXPECT_TRUE(found);
}

// An unplug resets the gauge readings: the poll thread starts a fresh pass while the
// status evaluation refills at once what it needs. Whenever the unplug falls in the
// poll's rhythm, no gauge command is read faster than the gauge allows.
// A 5 V supply with open data lines is an unknown charger: the charge stays off and the
// mode stays the same while the gauge is silent, so nothing of the mode shows the pack
// again. Once the gauge answers, the flag is the pack's level, not "no battery".
TEST_F(ChargeScenario, AnUnknownChargerShowsThePackAgainOnceTheGaugeAnswers)
{
    StartOnBattery(50);
    board().ConnectDumbCharger();
    Advance(5s);
    ASSERT_EQ(Published().ACLineStatus, AC_LINE_ONLINE);
    ASSERT_FALSE(Charging());
    board().DetachGauge();
    ASSERT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_NO_BATTERY; }, 1min));
    board().AttachGauge();
    EXPECT_TRUE(RunUntil([&] { return Published().BatteryFlag != BATTERY_FLAG_NO_BATTERY; }, 30s));
    const auto s = Published();
    EXPECT_EQ(s.BatteryFlag, BATTERY_FLAG_HIGH) << "at " << int(s.BatteryLifePercent) << " %";
    EXPECT_EQ(s.ACLineStatus, AC_LINE_ONLINE);
}

// A resume with a host cable in switches the host-port supply on: the VBUS the handheld
// then sees is its own. A charge done on the adapter meanwhile is not kept on it: with
// the adapter gone the handheld is on battery, and the low-battery line takes it down.
TEST_F(ChargeScenario, TheHandheldsOwnHostPortSupplyKeepsNoDoneCharge)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 97;
    config.usbAttached = sim::board::UsbAttachment::HostCable;
    Boot(config);
    ASSERT_TRUE(Load());
    Advance(2s);
    power().Suspend();
    Advance(1min);
    power().Wake();
    Settle();
    Advance(2s);
    ASSERT_TRUE(board().HostSupplyOn());
    board().PlugAdapter();
    ASSERT_TRUE(RunUntil([&] { return Published().BatteryLifePercent == 100 && !Charging(); }, 3h));
    board().UnplugAdapter();
    EXPECT_TRUE(RunUntil([&] { return Published().ACLineStatus == AC_LINE_OFFLINE; }, 10s));
    board().ForceLowBattery(true);
    EXPECT_TRUE(RunUntil([&] { return power().IsSuspended(); }, 10s)) << "on battery";
}

TEST_F(ChargeScenario, NoGaugeCommandReadTooOftenAroundAnUnplug)
{
    for (int offsetMs = 0; offsetMs < 11000; offsetMs += 500) {
        SCOPED_TRACE("unplug at 633 s + " + std::to_string(offsetMs) + " ms");
        StartOnBattery(50);
        board().SetLoad(sim::board::LoadLevel::Idle);
        Advance(59s);
        board().PlugAdapter();
        Advance(std::chrono::milliseconds(573000 + offsetMs));
        board().UnplugAdapter();
        Advance(1min);
        EXPECT_EQ(board().gauge().RateViolations(), 0u);
        TearDown();
    }
}
