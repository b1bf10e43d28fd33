// The gauge poll thread and the capacity check, observed in virtual time through the
// HDQ bus counters and the gauge model.
#include <functional>
#include <iostream>
#include <map>

#include "battapi.h"
#include "support/pack_fixture.h"

namespace bq = sim::board::bq27541;
using sim::board::BusKind;

namespace {

// The low-byte registers read since the last snapshot.
std::map<uint32_t, uint64_t> ReadsSince(const std::map<std::pair<uint32_t, BusKind>, uint64_t>& before,
                                        const std::map<std::pair<uint32_t, BusKind>, uint64_t>& now) {
    std::map<uint32_t, uint64_t> diff;
    for (const auto& [key, count] : now) {
        if (key.second != BusKind::Read) continue;
        auto it = before.find(key);
        const uint64_t was = it == before.end() ? 0 : it->second;
        if (count > was) diff[key.first] = count - was;
    }
    return diff;
}

}  // namespace

class PackPollTest : public PackTest {};

TEST_F(PackPollTest, ReadsTheListInOrder100msApartThenWaits10s) {
    Boot();
    StartPack();
    EXPECT_TRUE(LogContains("[BATT] PackPollThread: hPollResetEvent received! Reset all accumulated datas!"));
    for (int i = 0; i < BQIDX_MAX; i++) {
        EXPECT_EQ(pack->wBQData[i], BQ_NO_READING) << "slot " << i;
    }

    struct Step {
        DWORD index;
        uint8_t reg;
    };
    const Step list[] = {
        {BQIDX_SOC, bq::kStateOfCharge},     {BQIDX_TEMP, bq::kTemperature},
        {BQIDX_VOLT, bq::kVoltage},          {BQIDX_AI, bq::kAverageCurrent},
        {BQIDX_RM, bq::kRemainingCapacity},  {BQIDX_FAC, bq::kFullAvailableCapacity},
        {BQIDX_TTF, bq::kTimeToFull},        {BQIDX_TTE, bq::kTimeToEmpty},
        {BQIDX_FCC, bq::kFullChargeCapacity},
    };
    for (int pass = 0; pass < 2; pass++) {
        for (const Step& s : list) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", index " << s.index);
            auto before = hdqBus().Counts();
            Advance(99ms);
            EXPECT_TRUE(ReadsSince(before, hdqBus().Counts()).empty()) << "nothing before the 100 ms are up";
            Advance(1ms);
            auto reads = ReadsSince(before, hdqBus().Counts());
            std::map<uint32_t, uint64_t> expected = {{s.reg, 1}, {s.reg + 1u, 1}};
            if (pass == 0 && s.index == BQIDX_FCC) {
                // The end of the first pass runs the capacity check, which asks for the
                // design capacity (the full-charge capacity is in the cache by now).
                expected[bq::kDesignCapacity] = 1;
                expected[bq::kDesignCapacity + 1u] = 1;
            }
            EXPECT_EQ(reads, expected);
            EXPECT_EQ(pack->wBQData[s.index], gauge().StandardCommand(s.reg));
        }
        EXPECT_TRUE(pack->bParamInit) << "the shipped pack's capacity is plausible";
        // The next pass starts 10 s after the last reading.
        auto before = hdqBus().Counts();
        Advance(9900ms);
        EXPECT_TRUE(ReadsSince(before, hdqBus().Counts()).empty());
    }
    EXPECT_EQ(LogCount("[BATT] ++ PackInitParam ++"), 1u) << "checked once per detected battery";
}

TEST_F(PackPollTest, AResetSignalForgetsEveryReadingAndRestartsThePass) {
    Boot();
    StartPack();
    Advance(300ms);  // SOC, TEMP, VOLT
    ASSERT_NE(pack->wBQData[BQIDX_VOLT], BQ_NO_READING);
    pack->wBQData[BQIDX_DCAP] = 2000;  // a reading outside the list is forgotten too

    SetEvent(pack->hPollResetEvent);
    Settle();
    EXPECT_EQ(LogCount("Reset all accumulated datas!"), 2u);
    EXPECT_EQ(pack->wBQData[BQIDX_VOLT], BQ_NO_READING);
    EXPECT_EQ(pack->wBQData[BQIDX_DCAP], BQ_NO_READING);

    hdqBus().Reset();
    Advance(100ms);
    EXPECT_EQ(Reads(bq::kStateOfCharge), 1u) << "the pass starts over";
    EXPECT_EQ(hdqBus().Total(), 2u);
}

TEST_F(PackPollTest, AFailedReadingIsLoggedWithIntervalMinusOneAndThePassGoesOn) {
    Boot(DefaultConfig(), {.mapAreas = true, .debugZone = ZONE_ERROR | ZONE_GAUGE});
    StartPack();
    Advance(200ms);
    hdqBus().faults().FailNext(1);
    Advance(100ms);  // VOLT fails
    EXPECT_EQ(pack->wBQData[BQIDX_VOLT], BQ_NO_READING);
    EXPECT_TRUE(LogContains("[BATT]BQIDX[2] : 0xffff, interval: -1"));
    EXPECT_TRUE(pack->bBattDetected) << "one lost transaction does not lose the pack";

    hdqBus().Reset();
    Advance(100ms);
    EXPECT_EQ(Reads(bq::kAverageCurrent), 1u) << "the next reading comes 100 ms later";
    EXPECT_TRUE(LogContains("[BATT]BQIDX[3] : 0x"));
    EXPECT_TRUE(LogContains(", interval: 100"));
}

TEST_F(PackPollTest, CapacityCheckEnablesImpedanceTrackOnlyOutOfRange) {
    struct Case {
        uint16_t design;
        uint16_t fullCharge;
        bool outOfRange;
    };
    // Both bounds (design -/+ design / 10) count as out of range.
    const Case cases[] = {
        {505, 456, false}, {505, 554, false}, {505, 455, true}, {505, 555, true},
        {2000, 1801, false}, {2000, 1800, true}, {2000, 2200, true}, {2000, 2199, false},
        {0, 2000, true},  // no design capacity: nothing is plausible
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fullCharge << " of " << c.design << " mAh");
        auto config = DefaultConfig();
        config.gauge.designCapacityMah = c.design;
        config.gauge.learnedFullChargeMah = c.fullCharge;
        config.gauge.impedanceTrackEnabled = false;
        Boot(config);
        StartPack();
        RunFirstPass();
        Advance(200ms);  // the check's waits

        EXPECT_TRUE(pack->bParamInit);
        EXPECT_EQ(gauge().ImpedanceTrackEnabled(), c.outOfRange);
        EXPECT_TRUE(gauge().Sealed());
        EXPECT_EQ(board().trace().Contains("unsealed", "gauge"), c.outOfRange);
        EXPECT_EQ(LogContains("[BATT] The FCC value is out of range"), c.outOfRange);
        EXPECT_EQ(LogCount("[BATT] -- PackInitParam --"), 1u);

        Advance(30s);  // later passes leave the check alone
        EXPECT_EQ(LogCount("[BATT] ++ PackInitParam ++"), 1u);
        StopPack();
        Shutdown();
    }
}

TEST_F(PackPollTest, AWrongOrMissingKeyLeavesTheGaugeSealedAndTheCheckIsRetried) {
    struct Case {
        const char* what;
        bool removeKey;
        uint32_t gaugeKey;
        const char* message;
    };
    const Case cases[] = {
        {"wrong key", false, 0x11112222, "[BATT] Battery unsealing failed!!"},
        {"no key in the registry", true, bq::kDefaultUnsealKey, "no unseal key configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = DefaultConfig();
        config.gauge.learnedFullChargeMah = 1500;
        config.gauge.impedanceTrackEnabled = false;
        config.gauge.unsealKey = c.gaugeKey;
        Boot(config);
        if (c.removeKey) {
            ASSERT_TRUE(registry().RemoveValue(BATT_DRIVER_KEY, BATT_REG_GAUGE_UNSEAL_KEY));
        }
        StartPack();
        Advance(800ms);
        hdqBus().Reset();
        Advance(300ms);  // the last reading and the check

        EXPECT_FALSE(pack->bParamInit);
        EXPECT_TRUE(gauge().Sealed());
        EXPECT_FALSE(gauge().ImpedanceTrackEnabled());
        EXPECT_EQ(LogCount(c.message), 1u);
        EXPECT_FALSE(LogContains("[BATT] -- PackInitParam --"));
        // Without a key nothing at all is sent to the Control register.
        EXPECT_EQ(Writes(bq::kControl) == 0, c.removeKey);

        Advance(10800ms);  // retried after the next pass
        EXPECT_EQ(LogCount("[BATT] ++ PackInitParam ++"), 2u);
        EXPECT_EQ(LogCount(c.message), 2u);
        StopPack();
        Shutdown();
    }
}

// With the gauge off the bus not one Control word can be read: the unseal fails there,
// and what would follow it (IT_ENABLE, the data-flash access, the reseal) is not tried.
TEST_F(PackPollTest, AnUnsealThatReadsNoControlWordFails) {
    struct Case {
        const char* what;
        std::function<BOOL(PACK_DEVICE*)> run;
    };
    const Case cases[] = {
        {"capacity check", [](PACK_DEVICE* p) { return PackInitParam(p); }},
        {"gauging parameter update", [](PACK_DEVICE* p) { return PackModifyGaugingParam(p, 37, 0x4242); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Boot();
        StartPack();
        RunFirstPass();
        Advance(200ms);
        ASSERT_TRUE(pack->bParamInit);
        // A full-charge capacity far from the design capacity makes the check unseal.
        pack->wBQData[BQIDX_FCC] = pack->wBQData[BQIDX_DCAP] / 2;
        hdqBus().SetPresent(false);
        ClearLog();

        EXPECT_FALSE(c.run(pack));
        EXPECT_EQ(LogCount("[BATT] Battery unsealing failed!!"), 1u);
        EXPECT_FALSE(LogContains("[BATT] Battery sealing failed"));
        EXPECT_FALSE(LogContains("[BATT] -- PackInitParam --"));
        StopPack();
        Shutdown();
    }
}

TEST_F(PackPollTest, ReadsTheUnsealKeyFromTheRegistry) {
    // A gauge with its own key works when the registry carries that key.
    auto config = DefaultConfig();
    config.gauge.learnedFullChargeMah = 1500;
    config.gauge.impedanceTrackEnabled = false;
    config.gauge.unsealKey = 0x0BADCAFE;
    Boot(config);
    registry().SetDword(BATT_DRIVER_KEY, BATT_REG_GAUGE_UNSEAL_KEY, 0x0BADCAFE);
    StartPack();
    Advance(1100ms);
    EXPECT_TRUE(pack->bParamInit);
    EXPECT_TRUE(gauge().ImpedanceTrackEnabled());
    EXPECT_TRUE(gauge().Sealed());
}

TEST_F(PackPollTest, SteadyStateBusTrafficStaysWithinTheGaugeRate) {
    Boot();
    StartPack();
    RunFirstPass();
    Advance(10s);  // into the second pass, after the one-time capacity check
    hdqBus().Reset();
    gauge().ResetConformance();

    Advance(10800ms);  // exactly one pass: nine readings and the 10 s pause
    const uint64_t perPass = hdqBus().Total();
    EXPECT_EQ(perPass, 18u) << "nine register pairs";
    EXPECT_EQ(hdqBus().Count(BusKind::Write), 0u);

    hdqBus().Reset();
    Advance(std::chrono::hours(1) - 10800ms);
    Advance(10800ms);
    const uint64_t perHour = hdqBus().Total();
    // 3600 s / 10.8 s = 333.3 passes.
    EXPECT_GE(perHour, 333u * 18u);
    EXPECT_LE(perHour, 334u * 18u);
    EXPECT_EQ(gauge().RateViolations(), 0u);
    for (uint8_t reg : {bq::kStateOfCharge, bq::kVoltage, bq::kFullChargeCapacity}) {
        EXPECT_GE(gauge().CommandReads(reg), 333u);
    }
    std::cout << "[ figures  ] gauge poll traffic: " << perPass << " HDQ transactions per pass, " << perHour
              << " per hour, " << gauge().RateViolations() << " rate findings\n";
    RecordProperty("transactions_per_pass", std::to_string(perPass));
    RecordProperty("transactions_per_hour", std::to_string(perHour));
}
