// The backup battery monitor against the simulated cell behind "ADC1:", and its
// filter and level table.
#include "support/charger_fixture.h"

#include <string.h>

#include "board/adc_driver.h"
#include "board/backup_cell.h"
#include "board/bus.h"

namespace {

using sim::board::BoardBus;

TEST(BackupFilter, StartUpSamplesPassThenClampedTrimmedMeans)
{
    BackupResetFilter();
    const DWORD samples[] = {4000, 3900, 3800, 3700, 3600, 3600, 3600, 3600};
    // After a reset the first sample sets the value, the next three pass unfiltered,
    // later ones are clamped to 5 mV from the value and averaged four at a time.
    const DWORD expected[] = {4000, 3900, 3800, 3700, 4000, 4000, 4000, 3995};
    for (size_t i = 0; i < std::size(samples); i++) {
        EXPECT_EQ(BackupFilterSample(samples[i], &BackupFilter), expected[i]) << i;
    }
    // The value moves at most 5 mV per group of four and is the mean of the trimmed
    // means so far.
    for (int i = 0; i < 4; i++) BackupFilterSample(3000, &BackupFilter);
    EXPECT_EQ(BackupFilter.dwCurrent, (3995u + 3990u) / 2);
    // Rising samples: the value moves up by at most 5 mV per group of four, and never
    // past the samples.
    DWORD previous = BackupFilter.dwCurrent;
    for (int group = 0; group < 40; group++) {
        DWORD v = 0;
        for (int i = 0; i < 4; i++) v = BackupFilterSample(4100, &BackupFilter);
        EXPECT_GE(v, previous);
        EXPECT_LE(v - previous, 5u);
        EXPECT_LE(v, 4100u);
        previous = v;
    }
    EXPECT_TRUE(BackupFilter.bHistoryFull);
    EXPECT_GT(previous, 4000u);
}

TEST(BackupFilter, FreshModuleOnlyTheFirstSampleIsSpecial)
{
    memset(&BackupFilter, 0, sizeof BackupFilter);
    EXPECT_EQ(BackupFilterSample(3800, &BackupFilter), 3800u);
    EXPECT_EQ(BackupFilterSample(3700, &BackupFilter), 3800u) << "clamped and stored, not passed";
}

TEST(BackupLevel, TableAndInterpolation)
{
    struct Case {
        DWORD mv;
        BYTE percent;
    };
    const Case cases[] = {{0, 0},      {3319, 0},   {3320, 0},  {3465, 5},  {3610, 10}, {3645, 15},
                          {3680, 20},  {3683, 21},  {3700, 27}, {3760, 50}, {4099, 100}, {4100, 100},
                          {5000, 100}, {3950, 80},  {3984, 85}};
    for (const Case& c : cases) {
        EXPECT_EQ(BackupVoltToPercent(c.mv, g_BackupLevelTable), c.percent) << c.mv << " mV";
    }
}

class BackupTest : public ChargerFixture {
protected:
    sim::board::BackupCell& cell() { return board().backup(); }
};

TEST_F(BackupTest, VoltageRangeAndPresence)
{
    Start();
    PACK_DEVICE* pack = dev->pPackDev;
    ASSERT_NE(pack->pAdc, nullptr);
    EXPECT_EQ(pack->dwBackupChargeEnable, 0xFFu);
    EXPECT_EQ(board().gpio().Line(GPIO_NUM_BKBAT_CHG_EN).mode, (uint32_t)GIO_MODE_OUTPUT);
    EXPECT_EQ(board().gpio().Line(GPIO_NUM_BKBAT_CHG_STAT).mode, (uint32_t)GIO_MODE_INPUT);

    struct Case {
        double cellMv;
        bool valid;
    };
    const Case cases[] = {{2994, false}, {3006, true}, {3900, true}, {4494, true}, {4506, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cellMv);
        cell().SetVoltage(c.cellMv);
        DWORD mv = BackupGetBatteryVoltage(pack);
        EXPECT_EQ(pack->bBackupValid, c.valid ? TRUE : FALSE);
        if (c.valid) {
            EXPECT_NEAR(mv, c.cellMv, 6.0);
        } else {
            EXPECT_EQ(mv, 0u);
        }
    }

    // A failed ADC read leaves the validity as it was.
    cell().SetVoltage(3900);
    BackupGetBatteryVoltage(pack);
    board().bus(BoardBus::Adc).faults().FailNext(1);
    ClearLog();
    EXPECT_EQ(BackupGetBatteryVoltage(pack), 0u);
    EXPECT_TRUE(pack->bBackupValid);
    EXPECT_TRUE(LogContains("[BATT] BackupGetBatteryVoltage : MADCReadValue return 0!"));

    // Level: three measurements at most, then "unknown".
    cell().SetPresent(false);
    ClearLog();
    EXPECT_EQ(BackupGetBatteryLifepercent(pack, 0), 0xFFu);
    EXPECT_TRUE(LogContains("The backup battery samples are out of range!!"));
}

TEST_F(BackupTest, PresenceCheckOpensTheChargeSwitchAroundTheMeasurement)
{
    Start();
    auto& gpio = board().gpio();
    ASSERT_TRUE(BackupSetChargeEnable(dev, 1));
    dev->pPackDev->bBackupValid = FALSE;
    gpio.ClearWrites();
    uint64_t t0 = NowMs();
    EXPECT_TRUE(BackupCheckPresent(dev));
    auto writes = gpio.Writes(GPIO_NUM_BKBAT_CHG_EN);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].level, 0u);
    EXPECT_EQ(writes[1].level, 1u);
    EXPECT_GE(writes[1].timeMs - writes[0].timeMs, 10u);
    EXPECT_GE(NowMs() - t0, 10u);

    // Once valid, no measurement.
    gpio.ClearWrites();
    board().bus(BoardBus::Adc).Reset();
    EXPECT_TRUE(BackupCheckPresent(dev));
    EXPECT_TRUE(gpio.Writes(GPIO_NUM_BKBAT_CHG_EN).empty());
    EXPECT_EQ(board().bus(BoardBus::Adc).Total(), 0u);
}

TEST_F(BackupTest, ChargeSwitchAndStatusLine)
{
    Start();
    auto& gpio = board().gpio();
    gpio.ClearWrites();
    ClearLog();
    EXPECT_TRUE(BackupSetChargeEnable(dev, 1));
    EXPECT_TRUE(BackupSetChargeEnable(dev, 1));
    EXPECT_EQ(LogCount("[BATT] BackupSetChargeEnable : The backup battery charge started!"), 1u);
    EXPECT_EQ(gpio.Writes(GPIO_NUM_BKBAT_CHG_EN).size(), 1u);
    EXPECT_EQ(gpio.Pin(GPIO_NUM_BKBAT_CHG_EN), 1u);
    cell().SetVoltage(3900);
    EXPECT_TRUE(BackupIsCharging(chg()));
    EXPECT_TRUE(BackupSetChargeEnable(dev, 0));
    EXPECT_TRUE(LogContains("[BATT] BackupSetChargeEnable : The backup battery stop charing !"));
    EXPECT_EQ(gpio.Pin(GPIO_NUM_BKBAT_CHG_EN), 0u);
    EXPECT_FALSE(BackupIsCharging(chg()));
}

// Any non-zero value switches charging on once; the state kept is 1 or 0.
TEST_F(BackupTest, ChargeSwitchTakesAnyNonZeroValueAsOn)
{
    struct Step {
        DWORD enable;
        DWORD pin;
        DWORD kept;
        size_t switched;  // GPIO writes and log lines of this call
    };
    const Step steps[] = {{0xFF, 1, 1, 1}, {1, 1, 1, 0}, {2, 1, 1, 0}, {0, 0, 0, 1}, {2, 1, 1, 1}, {1, 1, 1, 0}};
    Start();
    auto& gpio = board().gpio();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.enable);
        gpio.ClearWrites();
        ClearLog();
        EXPECT_TRUE(BackupSetChargeEnable(dev, s.enable));
        EXPECT_EQ(gpio.Pin(GPIO_NUM_BKBAT_CHG_EN), s.pin);
        EXPECT_EQ(dev->pPackDev->dwBackupChargeEnable, s.kept);
        EXPECT_EQ(gpio.Writes(GPIO_NUM_BKBAT_CHG_EN).size(), s.switched);
        EXPECT_EQ(LogCount("[BATT] BackupSetChargeEnable : "), s.switched);
    }
}

TEST_F(BackupTest, AdcWithoutTableMeansEveryMeasurementFails)
{
    auto config = DefaultConfig();
    config.adcRefusesTable = true;
    Start(config);
    EXPECT_EQ(dev->pPackDev->pAdc, nullptr);
    EXPECT_EQ(board().adcDriver().OpenHandles(), 0u) << "the refused open is closed again";
    EXPECT_EQ(BackupGetBatteryVoltage(dev->pPackDev), 0u);
    EXPECT_FALSE(OEMIsBackupBatteryPresent(dev));
}

TEST_F(BackupTest, TeardownReleasesTheAdcClient)
{
    Start();
    EXPECT_EQ(board().adcDriver().OpenHandles(), 1u);
    Stop();
    EXPECT_EQ(board().adcDriver().OpenHandles(), 0u);
}

}  // namespace
