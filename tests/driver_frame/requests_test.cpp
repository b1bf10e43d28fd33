// Every platform battery request through "BAT1:" with good, short, long, NULL and
// unreadable buffers: the result, the last error and what reaches the caller.
#include <cstring>
#include <ostream>
#include <vector>

#include "support/case_name.h"
#include "support/module_fixture.h"
#include "support/no_access_page.h"

namespace {

// Selects the pointer a request gets for each of its three buffers: the test's own memory,
// nullptr, or an address taken from a NoAccessPage.
enum class Buf { Good, Null, Bad };

// One row of the table: what to send, then what to expect. The defaults describe a request that
// succeeds with a 4-byte input and a 56-byte output, so a row names only what differs. Designated
// initializers must follow the order of the fields here, so moving a field means reordering the
// rows that use it.
struct RequestCase {
    const char* name;
    DWORD code;
    DWORD inLen = 4;       // bytes of a readable input buffer (a flag of 1 first)
    Buf in = Buf::Good;
    DWORD outLen = 56;
    Buf out = Buf::Good;
    Buf returned = Buf::Good;
    BOOL ok = TRUE;
    DWORD error = 0;
    DWORD bytes = 0;       // expected in the bytes-returned cell when it is good
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RequestCase; without it a failing row is printed as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Requests : public ModuleFixture, public ::testing::WithParamInterface<RequestCase> {
protected:
    NoAccessPage bad_;
};

TEST_P(Requests, AnswerAsTheDispatchSays)
{
    const RequestCase& c = GetParam();
    Boot();
    ASSERT_TRUE(Load());
    Advance(1s);

    // The eight spare bytes keep the fixed accesses below inside the vectors when a row declares a
    // short length: LevelsGood has outLen 4, so out holds 12 bytes and out[8] still exists. The
    // driver is told c.outLen, not the larger size.
    std::vector<BYTE> in(c.inLen + 8, 0), out(c.outLen + 8, 0xCC);
    in[0] = 1;
    DWORD forward = 1;
    std::memcpy(out.data(), &forward, sizeof forward);  // the time change's direction flag
    // A marker no count would match. TimeGood expects it back unchanged: that request succeeds
    // without writing a byte count.
    DWORD returned = 0xDEADBEEF;
    // Only the pointer is swapped; the row's length is still passed with a null or unreadable
    // buffer, so such a row tests the pointer and not the length.
    auto pick = [&](Buf b, void* good) -> void* {
        return b == Buf::Good ? good : b == Buf::Null ? nullptr : bad_.As<void>();
    };
    // Rows that succeed expect a last error of 0, so starting from a nonzero value shows that the
    // request cleared it.
    SetLastError(0x1234);
    BOOL ok = DeviceIoControl(device(), c.code, pick(c.in, in.data()), c.inLen, pick(c.out, out.data()), c.outLen,
                              static_cast<DWORD*>(pick(c.returned, &returned)), nullptr);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.returned == Buf::Good && c.ok) {
        EXPECT_EQ(returned, c.bytes);
    }
    // The first four bytes of out hold the direction flag, so the check looks at byte 8, which
    // still has its 0xCC fill. The time change is left out because its output buffer carries an
    // input.
    if (c.error == ERROR_INVALID_PARAMETER && c.out == Buf::Good && c.returned == Buf::Good && c.code != IOCTL_BATTERY_NOTIFYOFTIMECHANGE) {
        EXPECT_EQ(out[8], 0xCC) << "a refused request writes nothing";
    }
}

constexpr DWORD kEx = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX, kEx2 = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2,
                kLife = IOCTL_BATTERY_GETLIFETIMEINFO, kLevels = IOCTL_BATTERY_GETLEVELS,
                kQuery = IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION, kTime = IOCTL_BATTERY_NOTIFYOFTIMECHANGE;
constexpr DWORD kInval = ERROR_INVALID_PARAMETER, kGen = ERROR_GEN_FAILURE;

// Similar rows differ on purpose, because the requests do. With 28 bytes of output Ex is refused,
// while Ex2 accepts 100 and returns 56. An unreadable output gives kGen for Ex and Ex2 but kInval
// for the lifetime and the levels. A null returned pointer is refused by Ex and the levels, yet
// accepted by the lifetime and the time change.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Requests,
    ::testing::Values(
        RequestCase{.name = "ExGood", .code = kEx, .outLen = 24, .bytes = 24},
        RequestCase{.name = "ExLongOut", .code = kEx, .outLen = 28, .ok = FALSE, .error = kInval},
        RequestCase{.name = "ExNullOut", .code = kEx, .outLen = 24, .out = Buf::Null, .ok = FALSE, .error = kInval},
        RequestCase{.name = "ExShortIn", .code = kEx, .inLen = 3, .outLen = 24, .ok = FALSE, .error = kInval},
        RequestCase{.name = "ExNullReturned", .code = kEx, .outLen = 24, .returned = Buf::Null, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "ExBadIn", .code = kEx, .in = Buf::Bad, .outLen = 24, .ok = FALSE, .error = kInval},
        RequestCase{.name = "ExBadOut", .code = kEx, .outLen = 24, .out = Buf::Bad, .ok = FALSE, .error = kGen},
        RequestCase{.name = "ExBadReturned", .code = kEx, .outLen = 24, .returned = Buf::Bad, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "Ex2Good", .code = kEx2, .bytes = 56},
        RequestCase{.name = "Ex2LongOut", .code = kEx2, .outLen = 100, .bytes = 56},
        RequestCase{.name = "Ex2ShortOut", .code = kEx2, .outLen = 55, .ok = FALSE, .error = kInval},
        RequestCase{.name = "Ex2LongIn", .code = kEx2, .inLen = 8, .ok = FALSE, .error = kInval},
        RequestCase{.name = "Ex2NullIn", .code = kEx2, .in = Buf::Null, .ok = FALSE, .error = kInval},
        RequestCase{.name = "Ex2BadIn", .code = kEx2, .in = Buf::Bad, .ok = FALSE, .error = kInval},
        RequestCase{.name = "Ex2BadOut", .code = kEx2, .out = Buf::Bad, .ok = FALSE, .error = kGen},
        RequestCase{.name = "LifetimeGood", .code = kLife, .in = Buf::Null, .outLen = 24, .bytes = 24},
        RequestCase{.name = "LifetimeNullReturned", .code = kLife, .outLen = 24, .returned = Buf::Null},
        RequestCase{.name = "LifetimeShortOut", .code = kLife, .outLen = 23, .ok = FALSE, .error = kInval},
        RequestCase{.name = "LifetimeBadOut", .code = kLife, .outLen = 24, .out = Buf::Bad, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "LevelsGood", .code = kLevels, .in = Buf::Null, .outLen = 4, .bytes = 4},
        RequestCase{.name = "LevelsLongOut", .code = kLevels, .outLen = 5, .ok = FALSE, .error = kInval},
        RequestCase{.name = "LevelsNullReturned", .code = kLevels, .outLen = 4, .returned = Buf::Null, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "LevelsBadOut", .code = kLevels, .outLen = 4, .out = Buf::Bad, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "QueryGood", .code = kQuery, .outLen = 4, .bytes = 4},
        RequestCase{.name = "QueryShortOut", .code = kQuery, .outLen = 2, .ok = FALSE, .error = kInval},
        RequestCase{.name = "TimeGood", .code = kTime, .inLen = 8, .outLen = 4, .bytes = 0xDEADBEEF},
        RequestCase{.name = "TimeNullReturned", .code = kTime, .inLen = 8, .outLen = 4, .returned = Buf::Null},
        RequestCase{.name = "TimeShortIn", .code = kTime, .inLen = 7, .outLen = 4, .ok = FALSE, .error = kInval},
        RequestCase{.name = "TimeBadIn", .code = kTime, .inLen = 8, .in = Buf::Bad, .outLen = 4, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "TimeBadDirection", .code = kTime, .inLen = 8, .outLen = 4, .out = Buf::Bad, .ok = FALSE,
                    .error = kInval},
        RequestCase{.name = "UnknownToPolicy", .code = BATTERY_PDD_IOCTL_UNUSED, .ok = FALSE, .error = ERROR_NOT_SUPPORTED}),
    CaseName());

class Answers : public ModuleFixture {};

TEST_F(Answers, LevelsAndChangeNotificationAreThePolicysConstants)
{
    Boot();
    ASSERT_TRUE(Load());
    // Neither answer is 0xFF, and the second request starts from the 1 left by the first, so a
    // request that wrote nothing would fail its check.
    DWORD value = 0xFF, returned = 0;
    ASSERT_TRUE(Ioctl(kLevels, nullptr, 0, &value, 4, &returned));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(Ioctl(kQuery, nullptr, 0, &value, 4, &returned));
    EXPECT_EQ(value, 0u);
}

TEST_F(Answers, StatusExIsTheFirst24BytesOfTheFullRecord)
{
    Boot();
    ASSERT_TRUE(Load());
    Advance(1s);
    auto full = Published();
    BYTE ex[24];
    // A flag of 0 asks for the published status rather than a new evaluation, which keeps this
    // answer comparable with the record just read.
    DWORD flag = 0, returned = 0;
    ASSERT_TRUE(Ioctl(kEx, &flag, 4, ex, 24, &returned));
    EXPECT_EQ(std::memcmp(ex, &full, 24), 0);
}

// A caller's evaluation with a faulting output buffer still publishes: the next cached
// read sees the fresh status.
TEST_F(Answers, AFaultingCopyLeavesTheFreshEvaluationPublished)
{
    Boot();
    ASSERT_TRUE(Load());
    Advance(1s);
    ASSERT_EQ(Published().ACLineStatus, 0);
    // No Advance follows, so the test gives the poll thread no time to notice the adapter; the new
    // line status has to come from the request's own evaluation, asked for by the flag of 1.
    board().PlugAdapter();
    NoAccessPage bad;
    DWORD flag = 1, returned = 0;
    EXPECT_FALSE(Ioctl(kEx2, &flag, 4, bad.As<void>(), 56, &returned));
    // Checked before Published() is called, since another call could replace the last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Published().ACLineStatus, 1) << "published before the copy faulted";
}

TEST_F(Answers, StreamReadWriteAndSeekAreRefused)
{
    Boot();
    ASSERT_TRUE(Load());
    // The driver moves no bytes and says why; the platform reports the call itself
    // as made, with a count of 0.
    BYTE buf[8] = {};
    // Starts away from 0 so that the 0 below proves the count was written; it is set again before
    // WriteFile for the same reason.
    DWORD n = 77;
    ReadFile(device(), buf, sizeof buf, &n, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
    n = 77;
    WriteFile(device(), buf, sizeof buf, &n, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);
    // A seek has no byte count to inspect, so the refusal shows in the result: 0xFFFFFFFF is the
    // failure value of SetFilePointer.
    EXPECT_EQ(SetFilePointer(device(), 10, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
}

}  // namespace
