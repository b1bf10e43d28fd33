// Debug output: the wide format rules of NKDbgPrintfW, line assembly across prints,
// the sinks, and use from several threads.
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/case_name.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

// One row of the format table. The print is held as a callable because the arguments differ in
// number and type from row to row, so a format and one value could not carry them.
struct FormatCase {
    const char* name;
    std::function<void()> print;  // one NKDbgPrintfW call ending in "\r\n"
    // The finished line as it is captured: UTF-8, without the "\r\n" that ended it.
    const char* expect;
};
// GoogleTest picks this overload up when it shows a parameter, so a failing row reads as its name
// and not as a dump of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class NKDbgPrintfFormats : public SvcTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(NKDbgPrintfFormats, PrintsAsTheTargetDoes) {
    GetParam().print();
    // An ASSERT, because the next line indexes the first element, which does not exist if the
    // print finished no line.
    ASSERT_EQ(debug().Lines().size(), 1u);
    EXPECT_EQ(debug().Lines()[0], GetParam().expect);
}

// Null pointers with a character type, so the null_strings row passes a wide and a narrow string
// rather than a bare nullptr.
const WCHAR* kNullWide = nullptr;
const char* kNullNarrow = nullptr;

// Values worth working out: %hd keeps the low 16 bits, so 70000 prints 70000 - 65536 = 4464 and
// 65537 prints 1. In %#08x the "0x" counts toward the width of eight, which leaves six digits.
// %.0d of 0 prints nothing, and [%8.3d] of -7 makes "-007" first and pads it with spaces. In these
// wide formats %s takes a wide string, while %S, %a and %hs take narrow ones. An unknown
// conversion is copied as it stands and uses up no argument, so the 9 goes to the %d at the end.
INSTANTIATE_TEST_SUITE_P(
    Svc, NKDbgPrintfFormats,
    ::testing::Values(
        FormatCase{"signed", [] { NKDbgPrintfW(u"%d %i %d\r\n", -5, 42, 0); }, "-5 42 0"},
        FormatCase{"unsigned_of_minus_one", [] { NKDbgPrintfW(u"%u\r\n", -1); }, "4294967295"},
        FormatCase{"hex", [] { NKDbgPrintfW(u"%x %X %#x %o\r\n", 0xBEEFu, 0xBEEFu, 255u, 8u); }, "beef BEEF 0xff 10"},
        FormatCase{"zero_pad", [] { NKDbgPrintfW(u"%08x %04X %02d %010d\r\n", 0x1Au, 0xABu, 7, 512); },
                   "0000001a 00AB 07 0000000512"},
        FormatCase{"width_and_left", [] { NKDbgPrintfW(u"[%5d][%-5d][%-05d]\r\n", 42, 42, 42); },
                   "[   42][42   ][42   ]"},
        FormatCase{"precision_and_alternate_forms",
                   [] { NKDbgPrintfW(u"%#o %#.4o [%.0d] %.3x %#08x [%-#6x] [%8.3d]\r\n", 8u, 8u, 0, 0xAu, 0x1Au, 0x1Au, -7); },
                   "010 0010 [] 00a 0x00001a [0x1a  ] [    -007]"},
        FormatCase{"sign_flags", [] { NKDbgPrintfW(u"%+d % d %05d\r\n", 3, 3, -42); }, "+3  3 -0042"},
        FormatCase{"long_is_32_bits", [] { NKDbgPrintfW(u"%ld %lu %lx\r\n", DWORD{0xFFFFFFFF}, DWORD{7}, DWORD{0xAB}); },
                   "-1 7 ab"},
        FormatCase{"short_sizes", [] { NKDbgPrintfW(u"%hd %hx %hu\r\n", 70000, 0x12345, 65537); }, "4464 2345 1"},
        FormatCase{"64_bit", [] { NKDbgPrintfW(u"%I64d %lld %I64x\r\n", -5LL, 1LL << 40, 0x123456789ULL); },
                   "-5 1099511627776 123456789"},
        FormatCase{"wide_string", [] { NKDbgPrintfW(u"[BATT] %s = %d\r\n", u"PollInterval", 500); },
                   "[BATT] PollInterval = 500"},
        FormatCase{"narrow_strings", [] { NKDbgPrintfW(u"%S: %a %hs %ls\r\n", "UsbConn", "SN1234", "h", u"l"); },
                   "UsbConn: SN1234 h l"},
        FormatCase{"null_strings", [] { NKDbgPrintfW(u"%s %S %a\r\n", kNullWide, kNullNarrow, kNullNarrow); },
                   "(null) (null) (null)"},
        FormatCase{"string_width_precision", [] { NKDbgPrintfW(u"[%6s][%-6s][%.3s][%.2a]\r\n", u"ab", u"ab", u"abcdef", "xyz"); },
                   "[    ab][ab    ][abc][xy]"},
        FormatCase{"chars", [] { NKDbgPrintfW(u"%c%c%C%hc\r\n", u'A', 0x00B0, 'b', 'c'); }, "A\u00b0bc"},
        FormatCase{"star_width", [] { NKDbgPrintfW(u"[%*d][%-*d][%.*s]\r\n", 4, 1, 3, 2, 2, u"abc"); },
                   "[   1][2  ][ab]"},
        FormatCase{"percent", [] { NKDbgPrintfW(u"100%% done\r\n"); }, "100% done"},
        FormatCase{"unknown_conversion", [] { NKDbgPrintfW(u"%q %5k %n %d\r\n", 9); }, "%q %5k %n 9"},
        FormatCase{"trailing_percent", [] { NKDbgPrintfW(u"50%\r\n"); }, "50%"},
        FormatCase{"pointer", [] { NKDbgPrintfW(u"%p\r\n", reinterpret_cast<void*>(0xABCDEF)); },
                   sizeof(void*) == 8 ? "0000000000ABCDEF" : "00ABCDEF"},
        FormatCase{"non_ascii_to_utf8", [] { NKDbgPrintfW(u"Temp %d\u00b0C \u20ac\r\n", 25); }, "Temp 25\u00b0C \u20ac"}),
    CaseName());

TEST_F(SvcTest, HugeWidthIsClampedNotAllocated) {
    NKDbgPrintfW(u"%999999999d|\r\n", 1);
    ASSERT_EQ(debug().Lines().size(), 1u);
    // 4096 characters for the clamped number field plus the '|' behind it: the clamp limits the
    // field, and the text after it still arrives.
    EXPECT_EQ(debug().Lines()[0].size(), 4097u);
}

TEST_F(SvcTest, NullFormatPrintsNullAndNullStringIsIgnored) {
    NKDbgPrintfW(nullptr);
    OutputDebugStringW(nullptr);
    // Neither call ended a line, so "(null)" becomes one only through this flush. The null string
    // adds nothing, not even an empty line.
    debug().Flush();
    EXPECT_EQ(debug().Lines(), std::vector<std::string>{"(null)"});
}

TEST_F(SvcTest, LinesAreAssembledAcrossPrints) {
    // The driver's error form: a header print and a message print make one line.
    NKDbgPrintfW(u"ERROR: %s line %d: ", u"drivers\\battery\\batt_pdd", 612);
    // Without a line feed the text waits in Pending() and does not count as a line.
    EXPECT_TRUE(debug().Lines().empty());
    EXPECT_EQ(debug().Pending(), "ERROR: drivers\\battery\\batt_pdd line 612: ");
    NKDbgPrintfW(u"BatteryPDDInitialize: CeFindFirstRegChange failed, GetLastError=0x%x\r\n", 6);
    // A lone "\n" ends a line just as "\r\n" does, two ends in a row give an empty line, and
    // "three" stays pending until the next call completes it.
    OutputDebugStringW(u"one\ntwo\r\n\r\nthree");
    OutputDebugStringW(u" continued\r\n");
    // Characters with a line feed's byte in them (U+010A, U+0A0D) do not end a line.
    OutputDebugStringW(u"\u010A\u0A0D\u0A0A|\nend\r\n");
    EXPECT_EQ(debug().Lines(),
              (std::vector<std::string>{
                  "ERROR: drivers\\battery\\batt_pdd line 612: BatteryPDDInitialize: CeFindFirstRegChange failed, "
                  "GetLastError=0x6",
                  "one", "two", "", "three continued", "\u010A\u0A0D\u0A0A|", "end"}));
    EXPECT_TRUE(debug().Contains("CeFindFirstRegChange failed"));
    // Count gives the number of lines that hold the text, not the number of occurrences: the error
    // line, "two" and "three continued" make 3, although the error line alone has several.
    EXPECT_EQ(debug().Count("t"), 3u);
    EXPECT_EQ(debug().Count("missing"), 0u);
    debug().Clear();
    EXPECT_TRUE(debug().Lines().empty());
}

TEST_F(SvcTest, FileSinkStampsVirtualTimeAndCaptureDoesNot) {
    ScratchDir dir;
    auto log = dir.path() / "debug.log";
    ASSERT_TRUE(debug().SetFile(log));
    debug().EnableTimestamps(true);
    k().Advance(std::chrono::milliseconds(1500));
    NKDbgPrintfW(u"first part ");
    // The clock moves in the middle of a line, which tells a stamp taken at the first text (1.500)
    // from one taken at the line end (1.750).
    k().Advance(std::chrono::milliseconds(250));
    NKDbgPrintfW(u"second part\r\n");
    // 1.750 s plus 3600 s gives the 3601.750 on both remaining lines, since the clock does not
    // move between them.
    k().Advance(std::chrono::milliseconds(3600 * 1000));
    NKDbgPrintfW(u"later\r\n");
    // Capture and file are separate sinks: the next line reaches the log but is absent from
    // Lines().
    debug().EnableCapture(false);
    NKDbgPrintfW(u"file only\r\n");
    // The sink is switched away from the log before it is read, so the comparison does not depend
    // on text still held in a buffer.
    ASSERT_TRUE(debug().SetFile({}));
    std::ifstream in(log);
    std::stringstream content;
    // The log ends its lines with "\n" alone, although the prints end theirs with "\r\n".
    content << in.rdbuf();
    // The line is stamped with the time its first text was printed.
    EXPECT_EQ(content.str(),
              "[       1.500] first part second part\n"
              "[    3601.750] later\n"
              "[    3601.750] file only\n");
    EXPECT_EQ(debug().Lines(), (std::vector<std::string>{"first part second part", "later"}));
}

TEST_F(SvcTest, CaptureLimitDropsTheOldest) {
    debug().SetCaptureLimit(2);
    for (int i = 0; i < 5; ++i) NKDbgPrintfW(u"line %d\r\n", i);
    EXPECT_EQ(debug().Lines(), (std::vector<std::string>{"line 3", "line 4"}));
    EXPECT_EQ(debug().DroppedLines(), 3u);
}

// Many host threads printing whole lines at once: every line arrives intact.
TEST(SvcDebugOutputThreads, ConcurrentWritersKeepLinesWhole) {
    // An object of its own, outside the fixture, so no other printing can add to the counts.
    DebugOutput out;
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&out, t] {
            // Each Write carries a complete line with its end. Calls from different threads may
            // come in any order, but the text of one call must not be split by another. The letter
            // is 'A' + t, so thread 2 writes "writer C line".
            for (int i = 0; i < kLines; ++i) out.Write(u"writer " + std::u16string(1, char16_t(u'A' + t)) + u" line\r\n");
        });
    // Joined before the lines are read, so the counts are final; destroying a std::thread that is
    // still joinable would also end the program.
    for (auto& th : threads) th.join();
    auto lines = out.Lines();
    // 4 * 500 = 2000 lines, so the default capture limit must hold at least that many. Two lines
    // run together would lower this total, and mixed text would lower a writer's count below.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(out.Count(std::string("writer ") + char('A' + t) + " line"), static_cast<size_t>(kLines));
}

}  // namespace
}  // namespace sim::ce::test
