// "ADC1:" and the backup cell, as the backup battery monitor measures and charges it.
#include <gtest/gtest.h>

#include <cmath>

#include "board/adc_driver.h"
#include "board/backup_cell.h"
#include "board/bus.h"
#include "board_fixture.h"

namespace sim::board {
namespace {

using namespace testing;

// One measurement as the monitor makes it: read, convert, times three.
std::optional<DWORD> Measure(const AdcDriver::DirectTable& t) {
    DWORD raw = 0, mv = 0;
    if (!t.readValue(t.context, MADC_CHANNEL_BACKUP_BATTERY, &raw, 1)) return std::nullopt;
    if (!t.convertToVolts(t.context, MADC_CHANNEL_BACKUP_BATTERY, &raw, &mv, 1)) return std::nullopt;
    return mv * 3;
}

TEST(Adc, MeasuresTheBackupCellBehindTheDivider) {
    Board b;
    Device adc(AdcDriver::kDeviceName);
    auto t = adc.GetTable<AdcDriver::DirectTable>(BSP_ADC_GUID);
    ASSERT_TRUE(t);
    // One 10-bit step against 1.5 V is about 4.4 mV at the cell.
    for (double mv : {3000.0, 3320.0, 3700.0, 4100.0, 4499.0}) {
        b.hh().backup().SetVoltage(mv);
        auto got = Measure(*t);
        ASSERT_TRUE(got);
        EXPECT_NEAR(*got, mv, 4.5) << mv;
    }
    b.hh().backup().SetPresent(false);
    EXPECT_EQ(Measure(*t), std::optional<DWORD>(0));

    // Selections: a mask of inputs with one value each; only input 0 is wired.
    DWORD raw[2] = {99, 99};
    EXPECT_TRUE(t->readValue(t->context, 0x3, raw, 2));
    EXPECT_EQ(raw[1], 0u);
    struct Bad {
        DWORD channels, count;
    };
    for (auto c : {Bad{1, 2}, Bad{0, 0}, Bad{0x3, 1}, Bad{0x10000, 1}}) {
        SetLastError(0);
        EXPECT_FALSE(t->readValue(t->context, c.channels, raw, c.count)) << c.channels;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    DWORD tooBig = 1024, mv = 0;
    EXPECT_FALSE(t->convertToVolts(t->context, 1, &tooBig, &mv, 1));
}

TEST(Adc, TableRefusalAndBusFaults) {
    Board b;
    Device adc(AdcDriver::kDeviceName);
    b.hh().adcDriver().RefuseDirectTable(true);
    EXPECT_FALSE(adc.GetTable<AdcDriver::DirectTable>(BSP_ADC_GUID));
    b.hh().adcDriver().RefuseDirectTable(false);
    auto t = adc.GetTable<AdcDriver::DirectTable>(BSP_ADC_GUID);
    ASSERT_TRUE(t);
    BusMonitor& bus = b.hh().bus(BoardBus::Adc);
    bus.Reset();
    bus.faults().FailNext(1);
    EXPECT_EQ(Measure(*t), std::nullopt);  // the read fails
    DWORD raw = 0, mv = 0;
    ASSERT_TRUE(t->readValue(t->context, 1, &raw, 1));
    bus.faults().FailNext(1);
    EXPECT_FALSE(t->convertToVolts(t->context, 1, &raw, &mv, 1));  // and the conversion can
    EXPECT_EQ(bus.Count(0, BusKind::Read), 2u);
    EXPECT_EQ(bus.Count(0, BusKind::Request), 1u);
}

TEST(BackupCell, ChargesThroughGpio186AndReportsOnGpio167) {
    BoardConfig cfg;
    cfg.backup.initialMv = 3600;
    Board b(cfg);
    Handheld& hh = b.hh();
    BackupCell& cell = hh.backup();
    EXPECT_EQ(hh.Line(GPIO_NUM_BKBAT_CHG_STAT), 0u);

    ASSERT_TRUE(hh.gpio().DriveHigh(GPIO_NUM_BKBAT_CHG_EN));
    EXPECT_EQ(hh.Line(GPIO_NUM_BKBAT_CHG_STAT), 1u);
    b.Advance(std::chrono::minutes(30));
    const double tau = cfg.backup.chargeTimeConstantMs;
    const double expected = 4200 + (3600 - 4200) * std::exp(-1800e3 / tau);
    EXPECT_NEAR(cell.VoltageMv(), expected, 0.5);
    // Charged: the status line drops while the charger stays on.
    ASSERT_TRUE(b.AdvanceUntil([&] { return hh.Line(GPIO_NUM_BKBAT_CHG_STAT) == 0; }, std::chrono::hours(6), 1min));
    EXPECT_GE(cell.VoltageMv(), cfg.backup.chargedMv);
    EXPECT_TRUE(cell.ChargerOn());

    // Off, it sags slowly.
    ASSERT_TRUE(hh.gpio().DriveLow(GPIO_NUM_BKBAT_CHG_EN));
    const double before = cell.VoltageMv();
    b.Advance(std::chrono::hours(10));
    const double after = cell.VoltageMv();
    EXPECT_LT(after, before);
    EXPECT_GT(after, before - 60);
    EXPECT_EQ(hh.Line(GPIO_NUM_BKBAT_CHG_STAT), 0u);
}

}  // namespace
}  // namespace sim::board
