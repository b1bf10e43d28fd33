// The battery interface: the start-up order, the mode bookkeeping that keeps the
// charger from being reprogrammed with the mode it has, and the backup fields.
#include "support/charger_fixture.h"

#include "board/backup_cell.h"

namespace {

// Calls the battery interface's entry points on the simulated board and judges them by three
// traces: the register writes the charger received, the mode kept in dev->currBattStatus, and the
// log. A test starts the driver, sets up the sources, empties the recorded writes with TakeWrites
// and makes a call; an empty list afterwards means the charger was left alone. The mode survives
// from call to call, so the order of the steps inside a test is part of what it checks. The backup
// tests read the fields back from a SYSTEM_POWER_STATUS_EX2 that the calls fill in.
class BattIfTest : public ChargerFixture {};

TEST_F(BattIfTest, StartsGaugeChargerAndBackupInOrder)
{
    Start();
    EXPECT_NE(dev->pPackDev, nullptr);
    // The charger must point at the same pack device as the driver, not at one of its own.
    EXPECT_EQ(chg()->pPackDev, dev->pPackDev);
    EXPECT_NE(dev->pPackDev->pAdc, nullptr);
    // 0xFF is neither 1 nor 0, the two values BackupSetChargeEnable leaves here, so it marks a
    // switch not set yet.
    EXPECT_EQ(dev->pPackDev->dwBackupChargeEnable, 0xFFu);
}

TEST_F(BattIfTest, UnchangedModeIsNotReprogrammed)
{
    auto config = DefaultConfig();
    config.adapterPlugged = true;
    Start(config);
    board().SetCharge(50);
    // Drops the start-up writes, so that the six counted next belong to the first request alone.
    TakeWrites();
    EXPECT_TRUE(OEMSetACCharging(dev));
    EXPECT_EQ(TakeWrites().size(), 6u);
    EXPECT_TRUE(OEMSetACCharging(dev));
    EXPECT_TRUE(TakeWrites().empty());
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_AC_CHARGING);

    struct Step {
        BOOL (*setter)(BattDevice*);
        DWORD status;
    };
    // Each mode differs from the one before it, starting from the AC charging left above, so the
    // first call of each step has to write and the second must not.
    const Step steps[] = {{OEMSetDischarging, BATT_STATUS_DISCHARGING}, {OEMSetUSBHDischarging, BATT_STATUS_USBH_DISCHARGING},
                          {OEMSetUnknownCharger, BATT_STATUS_UNKNOWN_CHARGER}, {OEMSetACOnly, BATT_STATUS_AC_ONLY}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.status);
        EXPECT_TRUE(s.setter(dev));
        EXPECT_EQ(dev->currBattStatus, s.status);
        EXPECT_FALSE(TakeWrites().empty());
        EXPECT_TRUE(s.setter(dev));
        EXPECT_TRUE(TakeWrites().empty());
    }

    // A failed setter keeps the new mode and is not retried while it stays requested.
    board().SetCharge(100);
    // Goes past the interface straight to the charger, so the pack charges to the end without the
    // kept mode being involved.
    ASSERT_TRUE(CHGSetACCharging(chg()));
    ASSERT_TRUE(RunUntil([&] { return (Reg(BQCHG_STATUS1) & 0x70) == 0x50; }, 3h));
    // Makes the next request a change of mode again; otherwise it would return early and never
    // meet the finished charge that makes the setter fail.
    dev->currBattStatus = BATT_STATUS_NONE;
    TakeWrites();
    ClearLog();
    EXPECT_FALSE(OEMSetACCharging(dev));
    EXPECT_TRUE(LogContains("[BATT] OEMSetACCharging: CHGSetACCharging() returns fail!!"));
    EXPECT_TRUE(LogContains("ERROR: drivers\\battery\\bq27000\\battif line "));
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_AC_CHARGING);
    // Succeeds without a write because the failed call already stored this mode.
    EXPECT_TRUE(OEMSetACCharging(dev));
    EXPECT_TRUE(TakeWrites().empty());
}

TEST_F(BattIfTest, UsbChargingReprogramsOnAChangedAllowance)
{
    Start();
    memory().SetUsbSoftConnect(true);
    TakeWrites();
    EXPECT_TRUE(OEMSetUSBCharging(dev, 100));
    EXPECT_EQ(Reg(BQCHG_CONTROL), 0x0E);
    // The writes of this second call are dropped unchecked; silence is required from the third
    // call on.
    EXPECT_TRUE(OEMSetUSBCharging(dev, 100));
    TakeWrites();
    EXPECT_TRUE(OEMSetUSBCharging(dev, 100));
    EXPECT_TRUE(TakeWrites().empty()) << "same allowance";
    EXPECT_TRUE(OEMSetUSBCharging(dev, 500));
    EXPECT_EQ(Reg(BQCHG_CONTROL), 0x2C);
    EXPECT_EQ(chg()->dwUsbCurrent, 500u);
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_USB_CHARGING);
}

TEST_F(BattIfTest, UsbChargingWaitsForTheEndOfBoot)
{
    auto config = DefaultConfig();
    config.bootCompleted = false;
    Start(config, ZONE_ERROR | ZONE_INFO);
    memory().SetUsbSoftConnect(true);
    // Presets the mode being requested, so that the BATT_STATUS_NONE found below shows the refusal
    // cleared it. That is what lets the same request go through once boot is complete.
    dev->currBattStatus = BATT_STATUS_USB_CHARGING;
    TakeWrites();
    ClearLog();
    EXPECT_FALSE(OEMSetUSBCharging(dev, 500));
    EXPECT_TRUE(LogContains("[BATT] OEMSetUSBCharging: The device is not completed boot!!"));
    EXPECT_FALSE(LogContains("CHGSetUsbCharging() returns fail"));
    EXPECT_EQ(dev->currBattStatus, (DWORD)BATT_STATUS_NONE);
    EXPECT_EQ(chg()->dwUsbCurrent, 500u);
    EXPECT_TRUE(TakeWrites().empty());

    // Sets the one bit that the setter waits for and keeps the others.
    memory().SetBootStatus(memory().BootStatus() | 0x80);
    EXPECT_TRUE(OEMSetUSBCharging(dev, 500));
    EXPECT_EQ(Reg(BQCHG_CONTROL), 0x2C);
}

TEST_F(BattIfTest, BackupFieldsOfThePowerStatus)
{
    Start();
    auto& cell = board().backup();
    SYSTEM_POWER_STATUS_EX2 ps = {};

    // Charged (external power or charging mode on): the status line decides.
    cell.SetVoltage(3900);
    BackupSetChargeEnable(dev, 1);
    dev->dwBackupBattChargingMode = 1;
    ASSERT_TRUE(OEMGetBackupBatteryStatus(dev, &ps));
    EXPECT_EQ(ps.BackupBatteryFlag, BATTERY_FLAG_CHARGING);
    EXPECT_EQ(ps.BackupBatteryLifePercent, 80);
    EXPECT_NEAR(ps.BackupBatteryVoltage, 3900, 6);
    BackupSetChargeEnable(dev, 0);
    dev->dwBackupBattChargingMode = 0;
    // With the charging mode off, ACLineStatus alone selects the charged case. The same 3900 mV
    // gave 80 above and gives 100 here, so this percentage does not come from the voltage.
    ps.ACLineStatus = 1;
    ASSERT_TRUE(OEMGetBackupBatteryStatus(dev, &ps));
    EXPECT_EQ(ps.BackupBatteryFlag, BATTERY_FLAG_HIGH);
    EXPECT_EQ(ps.BackupBatteryLifePercent, 100);

    // On battery: the level from the voltage, with the fixed 10 % and 20 % thresholds.
    struct Case {
        double mv;
        BYTE flag;
    };
    // The first two lie below 3610 mV, the table's 10 % point. 3660 mV lies between 3645 (15 %)
    // and 3680 (20 %), hence low.
    const Case cases[] = {{3400, BATTERY_FLAG_CRITICAL}, {3500, BATTERY_FLAG_CRITICAL}, {3660, BATTERY_FLAG_LOW},
                          {3800, BATTERY_FLAG_HIGH}};
    ps.ACLineStatus = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mv);
        cell.SetVoltage(c.mv);
        OEMResetBackupBattery(dev);  // the first sample after a reset is taken as it is
        ASSERT_TRUE(OEMGetBackupBatteryStatus(dev, &ps));
        // Computed from the voltage reported, not from c.mv, because the measurement may be a few
        // millivolts off.
        BYTE expected = BackupVoltToPercent(ps.BackupBatteryVoltage, g_BackupLevelTable);
        EXPECT_EQ(ps.BackupBatteryLifePercent, expected);
        EXPECT_EQ(ps.BackupBatteryFlag, c.flag);
    }

    // No valid voltage: the three fields stay as they were.
    SYSTEM_POWER_STATUS_EX2 before = ps;
    // Below the lower limit of valid cell voltages, which lies near 3000 mV.
    cell.SetVoltage(2500);
    EXPECT_FALSE(OEMGetBackupBatteryStatus(dev, &ps));
    EXPECT_EQ(ps.BackupBatteryFlag, before.BackupBatteryFlag);
    EXPECT_EQ(ps.BackupBatteryLifePercent, before.BackupBatteryLifePercent);
    EXPECT_EQ(ps.BackupBatteryVoltage, before.BackupBatteryVoltage);
}

TEST_F(BattIfTest, ForwardsTheGaugeOperations)
{
    Start();
    EXPECT_TRUE(OEMIsBatteryDetected(dev));
    SYSTEM_POWER_STATUS_EX2 ps = {};
    Advance(11s);
    EXPECT_TRUE(OEMGetBatteryStatusEx2(dev, &ps));
    EXPECT_GT(ps.BatteryVoltage, 3000u);
    BATTERY_INFO info = {};
    EXPECT_TRUE(OEMGetBatteryInfo(dev->pPackDev, &info));
    EXPECT_GT(info.dwFullAvailableCapacity, 0u);
    EXPECT_TRUE(OEMBatteryUpdate(dev));
}

}  // namespace
