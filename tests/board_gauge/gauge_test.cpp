// The bq27541 model reached over "HDQ1:" the way the battery driver reaches it, through
// the direct-call table and through the file interface.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gauge_board.h"

namespace sim::board::testing {
namespace {

using namespace bq27541;

// Its current ignores the pack's state, so a test can work out the charge by hand: 1000 mA for 30
// minutes adds 500 mAh.
struct ConstantCharge final : ChargeSource {
    double ma;
    explicit ConstantCharge(double m) : ma(m) {}
    double ChargeCurrentMa(const PackSnapshot&) override { return ma; }
    // Supplying exactly the load keeps it off the pack, so the pack's net current equals ma
    // whatever load is set.
    double SystemSupplyMa(const PackSnapshot& p) override { return p.loadMa; }
};

// The complement of the byte sum modulo 256, taken over the whole block. For the block holding 4,
// 'S', 'N', '4', '2' the sum is 267, which wraps to 0x0B, so the checksum is 0xF4. An all-zero
// block gives 0xFF.
uint8_t Checksum(const Block& b) {
    uint8_t sum = 0;
    for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
    return static_cast<uint8_t>(0xFF - sum);
}

// Members are public: the data-flash cases below are lambdas that take the fixture.
class GaugeOverHdq : public ::testing::TestWithParam<Path> {
public:
    GaugeOverHdq() : client(GetParam()) {}

    // The unseal sequence: CONTROL_STATUS, then the key, low word first.
    void Unseal(uint32_t key = kDefaultUnsealKey) {
        ASSERT_TRUE(client.Control(kControlStatus));
        // The casts split the key into its 16-bit halves: the default key goes out as 0x0414 and
        // then 0x3672, the pair the key test below writes by hand. A failed ASSERT here leaves
        // just this helper, so a caller that depends on the result has to check the seal itself.
        ASSERT_TRUE(client.Write16(kControl, static_cast<uint16_t>(key)));
        ASSERT_TRUE(client.Write16(kControl, static_cast<uint16_t>(key >> 16)));
    }
    // A failed transaction comes back as 0xFFFF, so every status bit reads as set.
    uint16_t Status() { return client.Control(kControlStatus).value_or(0xFFFF); }
    // Reads the open block through the bus registers, which can differ from what the gauge has
    // stored; ManufacturerBlock() and DataFlash() give the stored side. EXPECT is used because a
    // fatal assertion needs a function returning void.
    Block ReadBlock() {
        Block b{};
        for (uint8_t i = 0; i < kBlockDataSize; ++i) EXPECT_TRUE(client.Read8(kBlockData + i, b[i]));
        return b;
    }
    // Fills the block registers and no more. The bytes reach data flash when a matching checksum
    // is then written to kBlockDataChecksum, so callers do that last.
    void WriteBlock(const Block& b) {
        for (uint8_t i = 0; i < kBlockDataSize; ++i) ASSERT_TRUE(client.Write8(kBlockData + i, b[i]));
    }
    // Call this after Unseal(); on a sealed gauge the same three writes open nothing readable.
    // Zero in the control register selects access by subclass, and the block number goes last
    // because writing it opens the block of the subclass chosen before.
    void OpenUnsealed(uint8_t subclass, uint8_t block) {
        ASSERT_TRUE(client.Write8(kBlockDataControl, 0x00));
        ASSERT_TRUE(client.Write8(kDataFlashClass, subclass));
        ASSERT_TRUE(client.Write8(kDataFlashBlock, block));
    }

    // Declared before client, so it is constructed first and destroyed last: the client needs the
    // board's "HDQ1:" from its constructor on.
    GaugeBoard board;
    HdqClient client;
};

TEST_P(GaugeOverHdq, StandardCommandsAreComputedFromThePack) {
    ASSERT_TRUE(client.ok());
    board.pack.SetSoc(60);
    board.pack.SetLoad(LoadLevel::Busy);
    board.pack.SetCycleCount(12);
    board.Advance(10 * 60 * 1000);
    // Ten minutes at 300 mA take 50 mAh from the 1320 mAh that 60 percent of 2200 gives, leaving
    // rm at 1270 mAh. Transactions take no virtual time by default, so the reads below belong to
    // the same instant as this snapshot.
    const PackSnapshot p = board.pack.Snapshot();
    const double rm = p.socPercent / 100.0 * 2200.0;
    struct Case {
        uint8_t command;
        uint16_t expected;
    };
    // Currents are signed 16-bit values carried in an unsigned word, so -300 mA reads as 0xFED4. A
    // time that does not apply reads as 0xFFFF: there is no time to full while discharging, and
    // none to empty at a rate of 0. With 1270 mAh left, the time to empty is 254 minutes at 300 mA
    // and 152 at 500 mA, rounded down.
    const Case cases[] = {
        {kStateOfCharge, static_cast<uint16_t>(std::lround(p.socPercent))},
        {kTemperature, 2982},
        {kVoltage, static_cast<uint16_t>(std::lround(p.terminalMv))},
        {kAverageCurrent, static_cast<uint16_t>(int16_t{-300})},
        {kRemainingCapacity, static_cast<uint16_t>(std::lround(rm))},
        {kNominalAvailableCapacity, static_cast<uint16_t>(std::lround(rm))},
        {kFullChargeCapacity, 2200},
        {kFullAvailableCapacity, 2200},
        {kDesignCapacity, 2200},
        {kTimeToEmpty, static_cast<uint16_t>(std::floor(rm * 60.0 / 300.0))},
        {kTimeToFull, 0xFFFF},
        {kFlags, kFlagDsg | kFlagChg},
        {kCycleCount, 12},
        {kStandbyCurrent, static_cast<uint16_t>(int16_t{-10})},
        {kMaxLoadCurrent, static_cast<uint16_t>(int16_t{-500})},
        {kMaxLoadTimeToEmpty, static_cast<uint16_t>(std::floor(rm * 60.0 / 500.0))},
        {kAtRate, 0},
        {kAtRateTimeToEmpty, 0xFFFF},
        {0x28, 0},  // reserved
    };
    for (const auto& c : cases) {
        const auto value = client.Read16(c.command);
        // Checked before the dereference, which an empty optional does not allow. int{} makes the
        // command print as a number, since a uint8_t streams as a character.
        ASSERT_TRUE(value) << std::hex << int{c.command};
        EXPECT_EQ(*value, c.expected) << "command 0x" << std::hex << int{c.command};
    }
    // AtRate is writable and drives its time to empty.
    ASSERT_TRUE(client.Write16(kAtRate, static_cast<uint16_t>(int16_t{-600})));
    EXPECT_EQ(client.Read16(kAtRate), static_cast<uint16_t>(int16_t{-600}));
    // 1270 mAh at 600 mA lasts 127 minutes, although the pack itself still discharges at 300 mA.
    EXPECT_EQ(client.Read16(kAtRateTimeToEmpty), static_cast<uint16_t>(std::floor(rm * 60.0 / 600.0)));
    // The pack's standing facts are read as they are at the read, the learned capacity
    // in place of the pack's when the gauge has one.
    board.pack.SetTemperature(3131);
    // The fraction checks rounding: 1999.6 has to read as 2000, not 1999. The state of charge is
    // kept when the capacity changes.
    board.pack.SetFullChargeCapacity(1999.6);
    // Above 32767, so the count has to travel as an unsigned word.
    board.pack.SetCycleCount(40000);
    EXPECT_EQ(client.Read16(kTemperature), 3131);
    EXPECT_EQ(client.Read16(kFullChargeCapacity), 2000);
    EXPECT_EQ(client.Read16(kFullAvailableCapacity), 2000);
    EXPECT_EQ(client.Read16(kCycleCount), 40000);
    board.gauge.SetLearnedFullChargeCapacity(1800);
    EXPECT_EQ(client.Read16(kFullChargeCapacity), 1800);
    EXPECT_EQ(client.Read16(kFullAvailableCapacity), 1800);
    // Remaining capacity follows the learned value too: about 57.73 percent of 1800 mAh reads as
    // 1039.
    EXPECT_EQ(client.Read16(kRemainingCapacity), static_cast<uint16_t>(std::lround(board.pack.SocPercent() / 100.0 * 1800)));
}

TEST_P(GaugeOverHdq, ReadingsFollowChargingAndDischarging) {
    board.pack.SetSoc(50);
    ConstantCharge charge(1000);
    // The pack goes on asking this source for its current, and the source is a local while the
    // board belongs to the fixture, so it has to be detached before the test body ends.
    board.pack.SetChargeSource(&charge);
    board.Advance(30 * 60 * 1000);
    EXPECT_EQ(client.Read16(kAverageCurrent), 1000);
    EXPECT_EQ(client.Read16(kTimeToEmpty), 0xFFFF);
    const uint16_t rm = client.Read16(kRemainingCapacity).value();
    EXPECT_EQ(rm, 1100 + 500);
    // At 1600 mAh, 600 mAh are missing, which 1000 mA delivers in 36 minutes. The tolerance of one
    // minute leaves the rounding open.
    EXPECT_NEAR(client.Read16(kTimeToFull).value(), (2200 - rm) * 60 / 1000, 1);
    EXPECT_EQ(client.Read16(kFlags).value() & kFlagDsg, 0);

    board.pack.SetChargeSource(nullptr);  // unplugged: the pack carries the load
    board.pack.SetLoad(200);
    board.Advance(60 * 60 * 1000);
    EXPECT_EQ(client.Read16(kAverageCurrent), static_cast<uint16_t>(int16_t{-200}));
    EXPECT_EQ(client.Read16(kRemainingCapacity), rm - 200);
    // The hour at 200 mA brings 1600 mAh down to 1400, which lasts 420 minutes at the same
    // current.
    EXPECT_EQ(client.Read16(kTimeToEmpty), (rm - 200) * 60 / 200);
    EXPECT_LT(client.Read16(kVoltage).value(), std::lround(board.pack.OcvMv()));

    board.pack.SetSoc(100);
    board.pack.SetLoad(0.0);
    EXPECT_EQ(client.Read16(kStateOfCharge), 100);
    // Masking both bits and comparing with one shows that kFlagFc is set and kFlagChg is clear in
    // a single check. At about 58 percent the first test sees kFlagChg set even while the pack
    // discharges.
    EXPECT_EQ(client.Read16(kFlags).value() & (kFlagFc | kFlagChg), kFlagFc);
    board.pack.SetSoc(2);
    EXPECT_EQ(client.Read16(kFlags).value() & (kFlagSoc1 | kFlagSocf), kFlagSoc1 | kFlagSocf);
}

TEST_P(GaugeOverHdq, ControlSubcommandsAnswerOnTheControlPair) {
    EXPECT_EQ(client.Control(kDeviceType), kDeviceTypeBq27541);
    EXPECT_EQ(client.Read16(kControl), kDeviceTypeBq27541);  // the answer stays until the next subcommand
    EXPECT_EQ(client.Control(kFwVersion), 0x0125);
    // An exact comparison, so no other status bit may be set: a gauge starts sealed and with
    // Impedance Track enabled.
    EXPECT_EQ(client.Control(kControlStatus), kStatusFas | kStatusSs | kStatusQen);
    board.gauge.SetDeviceType(0x0500);  // a foreign gauge
    EXPECT_EQ(client.Control(kDeviceType), 0x0500);
}

TEST_P(GaugeOverHdq, UnsealNeedsTheConfiguredKeyInOneSequence) {
    struct Case {
        const char* name;
        uint32_t boardKey;
        std::vector<uint16_t> words;
        bool unsealed;
    };
    // The low word arms the sequence and the high word has to be the very next one written. Even a
    // status request in between cancels it, while repeating the low word arms it again. A board
    // key of 0x12345678 is sent as 0x5678, then 0x1234.
    const std::vector<Case> cases = {
        {"default key", kDefaultUnsealKey, {0x0414, 0x3672}, true},
        {"wrong high word", kDefaultUnsealKey, {0x0414, 0x3673}, false},
        {"high word first", kDefaultUnsealKey, {0x3672, 0x0414}, false},
        {"interrupted", kDefaultUnsealKey, {0x0414, kControlStatus, 0x3672}, false},
        {"low word repeated", kDefaultUnsealKey, {0x0414, 0x0414, 0x3672}, true},
        {"board key", 0x12345678, {0x5678, 0x1234}, true},
        {"default words on a board key", 0x12345678, {0x0414, 0x3672}, false},
    };
    for (const auto& c : cases) {
        board.gauge.SetSealed(true);
        board.gauge.SetUnsealKey(c.boardKey);
        // Starts each case from a broken sequence. The "high word first" case ends on 0x0414, and
        // a low word left over like that must not count towards the next case.
        ASSERT_TRUE(client.Control(kControlStatus));
        for (uint16_t w : c.words) ASSERT_TRUE(client.Write16(kControl, w));
        // Read back without a new subcommand, as the unseal sequence does.
        const uint16_t status = client.Read16(kControl).value();
        // The seal is checked twice, through the status bit a driver sees and in the model itself,
        // so the two cannot drift apart unnoticed.
        EXPECT_EQ((status & kStatusSs) == 0, c.unsealed) << c.name;
        EXPECT_EQ(board.gauge.Sealed(), !c.unsealed) << c.name;
    }
}

TEST_P(GaugeOverHdq, SealAndImpedanceTrackNeedAnUnsealedGauge) {
    GaugeConfig config;
    // A default gauge already has Impedance Track on, which would hide whether kItEnable did
    // anything.
    config.impedanceTrackEnabled = false;
    board.gauge.Reconfigure(config);
    EXPECT_EQ(client.Control(kItEnable).value() & kStatusQen, 0);  // refused while sealed
    Unseal();
    EXPECT_EQ(client.Read16(kControl).value() & kStatusSs, 0);
    // kItEnable and kSealed leave the status word on the control pair, so one Control() call both
    // gives the command and returns its effect.
    EXPECT_EQ(client.Control(kItEnable).value() & kStatusQen, kStatusQen);
    EXPECT_TRUE(board.gauge.ImpedanceTrackEnabled());
    EXPECT_EQ(client.Control(kSealed).value() & kStatusSs, kStatusSs);
    EXPECT_TRUE(board.gauge.Sealed());
    EXPECT_TRUE(board.trace.Contains("unsealed", "gauge"));
    EXPECT_TRUE(board.trace.Contains("Impedance Track enabled", "gauge"));
}

// Data-flash access, sealed and unsealed: what the block registers show and what a
// checksum commits.
TEST_P(GaugeOverHdq, DataFlashAccessSealedAndUnsealed) {
    const Block factoryA = GaugeConfig{}.manufacturerA;
    Block serial{};
    // The first byte is the length of the text that follows it.
    serial[0] = 4;
    serial[1] = 'S', serial[2] = 'N', serial[3] = '4', serial[4] = '2';
    Block params{};  // gauging-parameter block 1 as shipped
    const auto itConfig = GaugeConfig::DefaultItConfig();
    // Block n holds bytes 32n to 32n + 31 of its subclass, so block 1 starts at byte 32.
    std::copy_n(itConfig.begin() + 32, 32, params.begin());

    // run makes the bus accesses and check looks at the outcome straight afterwards, with the
    // block that run opened still open. Both take the fixture as an argument, so the table can
    // hold plain functions.
    struct Case {
        const char* name;
        bool unsealed;
        std::function<void(GaugeOverHdq&)> run;
        std::function<void(GaugeOverHdq&)> check;
    };
    // Three numberings meet here. Through the manufacturer route, block register values 1 and 2
    // mean blocks A and B; under subclass 58 they are 0 and 1, as they are for ManufacturerBlock()
    // and SetManufacturerBlock().
    const std::vector<Case> cases = {
        {"sealed: block 1 shows manufacturer block A", false,
         [](GaugeOverHdq& t) { ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 1)); },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.ReadBlock(), factoryA);
             uint8_t cks = 0;
             ASSERT_TRUE(t.client.Read8(kBlockDataChecksum, cks));
             EXPECT_EQ(cks, Checksum(factoryA));
         }},
        {"sealed: block B takes a write with its checksum", false,
         [&](GaugeOverHdq& t) {
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 2));
             t.WriteBlock(serial);
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, Checksum(serial)));
         },
         [&](GaugeOverHdq& t) { EXPECT_EQ(t.board.gauge.ManufacturerBlock(1), serial); }},
        {"sealed: a wrong checksum leaves block B unchanged", false,
         [&](GaugeOverHdq& t) {
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 2));
             t.WriteBlock(serial);
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, static_cast<uint8_t>(Checksum(serial) + 1)));
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.board.gauge.ManufacturerBlock(1), Block{});
             EXPECT_EQ(t.board.gauge.ChecksumRejects(), 1u);
             EXPECT_EQ(t.ReadBlock(), serial);  // the open block still shows what was written
         }},
        {"sealed: block A is read-only", false,
         [&](GaugeOverHdq& t) {
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 1));
             t.WriteBlock(serial);
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, Checksum(serial)));
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.board.gauge.ManufacturerBlock(0), factoryA);
             // Unlike block B after a wrong checksum, the open block does not keep the written
             // bytes: it reads as the factory block again.
             EXPECT_EQ(t.ReadBlock(), factoryA);
         }},
        {"sealed: the gauging parameters are out of reach", false,
         [&](GaugeOverHdq& t) {
             ASSERT_TRUE(t.client.Write8(kBlockDataControl, 0x00));
             ASSERT_TRUE(t.client.Write8(kDataFlashClass, kSubclassItConfig));
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 0));
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.ReadBlock(), Block{});
             ASSERT_TRUE(t.client.Write8(kBlockData, 0x55));
             // 0xAA is the right checksum for a block of 0x55 followed by zeros, so the commit is
             // refused because of the seal and not because of the sum.
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, 0xAA));
             EXPECT_EQ(t.board.gauge.DataFlash(kSubclassItConfig), GaugeConfig::DefaultItConfig());
             EXPECT_EQ(t.board.gauge.BlockCommits(), 0u);
         }},
        {"unsealed: subclass 58 blocks 0 and 1 are A and B", true,
         [&](GaugeOverHdq& t) {
             t.board.gauge.SetManufacturerBlock(1, serial);
             t.OpenUnsealed(kSubclassManufacturerInfo, 0);
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.ReadBlock(), factoryA);
             // The subclass and the zero control value stay in force, so a new block number alone
             // moves to the next block.
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 1));
             EXPECT_EQ(t.ReadBlock(), serial);
         }},
        {"unsealed: block control left non-zero opens manufacturer blocks", true,
         [&](GaugeOverHdq& t) {
             t.board.gauge.SetManufacturerBlock(1, serial);
             ASSERT_TRUE(t.client.Write8(kDataFlashClass, kSubclassItConfig));
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 2));
         },
         [&](GaugeOverHdq& t) {
             uint8_t control = 0;
             ASSERT_TRUE(t.client.Read8(kBlockDataControl, control));
             // With the control register at 1 the subclass written in run has no effect, and block
             // 2 is manufacturer block B, just as on a sealed gauge.
             EXPECT_EQ(control, 0x01);
             EXPECT_EQ(t.ReadBlock(), serial);
         }},
        {"unsealed: a gauging parameter is a big-endian word", true,
         [&](GaugeOverHdq& t) {
             t.OpenUnsealed(kSubclassItConfig, 1);  // offset 48: block 1, byte 16
             ASSERT_EQ(t.client.Read16(kBlockData + 16), 0xB80B);  // 3000 high byte first
             // 3100 is 0x0C1C, and its high byte goes to the lower offset. Read16 takes the lower
             // register as the low byte, which is why 3000, or 0x0BB8, came back as 0xB80B.
             ASSERT_TRUE(t.client.Write8(kBlockData + 16, 0x0C));
             ASSERT_TRUE(t.client.Write8(kBlockData + 17, 0x1C));
             // The checksum covers all 32 bytes, so the unchanged ones are read back before it is
             // worked out.
             Block b = t.ReadBlock();
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, Checksum(b)));
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.board.gauge.GaugingParameter(48), 3100);
             EXPECT_EQ(t.board.gauge.BlockCommits(), 1u);
             EXPECT_TRUE(t.board.trace.Contains("subclass 80 block 1 committed", "gauge"));
         }},
        {"unsealed: a wrong checksum leaves the parameters unchanged", true,
         [&](GaugeOverHdq& t) {
             t.OpenUnsealed(kSubclassItConfig, 1);
             ASSERT_TRUE(t.client.Write8(kBlockData + 5, 0x77));
             Block b = t.ReadBlock();
             // Flipping one bit always gives a value other than the right checksum, whatever the
             // block holds.
             ASSERT_TRUE(t.client.Write8(kBlockDataChecksum, static_cast<uint8_t>(Checksum(b) ^ 0x01)));
         },
         [&](GaugeOverHdq& t) {
             EXPECT_EQ(t.board.gauge.DataFlash(kSubclassItConfig), GaugeConfig::DefaultItConfig());
             EXPECT_TRUE(t.board.trace.Contains("wrong", "gauge"));
             // Opening the block again shows the stored bytes, not the rejected ones.
             ASSERT_TRUE(t.client.Write8(kDataFlashBlock, 1));
             EXPECT_EQ(t.ReadBlock(), params);
         }},
        {"unsealed: a block beyond the subclass opens nothing", true,
         [&](GaugeOverHdq& t) { t.OpenUnsealed(kSubclassItConfig, 8); },
         [&](GaugeOverHdq& t) {
             // With no block open the data registers read as zeros, yet the block register keeps
             // the number that was written.
             EXPECT_EQ(t.ReadBlock(), Block{});
             uint8_t block = 0;
             ASSERT_TRUE(t.client.Read8(kDataFlashBlock, block));
             EXPECT_EQ(block, 8);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before: it restores the data flash and the seal and restarts the
        // counters. Without it, the block B commit of an earlier case would show where a later one
        // expects BlockCommits() to be 0.
        board.gauge.Reconfigure(GaugeConfig{});
        // Contains() could otherwise match a line that an earlier case left, such as the one about
        // a wrong checksum.
        board.trace.Clear();
        if (c.unsealed) Unseal();
        // A failed assertion inside Unseal() does not end this test, so the seal is checked here
        // before the case relies on it.
        ASSERT_EQ(board.gauge.Sealed(), !c.unsealed);
        c.run(*this);
        c.check(*this);
    }
}

// What the serial-number write does: it sends only the length byte and the text, with
// a checksum over those. The chip sums the whole block, so the write commits only when
// the rest of block B is zero.
TEST_P(GaugeOverHdq, ChecksumCoversTheWholeBlock) {
    Block old{};
    old[0] = 10;
    // Gives the text "1234567890"; the modulo turns the tenth character into '0'.
    for (int i = 1; i <= 10; ++i) old[i] = static_cast<uint8_t>('0' + i % 10);
    for (const bool blockWasEmpty : {true, false}) {
        board.gauge.SetManufacturerBlock(1, blockWasEmpty ? Block{} : old);
        ASSERT_TRUE(client.Write8(kDataFlashBlock, 2));
        const uint8_t text[] = {2, 'A', 'B'};
        for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(client.Write8(kBlockData + i, text[i]));
        // Over the old serial number, '3' to '9' and '0' remain in bytes 3 to 10. The whole block
        // then sums to 559, which wraps to 0x2F and calls for 0xD0, so 0x7A is refused and the old
        // text stays.
        ASSERT_TRUE(client.Write8(kBlockDataChecksum, 0x7A));  // 0xFF - (2 + 'A' + 'B')
        const Block stored = board.gauge.ManufacturerBlock(1);
        EXPECT_EQ(stored[0] == 2 && stored[1] == 'A' && stored[2] == 'B', blockWasEmpty);
    }
}

TEST_P(GaugeOverHdq, DataFlashOutlivesDriverReloadsAndPackRemoval) {
    Block b{};
    b[0] = 3, b[1] = 'X', b[2] = 'Y', b[3] = 'Z';
    ASSERT_TRUE(client.Write8(kDataFlashBlock, 2));
    WriteBlock(b);
    ASSERT_TRUE(client.Write8(kBlockDataChecksum, Checksum(b)));
    // Leaves the gauge unsealed, so that finding it sealed after the pack returns shows a real
    // power-up.
    Unseal();
    {
        HdqClient reloaded(GetParam());  // a new driver instance opens the bus again
        ASSERT_TRUE(reloaded.Write8(kDataFlashBlock, 2));
        uint8_t first = 0;
        ASSERT_TRUE(reloaded.Read8(kBlockData + 1, first));
        EXPECT_EQ(first, 'X');
    }
    // The gauge is powered from the pack, so with the pack out both reads and writes fail on the
    // bus.
    board.pack.Remove();
    uint8_t v = 0;
    EXPECT_FALSE(client.Read8(kStateOfCharge, v));
    EXPECT_FALSE(client.Write8(kControl, 0));
    board.pack.Insert();
    EXPECT_EQ(Status() & kStatusSs, kStatusSs);  // powered up sealed again
    EXPECT_EQ(board.gauge.ManufacturerBlock(1), b);
}

TEST_P(GaugeOverHdq, RecordsCommandsReadFasterThanTheGaugeAllows) {
    // The window is shorter than it looks at its edge: a read exactly 1000 ms old no longer
    // counts, so each read here sees at most itself and the one before.
    for (int i = 0; i < 6; ++i) {  // every 500 ms: two per second, within the limit
        ASSERT_TRUE(client.Read16(kStateOfCharge));
        board.Advance(500);
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Control(kControlStatus));  // exempt
    EXPECT_TRUE(board.gauge.RateFindings().empty());
    // The reads fall at 0, 300 and 600 ms, so the third is the first to make three within a
    // second.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Read16(kVoltage));
        board.Advance(300);
    }
    const auto findings = board.gauge.RateFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].command, kVoltage);
    EXPECT_EQ(findings[0].readsInWindow, 3u);
    // The clock moved 300 ms after the last read, so this places the finding at the third read
    // itself.
    EXPECT_EQ(findings[0].timeMs, board.system.kernel().clock().NowMs() - 300);
    EXPECT_EQ(board.gauge.CommandReads(kStateOfCharge), 6u);
    EXPECT_EQ(board.gauge.RateViolations(), 1u);
    EXPECT_TRUE(board.trace.Contains("command 0x08 read 3 times", "gauge"));
    board.gauge.ResetConformance();
    EXPECT_EQ(board.gauge.RateViolations(), 0u);
}

// Bursts of reads at one instant (nothing limits them), reads on the window's edge and a
// burst larger than any before: every read that breaks the limit is recorded with the
// reads of the last second, as counted from every read's time.
TEST(Bq27541RateWindow, CountsEveryReadOfTheLastSecondThroughBursts) {
    GaugeBoard board;
    struct Burst {
        uint64_t afterMs;  // since the burst before
        int reads;
    };
    // The gaps probe the edge of the window. The burst at 999 ms still counts the 20 reads at 0
    // and records 21 to 23; one millisecond later those are out, and five more reads record 4 to
    // 8. The 1001 ms gap leaves two reads within the limit, and the 40 that follow at the same
    // instant record 3 to 42.
    const Burst bursts[] = {{0, 20}, {999, 3}, {1, 5}, {999, 1}, {1001, 2}, {0, 40}, {500, 7}, {2000, 1}};
    std::vector<uint64_t> times;  // every read's time
    std::vector<uint32_t> expected;
    for (const Burst& b : bursts) {
        board.Advance(b.afterMs);
        for (int i = 0; i < b.reads; ++i) {
            uint8_t v = 0;
            ASSERT_TRUE(board.gauge.ReadRegister(kVoltage, v));
            // The high byte adds no read of its own: times grows by one per pair. The end of this
            // test reads the low byte alone and is counted all the same.
            ASSERT_TRUE(board.gauge.ReadRegister(kVoltage + 1, v));
            const uint64_t now = NowMs();
            times.push_back(now);
            const auto inWindow = std::count_if(times.begin(), times.end(), [&](uint64_t t) { return now - t < 1000; });
            if (inWindow > 2) expected.push_back(static_cast<uint32_t>(inWindow));
        }
    }
    const auto findings = board.gauge.RateFindings();
    ASSERT_EQ(findings.size(), expected.size());
    for (size_t i = 0; i < findings.size(); ++i) {
        EXPECT_EQ(findings[i].command, kVoltage) << i;
        EXPECT_EQ(findings[i].readsInWindow, expected[i]) << i;
    }
    EXPECT_EQ(board.gauge.RateViolations(), expected.size());
    EXPECT_EQ(board.gauge.CommandReads(kVoltage), times.size());
    // After a reset the window starts empty.
    board.gauge.ResetConformance();
    // The clock has not moved since the last burst's single read. A window kept across the reset
    // would count 2, 3 and 4 and give two findings instead of one.
    for (int i = 0; i < 3; ++i) {
        uint8_t v = 0;
        ASSERT_TRUE(board.gauge.ReadRegister(kVoltage, v));
    }
    ASSERT_EQ(board.gauge.RateFindings().size(), 1u);
    EXPECT_EQ(board.gauge.RateFindings()[0].readsInWindow, 3u);
}

// Runs each GaugeOverHdq test once per path, so both ways to the gauge have to give the same
// answers. The path's name becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(BothPaths, GaugeOverHdq, ::testing::Values(Path::Table, Path::File),
                         [](const auto& info) { return std::string(PathName(info.param)); });

}  // namespace
}  // namespace sim::board::testing
