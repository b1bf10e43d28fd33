// Gauge data flash: serial numbers in the manufacturer-information blocks and the
// gauging parameters, checked in the gauge model's data flash.
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "support/pack_fixture.h"

namespace bq = sim::board::bq27541;
using sim::board::BusKind;

namespace {

// Gives the characters alone, with neither a length in front nor a check character behind, so a
// test can build a block A that lacks its check.
std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Block B as the driver stores a serial number: the length, then the characters.
std::vector<uint8_t> SerialBlock(std::string_view serial) {
    std::vector<uint8_t> block(serial.size() + 1);
    block[0] = static_cast<uint8_t>(serial.size());
    for (size_t i = 0; i < serial.size(); i++) block[i + 1] = static_cast<uint8_t>(serial[i]);
    return block;
}

// A text followed by its check character (the 8-bit sum of the text).
std::vector<uint8_t> Checked(std::string_view text) {
    std::vector<uint8_t> block = Bytes(text);
    // The cast keeps the low 8 bits of the sum: "AB12" gives 0x41 + 0x42 + 0x31 + 0x32 = 0xE6. The
    // sum is complete before push_back, so the check character does not count itself.
    block.push_back(static_cast<uint8_t>(std::accumulate(block.begin(), block.end(), 0u)));
    return block;
}

}  // namespace

TEST(PackTextTest, ParseDecimal) {
    struct Case {
        const char* text;
        int count;
        DWORD value;
    };
    // The count limits how far the text is read, so "12x4" is 12 for two characters. A non-digit
    // within the count, a leading space included, makes the whole result 0, and so does a count of
    // zero or less.
    const Case cases[] = {
        {"2024", 4, 2024}, {"0042", 4, 42}, {"12x4", 4, 0}, {"12x4", 2, 12},
        {"7", 1, 7},       {"99", 0, 0},    {"99", -3, 0},  {" 1", 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDecimal(c.text, c.count), c.value) << c.text << " / " << c.count;
    }
}

TEST(PackTextTest, WeekOfYear) {
    struct Case {
        const char* text;  // YYYYMMDD at characters 2 to 9
        DWORD week;
    };
    // Weeks are counted in sevens from 1 January, whatever weekday that is: (day of year - 1) / 7
    // + 1. 15 March 2024 is day 31 + 29 + 15 = 75, and 74 / 7 + 1 = 11. The last day of a year
    // therefore falls in week 53.
    const Case cases[] = {
        {"XX20240101", 1},  {"XX20240107", 1},  {"XX20240108", 2},  {"XX20241231", 53},  // day 366
        {"XX20230301", 9},  {"XX20240301", 9},  {"XX20240315", 11}, {"XX20000229", 9},
        {"XX19000301", 9},  {"XX20231231", 53}, {"XX2023AB01", 1},  // an unreadable month counts as 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetWeekOfYear(c.text), c.week) << c.text;
    }
}

class PackDataFlashTest : public PackTest {
protected:
    void StartIdle() {
        Boot();
        StartPack();
    }
    // Returns a copy taken from the gauge model, not over the HDQ bus. It adds nothing to the bus
    // counters, and a copy saved before a write keeps the old contents for comparison.
    std::vector<uint8_t> BlockB() {
        auto b = gauge().ManufacturerBlock(1);
        return std::vector<uint8_t>(b.begin(), b.end());
    }
};

TEST_F(PackDataFlashTest, ReadsTheSerialNumberFromBlockBOrElseFromBlockA) {
    StartIdle();
    struct Case {
        const char* what;
        std::vector<uint8_t> blockA;
        std::vector<uint8_t> blockB;
        DWORD limit;
        std::string expected;  // bytes the buffer starts with; "#" marks untouched bytes
        const char* message;
    };
    std::vector<uint8_t> strayAfterText = SerialBlock("SN-7");
    strayAfterText.push_back(0x01);  // the block checksum covers it, the length does not
    std::vector<uint8_t> tooLong = SerialBlock("SN-7");
    // Only the length byte changes. A block has 32 bytes and the length takes one of them, so 31
    // is the longest text that fits and 32 has to be turned down.
    tooLong[0] = 32;
    std::vector<uint8_t> fullText = Checked("XX20240315Y1234ZZZZZfillerfille");  // 31 + check = 32
    const char* dateCode = "XX20240315Y1234ZZZZZ";
    // Whenever block B is unusable, the number is made from block A: year digits, week, then the
    // four digits after the letter. "XX20240315Y1234ZZZZZ" gives "24", "11" and "1234", then a
    // terminating zero; a limit of 6 cuts this to "241112" without the zero. Text from block B
    // gets no terminating zero. The std::string length of 10 is needed because the literal
    // contains a zero byte. A block A of exactly 20 characters needs no check character; for other
    // lengths the last byte must match the sum, and "XX20230301Q0007" would need 0x53, not '!'.
    const Case cases[] = {
        {"block B", Bytes(dateCode), SerialBlock("SN-1234"), 32, "SN-1234#", "Serial number found in B block"},
        {"block B of 31 characters", Bytes(dateCode), SerialBlock("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"), 32,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234#", "Serial number found in B block"},
        {"block B empty", Bytes(dateCode), {}, 32, std::string("24111234\0#", 10), "data length invalid : 0"},
        {"block B length 32", Bytes(dateCode), tooLong, 32, std::string("24111234\0#", 10),
         "data length invalid : 32"},
        {"block B longer than the limit", Bytes(dateCode), SerialBlock("SN-1234"), 6, "241112##",
         "data length invalid : 7"},
        {"block B checksum", Bytes(dateCode), strayAfterText, 32, std::string("24111234\0#", 10),
         "B block checksum error !"},
        {"block A of 32 characters", fullText, {}, 32, std::string("24111234\0#", 10),
         "Serial number found in A block"},
        {"block A not 20 characters, check passes", Checked("XX20230301Q0007"), {}, 32,
         std::string("23090007\0#", 10), "Serial number found in A block"},
        {"block A not 20 characters, check fails", Bytes("XX20230301Q0007!"), {}, 32, "#", "CRC mismtched!"},
        {"block A too short for a date code", Checked("AB12"), {}, 32, "#", "too short for a date code"},
        {"block A empty", {}, {}, 32, "#", "[BATT] A block data does not exist!"},
    };
    // Both states run through the same table, since the result must not depend on whether the
    // gauge is sealed.
    for (bool sealed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (sealed ? ", sealed" : ", unsealed"));
            gauge().SetSealed(sealed);
            gauge().SetManufacturerBlock(0, c.blockA);
            gauge().SetManufacturerBlock(1, c.blockB);
            ClearLog();
            g_dwDebugZone = ZONE_ERROR | ZONE_INFO;
            BYTE buffer[40];
            // The filler shows where the driver stopped writing: a '#' still in place right after
            // the expected text means that nothing was added behind it.
            std::memset(buffer, '#', sizeof(buffer));
            // TRUE does not mean that a number was found. With both blocks unusable the call still
            // succeeds and leaves the buffer untouched, so a caller has to prepare the buffer
            // beforehand.
            EXPECT_TRUE(Battery_GetSerialNumber(pack, buffer, c.limit));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.expected.size()), c.expected);
            EXPECT_TRUE(LogContains(c.message)) << LogText();
            EXPECT_EQ(gauge().Sealed(), sealed) << "reading leaves the sealed state alone";
        }
    }
}

TEST_F(PackDataFlashTest, SerialNumberReadFailures) {
    StartIdle();
    BYTE buffer[32];
    hdqBus().faults().FailNext(4);  // the CONTROL_STATUS subcommand and its answer
    EXPECT_FALSE(Battery_GetSerialNumber(pack, buffer, sizeof(buffer)));
    EXPECT_TRUE(LogContains("[BATT] PackGetBatteryInfoEx: can't get sealed info!"));

    hdqBus().SetPresent(false);
    EXPECT_FALSE(Battery_GetSerialNumber(pack, buffer, sizeof(buffer)));
    hdqBus().SetPresent(true);
    EXPECT_FALSE(Battery_GetSerialNumber(nullptr, buffer, sizeof(buffer)));
}

TEST_F(PackDataFlashTest, WritesASerialNumberIntoBlockBAndReadsItBack) {
    StartIdle();
    struct Case {
        std::string serial;
        bool sealed;
    };
    // Longest first: a shorter number must not leave characters of the longer behind.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", true},
        {"AB", true},
        {"SN-9876543", false},
        {"Q", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        gauge().SetSealed(c.sealed);
        const uint64_t commits = gauge().BlockCommits();
        ClearLog();
        ASSERT_TRUE(PackWriteSerialNumber(pack, reinterpret_cast<const BYTE*>(c.serial.data()),
                                          static_cast<DWORD>(c.serial.size())));
        EXPECT_TRUE(LogContains("[BATT] Battery serial number writing is finished succussfully!"));
        // One commit per number: the length, the text and the zeros up to byte 32 go into the
        // flash together, so there is no second commit for clearing the rest.
        EXPECT_EQ(gauge().BlockCommits(), commits + 1);
        std::vector<uint8_t> expected = SerialBlock(c.serial);
        expected.resize(32, 0);
        EXPECT_EQ(BlockB(), expected);
        EXPECT_EQ(gauge().Sealed(), c.sealed);

        // The zero fill is what ends the string below, because the driver returns block B's
        // characters without a terminator.
        BYTE buffer[33] = {};
        ASSERT_TRUE(Battery_GetSerialNumber(pack, buffer, 32));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), c.serial);
    }
}

TEST_F(PackDataFlashTest, TwoCharacterSerialNumberCommitsWithItsChecksum) {
    StartIdle();
    // 02 41 42: checksum 0xFF - 0x85 = 0x7A, which the gauge accepts.
    ASSERT_TRUE(PackWriteSerialNumber(pack, reinterpret_cast<const BYTE*>("AB"), 2));
    EXPECT_EQ(gauge().ChecksumRejects(), 0u);
    EXPECT_TRUE(board().trace().Contains("committed", "gauge"));
    const std::vector<uint8_t> expected = {0x02, 0x41, 0x42};
    // BlockB() returns a new vector at each call, so begin() and begin() + 3 must come from this
    // one copy.
    const std::vector<uint8_t> block = BlockB();
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 3), expected);
}

TEST_F(PackDataFlashTest, RefusesBadSerialNumberLengthsWithoutBusTraffic) {
    StartIdle();
    const BYTE text[] = "SERIAL";
    const BYTE empty[] = "";
    struct Case {
        const BYTE* text;
        DWORD length;
    };
    // The limits are 1 to 31 characters. The array behind the length of 32 has only 7 bytes, so
    // the length must be refused before the text is read. A text whose first byte is zero counts
    // as empty whatever length is given.
    const Case cases[] = {{text, 0}, {text, 32}, {empty, 3}, {nullptr, 4}};
    const auto before = BlockB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        hdqBus().Reset();
        ClearLog();
        EXPECT_FALSE(PackWriteSerialNumber(pack, c.text, c.length));
        EXPECT_TRUE(LogContains("[BATT] The battery serial number length error!"));
        EXPECT_EQ(hdqBus().Total(), 0u);
    }
    EXPECT_EQ(BlockB(), before);

    // A buffer holding exactly the characters (no terminating zero) is measured by its
    // length, never read beyond.
    const BYTE exact[4] = {'W', 'X', 'Y', 'Z'};
    EXPECT_TRUE(PackWriteSerialNumber(pack, exact, sizeof(exact)));
    std::vector<uint8_t> expected = SerialBlock("WXYZ");
    expected.resize(32, 0);
    EXPECT_EQ(BlockB(), expected);
    // A length beyond the text takes the bytes after it, as given.
    const BYTE padded[6] = {'A', 'B', 0, 'C', 0, 0};
    EXPECT_TRUE(PackWriteSerialNumber(pack, padded, 4));
    expected = {4, 'A', 'B', 0, 'C'};
    expected.resize(32, 0);
    EXPECT_EQ(BlockB(), expected);
}

TEST_F(PackDataFlashTest, AWriteThatCannotBeVerifiedOrCommittedFails) {
    StartIdle();
    const auto before = BlockB();
    hdqBus().SetPresent(false);
    ClearLog();
    EXPECT_FALSE(PackWriteSerialNumber(pack, reinterpret_cast<const BYTE*>("SN1"), 3));
    EXPECT_TRUE(LogContains("[BATT] Battery serial number writing is failed!"));
    hdqBus().SetPresent(true);
    EXPECT_EQ(BlockB(), before);
}

TEST_F(PackDataFlashTest, ModifiesAGaugingParameterAndSealsTheGaugeAgain) {
    StartIdle();
    struct Case {
        BYTE offset;
        WORD value;
    };
    // The offsets cover both ends of a block: 0 is the first position of block 0, 62 is position
    // 30 of block 1 and 254 is position 30 of block 7, the last places where two bytes still fit.
    // The values have two different bytes each, so a swapped order would show.
    const Case cases[] = {{37, 0x1234}, {0, 0xBEEF}, {254, 0x0102}, {62, 0x00FF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << int(c.offset));
        const std::vector<uint8_t> before = gauge().DataFlash(bq::kSubclassItConfig);
        ASSERT_EQ(before.size(), 256u);
        // The new value must differ from the stored one, since an equal value is not written and
        // the commit count below would then stay the same.
        ASSERT_NE(gauge().GaugingParameter(c.offset), c.value);
        const uint64_t commits = gauge().BlockCommits();
        hdqBus().Reset();
        ClearLog();

        ASSERT_TRUE(PackModifyGaugingParam(pack, c.offset, c.value));
        EXPECT_EQ(gauge().GaugingParameter(c.offset), c.value);
        // Comparing all 256 bytes catches damage to the neighbours as well: a commit covers a
        // block, of which only two bytes may change.
        std::vector<uint8_t> expected = before;
        expected[c.offset] = c.value >> 8;  // big-endian
        expected[c.offset + 1] = c.value & 0xFF;
        EXPECT_EQ(gauge().DataFlash(bq::kSubclassItConfig), expected) << "nothing else changed";
        EXPECT_EQ(gauge().BlockCommits(), commits + 1);
        EXPECT_TRUE(gauge().Sealed());
        EXPECT_TRUE(LogContains("BQ_SPackModifyGaugingParam: Gauging parameter updated successfully!"));
        EXPECT_TRUE(LogContains("PackModifyGaugingParam: Update gauging param"));
        // The parameter's register pair within its block.
        const uint8_t reg = bq::kBlockData + c.offset % 32;
        EXPECT_EQ(Writes(reg), 1u);
        EXPECT_EQ(Writes(reg + 1), 1u);
        EXPECT_EQ(Writes(bq::kDataFlashBlock), 1u);
    }
    // Offset 37: block 1, register 0x45 (high byte) and 0x46 (low byte).
    EXPECT_EQ(gauge().DataFlash(bq::kSubclassItConfig)[37], 0x12);
}

TEST_F(PackDataFlashTest, AParameterEqualToTheStoredOneWritesNothing) {
    StartIdle();
    const WORD stored = gauge().GaugingParameter(37);
    const uint64_t commits = gauge().BlockCommits();
    hdqBus().Reset();
    // Clearing the trace here makes sure that the "unsealed" entry found below comes from this
    // call and not from the start.
    board().trace().Clear();
    EXPECT_TRUE(PackModifyGaugingParam(pack, 37, stored));
    EXPECT_EQ(gauge().BlockCommits(), commits);
    // The range takes in the checksum register too, so neither a data byte nor a commit may be
    // attempted.
    for (uint8_t reg = bq::kBlockData; reg <= bq::kBlockDataChecksum; reg++) {
        EXPECT_EQ(Writes(reg), 0u) << "register 0x" << std::hex << int(reg);
    }
    // Still unsealed for the look and sealed again.
    EXPECT_TRUE(board().trace().Contains("unsealed", "gauge"));
    EXPECT_TRUE(gauge().Sealed());
}

TEST_F(PackDataFlashTest, AParameterUpdateFailsSafely) {
    struct Case {
        const char* what;
        uint32_t gaugeKey;
        BYTE offset;
        bool busTraffic;
    };
    // A wrong key is only noticed by asking the gauge, hence the bus traffic. A bad offset is
    // refused before the first access: 31 % 32 and 255 % 32 are both 31, which leaves no room for
    // the second byte.
    const Case cases[] = {
        {"wrong unseal key", 0x11112222, 37, true},
        // The last position of a block would put the low byte on the checksum register.
        {"offset at a block end", bq::kDefaultUnsealKey, 31, false},
        {"offset at the last block end", bq::kDefaultUnsealKey, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = DefaultConfig();
        // The key belongs to the board's configuration and has to be set before Boot, so each case
        // starts a board of its own.
        config.gauge.unsealKey = c.gaugeKey;
        Boot(config);
        StartPack();
        const std::vector<uint8_t> before = gauge().DataFlash(bq::kSubclassItConfig);
        hdqBus().Reset();
        EXPECT_FALSE(PackModifyGaugingParam(pack, c.offset, 0x4242));
        EXPECT_EQ(gauge().DataFlash(bq::kSubclassItConfig), before);
        EXPECT_TRUE(gauge().Sealed());
        EXPECT_EQ(hdqBus().Total() != 0, c.busTraffic);
        StopPack();
        Shutdown();
    }
}

// Multi-step sequences keep the bus lock: a reading of another thread never falls
// between a subcommand (or block selection) and the reads that depend on it. Every
// HDQ transaction takes virtual time here, so without the lock the threads would
// interleave at every access.
TEST_F(PackDataFlashTest, SequencesAreNotSplitByOtherThreadsReadings) {
    StartIdle();
    hdq().SetTransactionCostMs(2);
    // The number is stored before the threads start; the info thread then expects exactly this
    // text in every round.
    ASSERT_TRUE(PackWriteSerialNumber(pack, reinterpret_cast<const BYTE*>("SN-42"), 5));

    // Each counter is changed by one thread only and read after both have ended, so they need no
    // lock of their own.
    struct Shared {
        PACK_DEVICE* pack;
        int badInfo = 0;
        int badId = 0;
        int rounds = 0;
    } shared{pack};
    auto infoThread = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 10; i++) {
            BATTERY_INFO_EX info;
            // With these slots filled, PackGetBQData can serve both values from the cache without
            // a bus access.
            s->pack->wBQData[BQIDX_ID] = 0x0541;
            s->pack->wBQData[BQIDX_TTE] = 60;
            if (!PackGetBatteryInfoEx(s->pack, &info) || info.bSealed != 1 ||
                std::string(info.szSerialNumber) != "SN-42") {
                s->badInfo++;
            }
            s->rounds++;
        }
        return 0;
    };
    auto idThread = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 200; i++) {
            // The two threads compete for the Control register, which answers with the result of
            // the last subcommand. If a DEVICE_TYPE request slipped in between the other thread's
            // status request and its read, that thread would take 0x0541 for the status, and the
            // reverse would count here as a bad ID.
            if (PackGetRawData(s->pack, BQIDX_ID) != 0x0541) s->badId++;
        }
        return 0;
    };
    HANDLE a = CreateThread(nullptr, 0, infoThread, &shared, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, idThread, &shared, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both threads hold a pointer to the local variable shared, so they must have ended before it
    // is evaluated or goes out of scope.
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    // Without this count, a thread that never ran its loop would pass the two checks for zero
    // errors.
    EXPECT_EQ(shared.rounds, 10);
    EXPECT_EQ(shared.badInfo, 0);
    EXPECT_EQ(shared.badId, 0);
    hdq().SetTransactionCostMs(0);
}
