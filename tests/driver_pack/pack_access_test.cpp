// Gauge record, HDQ access, the reading cache and battery detection, against the
// simulated bq27541 on the simulated HDQ bus.
#include "support/pack_fixture.h"

namespace bq = sim::board::bq27541;
using sim::board::BusKind;

class PackAccessTest : public PackTest {};

TEST_F(PackAccessTest, DetectsABq27541AndRefusesOtherDeviceTypes) {
    Boot();
    StartPack();
    EXPECT_TRUE(pack->bBattDetected);
    EXPECT_TRUE(LogContains("[BATT] battery is detected to BQ27541 type!"));
    EXPECT_TRUE(LogContains("[BATT] PackInit:  Battery is detected!"));

    struct Case {
        uint16_t deviceType;
        bool detected;
    };
    const Case cases[] = {{0x0541, true}, {0x0520, false}, {0x0500, false}, {0x0000, false}, {0x0541, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device type 0x" << std::hex << c.deviceType);
        gauge().SetDeviceType(c.deviceType);
        pack->bBattDetected = FALSE;
        pack->bParamInit = TRUE;
        pack->wBQData[BQIDX_ID] = 0x1234;
        ClearLog();

        EXPECT_EQ(PackDetectBattery(pack), c.detected ? TRUE : FALSE);
        EXPECT_EQ(pack->bBattDetected, c.detected ? TRUE : FALSE);
        EXPECT_FALSE(pack->bParamInit) << "a new detection runs the capacity check again";
        EXPECT_EQ(LogContains("battery is detected to BQ27541 type!"), c.detected);
        if (!c.detected) {
            EXPECT_EQ(pack->wBQData[BQIDX_ID], BQ_NO_READING);
        }
    }
}

TEST_F(PackAccessTest, StartsUndetectedWithAForeignGauge) {
    auto config = DefaultConfig();
    config.gauge.deviceType = 0x0520;
    Boot(config);
    pack = PackInit(nullptr);
    ASSERT_NE(pack, nullptr) << "an unknown gauge is no reason to fail the start";
    EXPECT_FALSE(pack->bBattDetected);
    EXPECT_EQ(pack->wBQData[BQIDX_ID], BQ_NO_READING);
    EXPECT_TRUE(LogContains("[BATT] PackInit:  Battery is not detected!"));
    for (int i = 0; i < BQIDX_MAX; i++) {
        EXPECT_EQ(pack->wBQData[i], BQ_NO_READING) << "slot " << i;
    }
}

// The status can be asked for before the poll thread has run once (the driver's start
// evaluates it right after the gauge is started): it then comes from the gauge, not
// from the zero fill of the new record.
TEST_F(PackAccessTest, ReadingsAskedForBeforeTheFirstPollComeFromTheGauge) {
    Boot();
    pack = PackInit(nullptr);
    ASSERT_NE(pack, nullptr);
    ASSERT_TRUE(pack->bBattDetected);

    SYSTEM_POWER_STATUS_EX2 status = {};
    ASSERT_TRUE(PackGetBatteryStatusEx2(pack, &status));
    EXPECT_EQ(status.BatteryVoltage, gauge().StandardCommand(bq::kVoltage));
    EXPECT_EQ(status.BatteryTemperature, gauge().StandardCommand(bq::kTemperature) - 2730u);
    EXPECT_EQ(status.BatteryLifePercent, (gauge().StandardCommand(bq::kStateOfCharge) - 5) * 100 / 95);
    BATTERY_INFO info = {};
    ASSERT_TRUE(PackGetBatteryInfo(pack, &info));
    EXPECT_EQ(info.dwFullAvailableCapacity, gauge().StandardCommand(bq::kFullAvailableCapacity));
}

TEST_F(PackAccessTest, DetectionOfADetectedBatteryTouchesNothing) {
    Boot();
    StartPack();
    pack->bParamInit = TRUE;
    hdqBus().Reset();
    EXPECT_TRUE(PackDetectBattery(pack));
    EXPECT_EQ(hdqBus().Total(), 0u);
    EXPECT_TRUE(pack->bParamInit);
}

TEST_F(PackAccessTest, CachedReadingsCostNoBusTrafficUntilTheyAreMissing) {
    Boot();
    StartPack();  // the poll thread's reset has made every slot BQ_NO_READING
    ASSERT_EQ(pack->wBQData[BQIDX_CC], BQ_NO_READING);
    hdqBus().Reset();

    const WORD cycles = PackGetBQData(pack, BQIDX_CC);
    EXPECT_EQ(cycles, gauge().StandardCommand(bq::kCycleCount));
    EXPECT_EQ(pack->wBQData[BQIDX_CC], cycles);
    EXPECT_EQ(PackGetBQData(pack, BQIDX_CC), cycles);
    EXPECT_EQ(Reads(bq::kCycleCount), 1u) << "the second request is served from the cache";
    EXPECT_EQ(Reads(bq::kCycleCount + 1), 1u);

    // A gauge answer of exactly 0xFFFF (TimeToFull while not charging) looks like a
    // missing reading, so a request goes to the gauge again, but never more often than
    // the gauge allows, twice a second. (Between two passes of the poll thread, which
    // reads it too.)
    ASSERT_EQ(gauge().StandardCommand(bq::kTimeToFull), 0xFFFF);
    RunFirstPass();
    Advance(1s);
    hdqBus().Reset();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(PackGetBQData(pack, BQIDX_TTF), 0xFFFF);
    }
    EXPECT_EQ(Reads(bq::kTimeToFull), 2u);
    Advance(999ms);
    EXPECT_EQ(PackGetBQData(pack, BQIDX_TTF), 0xFFFF);
    EXPECT_EQ(Reads(bq::kTimeToFull), 2u);
    Advance(1ms);
    EXPECT_EQ(PackGetBQData(pack, BQIDX_TTF), 0xFFFF);
    EXPECT_EQ(Reads(bq::kTimeToFull), 3u);
    EXPECT_EQ(gauge().RateViolations(), 0u);

    // PackGetRawData never writes the cache.
    pack->wBQData[BQIDX_VOLT] = 1234;
    EXPECT_NE(PackGetRawData(pack, BQIDX_VOLT), 1234);
    EXPECT_EQ(pack->wBQData[BQIDX_VOLT], 1234);

    // Indices outside the cache are refused by the cached path.
    EXPECT_EQ(PackGetBQData(pack, BQIDX_MAX), BQ_NO_READING);
}

TEST_F(PackAccessTest, ControlPairReadsSendTheirSubcommandOnlyForCtrlAndId) {
    Boot();
    StartPack();
    struct Case {
        DWORD index;
        bool sendsSubcommand;
        uint16_t expected;
    };
    const uint16_t status = gauge().ControlStatus();
    // The gauge answers a plain Control read with the answer of the last subcommand:
    // after DEVICE_TYPE that is still the device type, which shows that index 23 and
    // the indices above 24 send none of their own.
    const Case cases[] = {
        {BQIDX_ID, true, 0x0541}, {23, false, 0x0541},  {25, false, 0x0541},      {200, false, 0x0541},
        {BQIDX_CTRL, true, status}, {23, false, status}, {0xFFFFFFFF, false, status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index);
        hdqBus().Reset();
        EXPECT_EQ(PackGetRawData(pack, c.index), c.expected);
        EXPECT_EQ(Writes(bq::kControl), c.sendsSubcommand ? 1u : 0u);
        EXPECT_EQ(Writes(bq::kControl + 1), c.sendsSubcommand ? 1u : 0u);
        EXPECT_EQ(Reads(bq::kControl), 1u);
        EXPECT_EQ(Reads(bq::kControl + 1), 1u);
        EXPECT_EQ(hdqBus().Total(), c.sendsSubcommand ? 4u : 2u);
    }
    EXPECT_TRUE(status & BQ_CTRL_STATUS_SS) << "the gauge ships sealed";
}

TEST_F(PackAccessTest, SuspendGuardServesTheCacheWithoutTouchingTheBus) {
    Boot();
    StartPack();
    memory().SetCritSuspendPending(1);
    hdqBus().SetPresent(false);  // the gauge is gone, which the guard must not notice
    hdqBus().Reset();
    pack->wBQData[BQIDX_VOLT] = 3777;
    ClearLog();

    EXPECT_EQ(PackGetRawData(pack, BQIDX_VOLT), 3777);
    EXPECT_EQ(PackGetRawData(pack, BQIDX_ID), BQ_NO_READING) << "the slot the reset left";
    EXPECT_EQ(PackGetRawData(pack, 40), BQ_NO_READING) << "no cache slot: no value";
    EXPECT_EQ(PackGetBQData(pack, BQIDX_TEMP), BQ_NO_READING);
    EXPECT_EQ(hdqBus().Total(), 0u);
    EXPECT_TRUE(pack->bBattDetected);
    EXPECT_EQ(LogCount("[BATT] skip read battery during suspending"), 4u);

    // Once the suspend is over the missing gauge is noticed at the next reads.
    memory().SetCritSuspendPending(0);
    for (int i = 0; i < PACK_DETECT_LOSS_READS; i++) {
        EXPECT_EQ(PackGetRawData(pack, BQIDX_VOLT), BQ_NO_READING);
    }
    EXPECT_FALSE(pack->bBattDetected);
}

// A lost transaction is not a pack taken out: detection goes only after
// PACK_DETECT_LOSS_READS failed readings in a row, and a good reading in between
// starts the count again.
TEST_F(PackAccessTest, FailedTransactionsInARowClearDetection) {
    Boot();
    StartPack();
    struct Case {
        const char* what;
        DWORD index;
        bool detectedBefore;
        bool writeFailMessage;
    };
    // FailNext fails the first transaction of each read: the read of a plain reading,
    // the subcommand write of a Control reading.
    const Case cases[] = {
        {"reading", BQIDX_VOLT, true, false},
        {"subcommand of a detected battery", BQIDX_CTRL, true, true},
        {"subcommand during detection", BQIDX_ID, false, false},
    };
    g_dwDebugZone = ZONE_ERROR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pack->bBattDetected = c.detectedBefore ? TRUE : FALSE;
        ClearLog();
        for (int i = 1; i <= PACK_DETECT_LOSS_READS; i++) {
            hdqBus().faults().FailNext(1);
            EXPECT_EQ(PackGetRawData(pack, c.index), BQ_NO_READING);
            EXPECT_EQ(pack->bBattDetected != FALSE, c.detectedBefore && i < PACK_DETECT_LOSS_READS) << "failure " << i;
        }
        EXPECT_EQ(LogContains("[BATT] PackGetRawData: WriteData16 returns fail!"), c.writeFailMessage);
        EXPECT_NE(PackGetRawData(pack, BQIDX_VOLT), BQ_NO_READING) << "a good reading restarts the count";
    }

    // The next detection finds the battery again.
    pack->bBattDetected = FALSE;
    pack->bParamInit = TRUE;
    EXPECT_TRUE(PackDetectBattery(pack));
    EXPECT_FALSE(pack->bParamInit);
}

TEST_F(PackAccessTest, InitFailsCleanlyWithoutTheBusTableOrThePollThread) {
    struct Case {
        const char* what;
        bool refuseTable;
        bool failThread;
        const char* message;
    };
    const Case cases[] = {
        {"HDQ driver refuses its direct table", true, false, "[BATT] Cannot open HDQ handle!"},
        {"poll thread cannot be created", false, true, "[BATT] PackInit: Cannot create PackPollThread!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = DefaultConfig();
        config.hdqRefusesTable = c.refuseTable;
        Boot(config);
        const size_t allocations = kernel().LiveAllocations();
        const size_t threads = kernel().LiveThreadCount();
        if (c.failThread) {
            kernel().faults("CreateThread", sim::ce::RoutineTarget(PackPollThread)).FailAtRate(1.0, 0);
        }

        EXPECT_EQ(PackInit(nullptr), nullptr);
        EXPECT_TRUE(LogContains(c.message));
        EXPECT_EQ(kernel().LiveAllocations(), allocations) << "the record and the client are released";
        EXPECT_EQ(hdq().OpenHandles(), 0u) << "the HDQ1: handle is closed";
        Settle();
        EXPECT_EQ(kernel().LiveThreadCount(), threads);
        kernel().ClearFaults();
        Shutdown();
    }
}

TEST_F(PackAccessTest, DeinitEndsThePollThreadAndReleasesEverything) {
    auto config = DefaultConfig();
    config.gauge.learnedFullChargeMah = 1500;  // out of range: the check unseals and waits
    config.gauge.impedanceTrackEnabled = false;
    Boot(config);
    const size_t allocations = kernel().LiveAllocations();
    const size_t threads = kernel().LiveThreadCount();

    StartPack();
    EXPECT_EQ(kernel().LiveThreadCount(), threads + 1);
    EXPECT_EQ(hdq().OpenHandles(), 1u);

    // Stop in the middle of the capacity check (its 100 ms wait after sealing): the
    // check runs to its end, then the thread leaves.
    Advance(950ms);
    StopPack();
    EXPECT_EQ(kernel().LiveThreadCount(), threads);
    EXPECT_EQ(kernel().LiveAllocations(), allocations);
    EXPECT_EQ(hdq().OpenHandles(), 0u);
    EXPECT_TRUE(gauge().ImpedanceTrackEnabled());
    EXPECT_TRUE(gauge().Sealed());

    PackDeinit(nullptr);  // nothing to do

    // The driver can be started again on the same board.
    StartPack();
    EXPECT_TRUE(pack->bBattDetected);
}
