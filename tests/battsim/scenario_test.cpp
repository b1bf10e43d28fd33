// The simulator's scenario scripts, its expectations and its timeline, on whole runs
// of the loaded driver in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {
namespace {

TEST(BattsimScenario, DurationsParse) {
    struct Case {
        const char* text;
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
    for (const auto& c : cases) EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
}

TEST(BattsimScenario, NumbersAreDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"12", 12.0}, {"-3.5", -3.5}, {"+7", 7.0}, {"nan", std::nullopt}, {"inf", std::nullopt},
        {"0x1F", std::nullopt}, {"1e2", std::nullopt}, {"4.", std::nullopt}, {".5", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

TEST(BattsimScenario, ScriptIsReadInOrder) {
    std::string error;
    auto s = Scenario::FromText("# comment\n0 soc 40\n1m load busy   # trailing\n2h adapter on\n3h end\n", "t", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->lengthMs, 3u * 3600 * 1000);
    EXPECT_DOUBLE_EQ(s->initialSocPercent, 40.0);
    ASSERT_EQ(s->actions.size(), 3u);
    EXPECT_EQ(s->actions[1].atMs, 60000u);
    EXPECT_EQ(s->actions[2].text, "wall adapter plugged in");
    EXPECT_EQ(s->actions[2].where, "t:4");
}

TEST(BattsimScenario, RelativeTimesAndIncludesFollowTheLineBefore) {
    const auto dir = std::filesystem::temp_directory_path() / ("battsim-include-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "common");
    std::ofstream(dir / "common" / "plug.txt") << "+10m adapter on\n+5m expect ACLineStatus == 1\n";
    std::ofstream(dir / "main.txt") << "1h load busy\ninclude \"common/plug.txt\"\n+1h end\n";
    std::ofstream(dir / "loop.txt") << "include \"loop.txt\"\n1h end\n";
    std::string error;
    auto s = Scenario::FromScript((dir / "main.txt").string(), error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->actions.size(), 2u);
    EXPECT_EQ(s->actions[1].atMs, 70u * 60000);
    ASSERT_EQ(s->expectations.size(), 1u);
    EXPECT_EQ(s->expectations[0].atMs, 75u * 60000);
    EXPECT_NE(s->expectations[0].where.find("plug.txt:2"), std::string::npos);
    EXPECT_EQ(s->lengthMs, 135u * 60000);
    EXPECT_FALSE(Scenario::FromScript((dir / "loop.txt").string(), error));
    EXPECT_NE(error.find("includes nest deeper"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

TEST(BattsimScenario, MalformedScriptsNameTheLine) {
    struct Case {
        std::string text;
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
        {"0 expect always nonsense-check\n1h end\n", "t:1: 'expect' cannot look at 'nonsense-check'"},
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
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(parsed) << c.text << ": " << error;
            continue;
        }
        EXPECT_FALSE(parsed) << c.text.substr(0, 200);
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << "got: " << error;
        EXPECT_LT(error.size(), 600u) << error;
    }
}

// The times inside a repeat block count from each repetition's start; blocks nest; a
// line after the block counts from the end of its last repetition; each line says which
// repetition it came from.
TEST(BattsimScenario, RepeatBlocksUnrollInTimeOrder) {
    std::string error;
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
        EXPECT_EQ(s->expectations[k].atMs, (1 + 2 * k) * h + 30 * m);
        EXPECT_EQ(s->expectations[k].where, "t:4 (repetition " + std::to_string(k + 1) + ")");
    }
}

// Every action and every subject of the tables is in --help, and a line of each verb
// reads (a caller can run one at the current time).
TEST(BattsimScenario, TheTablesAreTheLanguage) {
    const std::string help = ScriptGrammar();
    for (const auto& row : ActionTable()) EXPECT_NE(help.find("  " + std::string(row.name) + " "), std::string::npos) << row.name;
    for (const auto& row : SubjectTable()) {
        if (!std::isupper(static_cast<unsigned char>(row.name[0]))) {
            EXPECT_NE(help.find("    " + std::string(row.name)), std::string::npos) << row.name;
        }
    }
    for (const auto& check : NamedChecks()) EXPECT_NE(help.find(check.name), std::string::npos) << check.name;
    const char* lines[] = {"adapter on", "usb pc", "usbbus suspend", "load 300", "soc 40", "temp 30", "door open",
                           "pack remove", "gauge detach", "lowbatt auto", "fault warm on", "bus hdq fail 5%",
                           "power button", "handheld wake", "enterkey on", "boot done", "clock step +1h", "rtc step -5m",
                           "registry set \"K\" \"V\" hex:00,ff", "request levels"};
    std::set<std::string> verbs;
    for (const char* line : lines) {
        std::string error;
        auto a = ParseAction(line, error);
        EXPECT_TRUE(a && a->apply) << line << ": " << error;
        verbs.insert(std::string(line).substr(0, std::string(line).find(' ')));
    }
    for (const auto& row : ActionTable())
        EXPECT_TRUE(verbs.count(row.name) || std::string(row.name) == "zones") << row.name << " has no line above";
    std::string error;
    EXPECT_FALSE(ParseAction("zones 0x3", error));
    EXPECT_FALSE(ParseAction("fly away", error));
    EXPECT_EQ(error, "unknown action 'fly' (battsim --help lists them)");
    // A timed outage comes back as an action for later.
    std::vector<std::pair<uint64_t, Action>> later;
    auto dead = ParseAction("bus i2c dead 30s", error, &later);
    ASSERT_TRUE(dead);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first, 30000u);
    EXPECT_EQ(later[0].second.text, "bus i2c: back after 30s");
}

TEST(BattsimScenario, EveryBuiltInScenarioIsValid) {
    for (const auto& name : Scenario::BuiltInNames()) {
        auto s = Scenario::BuiltIn(name);
        ASSERT_TRUE(s) << name;
        EXPECT_GT(s->lengthMs, 0u);
        EXPECT_TRUE(std::is_sorted(s->actions.begin(), s->actions.end(),
                                   [](const Action& a, const Action& b) { return a.atMs < b.atMs; }));
    }
    EXPECT_FALSE(Scenario::BuiltIn("nope"));
}

// A run of a scenario on a fresh handheld with the loaded driver, its timeline and
// CSV (a row per reading) kept as text.
struct ScenarioRun {
    sim::ce::System system;
    std::unique_ptr<sim::board::Handheld> board;
    std::unique_ptr<DriverSession> session;
    std::unique_ptr<Rig> rig;
    std::ostringstream timeline, csv;
    std::vector<sim::ce::PowerTransition> transitions;
    size_t threadsLeft = 0;

    // `adjust` changes the run's options before it starts (bounds, a stop flag).
    explicit ScenarioRun(const Scenario& scenario, bool everyReading = false,
                         const std::function<void(RunOptions&)>& adjust = {}) {
        system.debug().EnableCapture(false);
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        config.pack.initialSocPercent = scenario.initialSocPercent;
        board = std::make_unique<sim::board::Handheld>(config);
        // The script's debug zones, as the program sets them before the driver starts.
        const uint32_t zones = scenario.debugZones.value_or(0x1);
        system.registry().SetDword(u"Drivers\\BuiltIn\\Battery", u"DebugZone", zones);
        session = std::make_unique<DriverSession>(*board);
        std::string error;
        EXPECT_TRUE(session->Start(error)) << error;
        RunOptions options;
        options.timeline = &timeline;
        options.csv = &csv;
        options.csvEveryReading = everyReading;
        options.debugZones = zones;
        if (adjust) adjust(options);
        rig = std::make_unique<Rig>(scenario, *board, *session, options);
        rig->Run();
        transitions = system.power().Transitions();
        session->Stop();
        system.kernel().Settle();
        threadsLeft = system.kernel().LiveThreadCount();
    }
    ~ScenarioRun() {
        rig.reset();
        session.reset();
        board.reset();
    }

    // CSV rows as columns.
    std::vector<std::vector<std::string>> Rows() const {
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
            cols.push_back(col);
            rows.push_back(cols);
        }
        return rows;
    }
};

Scenario Script(const std::string& text) {
    std::string error;
    auto s = Scenario::FromText(text, "t", error);
    EXPECT_TRUE(s) << error;
    return s ? *s : Scenario{};
}

// CSV columns used below.
enum Col { kTime, kEvent, kSuspended, kAcLine, kFlag, kPercent, kMv, kMa, kTemp, kCharger, kFault, kSource };

// The built-in charge scenario end to end: the charger model ends the charge, the
// driver's layers report it, and nothing of the driver outlives the run.
TEST(BattsimRun, ChargeScenarioEndsInChargeDone) {
    auto scenario = Scenario::BuiltIn("full-charge");
    ASSERT_TRUE(scenario);
    ScenarioRun run(*scenario);
    EXPECT_EQ(run.threadsLeft, 0u);
    const auto rows = run.Rows();
    auto done = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.size() > kCharger && r[kCharger] == "done"; });
    ASSERT_NE(done, rows.end()) << "the charge never ended";
    const double hours = std::stod((*done)[kTime]) / 3600;
    EXPECT_GT(hours, 2.0);
    EXPECT_LT(hours, 4.0);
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
    ScenarioRun run(Script("0 soc 50\n0 enterkey on\n10m lowbatt on\n20m lowbatt off\n30m power button\n40m usb pc\n"
                   "41m usbbus suspend\n42m usbbus resume\n1h end\n"));
    const auto& transitions = run.transitions;
    ASSERT_GE(transitions.size(), 2u);
    EXPECT_EQ(transitions[0].kind, sim::ce::PowerTransition::Kind::Suspend);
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
    EXPECT_EQ(run.rig->summary().criticalSuspends, 1u);
}

// Expectations are judged on the reading after the driver has seen their line: at it,
// within a span, or over a span; each verdict names what was seen.
TEST(BattsimRun, ExpectationsAreJudgedAtTheirTimeAndOverSpans) {
    struct Case {
        const char* line;
        Verdict verdict;
        const char* seen;
    } cases[] = {
        {"0 expect ACLineStatus == 0", Verdict::Held, "0"},
        {"1m expect ACLineStatus == 1", Verdict::Held, "1"},  // read a poll after the adapter
        {"1m expect BatteryFlag == 8 within 5s", Verdict::Held, "8"},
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
    std::vector<std::string> lines = {"0 soc 30", "0 load idle", "1m adapter on", "5m fault warm on", "8m fault warm off"};
    for (const auto& c : cases) lines.push_back(c.line);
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
    struct Case {
        const char* line;
        Verdict verdict;
        const char* seen;  // "" any
    } cases[] = {
        {"0 expect always status-in-range", Verdict::Held, ""},
        {"0 expect always ACLineStatus == 0", Verdict::Failed, "1"},
        {"0 whenever BatteryLifePercent <= 100 expect BatteryFlag != no-battery for 4m", Verdict::Held,
         "the condition held at 481 reading(s)"},
        {"0 whenever ACLineStatus == 1 expect BatteryFlag == high", Verdict::Failed, "8 while ACLineStatus was 1"},
        {"0 whenever source == pc expect ACLineStatus == 0", Verdict::Held, "the condition held at 0 reading(s)"},
        {"1m expect history \"AC PRESENT\" within 1m", Verdict::Held, "1 record(s) since the line's time, one of them it"},
        {"1m expect history \"LOW MAIN\" within 1m", Verdict::Failed, "1 record(s) since the line's time, none of them it"},
        {"2m expect history last == \"AC PRESENT\"", Verdict::Held, "AC PRESENT"},
        {"2m expect history count \"AC REMOVAL\" == 1", Verdict::Held, "1"},
        {"2m expect history count \"AC PRESENT\" >= 2", Verdict::Failed, "1"},
        {"2m expect BatteryFlag == charging", Verdict::Held, "8"},
        {"3m expect host-5v == 1 within 5s", Verdict::Held, "1"},
        {"5m expect host-5v == 0 within 5s", Verdict::Held, "0"},
        {"6m1s expect registry \"Software\\Test\" \"Blob\" == hex:00,A0,ff", Verdict::Held, "hex:00,a0,ff"},
        {"7m expect BatteryFlag == no-battery within 25s", Verdict::Held, "128"},
        {"7m40s expect BatteryFlag == charging within 30s", Verdict::Held, "8"},
        {"1h50m expect bus gpio per-hour > 0", Verdict::Held, ""},
        {"1h50m expect bus gpio > 0", Verdict::Held, ""},
        {"20m expect bus i2c per-hour > 0", Verdict::Held, ""},
        {"20m expect bus i2c > 0", Verdict::Held, ""},
    };
    std::vector<std::string> lines = {"0 soc 30", "0 load idle", "1m adapter on", "3m usb host", "5m usb off",
                                      "6m registry set \"Software\\Test\" \"Blob\" hex:00,A0,ff", "7m bus hdq dead 30s",
                                      "9m bus i2c fail 3", "10m bus hdq fail 50% seed 7", "11m bus hdq ok"};
    for (const auto& c : cases) lines.push_back(c.line);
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
    auto result = [&](const std::string& line) -> const ExpectResult& {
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
    EXPECT_GT(lastHour, total / 110 * 60 * 0.8);
    EXPECT_LT(lastHour, total / 110 * 60 * 1.2);
    // Bus faults as the board counts them; the outage ended on time.
    auto& hdq = run.board->bus(sim::board::BoardBus::Hdq);
    EXPECT_TRUE(hdq.Present());
    EXPECT_GT(hdq.Failures(), 20u);
    EXPECT_GE(run.board->bus(sim::board::BoardBus::I2c).Failures(), 3u);
    const std::string t = run.timeline.str();
    EXPECT_NE(t.find("00:07:30.0  > bus hdq: back after 30s"), std::string::npos) << t;
    EXPECT_NE(t.find("> bus hdq: 50% of the transactions fail (seed 7)"), std::string::npos);
}

// A named check added by a caller (as the invariants are) is taken up by the parser and
// --help, and judged at every reading from its line on.
TEST(BattsimRun, AddedNamedChecksJoinTheLanguage) {
    if (std::none_of(NamedChecks().begin(), NamedChecks().end(), [](const NamedCheck& n) { return n.name == "test-on-battery"; }))
        AddNamedCheck({"test-on-battery", "the driver reports battery power",
                       [](const Reading& r, Probe&) { return std::make_pair(!r.online(), std::string(r.online() ? "on-line" : "battery")); }});
    EXPECT_NE(ScriptGrammar().find("test-on-battery"), std::string::npos);
    ScenarioRun run(Script("0 soc 50\n0 expect always test-on-battery\n1m expect always test-on-battery for 1m\n"
                           "3m adapter on\n5m end\n"));
    ASSERT_EQ(run.rig->results().size(), 2u);
    EXPECT_EQ(run.rig->results()[0].verdict, Verdict::Failed);
    EXPECT_EQ(run.rig->results()[0].seen, "on-line");
    EXPECT_EQ(run.rig->results()[0].decidedAtMs, 180500u);
    EXPECT_EQ(run.rig->results()[1].verdict, Verdict::Held);
    EXPECT_EQ(run.rig->results()[1].seen, "battery");
}

// A script's debug zones reach the driver when it starts: a line of the gauge zone is
// printed and found; without the zone it is not, and the failure names the zones on.
TEST(BattsimRun, ScriptZonesReachTheDriver) {
    for (const char* zones : {"0 zones 0x5\n", ""}) {
        ScenarioRun run(Script(std::string(zones) + "0 soc 50\n1m expect log contains \"[BATT] BatteryLifePercent:\"\n2m end\n"));
        ASSERT_EQ(run.rig->results().size(), 1u);
        const ExpectResult& r = run.rig->results()[0];
        if (*zones) {
            EXPECT_EQ(r.verdict, Verdict::Held) << r.seen;
        } else {
            EXPECT_EQ(r.verdict, Verdict::Failed);
            EXPECT_EQ(r.seen.rfind("no line with it (debug zones 0x1 are on", 0), 0u) << r.seen;
        }
    }
    EXPECT_DOUBLE_EQ(Script("0 zones 0x3\n0 soc 50\n2m end\n").initialSocPercent, 50.0) << "zones do not hide the first soc";
}

// What the timeline and the CSV show: the reading at an action is the driver's view of
// it; faults are named; each percent step near empty is a row; a missing pack with no
// source is no external power.
TEST(BattsimRun, TimelineShowsTheDriversViewAfterEachAction) {
    ScenarioRun run(Script("0 soc 12\n0 load busy\n1m adapter on\n10m adapter off\n12m temp 41\n14m fault batt-ov on\n"
                   "15m fault clear\n30m pack remove\n40m end\n"));
    const auto rows = run.Rows();
    auto at = [&](const char* event) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.size() > kEvent && r[kEvent].find(event) != std::string::npos; });
        EXPECT_NE(it, rows.end()) << event;
        return it == rows.end() ? std::vector<std::string>(kSource + 1) : *it;
    };
    const auto unplugged = at("wall adapter unplugged");
    EXPECT_EQ(unplugged[kTime], "600.5");
    EXPECT_EQ(unplugged[kAcLine], "0");
    EXPECT_EQ(unplugged[kSource], "none");
    EXPECT_NEAR(std::stod(at("pack temperature 41")[kTemp]), 41.0, 0.3) << "the driver's reading, once it has read the gauge";
    EXPECT_EQ(at("charger fault batt-ov injected")[kFault], "batt-ov");
    EXPECT_EQ(at("charger faults cleared")[kFault], "");
    // Each percent the driver reports near empty appears as a row of its own.
    for (const char* percent : {"7", "8", "9", "10", "11"})
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() > kPercent && r[kPercent] == percent; }))
            << percent;
    const RunSummary& s = run.rig->summary();
    EXPECT_EQ(s.externalPowerMs, 9u * 60000) << "the adapter from 1m to 10m only";
    EXPECT_NE(run.timeline.str().find("pack out"), std::string::npos);
}

// A charge ended by the driver's safety window is shown as the driver's stop, with the
// charge the pack really has, not as a finished charge.
TEST(BattsimRun, ASafetyWindowStopIsShownAsTheDriversStop) {
    ScenarioRun run(Script("0 soc 30\n0 load 460\n1m usb pc\n10m rtc step +11h50m\n30m end\n"));
    const std::string t = run.timeline.str();
    const size_t stop = t.find("! driver: the charging safety window has run out; it stops the charge (after 12:");
    ASSERT_NE(stop, std::string::npos) << t;
    const size_t row = t.find("USB, charging off", stop);
    ASSERT_NE(row, std::string::npos) << t;
    EXPECT_EQ(t.find("charge done"), std::string::npos) << t;
    EXPECT_LT(run.rig->last().status.BatteryLifePercent, 60);
    EXPECT_EQ(run.rig->last().charger, ChargerState::UsbOff);
}

// The chart keeps at most its bound of points however long the run.
TEST(BattsimRun, ChartPointsStayWithinTheirBound) {
    ScenarioRun run(Script("0 soc 50\n3h end\n"), false, [](RunOptions& options) {
        options.chartPoints = 100;
        options.keptRows = 3;
    });
    EXPECT_LT(run.rig->chart().size(), 100u);
    EXPECT_GT(run.rig->chart().size(), 40u);
    EXPECT_LE(run.rig->keptRows().size(), 3u);
    EXPECT_GT(run.rig->summary().readings, 21000u);
}

// A stop asked for (Ctrl-C sets the flag) ends the run before the next step: what was
// collected stays, and the expectations not yet due say they were not reached.
TEST(BattsimRun, AStopEndsTheRunAtTheNextStep) {
    std::atomic<bool> stop{true};
    ScenarioRun run(Script("0 soc 50\n10m expect ACLineStatus == 0\n8000h end\n"), false,
                    [&](RunOptions& options) { options.stop = &stop; });
    EXPECT_TRUE(run.rig->summary().interrupted);
    EXPECT_LT(run.rig->summary().simulatedMs, 1000u);
    ASSERT_EQ(run.rig->results().size(), 1u);
    EXPECT_EQ(run.rig->results()[0].verdict, Verdict::NotReached);
    EXPECT_FALSE(run.rig->AllHeld());
}

TEST(BattsimReport, TextIsEscapedInTheChartAndThePage) {
    auto scenario = Script("0 soc 50\n0 registry set \"Software\\<x>\" \"a&b\" \"q\\\"t\"\n1m end\n");
    scenario.description = "<script>alert(1)</script> & more";
    ScenarioRun run(scenario);
    std::ostringstream svg, html;
    WriteSvgChart(svg, scenario, *run.rig);
    WriteHtmlReport(html, scenario, *run.rig, "");
    for (const std::string& out : {svg.str(), html.str()}) {
        EXPECT_EQ(out.find("<script>"), std::string::npos);
        EXPECT_EQ(out.find("<x>"), std::string::npos);
        EXPECT_NE(out.find("&lt;script&gt;"), std::string::npos);
        EXPECT_NE(out.find("a&amp;b"), std::string::npos);
    }
    EXPECT_EQ(html.str().find("http"), html.str().find("http://www.w3.org/2000/svg")) << "nothing fetched from outside";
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
        std::string r = std::string("\r\n") + event + ",1/5/2026,9:00:00 AM,0x0000,0x0000,0,0,0,0,0,0,0,0,0,1,8," +
                        std::to_string(percent) + ",-1,-1,255,4000,300,0,0,252,4,,UNKNOWN,";
        r.resize(256, ' ');
        return r;
    };
    std::string head = "0000000768 LINE:0000003 ";
    head.resize(512, ' ');
    std::string file = head + record("TIME LOG        ", 30) + record("AC PRESENT      ", 10) +
                       record("AC REMOVAL      ", 20);
    std::ostringstream out;
    WriteHistoryTable(out, file);
    const std::string text = out.str();
    const size_t present = text.find("AC PRESENT"), removal = text.find("AC REMOVAL"), time = text.find("TIME LOG");
    ASSERT_NE(present, std::string::npos);
    EXPECT_LT(present, removal);
    EXPECT_LT(removal, time);
    std::ostringstream none;
    WriteHistoryTable(none, head);
    EXPECT_TRUE(none.str().empty());
}

}  // namespace
}  // namespace battsim
