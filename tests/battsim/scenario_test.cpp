// The simulator's scenario scripts, its expectations and its timeline, on whole runs
// of the loaded driver in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"
#include "driver_markers.h"
#include "driver_session.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {
namespace {

// A bare number counts as seconds, unit letters run from hours down to seconds with each at most
// once, and the colon form is hours and minutes with optional seconds. So 2h30m is 2 * 3600000 +
// 30 * 60000 = 9000000 ms, and 4:30 is 16200000 ms, four and a half hours rather than minutes.
// 30m1h and 1h1h break the unit order and are refused, and 8784h (366 days) is the longest time
// accepted.
TEST(BattsimScenario, DurationsParse) {
    struct Case {
        const char* text;
        // An empty optional stands for a refused text, which keeps a refusal apart from a duration
        // of zero.
        std::optional<uint64_t> ms;
    } cases[] = {
        {"90", 90000},        {"90s", 90000},        {"15m", 900000},  {"2h", 7200000},
        {"2h30m", 9000000},   {"4:30", 16200000},    {"4:30:15", 16215000},
        {"", std::nullopt},   {"2h30", std::nullopt}, {"4:75", std::nullopt}, {"x", std::nullopt},
        {"-5m", std::nullopt}, {"1d", std::nullopt}, {"99999999999:00", std::nullopt}, {"4:-5", std::nullopt},
        {":30", std::nullopt},
        {"-5m", std::nullopt}, {"1d", std::nullopt},
        {"1h1h", std::nullopt}, {"30m1h", std::nullopt}, {"0x10", std::nullopt}, {"1e3", std::nullopt},
        {"8784h", 8784ull * 3600000}, {"8785h", std::nullopt}, {"999999999h", std::nullopt},
        {"-1:30", std::nullopt}, {"4:5", std::nullopt}, {"1h30m15s", 5415000},
        // Fractions of a second, to the millisecond.
        {"100.5s", 100500}, {"90.25", 90250}, {"1m0.125s", 60125}, {"4:30:15.5", 16215500},
        {"1.5h", std::nullopt}, {"1.5m", std::nullopt}, {"100.1234s", std::nullopt}, {"4:30.5", std::nullopt},
        {"5.s", std::nullopt}, {".5s", std::nullopt}, {"1.5s30m", std::nullopt},
    };
    // Comparing the optionals checks acceptance and value in one step. EXPECT rather than ASSERT
    // lets the table run on after a mismatch, and the streamed text names the row that went wrong.
    for (const auto& c : cases) EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
}

// The parser takes less than the C library's strtod would: nan, inf, hexadecimal and exponents are
// refused, and a decimal point needs digits on both sides. Scripts rely on this, because a nan
// that got through would make range comparisons on a charge or temperature come out false.
TEST(BattsimScenario, NumbersAreDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12", 12.0}, {"-3.5", -3.5}, {"+7", 7.0}, {"nan", std::nullopt}, {"inf", std::nullopt},
        {"0x1F", std::nullopt}, {"1e2", std::nullopt}, {"4.", std::nullopt}, {".5", std::nullopt}, {"", std::nullopt},
    };
    // Exact equality on doubles works here because 12, -3.5 and 7 have exact binary forms. A row
    // such as 0.1 would depend on how the parser rounds.
    for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

TEST(BattsimScenario, ScriptIsReadInOrder) {
    std::string error;
    // The end line gives the run its length and is not stored as an action, while the soc line
    // does two jobs: it sets the initial charge and also stays in the list as the first action.
    auto s = Scenario::FromText("# comment\n0 soc 40\n1m load busy   # trailing\n2h adapter on\n3h end\n", "t", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->lengthMs, 3u * 3600 * 1000);
    EXPECT_DOUBLE_EQ(s->initialSocPercent, 40.0);
    // Three actions come from five lines: soc, load and adapter. The comment line and the end line
    // add none, which puts the load line at index 1 and the adapter line at index 2.
    ASSERT_EQ(s->actions.size(), 3u);
    EXPECT_EQ(s->actions[1].atMs, 60000u);
    EXPECT_EQ(s->actions[2].text, "wall adapter plugged in");
    EXPECT_EQ(s->actions[2].where, "t:4");
}

TEST(BattsimScenario, RelativeTimesAndIncludesFollowTheLineBefore) {
    // The process id in the folder's name keeps test processes that run side by side out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("battsim-include-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "common");
    // The stream is a temporary, so it is closed and its text flushed at the end of the statement,
    // before the parser opens the file. The include names common/plug.txt without the folder, so
    // it has to be found from where main.txt lies and not from the working directory.
    std::ofstream(dir / "common" / "plug.txt") << "+10m adapter on\n+5m expect ACLineStatus == 1\n";
    std::ofstream(dir / "main.txt") << "1h load busy\ninclude \"common/plug.txt\"\n+1h end\n";
    // A file that includes itself has no natural end. The parser's limit on include depth is what
    // turns it into an error instead of endless recursion.
    std::ofstream(dir / "loop.txt") << "include \"loop.txt\"\n1h end\n";
    std::string error;
    auto s = Scenario::FromScript((dir / "main.txt").string(), error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->actions.size(), 2u);
    // The running time passes into the included file and back out: 1h, then +10m gives 70 minutes,
    // +5m gives 75, and the +1h back in the main script gives 135 minutes for the end.
    EXPECT_EQ(s->actions[1].atMs, 70u * 60000);
    ASSERT_EQ(s->expectations.size(), 1u);
    EXPECT_EQ(s->expectations[0].atMs, 75u * 60000);
    // The place is searched for its tail because the included file's name may carry the temporary
    // folder in front. The line number is the one within the included file, not within the script
    // that includes it.
    EXPECT_NE(s->expectations[0].where.find("plug.txt:2"), std::string::npos);
    EXPECT_EQ(s->lengthMs, 135u * 60000);
    EXPECT_FALSE(Scenario::FromScript((dir / "loop.txt").string(), error));
    EXPECT_NE(error.find("includes nest deeper"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

// The scripts here mostly differ from a valid one by a single mistake, so the message shows which
// rule caught it. A few rows are valid scripts that sit close to a refused one, such as a clock
// step with its duration beside one without.
TEST(BattsimScenario, MalformedScriptsNameTheLine) {
    struct Case {
        // A std::string rather than a plain literal, because one script holds a NUL byte, which
        // would end a C string early and hide the rest of the line from the parser. Others are put
        // together at run time.
        std::string text;
        // The beginning of the wanted message, starting with the script's name and line. An empty
        // text marks a script that must parse.
        const char* expected;
    } cases[] = {
        {"0 soc 40\nsoon adapter on\n1h end\n", "t:2: 'soon' is not a time"},
        {"1h adapter on\n0 adapter off\n2h end\n", "t:2: times must not go backwards"},
        {"0 adapter maybe\n1h end\n", "t:1: 'adapter' takes on or off"},
        {"0 soc 140\n1h end\n", "t:1: 'soc' takes a state of charge"},
        {"0 soc nan\n1h end\n", "t:1: 'soc' takes a state of charge"},
        {"0 temp nan\n1h end\n", "t:1: 'temp' takes a pack temperature"},
        {"0 load inf\n1h end\n", "t:1: 'load' takes idle, busy or a current"},
        {"0 fly away\n1h end\n", "t:1: unknown action 'fly'"},
        {"0 fault thermal sometimes\n1h end\n", "t:1: 'fault' takes a fault name"},
        {"0 adapter on\n", "t: the script has no 'end' line"},
        {"1h end\n2h adapter on\n", "t:2: nothing may follow 'end'"},
        {"5m\n1h end\n", "t:1: a time needs an action"},
        {"-1:30 end\n", "t:1: '-1:30' is not a time: times count from boot"},
        {"999999999h end\n", "t:1: '999999999h' is not a time (longer than the longest run"},
        {"1h1h end\n", "t:1: '1h1h' is not a time (each unit once"},
        {"0 soc nan\n1h end\n", "t:1: 'soc' takes a state of charge"},
        {"0 temp nan\n1h end\n", "t:1: 'temp' takes a pack temperature"},
        {"0 load 0x20\n1h end\n", "t:1: 'load' takes idle, busy or a current"},
        {"0 soc 1e2\n1h end\n", "t:1: 'soc' takes a state of charge"},
        {"\xEF\xBB\xBF" "0 soc 40\n1h end\n", "t:1: the file starts with a UTF-8 byte-order mark"},
        {std::string("0 soc 40\n0 load\0 busy\n1h end\n", 28), "t:2: the line holds a NUL byte"},
        {"0 adapter on off\n1h end\n", "t:1: 'adapter' takes 1 argument(s); 'off' is one too many"},
        {"0 end\n", "t:1: the scenario has no length"},
        {"0 expect Nonsense == 1\n1h end\n", "t:1: 'expect' cannot look at 'Nonsense'"},
        {"0 expect BatteryLifePercent about 5\n1h end\n", "t:1: 'about' is no comparison"},
        {"0 expect BatteryLifePercent >= 0x5\n1h end\n", "t:1: '0x5' is not a number"},
        {"0 expect charger >= done\n1h end\n", "t:1: 'expect charger' compares a name"},
        {"0 expect ACLineStatus == 1 within 2h\n1h end\n", "t:1: the expectation reaches past the end"},
        {"0 expect ACLineStatus == 1 soon\n1h end\n", "t:1: after the value only 'within"},
        {"0 expect history == \"x\"\n1h end\n", "t:1: 'expect history' takes contains, lacks, count, last or an event"},
        {"0 expect log contains \"x\n1h end\n", "t:1: a quoted text is not closed"},
        {"0 request reboot\n1h end\n", "t:1: 'request' takes a request name"},
        {"0 request set-threshold 20\n1h end\n", "t:1: request set-threshold takes 2 argument(s)"},
        {"0 clock step 2h\n1h end\n", ""},
        {"0 clock step\n1h end\n", "t:1: 'clock' takes step and a signed duration"},
        {"0 registry set \"K\" \"V\" 0x10\n1h end\n", "t:1: 'registry' takes a whole number"},
        {"include\n1h end\n", "t:1: 'include' takes one file name"},
        {"include \"/nonexistent/x.txt\"\n1h end\n", "t:1: include /nonexistent/x.txt: cannot be read"},
        {"include \"/dev/zero\"\n1h end\n", "t:1: include /dev/zero: is a device, not a regular file"},
        // Repeat blocks.
        {"0 repeat 3 every 1h {\n0 adapter on\n5h end\n", "t:1: the repeat block is not closed with '}'"},
        {"0 repeat 3 every 1h {\n0 adapter on\n1h adapter off\n}\n5h end\n",
         "t:3 (repetition 1): the line falls at or after the end of its repetition (01:00:00; the block repeats every 1h)"},
        {"0 repeat 0 every 1h {\n}\n5h end\n", "t:1: 'repeat' takes a count (1-100000), 'every', a duration and '{'"},
        {"0 repeat 2 every 0 {\n}\n5h end\n", "t:1: 'repeat' takes a count"},
        {"0 repeat 2 every 1h\n}\n5h end\n", "t:1: 'repeat' takes a count"},
        {"0 repeat 2 every 1h {\n0 adapter on\n} x\n5h end\n", "t:3: '}' stands alone on its line"},
        {"}\n5h end\n", "t:1: a '}' without its repeat line"},
        {"0 repeat 2 every 1h {\n30m end\n}\n", "t:2 (repetition 1): 'end' inside a repeat block"},
        {"0 repeat 100000 every 1h {\n}\n5h end\n", "t:1: the repetitions reach past the longest run"},
        {"0 repeat 2 every 1h {\n0 repeat 3 every 30m {\n}\n}\n5h end\n",
         "t:2 (repetition 1): the repetitions reach past the end of the enclosing repetition"},
        {"0 repeat 100000 every 1s {\n0 adapter on\n0.5s adapter off\n0.6s expect ACLineStatus == 0\n}\n30h end\n",
         "t:1: the block repeats to more than 200000 actions and expectations"},
        {std::string("0 repeat 2 every 1h {\n") + [] {
             std::string nested;
             for (int i = 0; i < 9; ++i) nested += "0 repeat 1 every 1m {\n";
             for (int i = 0; i < 9; ++i) nested += "}\n";
             return nested;
         }() + "}\n5h end\n",
         "t:9 (repetition 1.1.1.1.1.1.1.1): repeat blocks nest deeper than 8"},
        {"0 repeat 100000 every 1s {\n" + std::string(50, '\n') + "}\n30h end\n", "t:"},
        // Spans over conditions and named checks.
        {"0 whenever BatteryLifePercent <= 20 BatteryFlag == 2\n1h end\n",
         "t:1: 'whenever <condition>' is followed by 'expect <condition>', not 'BatteryFlag'"},
        {"0 expect always ACLineStatus == 0 within 5m\n1h end\n", "t:1: after the condition only 'for <duration>' may follow"},
        {"0 expect always nonsense-check\n1h end\n",
         "t:1: 'expect always' takes a condition, a named check or one invariant name"},
        {"0 expect always ACLineStatus == 0 for 2h\n1h end\n", "t:1: the expectation reaches past the end"},
        // History forms.
        {"0 expect history count \"AC PRESENT\" == many\n1h end\n", "t:1: 'expect history count' compares a number"},
        {"0 expect history count \"AC PRESENT\"\n1h end\n", "t:1: 'expect history' needs an event in quotes, a comparison"},
        {"0 expect history last < \"AC PRESENT\"\n1h end\n", "t:1: 'expect history last' compares a name"},
        {"0 expect history \"LOW MAIN\" for 5m\n1h end\n", "t:1: a history record since a time is asked for with 'within'"},
        {"0 expect history sometimes\n1h end\n", "t:1: 'expect history' takes contains, lacks, count, last or an event"},
        // Flags by name, binary values, buses.
        {"0 expect BatteryFlag == lowish\n1h end\n", "t:1: 'lowish' is not a flag (a number, or high, low"},
        {"0 expect BatteryFlag == no-battery\n1h end\n", ""},
        {"0 expect registry \"K\" \"V\" == hex:1,zz\n1h end\n", "t:1: 'hex:1,zz' is not binary data"},
        {"0 registry set \"K\" \"V\" hex:01,2\n1h end\n", ""},
        {"0 registry set \"K\" \"V\" hex:01,,02\n1h end\n", "t:1: 'registry' takes binary data as hex:01,a0,ff"},
        {"0 bus hdq fail 150%\n1h end\n", "t:1: 'bus hdq fail' takes a rate in percent (0-100%), not '150%'"},
        {"0 bus hdq fail 5% seed x\n1h end\n", "t:1: after the rate only 'seed <whole number>' may follow"},
        {"0 bus hdq fail lots\n1h end\n", "t:1: 'bus hdq fail' takes a rate such as 5% or a count"},
        {"0 bus spi dead\n1h end\n", "t:1: 'bus' takes a bus (i2c, hdq, twl, adc, gpio)"},
        {"0 bus i2c dead soon\n1h end\n", "t:1: 'soon' is not a duration"},
        {"0 bus i2c sleep\n1h end\n", "t:1: 'bus i2c' takes fail <n>% [seed <s>], fail <n>, dead [<duration>] or ok, not 'sleep'"},
        {"0 expect bus i2c per-hour\n1h end\n", "t:1: 'expect bus' needs 1 argument(s), a comparison and a value"},
        {"0 expect bus i2c per-hour <\n1h end\n", "t:1: 'expect bus' needs a comparison and a value"},
        {"0 expect bus spi per-hour < 5\n1h end\n", "t:1: 'expect bus' takes i2c, hdq, twl, adc or gpio, not 'spi'"},
        {"0 zones 0x1000000000\n1h end\n", "t:1: 'zones' takes a zone mask such as 0x103 or 259"},
        {"1m zones 0x3\n1h end\n", "t:1: the driver reads its debug zones when it starts: give 'zones' at time 0"},
        // Messages stay short however long the line.
        {"0 adapter " + std::string(100000, 'x') + "\n1h end\n", "t:1: 'adapter' takes on or off, not 'xxxxxxxx"},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool parsed = Scenario::FromText(c.text, "t", error).has_value();
        // The valid rows have to leave the loop here, before the checks below demand a refusal and
        // a message.
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(parsed) << c.text << ": " << error;
            continue;
        }
        // The script is cut to 200 characters for the failure output, since one row holds an
        // argument of 100000 characters.
        EXPECT_FALSE(parsed) << c.text.substr(0, 200);
        // Calling rfind with position 0 can match at the start only, so this is a test for a
        // prefix. The message may go on with details that the table does not spell out.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << "got: " << error;
        // The bound matters for the row with the argument of 100000 characters: the parser must
        // shorten what it quotes instead of copying the whole line into the error.
        EXPECT_LT(error.size(), 600u) << error;
    }
}

// The times inside a repeat block count from each repetition's start; blocks nest; a
// line after the block counts from the end of its last repetition; each line says which
// repetition it came from.
TEST(BattsimScenario, RepeatBlocksUnrollInTimeOrder) {
    std::string error;
    // The outer block starts at 1h and repeats every 2h, so its repetitions begin at 1h, 3h and
    // 5h. The inner block begins 1h into each of them and repeats after 20 minutes, so its first
    // lines fall at 2h and 2h20m plus half a second. The outer block ends at 1h + 3 * 2h = 7h,
    // which puts the +10m line at 7h10m.
    auto s = Scenario::FromText("0 soc 40\n"
                                "1h repeat 3 every 2h {\n"
                                "  0 adapter on\n"
                                "  +30m expect ACLineStatus == 1\n"
                                "  1h repeat 2 every 20m {\n"
                                "    0.5s usb pc\n"
                                "    10m usb off\n"
                                "  }\n"
                                "}\n"
                                "+10m adapter off\n"
                                "8h end\n",
                                "t", error);
    ASSERT_TRUE(s) << error;
    std::vector<std::pair<uint64_t, std::string>> got;
    // Time and place are kept as pairs, so one comparison covers the times, the repetition labels
    // and the order of the actions together.
    for (const auto& a : s->actions) got.emplace_back(a.atMs, a.where);
    constexpr uint64_t h = 3600000, m = 60000;
    const std::vector<std::pair<uint64_t, std::string>> want = {
        {0, "t:1"},
        {1 * h, "t:3 (repetition 1)"},
        {2 * h + 500, "t:6 (repetition 1.1)"},          {2 * h + 10 * m, "t:7 (repetition 1.1)"},
        {2 * h + 20 * m + 500, "t:6 (repetition 1.2)"}, {2 * h + 30 * m, "t:7 (repetition 1.2)"},
        {3 * h, "t:3 (repetition 2)"},
        {4 * h + 500, "t:6 (repetition 2.1)"},          {4 * h + 10 * m, "t:7 (repetition 2.1)"},
        {4 * h + 20 * m + 500, "t:6 (repetition 2.2)"}, {4 * h + 30 * m, "t:7 (repetition 2.2)"},
        {5 * h, "t:3 (repetition 3)"},
        {6 * h + 500, "t:6 (repetition 3.1)"},          {6 * h + 10 * m, "t:7 (repetition 3.1)"},
        {6 * h + 20 * m + 500, "t:6 (repetition 3.2)"}, {6 * h + 30 * m, "t:7 (repetition 3.2)"},
        {7 * h + 10 * m, "t:10"},
    };
    EXPECT_EQ(got, want);
    ASSERT_EQ(s->expectations.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        // The +30m follows the line at the start of the repetition, so it lands at 1h30m, 3h30m
        // and 5h30m, the starts being 2h apart.
        EXPECT_EQ(s->expectations[k].atMs, (1 + 2 * k) * h + 30 * m);
        EXPECT_EQ(s->expectations[k].where, "t:4 (repetition " + std::to_string(k + 1) + ")");
    }
}

// Every action and every subject of the tables is in --help, and a line of each verb
// reads (a caller can run one at the current time).
TEST(BattsimScenario, TheTablesAreTheLanguage) {
    const std::string help = ScriptGrammar();
    // The two spaces before and the one after tie the match to a whole name in the listing.
    // Without the trailing space, usb would also be found in the line for usbbus.
    for (const auto& row : ActionTable()) EXPECT_NE(help.find("  " + std::string(row.name) + " "), std::string::npos) << row.name;
    for (const auto& row : SubjectTable()) {
        // Subjects that begin with a capital, such as BatteryLifePercent, are left out of this
        // check on the layout. The cast is needed because isupper has undefined behaviour for a
        // negative char.
        if (!std::isupper(static_cast<unsigned char>(row.name[0]))) {
            EXPECT_NE(help.find("    " + std::string(row.name)), std::string::npos) << row.name;
        }
    }
    for (const auto& check : NamedChecks()) EXPECT_NE(help.find(check.name), std::string::npos) << check.name;
    // One runnable line for each verb. The loop below gathers the first words, and the check after
    // it compares them with the action table, so a verb added to the table without a line here
    // makes the test fail.
    const char* lines[] = {"adapter on", "usb pc", "usbbus suspend", "load 300", "soc 40", "temp 30", "door open",
                           "pack remove", "gauge detach", "lowbatt auto", "fault warm on", "bus hdq fail 5%",
                           "power button", "handheld wake", "enterkey on", "boot done", "clock step +1h", "rtc step -5m",
                           "registry set \"K\" \"V\" hex:00,ff", "request levels"};
    std::set<std::string> verbs;
    for (const char* line : lines) {
        std::string error;
        auto a = ParseAction(line, error);
        // Parsing alone is not enough: the action must also hold something to apply, or a verb
        // could be accepted and then have nothing to run.
        EXPECT_TRUE(a && a->apply) << line << ": " << error;
        verbs.insert(std::string(line).substr(0, std::string(line).find(' ')));
    }
    // Zones is the one verb let off, because ParseAction refuses it, as the next check shows. The
    // driver reads its debug zones when it starts, so a change in the middle of a run would come
    // too late.
    for (const auto& row : ActionTable())
        EXPECT_TRUE(verbs.count(row.name) || std::string(row.name) == "zones") << row.name << " has no line above";
    std::string error;
    EXPECT_FALSE(ParseAction("zones 0x3", error));
    EXPECT_FALSE(ParseAction("fly away", error));
    EXPECT_EQ(error, "unknown action 'fly' (battsim --help lists them)");
    // A timed outage comes back as an action for later.
    std::vector<std::pair<uint64_t, Action>> later;
    // The third argument collects follow-up actions. The outage itself is the returned action, and
    // its end comes back as a delay with a second action, which the caller has to apply when the
    // delay is over. Here 30s gives a delay of 30000 ms.
    auto dead = ParseAction("bus i2c dead 30s", error, &later);
    ASSERT_TRUE(dead);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first, 30000u);
    EXPECT_EQ(later[0].second.text, "bus i2c: back after 30s");
}

// Built-in scenarios go through the same checks whatever their number, so a new one is covered as
// soon as its name is listed.
TEST(BattsimScenario, EveryBuiltInScenarioIsValid) {
    for (const auto& name : Scenario::BuiltInNames()) {
        auto s = Scenario::BuiltIn(name);
        ASSERT_TRUE(s) << name;
        EXPECT_GT(s->lengthMs, 0u);
        // The comparison is a strict less-than, so actions at the same time count as sorted. Only
        // a step backwards in time fails.
        EXPECT_TRUE(std::is_sorted(s->actions.begin(), s->actions.end(),
                                   [](const Action& a, const Action& b) { return a.atMs < b.atMs; }));
    }
    // An unknown name gives an empty result rather than some default scenario.
    EXPECT_FALSE(Scenario::BuiltIn("nope"));
}

// A run of a scenario on a fresh handheld with the loaded driver, its timeline and
// CSV (a row per reading) kept as text.
struct ScenarioRun {
    // Declared first, so it exists before the handheld, the driver session and the rig are made,
    // and is destroyed after them.
    sim::ce::System system;
    std::unique_ptr<sim::board::Handheld> board;
    std::unique_ptr<DriverSession> session;
    std::unique_ptr<Rig> rig;
    // The run options hold pointers to these two streams, so both must stay alive for as long as
    // the rig may write to them.
    std::ostringstream timeline, csv;
    std::vector<sim::ce::PowerTransition> transitions;
    // Threads counted after the driver was stopped. Anything above zero means that part of the
    // driver outlived its unload.
    size_t threadsLeft = 0;

    // `adjust` changes the run's options before it starts (bounds, a stop flag);
    // `prepare` the board, once the driver has started.
    explicit ScenarioRun(const Scenario& scenario, bool everyReading = false,
                         const std::function<void(RunOptions&)>& adjust = {},
                         const std::function<void(sim::board::Handheld&)>& prepare = {}) {
        system.debug().EnableCapture(false);
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        // The charge is set in the configuration, before the driver starts, so the driver's first
        // reading already shows it and there is no jump from some other level.
        config.pack.initialSocPercent = scenario.initialSocPercent;
        board = std::make_unique<sim::board::Handheld>(config);
        // The script's debug zones, as the program sets them before the driver starts.
        const uint32_t zones = scenario.debugZones.value_or(0x1);
        // This has to come before the session starts, because the driver reads its zones at that
        // point. The same value goes into the run options, from which a failed log expectation can
        // say which zones were on.
        system.registry().SetDword(u"Drivers\\BuiltIn\\Battery", u"DebugZone", zones);
        session = std::make_unique<DriverSession>(*board);
        std::string error;
        // EXPECT is used because googletest's fatal assertions return from the function they stand
        // in and cannot be used in a constructor.
        EXPECT_TRUE(session->Start(error)) << error;
        // The hook runs after the start and before the first step of the run, so a limit it sets
        // on the board covers the whole run without touching the driver's start.
        if (prepare) prepare(*board);
        RunOptions options;
        options.timeline = &timeline;
        options.csv = &csv;
        options.csvEveryReading = everyReading;
        options.debugZones = zones;
        // Called after the defaults are filled in, so a test can override any of them, for example
        // the number of chart points or the stop flag.
        if (adjust) adjust(options);
        rig = std::make_unique<Rig>(scenario, *board, *session, options);
        rig->Run();
        // Taken between the end of the run and the driver's stop, so the list describes the
        // script's run and not the unloading.
        transitions = system.power().Transitions();
        session->Stop();
        system.kernel().Settle();
        // The order is stop, settle, count. Counting straight after the stop could still catch
        // threads that are on their way out.
        threadsLeft = system.kernel().LiveThreadCount();
    }
    ~ScenarioRun() {
        // The rig holds references to the board and the session, and the session to the board, so
        // they go in that order. Leaving it to the members' own order would not do: the two
        // streams are declared after the rig and would be destroyed before it, although the rig
        // was given pointers to them.
        rig.reset();
        session.reset();
        board.reset();
    }

    // CSV rows as columns.
    std::vector<std::vector<std::string>> Rows() const {
        // A small CSV reader: a quote switches quoting on or off, and a comma within quotes
        // belongs to the text. The line a,"b,c",d gives the three columns a / b,c / d. The quote
        // characters themselves are dropped, and a field is taken to hold no line break. The data
        // has no header row, so index 0 is already a reading.
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(csv.str());
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> cols;
            std::string col;
            bool quoted = false;
            for (char c : line) {
                if (c == '"') quoted = !quoted;
                else if (c == ',' && !quoted) {
                    cols.push_back(col);
                    col.clear();
                } else col.push_back(c);
            }
            // The last column has no comma after it, so it is added here. A line that ends in a
            // comma therefore gets an empty last column, and the column count stays right.
            cols.push_back(col);
            rows.push_back(cols);
        }
        return rows;
    }
};

// Parses a script under the name t, which is why the places in these tests read t:3 and the like.
Scenario Script(const std::string& text) {
    std::string error;
    auto s = Scenario::FromText(text, "t", error);
    EXPECT_TRUE(s) << error;
    // A script that does not parse has already failed the test by now. The empty scenario just
    // lets the caller carry on without dereferencing an empty optional.
    return s ? *s : Scenario{};
}

// CSV columns used below.
enum Col {
    // The order must follow the CSV header, because the tests use these names as column indexes.
    // kColumns comes last and so equals the number of columns, 23. The CSV test compares it with
    // the commas in the header, so a column added on one side alone is noticed.
    kTime, kLocalTime, kKind, kEvent, kSuspended, kAcLine, kFlag, kPercent, kMv, kMa, kTemp, kCharger, kFault, kSource,
    kStatLow, kLowLine, kLed1, kLed4, kPackPresent, kPackSoc, kPackMv, kPackMa, kPackC, kColumns
};

// The built-in charge scenario end to end: the charger model ends the charge, the
// driver's layers report it, and nothing of the driver outlives the run.
TEST(BattsimRun, ChargeScenarioEndsInChargeDone) {
    auto scenario = Scenario::BuiltIn("full-charge");
    ASSERT_TRUE(scenario);
    // The constructor does the whole run and also stops the driver. What follows reads results
    // that the rig has kept, including the data for the chart.
    ScenarioRun run(*scenario);
    EXPECT_EQ(run.threadsLeft, 0u);
    const auto rows = run.Rows();
    // The size check guards the index, since a short row would otherwise be read past its end.
    auto done = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.size() > kCharger && r[kCharger] == "done"; });
    ASSERT_NE(done, rows.end()) << "the charge never ended";
    // The time column is in seconds. The bounds are wide on purpose of the check: the charge must
    // end by itself after a plausible time, not at one exact moment.
    const double hours = std::stod((*done)[kTime]) / 3600;
    EXPECT_GT(hours, 2.0);
    EXPECT_LT(hours, 4.0);
    // Two views have to agree at this row: the charger says done and the driver reports 100
    // percent.
    EXPECT_EQ((*done)[kPercent], "100");
    EXPECT_TRUE(run.rig->last().online());

    EXPECT_NE(run.timeline.str().find("charge done"), std::string::npos);
    std::ostringstream svg;
    WriteSvgChart(svg, *scenario, *run.rig);
    EXPECT_NE(svg.str().find("<polyline"), std::string::npos);
}

// A script drives the protective paths: with the Enter key asked for, a low battery
// suspends the handheld after the key, and the power button wakes it.
TEST(BattsimRun, ScriptDrivesALowBatterySuspendAndThePowerButton) {
    // The low battery at 10m brings the suspend, the signal is gone again at 20m, and the button
    // at 30m wakes the handheld. The USB lines come after the wake, so the last reading shows
    // whether charging recovers once the bus has been suspended and resumed.
    ScenarioRun run(Script("0 soc 50\n0 enterkey on\n10m lowbatt on\n20m lowbatt off\n30m power button\n40m usb pc\n"
                   "41m usbbus suspend\n42m usbbus resume\n1h end\n"));
    const auto& transitions = run.transitions;
    // Fatal, because the next lines index the first two transitions.
    ASSERT_GE(transitions.size(), 2u);
    EXPECT_EQ(transitions[0].kind, sim::ce::PowerTransition::Kind::Suspend);
    // The tolerance of two seconds leaves room for the driver to notice the signal, send the Enter
    // key and pause before it asks for the suspend. The resume below is compared exactly, since
    // the button press is itself a script line at 1800000 ms.
    EXPECT_NEAR(transitions[0].timeMs / 1000.0, 600.0, 2.0) << "about 10 minutes, after the Enter key's pause";
    EXPECT_EQ(transitions[1].kind, sim::ce::PowerTransition::Kind::Resume);
    EXPECT_EQ(transitions[1].timeMs, 30u * 60000u) << "the power button";
    EXPECT_FALSE(run.system.shell().KeyEvents().empty()) << "the Enter key before the suspend";
    EXPECT_TRUE(run.rig->last().online()) << "charging from the PC after the bus resumed";
    // The critical suspend is shown as the driver's doing, its resume as the system's.
    const std::string t = run.timeline.str();
    EXPECT_NE(t.find("! driver: asks for a critical suspend"), std::string::npos) << t;
    EXPECT_NE(t.find("! handheld suspended (critical) at the driver's request"), std::string::npos) << t;
    EXPECT_NE(t.find("! handheld resumed (on)"), std::string::npos) << t;
    // The summary has to count the same suspend that the transitions and the timeline show, and
    // count it once.
    EXPECT_EQ(run.rig->summary().criticalSuspends, 1u);
}

// Expectations are judged on the reading after the driver has seen their line: at it,
// within a span, or over a span; each verdict names what was seen.
TEST(BattsimRun, ExpectationsAreJudgedAtTheirTimeAndOverSpans) {
    // Each row is a script line with its time, the verdict it must get and the text it must report
    // as seen. An empty text leaves the seen value unchecked, for rows where it depends on the
    // battery model.
    struct Case {
        const char* line;
        Verdict verdict;
        const char* seen;
    } cases[] = {
        {"0 expect ACLineStatus == 0", Verdict::Held, "0"},
        {"1m expect ACLineStatus == 1", Verdict::Held, "1"},  // read a poll after the adapter
        {"1m expect BatteryFlag == 8 within 5s", Verdict::Held, "8 (charging)"},
        {"1m expect charger == charging-adapter", Verdict::Held, "charging-adapter"},
        {"1m expect source == adapter", Verdict::Held, "adapter"},
        {"2m expect BatteryLifePercent >= 25 for 5m", Verdict::Held, ""},
        {"2m expect BatteryLifePercent > 40 within 5m", Verdict::Failed, ""},
        {"2m expect fault == none", Verdict::Held, "none"},
        {"5m expect fault contains warm", Verdict::Held, "warm"},
        {"8m expect fault == none", Verdict::Held, "none"},
        {"2m expect led 1 != blink", Verdict::Held, ""},
        {"2m expect registry \"Drivers\\BuiltIn\\Battery\" \"PollInterval\" == 500", Verdict::Held, "500"},
        {"2m expect registry \"Drivers\\BuiltIn\\Battery\" \"Nothing\" == 1", Verdict::Failed, "no such value"},
        {"10m expect history contains \"AC PRESENT\" within 5m", Verdict::Held, "it is there"},
        {"10m expect history lacks \"DOOR\"", Verdict::Held, "it is not there"},
        {"10m expect log contains \"NOTIFICATION_EVENT_ON_AC_POWER\"", Verdict::Held, "a line with it"},
        {"10m expect log contains \"never printed\"", Verdict::Failed,
         "no line with it (debug zones 0x1 are on: a line of a zone that is off is not printed; '0 zones 0x307' turns "
         "them all on)"},
        {"10m expect bus hdq > 0", Verdict::Held, ""},
        {"10m expect bus i2c > 0", Verdict::Held, ""},
        {"10m expect rate-findings == 0", Verdict::Held, "0"},
        {"10m expect suspends == 0", Verdict::Held, "0"},
        {"10m expect pack-present == 1", Verdict::Held, "1"},
        {"19m expect ACLineStatus == 0", Verdict::Failed, "1"},
    };
    // The actions go in ahead of the expectations. Together with the stable sort this puts the
    // adapter line before the expectations at 1m, and the fault line before the expectation at 5m.
    std::vector<std::string> lines = {"0 soc 30", "0 load idle", "1m adapter on", "5m fault warm on", "8m fault warm off"};
    for (const auto& c : cases) lines.push_back(c.line);
    // The sort must be stable: lines at the same time have to keep their order, and the scenario
    // parser refuses times that go backwards. Each line must start with a valid duration, as the
    // result is dereferenced unchecked.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return *ParseDurationMs(a.substr(0, a.find(' '))) < *ParseDurationMs(b.substr(0, b.find(' ')));
    });
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    text += "20m end\n";
    std::string error;
    auto scenario = Scenario::FromText(text, "t", error);
    ASSERT_TRUE(scenario) << error;
    ScenarioRun run(*scenario);
    for (const auto& c : cases) {
        const std::string line = c.line;
        // A result carries the expectation's text without its time, so the text is cut from the
        // word expect onwards and the time is compared separately. Both are needed, because the
        // expectation that there is no fault appears at 2m and again at 8m.
        const std::string want = line.substr(line.find("expect"));
        const uint64_t atMs = *ParseDurationMs(line.substr(0, line.find(' ')));
        auto it = std::find_if(run.rig->results().begin(), run.rig->results().end(), [&](const ExpectResult& r) {
            return r.expectation->text == want && r.expectation->atMs == atMs;
        });
        ASSERT_NE(it, run.rig->results().end()) << want;
        EXPECT_EQ(it->verdict, c.verdict) << want << ": saw " << it->seen;
        if (*c.seen) {
            EXPECT_EQ(it->seen, c.seen) << want;
        }
    }
    // The table holds rows that are meant to fail, and one of them is enough for the run as a
    // whole not to hold.
    EXPECT_FALSE(run.rig->AllHeld());
    const std::string t = run.timeline.str();
    EXPECT_NE(t.find("X t:22: expectation failed: expect log contains \"never printed\": saw no line with it (debug zones"),
              std::string::npos)
        << t;
}

// The questions a script asks beyond one reading: conditions over the whole run, the
// history file's records (how many, the newest, one written since a time), flags by
// name, the host port's supply, binary registry values, bus faults and counts by the hour.
TEST(BattsimRun, ExpectationsOverTheRunAndTheBoard) {
    // The spans can be checked by hand. Readings are 500 ms apart, so four minutes hold 240 / 0.5
    // = 480 intervals, and with both ends counted 481 readings. A condition that was not met at
    // any reading still counts as held, with 0 readings, as the row about the PC source shows.
    struct Case {
        const char* line;
        Verdict verdict;
        const char* seen;  // "" any
    } cases[] = {
        {"0 expect always status-in-range", Verdict::Held, ""},
        {"0 expect always ACLineStatus == 0", Verdict::Failed, "1"},
        {"0 whenever BatteryLifePercent <= 100 expect BatteryFlag != no-battery for 4m", Verdict::Held,
         "the condition held at 481 reading(s)"},
        {"0 whenever ACLineStatus == 1 expect BatteryFlag == high", Verdict::Failed, "8 (charging) while ACLineStatus was 1"},
        {"0 whenever source == pc expect ACLineStatus == 0", Verdict::Held, "the condition held at 0 reading(s)"},
        {"1m expect history \"AC PRESENT\" within 1m", Verdict::Held, "1 record(s) since the line's time, one of them it"},
        {"1m expect history \"LOW MAIN\" within 1m", Verdict::Failed, "1 record(s) since the line's time, none of them it"},
        {"2m expect history last == \"AC PRESENT\"", Verdict::Held, "AC PRESENT"},
        {"2m expect history count \"AC REMOVAL\" == 1", Verdict::Held, "1"},
        {"2m expect history count \"AC PRESENT\" >= 2", Verdict::Failed, "1"},
        {"2m expect BatteryFlag == charging", Verdict::Held, "8 (charging)"},
        {"3m expect host-5v == 1 within 5s", Verdict::Held, "1"},
        {"5m expect host-5v == 0 within 5s", Verdict::Held, "0"},
        {"6m1s expect registry \"Software\\Test\" \"Blob\" == hex:00,A0,ff", Verdict::Held, "hex:00,a0,ff"},
        {"7m expect BatteryFlag == no-battery within 25s", Verdict::Held, "128 (no battery)"},
        {"7m40s expect BatteryFlag == charging within 30s", Verdict::Held, "8 (charging)"},
        {"1h50m expect bus gpio per-hour > 0", Verdict::Held, ""},
        {"1h50m expect bus gpio > 0", Verdict::Held, ""},
        {"20m expect bus i2c per-hour > 0", Verdict::Held, ""},
        {"20m expect bus i2c > 0", Verdict::Held, ""},
    };
    // The actions the table depends on. The hdq outage from 7m to 7m30s explains the row that sees
    // no battery and the row after it that sees charging again. The i2c and hdq failures from 9m
    // on feed the fault counts checked at the end.
    std::vector<std::string> lines = {"0 soc 30", "0 load idle", "1m adapter on", "3m usb host", "5m usb off",
                                      "6m registry set \"Software\\Test\" \"Blob\" hex:00,A0,ff", "7m bus hdq dead 30s",
                                      "9m bus i2c fail 3", "10m bus hdq fail 50% seed 7", "11m bus hdq ok"};
    for (const auto& c : cases) lines.push_back(c.line);
    // As in the test above, the stable sort keeps an action ahead of the expectations given for
    // the same time.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return *ParseDurationMs(a.substr(0, a.find(' '))) < *ParseDurationMs(b.substr(0, b.find(' ')));
    });
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    text += "2h end\n";
    std::string error;
    auto scenario = Scenario::FromText(text, "t", error);
    ASSERT_TRUE(scenario) << error;
    ScenarioRun run(*scenario);
    // Looks up the result for a table line by text and time, and returns a reference into the
    // rig's own results, valid while the run exists.
    auto result = [&](const std::string& line) -> const ExpectResult& {
        // The text starts after the first space and not at the word expect, because some of these
        // lines begin with whenever, and their condition is part of the text.
        const std::string want = line.substr(line.find(' ') + 1);
        const uint64_t atMs = *ParseDurationMs(line.substr(0, line.find(' ')));
        auto it = std::find_if(run.rig->results().begin(), run.rig->results().end(), [&](const ExpectResult& r) {
            return r.expectation->text == want && r.expectation->atMs == atMs;
        });
        EXPECT_NE(it, run.rig->results().end()) << want;
        return *it;
    };
    for (const auto& c : cases) {
        const ExpectResult& r = result(c.line);
        EXPECT_EQ(r.verdict, c.verdict) << c.line << ": saw " << r.seen;
        if (*c.seen) {
            EXPECT_EQ(r.seen, c.seen) << c.line;
        }
    }
    // The always-expectation fails at the first reading on the adapter, not at the end.
    EXPECT_EQ(result("0 expect always ACLineStatus == 0").decidedAtMs, 60500u);
    // In the first hour the count by the hour is the count since boot; later it is the last hour's.
    EXPECT_EQ(result("20m expect bus i2c per-hour > 0").seen, result("20m expect bus i2c > 0").seen);
    const double lastHour = std::stod(result("1h50m expect bus gpio per-hour > 0").seen);
    const double total = std::stod(result("1h50m expect bus gpio > 0").seen);
    // At 1h50m the total covers 110 minutes, so total / 110 * 60 is the average for one hour. A
    // total of 1100 would give 600, and the count for the last hour would have to lie between 480
    // and 720. A per-hour count that still ran from boot would be 1100 and fail.
    EXPECT_GT(lastHour, total / 110 * 60 * 0.8);
    EXPECT_LT(lastHour, total / 110 * 60 * 1.2);
    // Bus faults as the board counts them; the outage ended on time.
    auto& hdq = run.board->bus(sim::board::BoardBus::Hdq);
    EXPECT_TRUE(hdq.Present());
    // These failures come from two sources, the outage of 30 seconds and the minute in which half
    // of the transactions fail. The i2c bus below was told to fail three times, hence at least 3.
    EXPECT_GT(hdq.Failures(), 20u);
    EXPECT_GE(run.board->bus(sim::board::BoardBus::I2c).Failures(), 3u);
    const std::string t = run.timeline.str();
    // The line is stamped with the planned end of the outage, 7m + 30s, and not with the next
    // reading half a second later.
    EXPECT_NE(t.find("00:07:30.0  > bus hdq: back after 30s"), std::string::npos) << t;
    EXPECT_NE(t.find("> bus hdq: 50% of the transactions fail (seed 7)"), std::string::npos);
}

// A named check added by a caller (as the invariants are) is taken up by the parser and
// --help, and judged at every reading from its line on.
TEST(BattsimRun, AddedNamedChecksJoinTheLanguage) {
    // The list of named checks lasts as long as the process, so the check is added only if it is
    // not there yet. Without the guard, repeating the tests in one process would add it a second
    // time.
    if (std::none_of(NamedChecks().begin(), NamedChecks().end(), [](const NamedCheck& n) { return n.name == "test-on-battery"; }))
        AddNamedCheck({"test-on-battery", "the driver reports battery power",
                       [](const Reading& r, Probe&) { return std::make_pair(!r.online(), std::string(r.online() ? "on-line" : "battery")); }});
    EXPECT_NE(ScriptGrammar().find("test-on-battery"), std::string::npos);
    // The two lines separate an open span from a closed one. The first runs to the end and meets
    // the adapter at 3m, so it fails. The second covers 1m to 2m, when the handheld is still on
    // battery, and holds.
    ScenarioRun run(Script("0 soc 50\n0 expect always test-on-battery\n1m expect always test-on-battery for 1m\n"
                           "3m adapter on\n5m end\n"));
    ASSERT_EQ(run.rig->results().size(), 2u);
    EXPECT_EQ(run.rig->results()[0].verdict, Verdict::Failed);
    EXPECT_EQ(run.rig->results()[0].seen, "on-line");
    // The adapter goes in at 180000 ms and the driver sees it at its next poll, 500 ms later. The
    // verdict keeps that time and not the end of the run.
    EXPECT_EQ(run.rig->results()[0].decidedAtMs, 180500u);
    EXPECT_EQ(run.rig->results()[1].verdict, Verdict::Held);
    // For a named check, the seen text is the second half of the pair that the check returns.
    EXPECT_EQ(run.rig->results()[1].seen, "battery");
}

// A script's debug zones reach the driver when it starts: a line of the gauge zone is
// printed and found; without the zone it is not, and the failure names the zones on.
TEST(BattsimRun, ScriptZonesReachTheDriver) {
    // The value 0x5 adds bit 0x4 to the default 0x1, and the empty text leaves the default in
    // place. The run is local to the loop body, so one handheld is gone before the next is made.
    for (const char* zones : {"0 zones 0x5\n", ""}) {
        ScenarioRun run(Script(std::string(zones) + "0 soc 50\n1m expect log contains \"[BATT] BatteryLifePercent:\"\n2m end\n"));
        ASSERT_EQ(run.rig->results().size(), 1u);
        const ExpectResult& r = run.rig->results()[0];
        if (*zones) {
            EXPECT_EQ(r.verdict, Verdict::Held) << r.seen;
        } else {
            EXPECT_EQ(r.verdict, Verdict::Failed);
            // The failure text is compared by its beginning, up to the zones that were on. This is
            // what tells a reader that the line may have been silenced rather than missing.
            EXPECT_EQ(r.seen.rfind("no line with it (debug zones 0x1 are on", 0), 0u) << r.seen;
        }
    }
    // The zones line stands before the soc line at the same time, and the initial charge must
    // still come from the soc line.
    EXPECT_DOUBLE_EQ(Script("0 zones 0x3\n0 soc 50\n2m end\n").initialSocPercent, 50.0) << "zones do not hide the first soc";
}

// What the timeline and the CSV show: the reading at an action is the driver's view of
// it; faults are named; each percent step near empty is a row; a missing pack with no
// source is no external power.
TEST(BattsimRun, TimelineShowsTheDriversViewAfterEachAction) {
    // The charge starts at 12 percent so that the run passes through the range near empty, where
    // single percents are shown. The adapter is in from 1m to 10m and the pack is taken out at
    // 30m, with no source left by then.
    ScenarioRun run(Script("0 soc 12\n0 load busy\n1m adapter on\n10m adapter off\n12m temp 41\n14m fault batt-ov on\n"
                   "15m fault clear\n30m pack remove\n40m end\n"));
    const auto rows = run.Rows();
    // Finds the first row whose event contains the text. When there is none, the test has failed
    // already, and the empty row is long enough for the columns read below.
    auto at = [&](const char* event) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.size() > kEvent && r[kEvent].find(event) != std::string::npos; });
        EXPECT_NE(it, rows.end()) << event;
        return it == rows.end() ? std::vector<std::string>(kSource + 1) : *it;
    };
    const auto unplugged = at("wall adapter unplugged");
    // The adapter is pulled at 600 s, but the row belongs to the next reading, half a second
    // later. Only then does the driver's line status show 0, and a row taken at 600.0 would still
    // say that power is there.
    EXPECT_EQ(unplugged[kTime], "600.5");
    EXPECT_EQ(unplugged[kAcLine], "0");
    EXPECT_EQ(unplugged[kSource], "none");
    EXPECT_NEAR(std::stod(at("pack temperature 41")[kTemp]), 41.0, 0.3) << "the driver's reading, once it has read the gauge";
    EXPECT_EQ(at("charger fault batt-ov injected")[kFault], "batt-ov");
    EXPECT_EQ(at("charger faults cleared")[kFault], "none");
    // Each percent the driver reports near empty appears as a row of its own.
    for (const char* percent : {"7", "8", "9", "10", "11"})
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() > kPercent && r[kPercent] == percent; }))
            << percent;
    const RunSummary& s = run.rig->summary();
    // From 1m to 10m is nine minutes, 540000 ms, although each change is first seen half a second
    // late: the delay is the same at both ends and cancels out.
    EXPECT_EQ(s.externalPowerMs, 9u * 60000) << "the adapter from 1m to 10m only";
    EXPECT_NE(run.timeline.str().find("pack out"), std::string::npos);
}

// A charge ended by the driver's safety window is shown as the driver's stop, with the
// charge the pack really has, not as a finished charge.
TEST(BattsimRun, ASafetyWindowStopIsShownAsTheDriversStop) {
    // USB charging starts at 1m. By 10m it has run nine minutes, and the step of 11h50m brings the
    // charging time by the real-time clock to 11h59m. About a minute later it passes twelve hours,
    // which is why the driver's line reads after 12: while the simulated run is only some 11
    // minutes old.
    ScenarioRun run(Script("0 soc 30\n0 load 460\n1m usb pc\n10m rtc step +11h50m\n30m end\n"));
    const std::string t = run.timeline.str();
    const size_t stop = t.find("! driver: the charging safety window has run out; it stops the charge (after 12:");
    ASSERT_NE(stop, std::string::npos) << t;
    // The search starts at the driver's stop, so it is a row after the stop that must show
    // charging off. An earlier one would not satisfy it.
    const size_t row = t.find("USB, charging off", stop);
    ASSERT_NE(row, std::string::npos) << t;
    EXPECT_EQ(t.find("charge done"), std::string::npos) << t;
    // The pack started at 30 percent and was charged for about ten real minutes, so a level close
    // to full would mean that the stop was taken for a finished charge.
    EXPECT_LT(run.rig->last().status.BatteryLifePercent, 60);
    EXPECT_EQ(run.rig->last().charger, ChargerState::UsbOff);
}

// The chart keeps at most its bound of points however long the run.
TEST(BattsimRun, ChartPointsStayWithinTheirBound) {
    // Three hours at two readings a second are about 21600 readings, so both bounds set here are
    // far exceeded and thinning has to take place.
    ScenarioRun run(Script("0 soc 50\n3h end\n"), false, [](RunOptions& options) {
        options.chartPoints = 100;
        options.keptRows = 3;
    });
    EXPECT_LT(run.rig->chart().size(), 100u);
    // The lower bound catches thinning that goes too far: the chart must keep a useful share of
    // its 100 points, not just stay below them.
    EXPECT_GT(run.rig->chart().size(), 40u);
    EXPECT_LE(run.rig->keptRows().size(), 3u);
    // Bounding what is kept must not reduce what is read. The count of readings still covers the
    // whole three hours.
    EXPECT_GT(run.rig->summary().readings, 21000u);
}

// A stop asked for (Ctrl-C sets the flag) ends the run before the next step: what was
// collected stays, and the expectations not yet due say they were not reached.
TEST(BattsimRun, AStopEndsTheRunAtTheNextStep) {
    // The flag is set before the run starts, so the script's 8000 hours cost nothing. If the flag
    // were ignored, the test would simulate almost a year.
    std::atomic<bool> stop{true};
    ScenarioRun run(Script("0 soc 50\n10m expect ACLineStatus == 0\n8000h end\n"), false,
                    [&](RunOptions& options) { options.stop = &stop; });
    EXPECT_TRUE(run.rig->summary().interrupted);
    EXPECT_LT(run.rig->summary().simulatedMs, 1000u);
    ASSERT_EQ(run.rig->results().size(), 1u);
    // An expectation whose time never came is neither held nor failed, but it does keep the run
    // from counting as fully held, so an interrupted run cannot pass.
    EXPECT_EQ(run.rig->results()[0].verdict, Verdict::NotReached);
    EXPECT_FALSE(run.rig->AllHeld());
}

// The session's counts of its own reading: while one stands from a reading to the next,
// its part (the status, the LEDs, the names) is the same; over sources coming and
// going and a charge each moves; a copy of the reading has none, so that whoever looks
// at an altered copy compares it in full.
TEST(BattsimSession, ItsCountsSayWhatStayedTheSame) {
    const auto scenario = Script("0 soc 60\n0 load busy\n1m adapter on\n20m usb pc\n25m adapter off\n30m usb off\n"
                                 "32m fault thermal on\n34m fault thermal off\n36m end\n");
    // The session is built by hand here instead of through ScenarioRun, because the callback below
    // has to ask the session itself for the counts of the reading it is given.
    sim::ce::System system;
    system.debug().EnableCapture(false);
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    config.pack.initialSocPercent = scenario.initialSocPercent;
    auto board = std::make_unique<sim::board::Handheld>(config);
    auto session = std::make_unique<DriverSession>(*board);
    std::string error;
    ASSERT_TRUE(session->Start(error)) << error;
    // A copy of the previous reading, used both for comparing the contents and for showing that a
    // copy gets no counts.
    Reading before;
    ReadingGenerations beforeCounts;
    bool haveBefore = false;
    size_t statusMoves = 0, ledMoves = 0, nameMoves = 0;
    RunOptions options;
    options.onReading = [&](const Reading& r) {
        const ReadingGenerations counts = session->GenerationsOf(r);
        // The reading passed to the callback is the session's own, so it must have counts. Were
        // they missing, the comparisons further down would check nothing.
        ASSERT_NE(counts.status, ReadingGenerations::kNone);
        EXPECT_EQ(session->GenerationsOf(before).status, ReadingGenerations::kNone) << "a copy has no counts";
        // Two missing counts must not compare as the same, even for one and the same reading.
        // Otherwise an altered copy would look unchanged and be skipped.
        EXPECT_FALSE(session->GenerationsOf(before).SameLeds(session->GenerationsOf(before)));
        if (haveBefore) {
            // The promise goes one way. Equal counts must mean equal contents, but a count that
            // moved while the contents happen to match is allowed, so the other branch just
            // tallies the move.
            if (counts.SameStatus(beforeCounts)) {
                EXPECT_EQ(r.statusRead, before.statusRead) << r.timeMs;
                // A comparison of the whole structure byte by byte, so a status field added later
                // is covered without a change here.
                EXPECT_EQ(std::memcmp(&r.status, &before.status, sizeof r.status), 0) << r.timeMs;
            } else {
                ++statusMoves;
            }
            if (counts.SameLeds(beforeCounts)) EXPECT_EQ(r.leds, before.leds) << r.timeMs;
            else ++ledMoves;
            if (counts.SameNames(beforeCounts)) {
                EXPECT_EQ(r.fault, before.fault) << r.timeMs;
                EXPECT_EQ(r.source, before.source) << r.timeMs;
            } else {
                ++nameMoves;
            }
        }
        // Stored after the comparisons, so that the next call still finds the reading before it.
        before = r;
        beforeCounts = counts;
        haveBefore = true;
    };
    {
        // The rig lives in a block of its own, so that it is gone before the session is stopped
        // and destroyed below.
        Rig rig(scenario, *board, *session, options);
        rig.Run();
        EXPECT_TRUE(rig.AllHeld());
    }
    session->Stop();
    // These minimums keep the test from passing on counts that move at every reading's expense or
    // not at all: with few moves, the script would not have exercised the changes it sets up.
    EXPECT_GT(statusMoves, 10u);
    EXPECT_GE(ledMoves, 2u);
    EXPECT_GE(nameMoves, 4u);  // the four source changes at least
    session.reset();
    board.reset();
}

// The driver's markers in its printed lines are what searching every line for every
// needle finds: each marker wherever it stands in a line (every offset, any text
// around it, two in one line), and none in the lines the driver prints most.
TEST(BattsimMarkers, AreFoundAsBySearchingEveryLineForEveryNeedle) {
    const auto& markers = DriverMarkers::Get();
    // The plain reference: one search for each needle, giving the texts in table order. The
    // results are compared as vectors, so the faster search must return the same texts in the same
    // order and the same number of times.
    auto searched = [](std::string_view line) {
        std::vector<std::string> texts;
        for (const auto& m : kDriverMarkers)
            if (line.find(m.needle) != std::string_view::npos) texts.push_back(m.text);
        return texts;
    };
    const std::string filler = "[BATT] Pack status 0x1A : LOW BATTERY detected? NOTIFICATION_EVENT safety timer ";
    // Gives exactly n characters of filler. Each pass adds the whole filler or what is still
    // needed, so a length beyond the filler's own starts it again from the beginning.
    auto text = [&](size_t n) {
        std::string t;
        while (t.size() < n) t += filler.substr(0, n - t.size());
        return t;
    };
    // Positions 0 to 48 combined with four lengths of text after the marker give 49 * 4 = 196
    // lines for each marker, and each is tried again with a second marker behind it. This catches
    // a search that works in blocks and misses a marker lying across a boundary.
    for (const auto& m : kDriverMarkers)
        for (size_t before = 0; before <= 48; ++before)
            for (size_t after : {0, 1, 5, 33}) {
                const std::string line = text(before) + std::string(m.needle) + text(after);
                const auto found = markers.In(line);
                ASSERT_EQ(found, searched(line)) << line;
                ASSERT_NE(std::find(found.begin(), found.end(), m.text), found.end()) << line;
                // When the marker under test is the very one that is appended, the line holds it
                // twice. The reference lists a needle once however often it occurs, so the fast
                // search must do so too.
                const std::string two = line + " " + std::string(kDriverMarkers[2].needle);
                ASSERT_EQ(markers.In(two), searched(two)) << two;
            }
    // Lines that come close without matching, among them a marker-like text with its last letter
    // missing and the empty line. The search must not read past the end to complete a partial
    // match.
    for (const char* line : {"[BATT] BattService_Init : already init !",
                             "[BATT] *** Charger fault condition by temperature (TS temp < TCOLD or TS temp > "
                             "THOT(Charging suspended))!! ****",
                             "--- CHGSaveFaultToRegistry ---", " 0x6 : 0x0a", "LOW BATTERY DETECTE", "",
                             "[BATT] PackPollThread: hPollResetEvent received! Reset all accumulated datas!"})
        EXPECT_TRUE(markers.In(line).empty()) << line;
}

TEST(BattsimReport, TextIsEscapedInTheChartAndThePage) {
    // The characters that matter in markup, angle brackets, ampersand and quote, enter through a
    // script line, and below through the description. These reach the output by different routes,
    // the one as an event and the other as a heading text.
    auto scenario = Script("0 soc 50\n0 registry set \"Software\\<x>\" \"a&b\" \"q\\\"t\"\n1m end\n");
    scenario.description = "<script>alert(1)</script> & more";
    ScenarioRun run(scenario);
    std::ostringstream svg, html;
    WriteSvgChart(svg, scenario, *run.rig);
    WriteHtmlReport(html, scenario, *run.rig, "");
    // The chart is checked alone as well as within the page, since it can be written as a file of
    // its own and needs its own escaping.
    for (const std::string& out : {svg.str(), html.str()}) {
        EXPECT_EQ(out.find("<script>alert"), std::string::npos);
        EXPECT_EQ(out.find("<x>"), std::string::npos);
        EXPECT_NE(out.find("&lt;script&gt;"), std::string::npos);
        EXPECT_NE(out.find("a&amp;b"), std::string::npos);
    }
    // The first occurrence of http in the page has to be the SVG namespace, which is a name and is
    // not fetched.
    EXPECT_EQ(html.str().find("http"), html.str().find("http://www.w3.org/2000/svg")) << "nothing fetched from outside";
}

// ---- The outputs -------------------------------------------------------------------

// The timeline's stamp of a row ("  01:20:00.5  ..."), in ms.
uint64_t RowStampMs(const std::string& row) {
    // For a row starting with 01:20:00.5 after its two spaces, the stamp runs up to the next
    // space. The part before the point gives 4800000 ms, and the digit behind it counts tenths: 5
    // * 100 = 500, together 4800500.
    const std::string stamp = row.substr(2, row.find(' ', 2) - 2);
    const size_t dot = stamp.rfind('.');
    return *ParseDurationMs(stamp.substr(0, dot)) + std::stoul(stamp.substr(dot + 1)) * 100;
}

// A line break at the very end of the text does not add an empty last line, so the count of lines
// is the count of rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reading rows of the timeline: neither a script line (>), a deed (!), nor a verdict.
bool IsReadingRow(const std::string& row) {
    // Two spaces and a stamp of ten characters fill columns 0 to 11. A reading row goes on with
    // four spaces, while the other rows carry their mark at column 14. The length test comes first
    // because compare throws when its start lies beyond the end of the string.
    return row.size() > 16 && row.compare(12, 4, "    ") == 0;
}

// The row rule against the last row shown: which moves make a row and which do not.
TEST(BattsimRows, ARowComesOnADiscreteChangeOrAMoveOfAStep) {
    // The driver's current is a magnitude (300) and the pack's own current is signed (-300 while
    // discharging). The temperature is in tenths, so 250 means 25.0 degrees.
    Reading base;
    base.statusRead = true;
    base.status.ACLineStatus = 0;
    base.status.BatteryFlag = BATTERY_FLAG_HIGH;
    base.status.BatteryLifePercent = 50;
    base.status.BatteryVoltage = 3900;
    base.status.BatteryCurrent = 300;
    base.status.BatteryTemperature = 250;
    base.source = "none";
    base.packMa = -300;
    struct Case {
        const char* what;
        // Changes one field of a copy of the base reading, so a row's outcome can be put down to
        // that field alone.
        std::function<void(Reading&)> change;
        bool due;
    } cases[] = {
        {"nothing", [](Reading&) {}, false},
        {"voltage 49 mV", [](Reading& r) { r.status.BatteryVoltage -= 49; }, false},
        {"voltage 50 mV", [](Reading& r) { r.status.BatteryVoltage -= 50; }, true},
        {"current 49 mA", [](Reading& r) { r.status.BatteryCurrent = 251; }, false},
        {"current 50 mA", [](Reading& r) { r.status.BatteryCurrent = 350; }, true},
        {"current to zero", [](Reading& r) { r.status.BatteryCurrent = 0; }, true},
        {"temperature 0.9 degC", [](Reading& r) { r.status.BatteryTemperature = 259; }, false},
        {"temperature 1.0 degC", [](Reading& r) { r.status.BatteryTemperature = 240; }, true},
        {"a negative temperature", [](Reading& r) { r.status.BatteryTemperature = static_cast<DWORD>(-10); }, true},
        {"pack current 40 mA", [](Reading& r) { r.packMa = -260; }, false},
        {"pack current at rest", [](Reading& r) { r.packMa = 0; }, true},
        {"pack current charging", [](Reading& r) { r.packMa = 20; }, true},
        {"percent within its tens", [](Reading& r) { r.status.BatteryLifePercent = 55; }, false},
        {"percent to the next tens", [](Reading& r) { r.status.BatteryLifePercent = 60; }, true},
        {"flag", [](Reading& r) { r.status.BatteryFlag = BATTERY_FLAG_LOW; }, true},
        {"line", [](Reading& r) { r.status.ACLineStatus = 1; }, true},
        {"source", [](Reading& r) { r.source = "adapter"; }, true},
        {"fault", [](Reading& r) { r.fault = "thermal"; }, true},
        {"suspend", [](Reading& r) { r.suspended = true; }, true},
        {"pack out", [](Reading& r) { r.packPresent = false; }, true},
        {"STAT", [](Reading& r) { r.statLow = true; }, true},
    };
    // The steps include their limit: 50 mV makes a row and 49 mV does not, and the same goes for
    // 50 mA and for 1.0 degree. The percent goes by tens here, so 50 to 55 is no row but 50 to 60
    // is. A current that reaches zero or changes direction makes a row however small the step.
    for (const auto& c : cases) {
        Reading next = base;
        c.change(next);
        EXPECT_EQ(RowDue(base, next), c.due) << c.what;
    }
    // From 9 to 8 stays within the same tens, so the rule for the upper range would give no row.
    // Near empty a single percent is enough.
    Reading nearEmpty = base;
    nearEmpty.status.BatteryLifePercent = 9;
    Reading oneLess = nearEmpty;
    oneLess.status.BatteryLifePercent = 8;
    EXPECT_TRUE(RowDue(nearEmpty, oneLess)) << "each percent near empty";
}

// The end of a charge (the current tapering, done, the adapter out) with a row for
// every reading: every reading that made no row lies within the steps of the row
// before it, so no row stays stale; the run's last reading is a row in the timeline
// and in the CSV alike.
TEST(BattsimRun, NoReadingLeavesItsRowStale) {
    const auto scenario = Script("0 soc 85\n0 load busy\n1m adapter on\n1h30m adapter off\n1h45m end\n");
    // Held by pointer so that this run can be ended before the second one below is made. The
    // second argument asks for a CSV row for each reading.
    auto run = std::make_unique<ScenarioRun>(scenario, true);
    const auto rows = run->Rows();
    ASSERT_GT(rows.size(), 1000u);
    // Points at the last row that was shown. The vector is not changed while the loop runs, so the
    // pointer stays valid.
    const std::vector<std::string>* shown = nullptr;
    size_t unshown = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), static_cast<size_t>(kColumns)) << i;
        // The kind reading marks a line that is in the CSV just because all readings were asked
        // for. Any other kind is a row the timeline shows too, and becomes the new reference.
        if (r[kKind] != "reading") {
            shown = &r;
            continue;
        }
        ASSERT_NE(shown, nullptr) << "a reading before the first row";
        ++unshown;
        const auto& s = *shown;
        auto num = [](const std::string& v) { return std::stod(v); };
        ASSERT_LT(std::fabs(num(r[kMv]) - num(s[kMv])), kRowStepMv) << r[kTime];
        ASSERT_LT(std::fabs(num(r[kMa]) - num(s[kMa])), kRowStepMa) << r[kTime];
        // The steps alone would let a current of 30 mA fall to 0 without a row. This line demands
        // that a change between flowing and resting is shown, however small it is.
        ASSERT_EQ(num(r[kMa]) == 0, num(s[kMa]) == 0) << r[kTime];
        // The CSV holds whole milliamperes, so each of the two values can be off by up to half of
        // one. Together that is the extra 1 allowed here.
        ASSERT_LT(std::fabs(num(r[kPackMa]) - num(s[kPackMa])), kRowStepMa + 1) << r[kTime];  // written rounded
        // The step is kept in tenths of a degree while the CSV column is in degrees, hence the
        // division by 10.
        ASSERT_LT(std::fabs(num(r[kTemp]) - num(s[kTemp])), kRowStepDeciC / 10.0) << r[kTime];
        for (int col : {kAcLine, kFlag, kCharger, kFault, kSource, kStatLow, kLed1, kLed4, kPackPresent})
            ASSERT_EQ(r[col], s[col]) << r[kTime] << " column " << col;
    }
    EXPECT_GT(unshown, rows.size() / 2) << "most readings make no row";
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r[kCharger] == "done"; }));
    const auto& last = rows.back();
    EXPECT_EQ(std::stod(last[kTime]) * 1000, static_cast<double>(run->rig->last().timeMs));
    // The timeline's last reading row shows the driver's last published current.
    const auto lines = Lines(run->timeline.str());
    // Searched from the end, because verdicts or other marked lines may follow the last reading
    // row.
    auto row = std::find_if(lines.rbegin(), lines.rend(), IsReadingRow);
    ASSERT_NE(row, lines.rend());
    EXPECT_EQ(RowStampMs(*row), run->rig->last().timeMs) << *row;
    // The leading space makes the match a whole number: 300 mA must not be found inside 1300 mA or
    // -300 mA.
    const std::string published = " " + std::to_string(static_cast<int32_t>(run->rig->last().status.BatteryCurrent)) + " mA";
    EXPECT_NE(row->find(published), std::string::npos) << *row;
    // The timeline, the change-only CSV and the rows above follow one rule: the same
    // readings, at the same times.
    std::vector<std::string> shownTimes;
    // Several rows can share one reading's time, one for each event, so neighbouring rows with
    // equal times are folded into one before the lists are compared.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i][kKind] != "reading" && (shownTimes.empty() || shownTimes.back() != rows[i][kTime]))
            shownTimes.push_back(rows[i][kTime]);
    run.reset();  // one handheld at a time
    ScenarioRun changes(scenario);
    std::vector<std::string> changeTimes;
    for (const auto& r : changes.Rows())
        if (changeTimes.empty() || changeTimes.back() != r[kTime]) changeTimes.push_back(r[kTime]);
    EXPECT_EQ(changeTimes, shownTimes);
    std::vector<std::string> timelineTimes;
    for (const auto& line : Lines(changes.timeline.str()))
        if (IsReadingRow(line)) {
            char t[32];
            // The stamp is turned back into seconds with one decimal, the CSV's own form, so
            // 4800500 ms becomes 4800.5 and the two lists can be compared as text.
            std::snprintf(t, sizeof t, "%.1f", RowStampMs(line) / 1000.0);
            timelineTimes.push_back(t);
        }
    EXPECT_EQ(timelineTimes, shownTimes);
}

// Every driver field as the driver publishes it, in the timeline, the CSV and an
// expectation's "saw": the current a magnitude, the pack's own current signed in its
// own column, the flag by name beside its value, the temperature in tenths of a degree.
TEST(BattsimRun, TheDriversFieldsKeepOneFormEverywhere) {
    // The four expectations share one time, and their results are read by index below, in the
    // order of the script. A line added between them shifts the indexes.
    const auto scenario = Script("0 soc 50\n0 load busy\n1m expect BatteryCurrent == 300\n1m expect BatteryTemperature > 0\n"
                                 "1m expect BatteryFlag == 1\n1m expect pack-ma == -300\n2m end\n");
    ScenarioRun run(scenario);
    ASSERT_EQ(run.rig->results().size(), 4u);
    const auto& results = run.rig->results();
    EXPECT_EQ(results[0].seen, "300");
    const auto deci = static_cast<int32_t>(run.rig->last().status.BatteryTemperature);
    char temp[48];
    // The seen text shows the raw value first and the readable one in brackets, so a raw 250 reads
    // 250 (25.0 degC).
    std::snprintf(temp, sizeof temp, "%d (%.1f degC)", deci, deci / 10.0);
    EXPECT_EQ(results[1].seen, temp);
    EXPECT_EQ(results[2].seen, "1 (high)");
    EXPECT_EQ(results[3].seen, "-300");
    EXPECT_TRUE(run.rig->AllHeld());
    const auto lines = Lines(run.timeline.str());
    auto row = std::find_if(lines.rbegin(), lines.rend(), IsReadingRow);
    ASSERT_NE(row, lines.rend());
    EXPECT_NE(row->find("   300 mA"), std::string::npos) << *row;
    // In the row the driver's current stands directly before the temperature, so a signed -300 mA
    // followed by the whole degrees would mean that the pack's current had slipped into the
    // driver's column.
    EXPECT_EQ(row->find("-300 mA  " + std::to_string(deci / 10)), std::string::npos) << "no sign on the driver's current";
    EXPECT_NE(row->find("pack   -300 mA"), std::string::npos) << *row;
    // Takes the four characters after the bracket: from 250 (25.0 degC) that is 25.0, the form in
    // which the row shows the temperature.
    EXPECT_NE(row->find(std::string(temp + std::string(temp).find('(') + 1).substr(0, 4)), std::string::npos) << *row;
    EXPECT_NE(row->find("flag high"), std::string::npos) << *row;
    const auto csv = run.Rows();
    EXPECT_EQ(csv.back()[kMa], "300");
    EXPECT_EQ(csv.back()[kPackMa], "-300");

    // Flags are bits, so 9 is 1 + 8 and reads high+charging, and 0x41 is high plus a bit without a
    // name, which is shown in hexadecimal instead of being dropped. The values 0xFF and 0 have
    // names of their own and are not taken apart.
    struct Flag {
        BYTE value;
        const char* name;
    } flags[] = {{1, "high"}, {2, "low"}, {4, "critical"}, {8, "charging"}, {9, "high+charging"},
                 {0x80, "no battery"}, {0xFF, "unknown"}, {0, "none"}, {0x41, "high+0x40"}};
    for (const auto& f : flags) EXPECT_EQ(FlagText(f.value), f.name) << int(f.value);
}

// One CSV row per script line, even when two lines land on one reading; a local
// date-time column that follows the clock's steps; every column keeps its type.
TEST(BattsimRun, CsvGivesAnEventARowAndKeepsItsColumnTypes) {
    // Two actions at 1m fall on the same reading, which is the case where events could be joined
    // in one row. The clock step at 2m lies before the fault, so the fault's row shows whether the
    // local time follows it.
    ScenarioRun run(Script("0 soc 50\n1m adapter on\n1m usb pc\n2m clock step +2h\n2m30s fault warm on\n3m fault clear\n"
                           "4m end\n"));
    const auto rows = run.Rows();
    ASSERT_GT(rows.size(), 4u);
    // The header must be a single line without a break inside. The next check counts its commas:
    // one more than that is the number of columns.
    EXPECT_EQ(Lines(std::string(CsvHeader()) + "\n").size(), 1u);
    EXPECT_EQ(std::count(CsvHeader(), CsvHeader() + std::strlen(CsvHeader()), ',') + 1, kColumns);
    EXPECT_EQ(std::string(CsvHeader()).rfind("time_s,local_time,kind,event,", 0), 0u);
    // When no row has the event, the test has failed, and a row of empty columns is returned so
    // that the lookups below stay within its length.
    auto row = [&](const char* event) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[kEvent].find(event) != std::string::npos; });
        EXPECT_NE(it, rows.end()) << event;
        return it == rows.end() ? std::vector<std::string>(kColumns) : *it;
    };
    const auto adapter = row("wall adapter plugged in"), usb = row("USB cable to a PC");
    EXPECT_EQ(adapter[kKind], "action");
    EXPECT_EQ(usb[kKind], "action");
    EXPECT_EQ(adapter[kEvent].find(';'), std::string::npos) << "one event a row";
    // The handheld's clock stands at 09:00 at boot, so the reading at 60.5 s shows 09:01:00.5. The
    // fault at 2m30s comes after the step of two hours and is therefore stamped 11:02.
    EXPECT_EQ(adapter[kLocalTime], "2026-01-05 09:01:00.5");
    EXPECT_EQ(row("charger fault warm")[kLocalTime].substr(0, 16), "2026-01-05 11:02") << "after the clock's step";
    EXPECT_EQ(rows.back()[kKind], "end");
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), static_cast<size_t>(kColumns)) << i;
        // What is tested is whether the optional holds a value, so a column with 0 passes. An
        // empty cell or a word such as none would not, and would turn a numeric column into text
        // for a program that reads the file.
        for (int col : {kTime, kAcLine, kFlag, kPercent, kMv, kMa, kTemp, kPackSoc, kPackMv, kPackMa, kPackC})
            EXPECT_TRUE(ParseDecimal(r[col])) << "row " << i << " column " << col << ": '" << r[col] << "'";
        for (int col : {kSuspended, kStatLow, kLowLine, kPackPresent}) EXPECT_TRUE(r[col] == "0" || r[col] == "1") << col;
        // The opposite rule for the text columns: never empty and never a number. A charger
        // without a fault is written as none rather than left blank.
        for (int col : {kCharger, kFault, kSource, kLed1, kLed4})
            EXPECT_TRUE(!r[col].empty() && !ParseDecimal(r[col])) << "row " << i << " column " << col;
        EXPECT_TRUE(r[kKind] == "action" || r[kKind] == "change" || r[kKind] == "end") << r[kKind];
    }
}

// A message the driver repeats is counted, and the count's line keeps the time order.
TEST(BattsimRun, RepeatLinesKeepTheTimelineInTimeOrder) {
    // The low battery signal stays on from 5m to 6m, long enough for the driver to print the same
    // message repeatedly. The repeats are folded into a line with a count.
    ScenarioRun run(Script("0 soc 50\n5m lowbatt on\n6m lowbatt off\n7m power button\n10m end\n"));
    uint64_t before = 0;
    bool counted = false;
    for (const auto& line : Lines(run.timeline.str())) {
        // Each line of the timeline has to start with a stamp for this to work, the count's line
        // included. Equal times are fine, a step back is not.
        const uint64_t at = RowStampMs(line);
        EXPECT_GE(at, before) << line;
        before = at;
        counted = counted || line.find("! (the same ") != std::string::npos;
    }
    EXPECT_TRUE(counted) << run.timeline.str();
}

// The JSON for CI: the tool's version, the verdicts' counts, every rate finding with its
// time and command, and a section another part added. The JUnit report: one test case
// per expectation with the failure's text and place.
TEST(BattsimReport, JsonAndJunitCarryWhatCiReads) {
    const auto scenario = Script("0 soc 50\n1m expect ACLineStatus == 0\n1m expect ACLineStatus == 1\n2m end\n");
    // The limit of 0.05 reads a second allows one read in 20 seconds, far fewer than a driver that
    // polls twice a second makes, so rate findings are certain to come up within the two minutes.
    ScenarioRun run(scenario, false, {},
                    [](sim::board::Handheld& board) { board.gauge().SetMaxReadsPerSecond(0.05); });
    std::ostringstream json, junit;
    // The extra section brings its name, its JSON, its plain text and its HTML. Here the JSON must
    // appear under the section's name, as an object and not as quoted text.
    WriteJson(json, scenario, *run.rig, 1, {{"power", "{\"mwh\": 12}", "12 mWh\n", "<h2>Power</h2>"}});
    // The parser throws on malformed JSON, so this line is also the check that the output is
    // valid.
    const auto j = nlohmann::json::parse(json.str());
    EXPECT_EQ(j["version"], ToolVersion());
    EXPECT_EQ(j["counts"]["held"], 1);
    EXPECT_EQ(j["counts"]["failed"], 1);
    EXPECT_EQ(j["counts"]["notReached"], 0);
    EXPECT_EQ(j["power"]["mwh"], 12);
    const auto& findings = j["rateFindings"];
    ASSERT_GT(findings.size(), 0u);
    // The list of findings may be cut short, and the number left out is given beside it. The two
    // must add up to the summary's count, so that a shortened list is not mistaken for the total.
    EXPECT_EQ(findings.size() + j["rateFindingsLeftOut"].get<uint64_t>(), run.rig->summary().gaugeRateViolations);
    for (const auto& f : findings) {
        EXPECT_EQ(f["command"].get<std::string>().rfind("0x", 0), 0u);
        EXPECT_EQ(f["time"], FormatClock(f["timeMs"].get<uint64_t>(), true));
    }

    WriteJunit(junit, scenario, *run.rig);
    const std::string x = junit.str();
    size_t cases = 0;
    // Counts the cases by searching on from one character after the previous match, which also
    // ends the loop when there are no more.
    for (size_t at = x.find("<testcase"); at != std::string::npos; at = x.find("<testcase", at + 1)) ++cases;
    EXPECT_EQ(cases, 3u) << "two expectations and the driver's unload";
    EXPECT_NE(x.find("tests=\"3\" failures=\"1\""), std::string::npos) << x;
    // The failing expectation is the script's third line, and the report gives that place twice:
    // in the case's name and as separate file and line attributes.
    EXPECT_NE(x.find("name=\"t:3: expect ACLineStatus == 1\" file=\"t\" line=\"3\""), std::string::npos) << x;
    // The message gives the time of the reading that decided, half a second after the script's 1m.
    EXPECT_NE(x.find("message=\"expectation failed: expect ACLineStatus == 1: saw 0 at 00:01:00.5\""), std::string::npos)
        << x;
    EXPECT_EQ(x.find("<failure", x.find("t:2:")), x.find("<failure")) << "the held one has no failure";
}

// What the chart's SVG holds, read back: its lanes, its fault names, its lines.
struct Svg {
    std::string text;
    // Every element <tag ...> whose attributes contain `needle`, as its text.
    std::vector<std::string> Elements(const std::string& tag, const std::string& needle = "") const {
        // The space after the tag's name keeps a search for one tag from also finding a longer one
        // that begins the same way. What is returned is the opening tag alone, up to its closing
        // bracket, without any content.
        std::vector<std::string> out;
        for (size_t at = text.find("<" + tag + " "); at != std::string::npos; at = text.find("<" + tag + " ", at + 1)) {
            const std::string e = text.substr(at, text.find('>', at) - at + 1);
            if (e.find(needle) != std::string::npos) out.push_back(e);
        }
        return out;
    }
    static double Attr(const std::string& element, const std::string& name) {
        // The space before the name and the ="  behind it keep y from matching y1 or cy. The value
        // starts after the name and three more characters: the space, the equals sign and the
        // quote. A missing attribute gives NAN, which makes any less-than or greater-than check
        // fail.
        const size_t at = element.find(" " + name + "=\"");
        return at == std::string::npos ? NAN : std::stod(element.substr(at + name.size() + 3));
    }
    // The y values of a polyline's points.
    static std::vector<double> Ys(const std::string& polyline) {
        // Reads pairs such as 10,20 separated by spaces and keeps the part after the comma. In the
        // last pair the closing quote sticks to the number, which stod ignores, and the first word
        // without a comma ends the loop.
        std::vector<double> ys;
        std::istringstream in(polyline.substr(polyline.find("points=\"") + 8));
        for (std::string point; in >> point && point.find(',') != std::string::npos;)
            ys.push_back(std::stod(point.substr(point.find(',') + 1)));
        return ys;
    }
};

// Faults of a few seconds, a gauge that drops out and a suspend, on a chart thinned
// to a few dozen points: every fault is named, the LEDs and the suspend have lanes, the
// pack's own current runs on while the driver shows no battery, the current has its
// zero line and the temperature its line inside the frame.
TEST(BattsimReport, ChartLanesKeepShortEventsAndThePacksCurrent) {
    // The faults last 10, 5 and 20 seconds. The gauge is away from 6m to 8m, and the handheld
    // sleeps from 9m to 10m, so these events do not overlap.
    const auto scenario = Script("0 soc 50\n0 load busy\n1m adapter on\n2m fault thermal on\n2m10s fault thermal off\n"
                                 "3m fault batt-ov on\n3m5s fault clear\n4m fault cold-hot on\n4m20s fault clear\n"
                                 "5m adapter off\n6m gauge detach\n8m gauge attach\n9m handheld suspend\n10m handheld wake\n"
                                 "12m end\n");
    // Twelve minutes are about 1440 readings, so with fewer than 48 points one point stands for at
    // least 30 readings, some 15 seconds. The fault of 5 seconds is shorter than that and shows up
    // only if thinning carries faults along.
    ScenarioRun run(scenario, false, [](RunOptions& options) { options.chartPoints = 48; });
    ASSERT_LT(run.rig->chart().size(), 48u);
    std::ostringstream out;
    WriteSvgChart(out, scenario, *run.rig);
    const Svg svg{out.str()};
    for (const char* lane : {"source", "charger", "faults", "LED1 green", "LED4 red", "suspend"})
        EXPECT_EQ(svg.Elements("g", std::string("data-lane=\"") + lane + "\"").size(), 1u) << lane;
    // The names are looked for in the chart's own list of faults seen, cut out up to its closing
    // tag, so the same word in a marker's legend cannot satisfy the check. The brackets around
    // each name demand the whole name.
    const size_t seen = svg.text.find("class=\"faults-seen\"");
    ASSERT_NE(seen, std::string::npos);
    const std::string faults = svg.text.substr(seen, svg.text.find("</text>", seen) - seen);
    for (const char* name : {">thermal<", ">batt-ov<", ">cold-hot<"}) EXPECT_NE(faults.find(name), std::string::npos) << name;
    // Cuts out one lane, from its data attribute to the next closing group tag, so that a colour
    // found in it belongs to this lane.
    auto lane = [&](const char* name) {
        const size_t at = svg.text.find(std::string("data-lane=\"") + name + "\"");
        return svg.text.substr(at, svg.text.find("</g>", at) - at);
    };
    EXPECT_NE(lane("LED1 green").find("fill=\"#2ca02c\""), std::string::npos);
    EXPECT_NE(lane("LED4 red").find("fill=\"#d62728\""), std::string::npos);
    EXPECT_NE(lane("suspend").find("<title>asleep from 00:0"), std::string::npos);

    // The two lines differ over the gauge's absence from 6m to 8m: the board still knows the
    // pack's current, while the driver has none to report and its line must break rather than drop
    // to zero.
    EXPECT_EQ(svg.Elements("polyline", "class=\"pack-ma\"").size(), 1u) << "the pack's current without a gap";
    EXPECT_GE(svg.Elements("polyline", "class=\"driver-ma\"").size(), 2u) << "the driver's broken by the gauge's loss";
    // Using at makes a missing frame throw at this point instead of reading an element that is not
    // there.
    auto frame = [&](const char* name) { return svg.Elements("rect", std::string("data-track=\"") + name + "\"").at(0); };
    const std::string ma = frame("mA"), degC = frame("degC");
    const double maTop = Svg::Attr(ma, "y"), maBottom = maTop + Svg::Attr(ma, "height");
    const auto zero = svg.Elements("line", "class=\"zero\"");
    ASSERT_EQ(zero.size(), 1u);
    // In SVG, y grows downwards, so being inside the frame means greater than the top edge and
    // less than the bottom edge.
    EXPECT_GT(Svg::Attr(zero[0], "y1"), maTop);
    EXPECT_LT(Svg::Attr(zero[0], "y1"), maBottom);
    const double tTop = Svg::Attr(degC, "y"), tBottom = tTop + Svg::Attr(degC, "height");
    const auto temperature = svg.Elements("polyline", "class=\"driver-c\"");
    ASSERT_FALSE(temperature.empty());
    for (const auto& polyline : temperature)
        for (double y : Svg::Ys(polyline)) {
            // The margin of two pixels keeps the line off the frame, where a clipped or constant
            // temperature would be hard to see.
            EXPECT_GT(y, tTop + 2);
            EXPECT_LT(y, tBottom - 2);
        }
}

// Markers are numbers on the chart with a legend below: a number each where it does
// not cover another, and a legend entry for every marker kept.
TEST(BattsimReport, ChartMarkersAreNumberedWithALegend) {
    std::string text = "0 soc 50\n";
    // Ninety load changes 5 seconds apart, up to 7m30s of a run of 10 minutes, crowd the markers
    // far closer together than their numbers are wide.
    for (int i = 1; i <= 90; ++i) text += std::to_string(i * 5) + "s load " + (i % 2 ? "busy" : "idle") + "\n";
    text += "10m end\n";
    const auto scenario = Script(text);
    ScenarioRun run(scenario);
    std::ostringstream out;
    WriteSvgChart(out, scenario, *run.rig);
    const Svg svg{out.str()};
    const size_t markers = run.rig->markers().size();
    EXPECT_GT(markers, 90u);
    EXPECT_EQ(svg.Elements("text", "class=\"legend\"").size(), markers);
    EXPECT_EQ(svg.Elements("line", "class=\"marker\"").size(), markers);
    const auto numbers = svg.Elements("text", "class=\"marker-number\"");
    // Numbers may be left out where they would cover others, so their count is not tied to the
    // markers'. The bound only demands that a fair number remain.
    EXPECT_GT(numbers.size(), 10u);
    // y -> the left and right edge of each number in that row (6.5 px a digit).
    std::map<double, std::vector<std::pair<double, double>>> rows;
    for (const auto& n : numbers) {
        // The digits lie between the end of the opening tag and the next bracket, so their count
        // is the distance between the two.
        const size_t at = svg.text.find(n) + n.size();
        // The x of a number is its middle, so half of 6.5 px for each digit goes to either side: a
        // number with two digits at x 100 reaches from 93.5 to 106.5.
        const double digits = static_cast<double>(svg.text.find('<', at) - at), x = Svg::Attr(n, "x");
        rows[Svg::Attr(n, "y")].push_back({x - digits * 3.25, x + digits * 3.25});
    }
    for (auto& [y, spans] : rows) {
        // Once the spans are sorted by their left edge, comparing neighbours is enough to find an
        // overlap in the row.
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second) << "numbers overlap at y " << y;
    }
    const double height = Svg::Attr(svg.Elements("svg").at(0), "height");
    // The image must grow with its legend: an entry with a y beyond the height would be cut off.
    for (const auto& entry : svg.Elements("text", "class=\"legend\"")) EXPECT_LT(Svg::Attr(entry, "y"), height);
}

// The time axis follows the run's length: minutes for half an hour, days for a week.
TEST(BattsimReport, ChartTicksFollowTheRunsLength) {
    struct Case {
        const char* script;
        std::vector<std::string> labels;
    } cases[] = {
        {"0 soc 50\n30m end\n", {"0 m", "5 m", "10 m", "30 m"}},
        {"0 soc 50\n12h end\n", {"0 h", "1 h", "12 h"}},
        {"0 soc 50\n168h end\n", {"0 d", "1 d", "6 d", "7 d"}},
    };
    for (const auto& c : cases) {
        // The stop is set from the start, so even the run of a week ends at once. The axis must
        // therefore take its length from the scenario and not from the time that was simulated.
        std::atomic<bool> stop{true};
        const auto scenario = Script(c.script);
        ScenarioRun run(scenario, false, [&](RunOptions& options) { options.stop = &stop; });
        std::ostringstream out;
        WriteSvgChart(out, scenario, *run.rig);
        const Svg svg{out.str()};
        std::vector<std::string> labels;
        // Collects the text of each tick label, the part between the end of its opening tag and
        // the next bracket.
        for (size_t at = svg.text.find("class=\"tick\""); at != std::string::npos; at = svg.text.find("class=\"tick\"", at + 1)) {
            const size_t open = svg.text.find('>', at) + 1;
            labels.push_back(svg.text.substr(open, svg.text.find('<', open) - open));
        }
        // Twelve hours with a tick each hour give 0 to 12, which is 13 labels and the most the
        // chart may use. Half an hour in steps of 5 minutes gives 7, and a week in days gives 8.
        EXPECT_LE(labels.size(), 13u) << c.script;
        for (const auto& want : c.labels)
            EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << c.script << want;
    }
}

// The page: the overall verdict before the chart, the chart zoomable through its
// viewBox, the timeline rows wrapped instead of cut, and an added section.
TEST(BattsimReport, PageLeadsWithTheVerdictAndZoomsTheChart) {
    const auto scenario = Script("0 soc 50\n1m expect ACLineStatus == 1\n2m end\n");
    ScenarioRun run(scenario);
    std::ostringstream page;
    // Of the section's parts, the page must take the HTML as it is, with its tags unescaped. The
    // plain text and the JSON belong to other outputs.
    WriteHtmlReport(page, scenario, *run.rig, "", {{"power", "{}", "12 mWh a day\n", "<h2>Power cost</h2>\n<pre>12 mWh a day</pre>\n"}});
    const std::string html = page.str();
    const size_t verdict = html.find("<p class=\"verdict fail\" id=\"verdict\">FAILED: 1 of 1 expectation(s) failed</p>");
    // Fatal, because the position is compared with that of the chart next, to show that the
    // verdict comes first.
    ASSERT_NE(verdict, std::string::npos) << html.substr(0, 2000);
    EXPECT_LT(verdict, html.find("<svg"));
    EXPECT_NE(html.find("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\""), std::string::npos);
    EXPECT_NE(html.find("svg.setAttribute('viewBox'"), std::string::npos);
    EXPECT_NE(html.find("id=\"zoom-in\""), std::string::npos);
    EXPECT_EQ(html.find("overflow-x"), std::string::npos) << "nothing cut off at the side";
    EXPECT_NE(html.find(".timeline div{white-space:pre-wrap"), std::string::npos);
    // The first reading comes one poll after boot, at half a second, and its leading spaces must
    // survive in the page for the columns to line up.
    EXPECT_NE(html.find("<div>  00:00:00.5    "), std::string::npos) << "a row a line";
    EXPECT_NE(html.find("<h2>Power cost</h2>\n<pre>12 mWh a day</pre>"), std::string::npos);
    // The page's verdict line and this function have to give the same words, so that the page and
    // other users of the verdict cannot disagree.
    EXPECT_EQ(OverallVerdict(*run.rig), "FAILED: 1 of 1 expectation(s) failed");
}

TEST(HistoryTable, TellsAHistoryFileFromAnyOtherFile) {
    // The first 24 bytes carry the recognisable shape: ten digits, a space, LINE: with seven
    // digits, and a space. Two of the refused texts break it in one place each, one with a letter
    // in the second number and one with a space in the first.
    std::string valid = "0000000512 LINE:0000002 EVENT IDENTIFIER,";
    // The header fills a slot of 512 bytes, padded with spaces.
    valid.resize(512, ' ');
    struct Case {
        std::string text;
        const char* problem;
    } cases[] = {
        {"", "it is empty"},
        {"0 soc 50\n", "it is shorter than the 24-byte header"},
        {std::string(600, 'x'), "it does not start with a header"},
        {"0000000512 LINE:000000x " + std::string(600, ' '), "it does not start with a header"},
        {"000000051  LINE:0000002 " + std::string(600, ' '), "it does not start with a header"},
        {valid, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HistoryFileProblem(c.text).rfind(c.problem, 0), 0u) << c.text.substr(0, 30);
}

}  // namespace
}  // namespace battsim

namespace battsim {
namespace {

// A ring of three slots that wrapped: the header names slot 1 as the next, so slot 1
// (the oldest) comes first, then slot 2, then slot 0 (the newest).
TEST(HistoryTable, ListsTheRingFromTheOldestRecord)
{
    auto record = [](const char* event, int percent) {
        // A record starts with a line break, then the event's name padded to 16 characters, then
        // its columns separated by commas. The rest of its 256 bytes is filled with spaces, which
        // is what allows a slot to be found by its offset.
        std::string r = std::string("\r\n") + event + ",1/5/2026,9:00:00 AM,0x0000,0x0000,0,0,0,0,0,0,0,0,0,1,8," +
                        std::to_string(percent) + ",-1,-1,255,4000,300,0,0,252,4,,UNKNOWN,";
        r.resize(256, ' ');
        return r;
    };
    std::string head = "0000000768 LINE:0000003 ";
    head.resize(512, ' ');
    // The records are put together in slot order, so the newest one stands first in the file.
    // Listing them as they lie would begin with TIME LOG, which the checks below want last.
    std::string file = head + record("TIME LOG        ", 30) + record("AC PRESENT      ", 10) +
                       record("AC REMOVAL      ", 20);
    std::ostringstream out;
    WriteHistoryTable(out, file);
    const std::string text = out.str();
    const size_t present = text.find("AC PRESENT"), removal = text.find("AC REMOVAL"), time = text.find("TIME LOG");
    ASSERT_NE(present, std::string::npos);
    EXPECT_LT(present, removal);
    EXPECT_LT(removal, time);
    // A file with a header and no records gives no output at all, not even a heading for an empty
    // table.
    std::ostringstream none;
    WriteHistoryTable(none, head);
    EXPECT_TRUE(none.str().empty());
}

}  // namespace
}  // namespace battsim
