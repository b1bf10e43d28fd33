// The driver's load, requests and unload as the device manager and applications see them.
#include "../support/module_fixture.h"

#include "board/bq27541.h"

namespace {

class Lifecycle : public ModuleFixture {
protected:
    // A standard command of the gauge model, read the way the bus reads it.
    uint32_t GaugeWord(uint8_t command)
    {
        uint8_t lo = 0, hi = 0;
        EXPECT_TRUE(board().gauge().ReadRegister(command, lo) && board().gauge().ReadRegister(command + 1, hi));
        return lo | (hi << 8);
    }
};

TEST_F(Lifecycle, BootOnBatteryPublishesTheGaugeStatusAndNotifiesOnce)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 50;
    Boot(config);
    ASSERT_TRUE(Load());
    auto drivers = sys().deviceManager().Drivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].deviceContext, 1u);
    EXPECT_TRUE(sys().deviceManager().BatteryApisReady());
    Advance(1s);
    EXPECT_EQ(power().Count(PPN_POWERCHANGE), 1u);
    auto st = Status();
    EXPECT_EQ(st.ACLineStatus, 0);
    EXPECT_EQ(st.BatteryFlag, BATTERY_FLAG_HIGH);
    EXPECT_EQ(st.BatteryChemistry, BATTERY_CHEMISTRY_LION);
    // The driver reserves the gauge's bottom 5 % and scales the rest to 0-100.
    EXPECT_EQ(st.BatteryLifePercent, (GaugeWord(0x2C) - 5) * 100 / 95) << "StateOfCharge of the gauge";
    EXPECT_EQ(st.BatteryVoltage, GaugeWord(0x08)) << "Voltage of the gauge";
}

}  // namespace
