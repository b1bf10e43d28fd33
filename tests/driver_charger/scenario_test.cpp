// Whole charges in virtual time, driven the way the status evaluation drives the
// battery interface.
#include "charger_fixture.h"

#include "board/pack.h"

namespace {

class ChargeScenario : public ChargerFixture {
protected:
    // Evaluates every `step` until the state is `until` or `limit` has passed; returns
    // the virtual time it took.
    std::chrono::milliseconds EvaluateUntil(DWORD until, std::chrono::milliseconds step,
                                            std::chrono::milliseconds limit)
    {
        uint64_t start = NowMs();
        while (NowMs() - start < (uint64_t)limit.count()) {
            if (Evaluate() == until) break;
            Advance(step);
        }
        return std::chrono::milliseconds(NowMs() - start);
    }
    size_t ControlWrites(uint8_t value)
    {
        size_t n = 0;
        for (const auto& w : charger().Writes()) n += (w.reg == BQCHG_CONTROL && w.value == value);
        return n;
    }
};

TEST_F(ChargeScenario, WallAdapterChargesFromTwentyPercentToDone)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 20;
    Start(config);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_DISCHARGING);
    charger().ClearWrites();

    board().PlugAdapter();
    Advance(500ms);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_AC);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_AC_CHARGING);
    EXPECT_EQ(dev->powerStatus.ACLineStatus, 1);
    Advance(500ms);
    Evaluate();
    EXPECT_EQ(chg()->bCharging, 1u);
    EXPECT_EQ(chg()->dwSafetyHours, 6u) << "wall adapter window";
    EXPECT_EQ(chg()->bAcOnline, 1u);

    auto took = EvaluateUntil(CHG_STATE_EOC, 10s, 6h);
    EXPECT_EQ(chg()->chg_state, (DWORD)CHG_STATE_EOC);
    EXPECT_GT(took, 1h);
    EXPECT_LT(took, 5h) << "done before the safety window ends";
    EXPECT_FALSE(chg()->bSafetyTimeout);
    EXPECT_EQ(Reg(BQCHG_STATUS1) & 0x70, 0x50) << "the charger reports done";
    EXPECT_EQ(dev->powerStatus.BatteryLifePercent, 100);
    EXPECT_GT(board().pack().SocPercent(), 95.0);
    EXPECT_EQ(ControlWrites(0x0C), 1u) << "programmed once for the whole charge";

    // The window closed with the charge: record 235 carries the charge's length.
    Advance(10s);
    Evaluate();
    EXPECT_EQ(chg()->bCharging, 0u);
    EXPECT_EQ(chg()->dwSafetyStartSec, 0u);
    auto records = sys().shell().CeLogRecords();
    ASSERT_GE(records.size(), 2u);
    const auto& stop = records.back().data;
    EXPECT_EQ(stop[0], 0xEB);
    uint32_t seconds = stop[4] | (stop[5] << 8) | (stop[6] << 16) | ((uint32_t)stop[7] << 24);
    EXPECT_NEAR(seconds, took.count() / 1000.0, 30.0);

    // Done stays done while the adapter is in; unplugging goes back to battery.
    Advance(30min);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_EOC);
    board().UnplugAdapter();
    Advance(500ms);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_DISCHARGING);
    EXPECT_EQ(dev->powerStatus.ACLineStatus, 0);
    EXPECT_EQ(chg()->bAcOnline, 0u);
    EXPECT_EQ(memory().MinOpm(), 1u);
}

TEST_F(ChargeScenario, UsbWindowEndsInASafetyStopWhenThePackNeverFills)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 20;
    Start(config);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_DISCHARGING);
    // The system draws nearly all of the 500 mA the PC grants: the pack charges slowly.
    board().SetLoad(470.0);
    board().ConnectPc();
    Advance(1s);
    ASSERT_TRUE(memory().UsbSoftConnected());
    // The USB connection bookkeeping grants the configured high-power allowance.
    chg()->dwUsbCurrent = dev->dwUsbHiPowerCurrent;

    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_USB);
    EXPECT_EQ(Reg(BQCHG_CONTROL), 0x2C);
    Advance(500ms);
    Evaluate();
    ASSERT_EQ(chg()->bCharging, 1u);
    EXPECT_EQ(chg()->dwSafetyHours, 12u) << "USB window";
    DWORD windowStart = chg()->dwSafetyStartSec;
    ClearLog();

    auto took = EvaluateUntil(CHG_STATE_EOC, 10s, 13h);
    EXPECT_EQ(chg()->chg_state, (DWORD)CHG_STATE_EOC);
    EXPECT_GE(took, 12h - 2s);
    EXPECT_LT(took, 12h + 1min);
    EXPECT_TRUE(chg()->bSafetyTimeout);
    EXPECT_TRUE(LogContains("[BATT] The safety timer for battery was detected!!( 12:0:"));
    EXPECT_TRUE(LogContains("[BATT] CHGSetSaftetyTimeout : Set charging charging stop due to safety timout"));
    EXPECT_NE(Reg(BQCHG_CONTROL) & 0x02, 0) << "charging disabled";
    EXPECT_LT(board().pack().SocPercent(), 90.0) << "the pack never filled";
    EXPECT_GE(RtcGetSystemTimeSeconds() - windowStart, 12u * 3600u);

    // The stop holds: charging stays off while the cable stays in.
    Advance(10s);
    Evaluate();
    EXPECT_EQ(chg()->bCharging, 0u);
    for (int i = 0; i < 6; i++) {
        Advance(10min);
        EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_EOC);
    }
    EXPECT_EQ(board().Line(GPIO_NUM_CHG_STAT), 1u);
}

// A charge on the adapter that cannot fill the pack: the 6-hour window, restarted once
// by a clock set backwards and once by a jump of more than 20 hours, ends in a safety
// stop 6 hours after the last restart.
TEST_F(ChargeScenario, AdapterWindowRestartsOnClockJumpsThenStops)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 20;
    Start(config);
    auto& clock = kernel().clock();
    clock.SetRtcSeconds(1000000);
    Evaluate();
    board().SetLoad(2400.0);  // leaves about 100 mA of the 2.5 A input for the pack
    board().PlugAdapter();
    Advance(500ms);
    EXPECT_EQ(Evaluate(), (DWORD)CHG_STATE_AC);
    Advance(500ms);
    Evaluate();
    ASSERT_EQ(chg()->bCharging, 1u);
    ASSERT_EQ(chg()->dwSafetyHours, 6u);

    EXPECT_EQ(EvaluateUntil(CHG_STATE_EOC, 10s, 3h), 3h);
    clock.SetRtcSeconds(chg()->dwSafetyStartSec - 600);  // before the window began
    ClearLog();
    Evaluate();
    EXPECT_TRUE(LogContains("[BATT] RTC time is invalid!!, reset safety time!"));

    EXPECT_EQ(EvaluateUntil(CHG_STATE_EOC, 10s, 5h), 5h) << "the window restarted: no stop 6 h after the start";
    clock.SetRtcSeconds(clock.RtcSeconds() + 25 * 3600);
    ClearLog();
    Evaluate();
    EXPECT_TRUE(LogContains("[BATT] Safety hour is over than 20(30)!!, reset safety time!"));
    EXPECT_FALSE(chg()->bSafetyTimeout);

    auto took = EvaluateUntil(CHG_STATE_EOC, 10s, 7h);
    EXPECT_GE(took, 6h - 20s);
    EXPECT_LT(took, 6h + 1min);
    EXPECT_TRUE(chg()->bSafetyTimeout);
    EXPECT_TRUE(LogContains("[BATT] The safety timer for battery was detected!!( 6:0:"));
    EXPECT_NE(Reg(BQCHG_CONTROL) & 0x02, 0);
    EXPECT_LT(board().pack().SocPercent(), 95.0);
}

}  // namespace
