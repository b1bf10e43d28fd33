// Status derivation: the battery fields of the power status and the two battery
// information records.
#include <cstring>
#include <vector>

#include "support/pack_fixture.h"

namespace bq = sim::board::bq27541;

namespace {

// Checks how the pack functions turn gauge readings into the power status and the two battery
// information records. The readings sit in pack->wBQData, put there by a first pass or by the test
// itself, which then calls a PackGet function and compares record, return value and log with
// expected results. A slot holding BQ_NO_READING triggers a refill from the gauge, so a test that
// needs a reading to stay missing first takes the gauge off the bus or sets a critical suspend
// pending. Where untouched and zeroed bytes must be told apart, the record is filled with 0xA5
// beforehand.
SYSTEM_POWER_STATUS_EX2 Prefilled() {
    SYSTEM_POWER_STATUS_EX2 status;
    std::memset(&status, 0xA5, sizeof(status));
    return status;
}

// Writes the low byte first, so 3876 (0x0F24) is stored as 24 0F. The index is unchecked: the
// vector must already reach past at + 1.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint16_t v) {
    bytes[at] = v & 0xFF;
    bytes[at + 1] = v >> 8;
}
// Same byte order over four bytes: 0xFFFF becomes FF FF 00 00.
void PutDword(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = (v >> (8 * i)) & 0xFF;
}

}  // namespace

class PackStatusTest : public PackTest {
protected:
    // Fills the cache as the poll thread leaves it, with chosen readings.
    void SetReadings(std::initializer_list<std::pair<DWORD, WORD>> readings) {
        // Slots that are not listed keep their previous content, so a looping test has to list
        // every reading its cases change.
        for (auto [index, value] : readings) pack->wBQData[index] = value;
    }
};

TEST_F(PackStatusTest, FillsTheBatteryFieldsFromTheCacheWithoutBusTraffic) {
    Boot();
    StartPack();
    RunFirstPass();
    // The first pass reads the gauge itself, so its accesses are dropped here and Total() counts
    // the status call alone.
    hdqBus().Reset();

    SYSTEM_POWER_STATUS_EX2 status = Prefilled();
    ASSERT_TRUE(PackGetBatteryStatusEx2(pack, &status));
    EXPECT_EQ(hdqBus().Total(), 0u) << "every reading comes from the poll thread's cache";

    // The shipped pack, half charged and idle: discharging at the idle load.
    const WORD ai = pack->wBQData[BQIDX_AI];
    // Bit 15 is the sign of the 16-bit reading. The test stops if it is clear, because the
    // subtraction below yields a magnitude only for a negative value.
    ASSERT_TRUE(ai & 0x8000) << "discharging";
    // Two's complement magnitude: a reading of 0xFF9C gives 0x10000 - 0xFF9C = 100 mA.
    const DWORD current = 0x10000 - ai;
    EXPECT_EQ(status.BatteryCurrent, current);
    EXPECT_EQ(status.BatteryAverageCurrent, current);
    EXPECT_EQ(status.BatteryAverageInterval, 1000u);
    EXPECT_EQ(status.BatteryVoltage, pack->wBQData[BQIDX_VOLT]);
    // Ties the cached value to the simulated pack, because the comparison above would also pass
    // with a wrong voltage in the cache.
    EXPECT_NEAR(status.BatteryVoltage, board().pack().TerminalMv(), 20);
    // The gauge counts tenths of a kelvin, the status tenths of a degree Celsius: 2982 (298.2 K)
    // becomes 252 (25.2 degC).
    EXPECT_EQ(status.BatteryTemperature, pack->wBQData[BQIDX_TEMP] - 2730u);
    // The lowest 5 percent count as empty and the other 95 are stretched over 0 to 100: a reading
    // of 50 gives 45 * 100 / 95 = 47 in integer division.
    EXPECT_EQ(status.BatteryLifePercent, (pack->wBQData[BQIDX_SOC] - 5) * 100 / 95);
    // mAh times 3600 divided by mA gives seconds: 1000 mAh at 100 mA last 36000 s. The full life
    // time uses the same formula with the full charge capacity.
    EXPECT_EQ(status.BatteryLifeTime, pack->wBQData[BQIDX_RM] * 3600u / current);
    EXPECT_EQ(status.BatteryFullLifeTime, pack->wBQData[BQIDX_FCC] * 3600u / current);
    // The caller's fields are left alone.
    EXPECT_EQ(status.ACLineStatus, 0xA5);
    EXPECT_EQ(status.BatteryFlag, 0xA5);
    EXPECT_EQ(status.BackupBatteryFlag, 0xA5);
    EXPECT_EQ(status.BatterymAHourConsumed, 0xA5A5A5A5u);
    EXPECT_EQ(status.BatteryChemistry, 0xA5);
}

TEST_F(PackStatusTest, DerivesPercentCurrentLifeTimesAndTemperature) {
    Boot();
    StartPack();
    struct Case {
        WORD soc, ai, rm, fcc, temp;
        BYTE percent;
        DWORD current, lifeTime, fullLifeTime, temperature;
    };
    // Expected for both life times when the current is zero or positive, since neither can be
    // computed without a discharge current.
    const DWORD unknown = BATTERY_LIFE_UNKNOWN;
    // A charge of 4 lies below the compensation and must end at 0, not wrap around. 0x8000 is the
    // most negative current; its magnitude 32768 no longer fits a signed 16-bit value, and 1200 *
    // 3600 / 32768 = 131.8 is cut to 131.
    const Case cases[] = {
        // State of charge rescaled with a compensation of 5.
        {4, 0, 1000, 2000, 2982, 0, 0, unknown, unknown, 252},
        {5, 0, 1000, 2000, 2982, 0, 0, unknown, unknown, 252},
        {6, 0, 1000, 2000, 2982, 1, 0, unknown, unknown, 252},
        {50, 0, 1000, 2000, 2982, 47, 0, unknown, unknown, 252},
        {100, 0, 1000, 2000, 2982, 100, 0, unknown, unknown, 252},
        {0x0132, 0, 1000, 2000, 2982, 47, 0, unknown, unknown, 252},  // low byte 50 used
        // Current sign and life times.
        {50, 0xFF9C, 1000, 2000, 2981, 47, 100, 36000, 72000, 251},  // -100 mA discharging
        {50, 0x0064, 1000, 2000, 2981, 47, 100, unknown, unknown, 251},  // +100 mA charging
        {50, 0xFDA8, 1200, 1800, 2981, 47, 600, 7200, 10800, 251},  // -600 mA
        {50, 0x8000, 1200, 1800, 2981, 47, 32768, 131, 197, 251},
        // Temperature below 0 degC is negative.
        {50, 0, 1000, 2000, 2700, 47, 0, unknown, unknown, static_cast<DWORD>(-30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "soc " << c.soc << ", ai 0x" << std::hex << c.ai);
        SetReadings({{BQIDX_SOC, c.soc}, {BQIDX_AI, c.ai}, {BQIDX_RM, c.rm}, {BQIDX_FCC, c.fcc},
                     {BQIDX_TEMP, c.temp}, {BQIDX_VOLT, 3800}});
        SYSTEM_POWER_STATUS_EX2 status = Prefilled();
        ASSERT_TRUE(PackGetBatteryStatusEx2(pack, &status));
        EXPECT_EQ(status.BatteryLifePercent, c.percent);
        EXPECT_EQ(status.BatteryCurrent, c.current);
        EXPECT_EQ(status.BatteryAverageCurrent, c.current);
        EXPECT_EQ(status.BatteryLifeTime, c.lifeTime);
        EXPECT_EQ(status.BatteryFullLifeTime, c.fullLifeTime);
        // The field is unsigned, so 2700 - 2730 is expected as the DWORD pattern of -30.
        EXPECT_EQ(status.BatteryTemperature, c.temperature);
        EXPECT_EQ(status.BatteryVoltage, 3800u);
    }
}

TEST_F(PackStatusTest, MissingReadingsFailTheStatusInsteadOfEnteringTheFormulas) {
    Boot();
    StartPack();
    struct Case {
        DWORD missing;
        WORD ai;  // the current decides whether the capacities are needed
        bool ok;
        const char* message;
    };
    // RM and FCC appear twice: at 0xFF9C (-100 mA) their absence fails the call, at a positive or
    // zero current it does not.
    const Case cases[] = {
        {BQIDX_SOC, 0xFF9C, false, "can't get BQIDX_SOC!"},
        {BQIDX_AI, 0xFF9C, false, "can't get BQIDX_AI!"},
        {BQIDX_VOLT, 0xFF9C, false, "can't get BQIDX_VOLT!"},
        {BQIDX_TEMP, 0xFF9C, false, "can't get BQIDX_TEMP!"},
        {BQIDX_RM, 0xFF9C, false, "can't get BQIDX_RM!"},
        {BQIDX_FCC, 0xFF9C, false, "can't get BQIDX_FCC!"},
        // Not discharging, the capacities enter no formula.
        {BQIDX_RM, 0x0064, true, nullptr},
        {BQIDX_FCC, 0x0000, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "missing index " << c.missing);
        SetReadings({{BQIDX_SOC, 50}, {BQIDX_AI, c.ai}, {BQIDX_RM, 1000}, {BQIDX_FCC, 2000},
                     {BQIDX_TEMP, 2981}, {BQIDX_VOLT, 3800}});
        // Overwritten after the complete set is stored, so exactly one reading is missing in each
        // case.
        pack->wBQData[c.missing] = BQ_NO_READING;
        // The refill from the gauge fails too.
        hdqBus().SetPresent(false);
        // Set again for each case because a FALSE flag makes the call fail at detection, as the
        // end of this test shows, before the missing reading matters.
        pack->bBattDetected = TRUE;
        ClearLog();
        SYSTEM_POWER_STATUS_EX2 status = Prefilled();
        EXPECT_EQ(PackGetBatteryStatusEx2(pack, &status), c.ok ? TRUE : FALSE);
        if (c.message) {
            EXPECT_TRUE(LogContains(std::string("ERROR: drivers\\battery\\bq27000\\batt_pack line ")));
            EXPECT_TRUE(LogContains(std::string("[BATT] PackGetBatteryStatusEx2: ") + c.message));
        }
        if (c.missing == BQIDX_SOC) {
            EXPECT_EQ(status.BatteryLifePercent, 0xA5) << "a missing charge level is not turned into a value";
        }
        // The charge level is converted before the current is looked at, so a failed call can
        // leave a partly filled status behind: 47 from the reading of 50.
        if (c.missing == BQIDX_AI) {
            EXPECT_EQ(status.BatteryLifePercent, 47) << "fields before the failing step keep their values";
        }
        hdqBus().SetPresent(true);
    }

    // The cache is still that of the last case, which succeeded, so it is the cleared flag that
    // fails this call.
    pack->bBattDetected = FALSE;
    ClearLog();
    SYSTEM_POWER_STATUS_EX2 status = Prefilled();
    EXPECT_FALSE(PackGetBatteryStatusEx2(pack, &status));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfoEx2: Battery detection failed! or battery data does not filled!"));
}

TEST_F(PackStatusTest, BatteryInfoCarriesTheFullAvailableCapacity) {
    Boot();
    StartPack();
    RunFirstPass();
    BATTERY_INFO info;
    // Any byte the call leaves unwritten shows up as 0xA5 in the comparison of the full 72 bytes.
    std::memset(&info, 0xA5, sizeof(info));
    ASSERT_TRUE(PackGetBatteryInfo(pack, &info));
    std::vector<uint8_t> expected(72, 0);
    // The capacity fills the first four bytes and the other 68 must be zero.
    PutDword(expected, 0, pack->wBQData[BQIDX_FAC]);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + 72),
              expected);
    EXPECT_TRUE(LogContains("[BATT] +++ PackGetBatteryInfo +++"));

    // No reading: the record is zeroed and the call fails.
    pack->wBQData[BQIDX_FAC] = BQ_NO_READING;
    // Without this the empty slot could be refilled from the gauge and the call would succeed.
    hdqBus().SetPresent(false);
    std::memset(&info, 0xA5, sizeof(info));
    EXPECT_FALSE(PackGetBatteryInfo(pack, &info));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfo:  can't get BQIDX_FAC!"));
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + 72),
              std::vector<uint8_t>(72, 0));

    EXPECT_FALSE(PackGetBatteryInfo(pack, nullptr));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfo pInfoEx is invalid parameter!!"));
}

TEST_F(PackStatusTest, ExtendedBatteryInfoByteByByte) {
    Boot();
    StartPack();
    // A bq27541, sealed, discharging, unless a case says otherwise.
    struct Case {
        // The initializers describe the discharging case, so a row names only what differs. The
        // id, rm, dcap, tte and ttf members go into the cache; remaining, estimated and charging
        // are what the record must then hold.
        const char* what;
        WORD id = 0x0541;
        WORD rm = 1200;
        WORD dcap = 2000;
        WORD tte = 95;
        WORD ttf = 0xFFFF;
        bool sealed = true;
        bool named = true;
        WORD remaining = 1200;
        DWORD estimated = 95;
        DWORD charging = 0xFFFF;
    };
    // One of the two times may be missing and is then reported as 0xFFFF. A remaining capacity
    // above the design capacity is cut to it, 2100 to 2000. An unknown device type leaves the name
    // empty without failing the call.
    const Case cases[] = {
        {.what = "discharging"},
        {.what = "charging", .tte = 0xFFFF, .ttf = 40, .estimated = 0xFFFF, .charging = 40},
        {.what = "unsealed", .sealed = false},
        {.what = "remaining above design", .rm = 2100, .remaining = 2000},
        {.what = "foreign device type", .id = 0x0520, .named = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on the gauge because this state does not come from the cache.
        gauge().SetSealed(c.sealed);
        SetReadings({{BQIDX_ID, c.id}, {BQIDX_VOLT, 3876}, {BQIDX_AI, 0xFF9C}, {BQIDX_DCAP, c.dcap},
                     {BQIDX_RM, c.rm}, {BQIDX_TTE, c.tte}, {BQIDX_TTF, c.ttf}});
        BATTERY_INFO_EX info;
        std::memset(&info, 0xA5, sizeof(info));
        // The readings come from the cache as set (a 0xFFFF slot stays missing: with a
        // critical suspend pending no refill reaches the gauge); the sealed state and
        // the serial number are read from the gauge.
        memory().SetCritSuspendPending(1);
        ASSERT_TRUE(PackGetBatteryInfoEx(pack, &info));
        memory().SetCritSuspendPending(0);

        // The shipped pack's block A date code TB20250612-0042BQ541: year 25, week 24
        // (day 163 of 2025), sequence 0042.
        std::vector<uint8_t> expected(104, 0);
        // Eight bytes are the seven characters and the terminator; for a foreign type the field
        // stays all zero.
        if (c.named) std::memcpy(&expected[8], "BQ27541", 8);
        std::memcpy(&expected[24], "25240042", 9);
        expected[56] = c.sealed ? 1 : 0;
        PutWord(expected, 58, 3876);
        // The magnitude of the cached 0xFF9C; the sign does not reach the record.
        PutWord(expected, 60, 100);
        PutWord(expected, 62, c.remaining);
        PutWord(expected, 64, c.dcap);
        // Both times are 32-bit fields, so a missing 16-bit reading appears as 0x0000FFFF and not
        // as 0xFFFFFFFF.
        PutDword(expected, 68, c.estimated);
        PutDword(expected, 72, c.charging);
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + 104),
                  expected);
    }
}

TEST_F(PackStatusTest, ExtendedBatteryInfoStopsAtTheFirstMissingReading) {
    Boot();
    StartPack();
    struct Case {
        DWORD missing;
        const char* message;
    };
    // TTF is missing in every row, which only matters in the last one: with TTE gone as well,
    // neither time is left and the call fails.
    const Case cases[] = {
        {BQIDX_ID, "[BATT] PackGetBatteryInfoEx: can't get ID"},
        {BQIDX_VOLT, "[BATT] PackGetBatteryInfoEx: can't get BQIDX_VOLT!"},
        {BQIDX_AI, "[BATT] PackGetBatteryInfoEx: can't get BQIDX_AI!"},
        {BQIDX_DCAP, "[BATT] PackGetBatteryInfoEx: can't get BQIDX_DCAP!"},
        {BQIDX_RM, "[BATT] PackGetBatteryInfoEx: can't get BQIDX_RM!"},
        {BQIDX_TTE, "[BATT] PackGetBatteryInfoEx: can't get BQIDX_TTF!"},  // TTF is missing too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetReadings({{BQIDX_ID, 0x0541}, {BQIDX_VOLT, 3876}, {BQIDX_AI, 0xFF9C}, {BQIDX_DCAP, 2000},
                     {BQIDX_RM, 1200}, {BQIDX_TTE, 95}, {BQIDX_TTF, 0xFFFF}});
        pack->wBQData[c.missing] = BQ_NO_READING;
        // With a critical suspend pending the refill of the missing slot makes no bus
        // access, while the sealed-state read still goes to the gauge.
        memory().SetCritSuspendPending(1);
        // Cleared per case so that a message from an earlier row cannot satisfy the check.
        ClearLog();
        BATTERY_INFO_EX info;
        std::memset(&info, 0xA5, sizeof(info));
        EXPECT_FALSE(PackGetBatteryInfoEx(pack, &info));
        EXPECT_TRUE(LogContains(c.message));
        // The buffer held 0xA5, so a zero here means the record was cleared and the failing call
        // never got as far as the serial number.
        EXPECT_EQ(info.szSerialNumber[0], 0) << "the serial number is read last";
        EXPECT_EQ(info.reserved4[0], 0) << "zeroed first";
        memory().SetCritSuspendPending(0);
    }

    // A gauge that neither charges nor discharges answers 65535 to both times.
    board().pack().SetLoad(0.0);
    ASSERT_EQ(gauge().StandardCommand(bq::kTimeToEmpty), 0xFFFF);
    ASSERT_EQ(gauge().StandardCommand(bq::kTimeToFull), 0xFFFF);
    SetReadings({{BQIDX_ID, 0x0541}, {BQIDX_VOLT, 3876}, {BQIDX_AI, 0}, {BQIDX_DCAP, 2000}, {BQIDX_RM, 1200},
                 {BQIDX_TTE, 0xFFFF}, {BQIDX_TTF, 0xFFFF}});
    ClearLog();
    BATTERY_INFO_EX idle;
    EXPECT_FALSE(PackGetBatteryInfoEx(pack, &idle));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfoEx: can't get BQIDX_TTF!"));

    // The sealed state is read fresh from the gauge; a failed read ends the call.
    SetReadings({{BQIDX_ID, 0x0541}});
    // Both times are still missing in the cache, so the message about the sealed state also shows
    // that it is read before them.
    hdqBus().SetPresent(false);
    BATTERY_INFO_EX info;
    EXPECT_FALSE(PackGetBatteryInfoEx(pack, &info));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfoEx: can't get sealed info!"));
    hdqBus().SetPresent(true);

    EXPECT_FALSE(PackGetBatteryInfoEx(pack, nullptr));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfoEx pInfoEx is invalid parameter!!"));
}
