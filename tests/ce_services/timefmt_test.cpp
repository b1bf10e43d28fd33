// Time and text: calendar conversions, local time on the virtual clock, the default
// locale's date and time formatting, and the code-page conversions.
#include <cstring>
#include <optional>
#include <ostream>

#include "ce/textconv.h"
#include "ce/timefmt.h"
#include "support/case_name.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

// Checks the simulated system's time and text calls against literal expected values. Calendar
// conversion, locale formatting and wide-to-multibyte conversion are table driven: a row holds the
// input and the expected result, and one test body runs per row on a System built afresh by the
// fixture. The remaining tests cover refused arguments and the clock, where the order of steps
// matters because setting or advancing the time carries over to the calls after it. The API calls
// take no system argument, so a System must be alive around them; the UTF-8 and hex helper tests
// at the end need none.
uint64_t U64(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }
// Inverse of U64: the first cast keeps the low 32 bits and the shift supplies the high ones.
FILETIME Ft(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
// Leaves wDayOfWeek, the third member, at 0 whatever the date. The conversions to file time take
// such input as it is, so callers needn't work out the weekday. The casts are needed because brace
// initialization refuses to narrow int to WORD.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return SYSTEMTIME{WORD(y), WORD(mo), 0, WORD(d), WORD(h), WORD(mi), WORD(s), WORD(ms)};
}

// The weekday has a field of its own because st carries 0 there, while the conversion back from a
// file time has to fill it in.
struct KnownDate {
    const char* name;
    SYSTEMTIME st;
    uint64_t fileTime;
    WORD dayOfWeek;  // 0 Sunday
};
// GoogleTest finds this overload by argument type and prints the row's name on failure instead of
// its raw bytes.
void PrintTo(const KnownDate& c, std::ostream* os) { *os << c.name; }

class KnownDates : public SvcTest, public ::testing::WithParamInterface<KnownDate> {};

TEST_P(KnownDates, ConvertBothWaysWithTheDayOfWeek) {
    const KnownDate& c = GetParam();
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ(U64(ft), c.fileTime);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    SYSTEMTIME expect = c.st;
    expect.wDayOfWeek = c.dayOfWeek;
    // SYSTEMTIME is eight WORDs without padding, so comparing bytes compares each field.
    // Milliseconds survive the round trip because one is 10,000 file time units.
    EXPECT_EQ(std::memcmp(&back, &expect, sizeof back), 0)
        << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek;
}

// A file time counts 100 ns units from 1601-01-01, a Monday. The Unix epoch lies 134,774 days
// later, and 134,774 x 864,000,000,000 gives 116444736000000000. 1900 and 2100 are divisible by
// 100 but not by 400, so they have no leap day, while 2000 has one; counting a false February 29
// would put the March 1 rows off by a whole day.
INSTANTIATE_TEST_SUITE_P(
    Svc, KnownDates,
    ::testing::Values(KnownDate{"FileTimeEpoch", St(1601, 1, 1), 0, 1},
                      KnownDate{"UnixEpoch", St(1970, 1, 1), 116444736000000000ULL, 4},
                      KnownDate{"DefaultBootTime", St(2026, 1, 5, 9), 134120772000000000ULL, 1},
                      KnownDate{"LeapDay2000WithMilliseconds", St(2000, 2, 29, 12, 30, 15, 250), 125963010152500000ULL, 2},
                      KnownDate{"LeapDay2024", St(2024, 2, 29), 133536384000000000ULL, 4},
                      KnownDate{"NoLeapDay2100", St(2100, 3, 1), 157520160000000000ULL, 1},
                      KnownDate{"NoLeapDay1900", St(1900, 3, 1), 94405824000000000ULL, 4},
                      KnownDate{"LastFileTime", St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5}),
    CaseName());

TEST_F(SvcTest, InvalidTimesAreRefused) {
    // The entries sit just outside a limit: February 30 fails even in a leap year, 1600-12-31 is
    // the day before file time 0, and 30828 follows the last year accepted in the table above.
    for (const SYSTEMTIME& st : {St(2026, 13, 1), St(2026, 0, 1), St(2026, 1, 0), St(1900, 2, 29), St(2024, 2, 30),
                                 St(2023, 4, 31), St(2026, 1, 1, 24), St(2026, 1, 1, 0, 60), St(2026, 1, 1, 0, 0, 60),
                                 St(2026, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31), St(30828, 1, 1)}) {
        FILETIME ft{1, 1};
        // Clears the code left by the previous round, which would otherwise satisfy the check
        // below.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(SetSystemTime(&st));
    }
    // The smallest value with the top bit set, that is, the first one that is negative when read
    // as a signed 64-bit number.
    FILETIME tooBig = Ft(0x8000000000000000ULL);
    SYSTEMTIME out{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Builds its own System rather than using the fixture, because the bias has to be in the options
// when the System is constructed.
TEST(SvcLocalTime, FollowsTheVirtualClockAndTheTimeZoneBias) {
    SystemOptions options;
    options.timeZoneBiasMinutes = 60;  // local = UTC - 60 min
    System sys(options);
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // The clock starts at the default boot time, Monday 2026-01-05 09:00 UTC, so a bias of 60
    // minutes gives 08:00 on the same Monday.
    EXPECT_EQ(utc.wHour, 9);
    EXPECT_EQ(local.wHour, 8);
    EXPECT_EQ(local.wDayOfWeek, 1);

    // 61,500 ms is 1 min 1.5 s, so local time becomes 08:01:01.500. The exact milliseconds hold
    // because the clock is moved by Advance and not by the time the test takes to run.
    sys.kernel().Advance(std::chrono::milliseconds(61'500));
    GetLocalTime(&local);
    EXPECT_EQ(local.wMinute, 1);
    EXPECT_EQ(local.wSecond, 1);
    EXPECT_EQ(local.wMilliseconds, 500);

    FILETIME ft = Ft(134120772000000000ULL), lft{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &lft));
    // One minute is 600,000,000 units of 100 ns. The difference is positive because local time is
    // behind UTC here.
    EXPECT_EQ(U64(ft) - U64(lft), 60ULL * 600000000ULL);
    ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
    EXPECT_EQ(U64(back), U64(ft));
    FILETIME zero = Ft(0);
    EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &lft)) << "before 1601 cannot be represented";

    // Setting the local time moves the wall clock (UTC = local + bias), not the ticks.
    DWORD ticks = GetTickCount();
    // 23:30 plus the 60-minute bias is 00:30 the next day, so the conversion has to carry into
    // June 2.
    SYSTEMTIME newLocal = St(2026, 6, 1, 23, 30);
    ASSERT_TRUE(SetLocalTime(&newLocal));
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wMonth, 6);
    EXPECT_EQ(utc.wDay, 2);
    EXPECT_EQ(utc.wHour, 0);
    EXPECT_EQ(utc.wMinute, 30);
    EXPECT_EQ(GetTickCount(), ticks);
    // The opposite carry: midnight UTC on 2027-01-01 is 23:00 on 2026-12-31 in local time.
    SYSTEMTIME newUtc = St(2027, 1, 1);
    ASSERT_TRUE(SetSystemTime(&newUtc));
    GetLocalTime(&local);
    EXPECT_EQ(local.wYear, 2026);
    EXPECT_EQ(local.wHour, 23);
}

// One formatting call and its text; expect leaves out the terminator, which the returned lengths
// include.
struct FormatCase {
    const char* name;
    bool date;  // GetDateFormatW, else GetTimeFormatW
    SYSTEMTIME st;
    DWORD flags;
    const char16_t* format;  // nullptr: the locale default
    const char16_t* expect;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class LocaleFormats : public SvcTest, public ::testing::WithParamInterface<FormatCase> {};

// A size of 0 asks for the length, which includes the terminator: "1/5/2026" has 8 characters and
// needs 9. A buffer of just that size must succeed, and one a single unit shorter must fail with
// 0.
TEST_P(LocaleFormats, FormatWithProbeAndFill) {
    const FormatCase& c = GetParam();
    // Fixes everything but the buffer, so that the probe, the fill and the short call differ in
    // nothing else.
    auto call = [&](LPWSTR buf, int cch) {
        return c.date ? GetDateFormatW(LOCALE_SYSTEM_DEFAULT, c.flags, &c.st, c.format, buf, cch)
                      : GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, c.flags, &c.st, c.format, buf, cch);
    };
    const int needed = call(nullptr, 0);
    const int expectLen = static_cast<int>(std::u16string(c.expect).size()) + 1;
    EXPECT_EQ(needed, expectLen);
    // Holds the longest row, "Thursday, February 29, 2024", at 27 characters plus terminator.
    WCHAR buf[64];
    EXPECT_EQ(call(buf, needed), expectLen);
    EXPECT_EQ(U8(buf), U8(c.expect));
    SetLastError(0);
    EXPECT_EQ(call(buf, needed - 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

const SYSTEMTIME kBoot = St(2026, 1, 5, 9, 0, 0);
// Hour 13 tells the 12-hour and 24-hour pictures apart, and the one-digit minute and second show
// where zeros are padded.
const SYSTEMTIME kAfternoon = St(2026, 11, 28, 13, 5, 9);
// Hour 0 has to come out as 12 AM on the 12-hour clock.
const SYSTEMTIME kMidnight = St(2024, 2, 29, 0, 7, 3);

// In the quoted date, the empty pair of quotes after yyyy yields nothing and the three quotes at
// the end yield one apostrophe. Letters that belong to the other kind of picture are copied
// through, as hh:mm is in a date. Forcing the 24-hour clock changes the hour but keeps the marker,
// hence "13:05:09 PM".
INSTANTIATE_TEST_SUITE_P(
    Svc, LocaleFormats,
    ::testing::Values(
        FormatCase{"short_date", true, kBoot, 0, nullptr, u"1/5/2026"},
        FormatCase{"short_date_flag", true, kAfternoon, DATE_SHORTDATE, nullptr, u"11/28/2026"},
        FormatCase{"long_date", true, kBoot, DATE_LONGDATE, nullptr, u"Monday, January 05, 2026"},
        FormatCase{"long_date_leap_day", true, kMidnight, DATE_LONGDATE, nullptr, u"Thursday, February 29, 2024"},
        FormatCase{"date_pictures", true, kBoot, 0, u"dd/MM/yy ddd MMM d y", u"05/01/26 Mon Jan 5 26"},
        FormatCase{"date_quoted_text", true, kBoot, 0, u"'Date: 'yyyy'' d'''", u"Date: 2026 5'"},
        FormatCase{"date_ignores_time_letters", true, kBoot, 0, u"hh:mm yyyy", u"hh:mm 2026"},
        FormatCase{"time_default", false, kBoot, 0, nullptr, u"9:00:00 AM"},
        FormatCase{"time_afternoon", false, kAfternoon, 0, nullptr, u"1:05:09 PM"},
        FormatCase{"time_midnight", false, kMidnight, 0, nullptr, u"12:07:03 AM"},
        FormatCase{"time_pictures", false, kAfternoon, 0, u"HH:mm:ss hh h H m s t", u"13:05:09 01 1 13 5 9 P"},
        FormatCase{"time_quoted", false, kAfternoon, 0, u"H'h'mm", u"13h05"},
        FormatCase{"time_no_seconds", false, kAfternoon, TIME_NOSECONDS, nullptr, u"1:05 PM"},
        FormatCase{"time_force_24", false, kAfternoon, TIME_FORCE24HOURFORMAT, nullptr, u"13:05:09 PM"},
        FormatCase{"time_no_marker", false, kAfternoon, 0x4, nullptr, u"1:05:09"},
        FormatCase{"time_hours_only", false, kAfternoon, 0x1, nullptr, u"1 PM"}),
    CaseName());

TEST_F(SvcTest, LocaleFormatDefaultsAndErrors) {
    // No date given: the current local time (the boot time here).
    WCHAR buf[32];
    // The result counts the terminator: 8 characters and 1.
    ASSERT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, buf, 32), 9);
    EXPECT_EQ(U8(buf), "1/5/2026");
    // 09:00:00 plus 3 h 5 s is 12:00:05, which also shows that the noon hour is PM and stays 12.
    k().Advance(std::chrono::milliseconds(3 * 3600 * 1000 + 5000));
    ASSERT_GT(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, nullptr, nullptr, buf, 32), 0);
    EXPECT_EQ(U8(buf), "12:00:05 PM");

    const SYSTEMTIME badDate = St(2026, 2, 30);
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &badDate, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const SYSTEMTIME badTime = St(2026, 1, 1, 25);
    EXPECT_EQ(GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &badTime, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A locale id other than the two defaults used above is refused, not replaced by the default.
    EXPECT_EQ(GetDateFormatW(0x0407, 0, &kBoot, nullptr, buf, 32), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // DATE_LONGDATE selects one of the locale's own pictures, so it can't be combined with a
    // caller's format.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_LONGDATE, &kBoot, u"yyyy", buf, 32), 0);
    EXPECT_EQ(GetLastError(), 1004u);  // ERROR_INVALID_FLAGS
    // A null buffer counts as a probe just when the size is 0; with size 5 it is an argument
    // error.
    EXPECT_EQ(GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &kBoot, nullptr, nullptr, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// With cch at -1 the terminator is converted too, so expect must then end in a zero byte.
// expectDefault is compared for CP_ACP rows alone.
struct W2MCase {
    const char* name;
    UINT codePage;
    std::u16string in;
    int cch;  // -1: terminated
    std::string expect;
    bool expectDefault;
    const char* defaultChar = nullptr;
};
void PrintTo(const W2MCase& c, std::ostream* os) { *os << c.name; }

class WideToMulti : public SvcTest, public ::testing::WithParamInterface<W2MCase> {};

TEST_P(WideToMulti, ConvertsWithProbeAndDefaultCharacter) {
    const W2MCase& c = GetParam();
    const bool acp = c.codePage == CP_ACP;
    BOOL used = 7;
    // The last two arguments are null for UTF-8, since that code page refuses a request to report
    // the default character.
    const int probe = WideCharToMultiByte(c.codePage, 0, c.in.c_str(), c.cch, nullptr, 0, acp ? c.defaultChar : nullptr,
                                          acp ? &used : nullptr);
    EXPECT_EQ(probe, static_cast<int>(c.expect.size()));
    char buf[32] = {};
    // 7 is neither TRUE nor FALSE, so the check below fails if the call leaves the flag unwritten,
    // and the probe's result can't stand in for it.
    used = 7;
    const int n = WideCharToMultiByte(c.codePage, 0, c.in.c_str(), c.cch, buf, sizeof buf, acp ? c.defaultChar : nullptr,
                                      acp ? &used : nullptr);
    ASSERT_EQ(n, static_cast<int>(c.expect.size()));
    EXPECT_EQ(std::string(buf, n), c.expect);
    if (acp) {
        EXPECT_EQ(used, c.expectDefault ? TRUE : FALSE);
    }
    // One-byte results are left out: n - 1 would be 0, which asks for the length instead of
    // failing.
    if (n > 1) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.in.c_str(), c.cch, buf, n - 1, nullptr, nullptr), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Svc, WideToMulti,
    ::testing::Values(W2MCase{"ascii_terminated", CP_ACP, u"abc", -1, std::string("abc\0", 4), false},
                      W2MCase{"ascii_counted", CP_ACP, u"abcdef", 3, "abc", false},
                      W2MCase{"latin1", CP_ACP, u"caf\u00e9 25\u00b0", -1, std::string("caf\xe9 25\xb0\0", 9), false},
                      W2MCase{"windows_1252", CP_ACP, u"\u20ac\u2019", 2, "\x80\x92", false},
                      W2MCase{"unmappable", CP_ACP, u"\u03a9x", 2, "?x", true},
                      W2MCase{"own_default", CP_ACP, u"\u4e2d", 1, "*", true, "*"},
                      W2MCase{"surrogate_pair_once", CP_ACP, u"\U0001F600!", 3, "?!", true},
                      W2MCase{"utf8", CP_UTF8, u"\u00e9\u20ac", 2, "\xc3\xa9\xe2\x82\xac", false},
                      W2MCase{"utf8_pair", CP_UTF8, u"\U0001F600", 2, "\xf0\x9f\x98\x80", false},
                      W2MCase{"utf8_lone_surrogate", CP_UTF8, std::u16string(1, char16_t(0xD800)), 1, "\xef\xbf\xbd", false}),
    CaseName());

TEST_F(SvcTest, CodePageArgumentErrorsAndMultiToWide) {
    char buf[8];
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WideCharToMultiByte(437, 0, u"a", 1, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 0, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, 1, buf, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 8, nullptr, nullptr), 0);

    WCHAR wide[8] = {};
    // Two bytes and the terminator make 3. Byte 0x80 must give the euro sign, which sets this code
    // page apart from Latin-1.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80\xe9", -1, nullptr, 0), 3);
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80\xe9", -1, wide, 8), 3);
    EXPECT_EQ(std::u16string(wide), u"\u20ac\u00e9");
    // The two-byte sequence gives one unit and the stray 0xFF gives U+FFFD. Counted input adds no
    // terminator, so the string below is built with its length.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9\xff", 3, wide, 8), 2);
    EXPECT_EQ(std::u16string(wide, 2), u"\u00e9\ufffd");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// ASCII runs of every length around the converter's blocks of eight, then the rest.
TEST(TextUtf8, ConvertsAsciiRunsOfAnyLengthAndWhatFollows) {
    // Up to 17 covers no block, one block and two blocks, with the lengths on either side of 8 and
    // 16.
    for (size_t run = 0; run <= 17; ++run) {
        const std::u16string ascii(run, u'a');
        EXPECT_EQ(text::ToUtf8(ascii), std::string(run, 'a'));
        // The text after the run mixes two-byte, ASCII and four-byte output and then starts a
        // second run, so the converter must pick up correctly after leaving ASCII.
        EXPECT_EQ(text::ToUtf8(ascii + u"\u00b0C\U0001F600" + ascii), std::string(run, 'a') + "\u00b0C\U0001F600" + std::string(run, 'a'));
        // The high surrogate is the last unit, so there is no partner to read and it becomes
        // U+FFFD.
        EXPECT_EQ(text::ToUtf8(ascii + u'\xD800'), std::string(run, 'a') + "\uFFFD");
    }
}

// The count is a minimum: longer values aren't cut, and zero still prints one digit with a count
// of 0. A negative count acts like printf's negative width, which aligns left and pads with
// spaces, so -3 gives "A" and two spaces.
TEST(TextHex, PadsToTheDigitCountAsPrintfDoes) {
    EXPECT_EQ(text::Hex(0x4B, 2), "0x4B");
    EXPECT_EQ(text::Hex(0x4B, 4), "0x004B");
    EXPECT_EQ(text::Hex(0, 2), "0x00");
    EXPECT_EQ(text::Hex(0, 0), "0x0");
    EXPECT_EQ(text::Hex(0xDEADBEEF, 2), "0xDEADBEEF");
    EXPECT_EQ(text::Hex(0xA, -3), "0xA  ");
}

}  // namespace
}  // namespace sim::ce::test
