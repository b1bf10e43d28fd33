// The debug-log conventions: zone gating without formatting cost, the always-written
// form and the two-print error form.
#include "support/driver_fixture.h"

// BATTERR and BATTERRMSG print this path ahead of the line number; the second test expects it
// letter for letter.
BATT_SOURCE_PATH(TEXT("drivers\\battery\\test"));

namespace {
int g_evaluations = 0;
// The count shows whether a log macro evaluated its arguments at all, which the log text alone
// cannot tell.
int Counted(int v) {
    g_evaluations++;
    return v;
}
}  // namespace

class BattDbgTest : public DriverFixture {};

TEST_F(BattDbgTest, ZoneGatedMessagesAreNeitherFormattedNorEvaluatedWhileOff) {
    Boot(DefaultConfig(), {.mapAreas = false});
    struct Case {
        DWORD mask;
        DWORD zone;
        bool written;
    };
    // One shared bit between mask and zone is enough: ZONE_GAUGE | ZONE_LED lets ZONE_LED through,
    // while mask 0 shuts out even ZONE_ERROR.
    const Case cases[] = {
        {ZONE_ERROR, ZONE_INFO, false},  {ZONE_ERROR, ZONE_ERROR, true},   {ZONE_INFO, ZONE_INFO, true},
        {0, ZONE_ERROR, false},          {ZONE_GAUGE | ZONE_LED, ZONE_LED, true},
        {ZONE_SERVICE, ZONE_GAUGE, false}, {0xFFFFFFFF, ZONE_SERVICE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << " zone 0x" << c.zone);
        g_dwDebugZone = c.mask;
        g_evaluations = 0;
        ClearLog();
        BATTMSG(c.zone, (TEXT("[BATT] zone message %d\r\n"), Counted(7)));
        EXPECT_EQ(g_evaluations, c.written ? 1 : 0);
        EXPECT_EQ(LogContains("[BATT] zone message 7"), c.written);
        BATTMSG_ALWAYS((TEXT("[BATT] always %d\r\n"), 8));
        EXPECT_TRUE(LogContains("[BATT] always 8"));
    }
}

TEST_F(BattDbgTest, ErrorFormIsThePrefixThenTheMessageOnOneLine) {
    Boot(DefaultConfig(), {.mapAreas = false});
    g_dwDebugZone = 0;
    // __LINE__ is this line, so the + 1 names the next one; BATTERR has to stay directly below, or
    // the expected number is off.
    const int line = __LINE__ + 1;
    BATTERR((TEXT("[BATT] something failed (%d)\r\n"), 42));
    const std::string expected =
        "ERROR: drivers\\battery\\test line " + std::to_string(line) + ": [BATT] something failed (42)";
    EXPECT_TRUE(LogContains(expected)) << LogText();

    // The mask is still 0 here, which drops this form although BATTERR was written under the same
    // mask.
    BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] gated error\r\n")));
    EXPECT_FALSE(LogContains("gated error"));
    g_dwDebugZone = ZONE_ERROR;
    BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] gated error\r\n")));
    EXPECT_TRUE(LogContains("ERROR: drivers\\battery\\test line "));
    EXPECT_TRUE(LogContains(": [BATT] gated error"));
}
