// The simulator's scenario scripts and a whole run of the built-in charge scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/shell.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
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
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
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
}

TEST(BattsimScenario, MalformedScriptsNameTheLine) {
    struct Case {
        const char* text;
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
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Scenario::FromText(c.text, "t", error)) << c.text;
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << "got: " << error;
    }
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

// The built-in charge scenario end to end: the charger model ends the charge, the
// driver's layers report it, and nothing of the driver outlives the run.
TEST(BattsimRun, ChargeScenarioEndsInChargeDone) {
    auto scenario = Scenario::BuiltIn("charge");
    ASSERT_TRUE(scenario);
    sim::ce::System system;
    system.debug().EnableCapture(false);
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    config.pack.initialSocPercent = scenario->initialSocPercent;
    sim::board::Handheld board(config);
    std::vector<Sample> samples;
    {
        DriverSession policy(board);
        std::string error;
        ASSERT_TRUE(policy.Start(error)) << error;
        auto& kernel = system.kernel();
        scenario->Play(board);
        policy.Stop();
        samples = policy.Samples();
        kernel.Settle();
        EXPECT_EQ(kernel.LiveThreadCount(), 0u);
    }
    ASSERT_FALSE(samples.empty());
    auto done = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return std::string(s.charger) == "charge done"; });
    ASSERT_NE(done, samples.end()) << "the charge never ended";
    const double hours = done->timeMs / 3.6e6;
    EXPECT_GT(hours, 2.0);
    EXPECT_LT(hours, 4.0);
    EXPECT_EQ(done->status.BatteryLifePercent, 100);
    EXPECT_TRUE(samples.back().online);

    std::ostringstream timeline, svg;
    WriteTimeline(timeline, {}, samples);
    EXPECT_NE(timeline.str().find("charge done"), std::string::npos);
    WriteSvgChart(svg, *scenario, {}, samples);
    EXPECT_NE(svg.str().find("<polyline"), std::string::npos);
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

namespace battsim {
namespace {

// A script drives the protective paths: with the Enter key asked for, a low battery
// suspends the handheld after the key, and the power button wakes it.
TEST(BattsimRun, ScriptDrivesALowBatterySuspendAndThePowerButton) {
    std::string error;
    auto scenario = Scenario::FromText(
        "0 soc 50\n0 enterkey on\n10m lowbatt on\n20m lowbatt off\n30m power button\n40m usb pc\n41m usbbus suspend\n"
        "42m usbbus resume\n1h end\n",
        "t", error);
    ASSERT_TRUE(scenario) << error;
    sim::ce::System system;
    system.debug().EnableCapture(false);
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    config.pack.initialSocPercent = scenario->initialSocPercent;
    sim::board::Handheld board(config);
    DriverSession session(board);
    ASSERT_TRUE(session.Start(error)) << error;
    scenario->Play(board);
    session.Stop();

    auto transitions = system.power().Transitions();
    ASSERT_GE(transitions.size(), 2u);
    EXPECT_EQ(transitions[0].kind, sim::ce::PowerTransition::Kind::Suspend);
    EXPECT_NEAR(transitions[0].timeMs / 1000.0, 600.0, 2.0) << "about 10 minutes, after the Enter key's pause";
    EXPECT_EQ(transitions[1].kind, sim::ce::PowerTransition::Kind::Resume);
    EXPECT_EQ(transitions[1].timeMs, 30u * 60000u) << "the power button";
    EXPECT_FALSE(system.shell().KeyEvents().empty()) << "the Enter key before the suspend";
    auto samples = session.Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(samples.back().online) << "charging from the PC after the bus resumed";
}

}  // namespace
}  // namespace battsim
