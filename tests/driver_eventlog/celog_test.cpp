// Event-log records of charging periods: layout, CeLogData arguments and the check word,
// verified against an independent polynomial division.
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <vector>

#include "batt_charger.h"
#include "ce/shell.h"
#include "ce/system.h"

namespace {

// The record's first twelve bytes and four zero bytes, read as one 128-bit polynomial
// (first byte highest), divided by x^32 + 0x04C11DB7 over GF(2).
uint32_t RemainderByDivision(const std::vector<uint8_t>& record)
{
    // std::bitset rather than a compiler's 128-bit integer, which 32-bit targets lack.
    using Poly = std::bitset<128>;
    Poly m;
    for (int i = 0; i < 16; i++) {
        m = (m << 8) | Poly(i < 12 ? record[i] : 0);
    }
    const Poly generator = (Poly(1) << 32) | Poly(0x04C11DB7u);
    for (int bit = 127; bit >= 32; bit--) {
        if (m[bit]) {
            m ^= generator << (bit - 32);
        }
    }
    return static_cast<uint32_t>((m & Poly(0xFFFFFFFFu)).to_ullong());
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(CeLogRecord, LayoutArgumentsAndCheckWord)
{
    sim::ce::System system;
    struct Case {
        DWORD id;
        DWORD value;
    };
    const Case cases[] = {{BATT_CELOG_CHARGE_START, 0}, {BATT_CELOG_CHARGE_START, 3600},
                          {BATT_CELOG_CHARGE_STOP, 0xFFFFFFFF}, {BATT_CELOG_CHARGE_STOP, 21601},
                          {0x12345678, 0x9ABCDEF0}};
    for (const Case& c : cases) {
        BattCeLogEvent(c.id, c.value);
    }

    auto records = system.shell().CeLogRecords();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i);
        const auto& r = records[i];
        EXPECT_EQ(r.timeStamp, FALSE);
        EXPECT_EQ(r.id, 0x3FFF);
        EXPECT_EQ(r.length, 16);
        EXPECT_EQ(r.zoneUser, 0u);
        EXPECT_EQ(r.zoneCE, 0x40000000u);
        EXPECT_EQ(r.flag, 0);
        EXPECT_EQ(r.flagged, FALSE);
        ASSERT_EQ(r.data.size(), 16u);
        EXPECT_EQ(Le32(r.data, 0), cases[i].id);
        EXPECT_EQ(Le32(r.data, 4), cases[i].value);
        EXPECT_EQ(Le32(r.data, 8), 1u);

        // The check word is the complement of the remainder with its bytes reversed,
        // stored little-endian: the record's last four bytes are the complement,
        // most significant byte first.
        uint32_t complement = ~RemainderByDivision(r.data);
        EXPECT_EQ(r.data[12], static_cast<uint8_t>(complement >> 24));
        EXPECT_EQ(r.data[13], static_cast<uint8_t>(complement >> 16));
        EXPECT_EQ(r.data[14], static_cast<uint8_t>(complement >> 8));
        EXPECT_EQ(r.data[15], static_cast<uint8_t>(complement));
        EXPECT_EQ(BattCeLogCheckWord(r.data.data()), Le32(r.data, 12));
    }
}

}  // namespace
