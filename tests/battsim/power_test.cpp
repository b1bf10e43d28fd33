// The driver's power account through the built program: wake-ups and bus traffic
// attributed to the thread that made them, the time things were held switched on, a
// registry setting before boot changing what the driver costs, two runs compared, and
// the bad inputs of --set and compare.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program.h"

namespace {

using battsim_test::RunProgram;
using battsim_test::TempDir;
using nlohmann::json;

// Twenty minutes on the pack at idle load: the driver's own rhythm alone.
constexpr const char* kIdle = "0 soc 80\n0 load idle\n20m end\n";
constexpr double kIdleHours = 20.0 / 60;

json RunJson(const TempDir& dir, const std::string& script, const std::vector<std::string>& extra = {}) {
    const std::string jsonPath = dir.Path("run.json");
    std::vector<std::string> args = {"--quiet", "--script", dir.File("s.txt", script), "--json", jsonPath};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = RunProgram(args);
    EXPECT_EQ(r.code, 0) << r.out;
    return json::parse(TempDir::Read(jsonPath))["power"];
}

double PerHour(const json& p, const char* purpose) {
    return p["byPurpose"][purpose]["wakeUps"].get<double>() * 3600000.0 / p["runMs"].get<double>();
}

TEST(PowerCost, WakeUpsAndTrafficFollowThePollIntervalSetBeforeBoot) {
    TempDir dir;
    const json a = RunJson(dir, kIdle);
    const json b = RunJson(dir, kIdle, {"--set", "Drivers\\BuiltIn\\Battery", "PollInterval", "2000"});
    // The poll thread wakes once an interval; the gauge's poll keeps its own rhythm.
    EXPECT_NEAR(PerHour(a, "statusEvaluation"), 7200, 7200 * 0.02);
    EXPECT_NEAR(PerHour(b, "statusEvaluation"), 1800, 1800 * 0.02);
    EXPECT_NEAR(PerHour(b, "gaugePoll"), PerHour(a, "gaugePoll"), 5);
    // The gauge is on HDQ and nobody but its poll thread talks to it after start-up.
    const auto hdq = a["buses"]["hdq"]["transactions"].get<uint64_t>();
    EXPECT_GT(hdq, 1000u);
    EXPECT_GE(a["byPurpose"]["gaugePoll"]["transactions"]["hdq"].get<uint64_t>(), hdq * 99 / 100);
    // Every transaction is someone's: the purposes add up to the buses.
    for (const char* bus : {"i2c", "hdq", "twl", "adc", "gpio"}) {
        uint64_t sum = 0;
        for (const auto& [purpose, counts] : a["byPurpose"].items()) sum += counts["transactions"][bus].get<uint64_t>();
        EXPECT_EQ(sum, a["buses"][bus]["transactions"].get<uint64_t>()) << bus;
    }
    const double busA = a["mAhByCause"]["bus"], busB = b["mAhByCause"]["bus"];
    EXPECT_LT(busB, busA * 0.8);
    EXPECT_LT(b["wakeUps"].get<double>(), a["wakeUps"].get<double>() * 0.6);
    EXPECT_LT(b["mAhPerDay"].get<double>(), a["mAhPerDay"].get<double>());
    // On the pack the whole run: the share is of the driver's cost beside the load's drain.
    EXPECT_NEAR(a["onBatteryMs"].get<double>(), a["runMs"].get<double>(), 500);
    const double share = a["sharePercent"], on = a["onBatteryMah"], drain = a["packDrainMah"];
    EXPECT_GT(drain, 0.0);
    EXPECT_NEAR(share, 100.0 * on / (on + drain), 1e-9);
}

struct HeldCase {
    const char* name;
    std::string script;
    std::vector<std::string> extra;
    const char* field;
    double hours;  // how long it is held, within one poll
};

TEST(PowerCost, TimeEachThingIsHeldOn) {
    const HeldCase cases[] = {
        {"host_port_device", "0 soc 80\n5m usb host\n15m usb off\n20m end\n", {}, "hostPortMs", 10.0 / 60},
        {"no_host_port", kIdle, {}, "hostPortMs", 0.0},
        // The history service holds the speed floor while it runs.
        {"speed_floor_history_on", kIdle, {}, "speedFloorMs", kIdleHours},
        {"speed_floor_history_off", kIdle, {"--set", "ControlPanel\\Power", "BCDEnable", "0"}, "speedFloorMs", 0.0},
        {"no_led_on_the_pack", kIdle, {}, "ledOnMs", 0.0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json p = RunJson(dir, c.script, c.extra);
        EXPECT_NEAR(p[c.field].get<double>() / 3600000.0, c.hours, 2.0 / 3600);
    }
    // An adapter lights the charge LED and moves the run off the pack: LED time is
    // counted, but not in what the pack gave.
    const json p = RunJson(dir, "0 soc 30\n0 adapter on\n10m adapter off\n20m end\n");
    EXPECT_GT(p["ledOnMs"].get<double>(), 9 * 60000.0);
    EXPECT_NEAR(p["onBatteryMs"].get<double>(), 10 * 60000.0, 2000);
    EXPECT_GT(p["mAhByCause"]["leds"].get<double>(), 0.7);
}

TEST(PowerCost, SummaryAndReportShowTheCostByCause) {
    TempDir dir;
    const std::string html = dir.Path("r.html");
    const auto r = RunProgram({"--quiet", "--script", dir.File("s.txt", kIdle), "--report", html});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("the driver's own power cost:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status evaluation 2400"), std::string::npos) << r.out;
    const std::string page = TempDir::Read(html);
    EXPECT_NE(page.find("<h2>The driver's power cost</h2>"), std::string::npos);
    for (const char* cause : {"wake-ups", "bus transactions", "speed floor", "LEDs", "host port 5 V"})
        EXPECT_NE(page.find(std::string(">") + cause + "</text><rect"), std::string::npos) << cause;
    EXPECT_NE(page.find("<td>PackPollThread(void*)</td><td>gauge poll</td>"), std::string::npos);
}

TEST(PowerCost, CompareShowsTwoRunsSideBySide) {
    TempDir dir;
    const std::string a = dir.Path("a.json"), b = dir.Path("b.json");
    const std::string script = dir.File("s.txt", kIdle);
    ASSERT_EQ(RunProgram({"--quiet", "--script", script, "--json", a}).code, 0);
    ASSERT_EQ(RunProgram({"--quiet", "--script", script, "--json", b, "--set", "Drivers\\BuiltIn\\Battery", "PollInterval", "1000"}).code, 0);
    const auto r = RunProgram({"compare", a, b});
    ASSERT_EQ(r.code, 0) << r.out;
    // The status evaluation's wake-ups halve: 2400 against 1200 in the twenty minutes.
    EXPECT_NE(r.out.find("  status evaluation"), std::string::npos) << r.out;
    const auto line = r.out.substr(r.out.find("  status evaluation"));
    EXPECT_NE(line.substr(0, line.find('\n')).find("-1200"), std::string::npos) << line;
    EXPECT_NE(r.out.find("driver's cost, mAh a day"), std::string::npos);
    // And as a page: both runs' bars and the table.
    const std::string page = dir.Path("compare.html");
    ASSERT_EQ(RunProgram({"compare", a, b, "--report", page}).code, 0);
    const std::string html = TempDir::Read(page);
    EXPECT_NE(html.find("<h1>The driver's power cost: two runs</h1>"), std::string::npos);
    EXPECT_NE(html.find("<td>  status evaluation</td><td>2400</td><td>1200</td><td>-1200</td>"), std::string::npos) << html;
}

TEST(PowerCost, BadInputsExitTwoWithTheirMessage) {
    TempDir dir;
    const std::string ok = dir.File("ok.txt", kIdle);
    const std::string noPower = dir.File("old.json", "{\"scenario\": \"day\", \"summary\": {}}");
    const std::string notJson = dir.File("bad.json", "{\"scenario\": ");
    const std::string good = dir.Path("good.json");
    ASSERT_EQ(RunProgram({"--quiet", "--script", ok, "--json", good}).code, 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"set_two_words", {"--script", ok, "--set", "Drivers\\BuiltIn\\Battery", "PollInterval"}, "--set"},
        {"set_empty_key", {"--script", ok, "--set", "", "PollInterval", "2000"}, "'' is not a registry key"},
        {"set_root_only", {"--script", ok, "--set", "HKLM\\", "PollInterval", "2000"}, "is not a registry key below"},
        {"set_empty_name", {"--script", ok, "--set", "Drivers", "", "1"}, "'' is not a value name"},
        {"set_bad_number", {"--script", ok, "--set", "Drivers", "X", "12abc"}, "'12abc' is not a 32-bit number"},
        {"set_too_big", {"--script", ok, "--set", "Drivers", "X", "4294967296"}, "is not a 32-bit number"},
        {"compare_missing", {"compare", dir.Path("none.json"), good}, "none.json: cannot be read"},
        {"compare_not_json", {"compare", good, notJson}, "bad.json: not a battsim JSON file"},
        {"compare_no_power", {"compare", noPower, good}, "old.json: holds no power account"},
        {"compare_one_file", {"compare", good}, "B is required"},
        {"compare_page_unwritable", {"compare", good, good, "--report", dir.Path("none/c.html")}, "cannot be written"},
    };
    for (const auto& c : cases) {
        const auto r = RunProgram(c.args);
        EXPECT_EQ(r.code, 2) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
    }
}

TEST(CoverageScript, BadArgumentsExitTwoBeforeAnyBuild) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path("empty"));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--scenarios", dir.Path("none")}, "no such folder"},
        {{"--scenarios", dir.Path("empty")}, "holds no scenario scripts"},
        {{"--fleet"}, "--fleet needs the fleet's arguments"},
    };
    for (const auto& c : cases) {
        std::string cmd = battsim_test::Quote(BATTSIM_SOURCE_DIR "/scripts/coverage");
        for (const auto& a : c.args) cmd += " " + battsim_test::Quote(a);
        std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = ::pclose(p);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace
