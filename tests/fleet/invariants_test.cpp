// The invariants, each broken by a board or driver setting made wrong on purpose (or by
// what the driver published, altered before the checker sees it), and each holding on a
// sound run.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "board/board_config.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "invariants.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {
namespace {

constexpr size_t kHeader = 512, kSlot = 256;

// A history record as the driver writes it: a line break, the event, 28 columns.
std::string Record(const std::string& event, int ac) {
    std::string r = "\r\n" + event + std::string(16 - event.size(), ' ') + ",";
    for (int c = 1; c < 28; ++c) r += (c == 14 ? std::to_string(ac) : "0") + ",";
    return r + std::string(kSlot - r.size() - 0, ' ');
}

std::string HistoryFile(const std::vector<std::string>& slots, size_t nextSlot) {
    char head[64];
    std::snprintf(head, sizeof head, "%10zu LINE:%7zu ", kHeader + nextSlot * kSlot, (kHeader + nextSlot * kSlot) / kSlot);
    std::string file = head;
    file.resize(kHeader, ' ');
    for (const auto& s : slots) file += s;
    return file;
}

struct Case {
    const char* name;
    const char* invariant;
    const char* script;
    bool broken;
    std::function<void(sim::board::BoardConfig&)> board = {};
    std::function<void(sim::ce::System&)> before = {};  // before the driver loads
    std::function<void(sim::board::Handheld&, const Reading&)> during = {};
    std::function<void(Reading&)> altered = {};  // what the checker sees instead
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
    std::vector<Breach> breaches;
    std::string Text() const {
        std::string t;
        for (const auto& b : breaches) t += b.name + " at " + Stamp(b.atMs) + ": " + b.seen + "\n";
        return t.empty() ? "(none)" : t;
    }
};

Outcome RunCase(const Case& c) {
    std::string error;
    auto scenario = Scenario::FromText(c.script, c.name, error);
    EXPECT_TRUE(scenario) << error;
    if (!scenario) return {};
    sim::ce::System system;
    system.debug().EnableCapture(false);
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    config.pack.initialSocPercent = scenario->initialSocPercent;
    if (c.board) c.board(config);
    auto board = std::make_unique<sim::board::Handheld>(config);
    if (c.before) c.before(system);
    auto session = std::make_unique<DriverSession>(*board);
    InvariantChecker checker(*board, *session, {c.invariant});
    checker.BeforeLoad();
    EXPECT_TRUE(session->Start(error)) << error;
    RunOptions options;
    options.onReading = [&](const Reading& r) {
        if (c.during) c.during(*board, r);
        if (!c.altered) return checker.OnReading(r);
        Reading seen = r;
        c.altered(seen);
        checker.OnReading(seen);
    };
    {
        Rig rig(*scenario, *board, *session, options);
        rig.Run();
        session->Stop();
        system.kernel().Settle();
        checker.AfterUnload(system.kernel().clock().NowMs());
    }
    session.reset();
    board.reset();
    return {checker.breaches()};
}

void WriteHostFile(sim::ce::System& system, const std::string& text) {
    auto host = system.files().HostPath(u"\\Temp\\BatteryLogFile.txt");
    ASSERT_TRUE(host);
    std::filesystem::create_directories(host->parent_path());
    std::ofstream(*host, std::ios::binary) << text;
}

class Invariants : public testing::TestWithParam<Case> {};

TEST_P(Invariants, BreakOrHold) {
    const Case& c = GetParam();
    ASSERT_TRUE(FindInvariant(c.invariant)) << c.invariant;
    const Outcome o = RunCase(c);
    if (c.broken) {
        ASSERT_EQ(o.breaches.size(), 1u) << o.Text();
        EXPECT_EQ(o.breaches[0].name, c.invariant);
        EXPECT_FALSE(o.breaches[0].seen.empty());
    } else {
        EXPECT_TRUE(o.breaches.empty()) << o.Text();
    }
}

const Case kCases[] = {
    // A pack whose cells read far above any lithium cell: the voltage leaves its range.
    {"status_range_broken", "status-range", "0 soc 50\n5m end\n", true,
     [](sim::board::BoardConfig& b) { for (auto& p : b.pack.ocvCurve) p.mv *= 1.4; }},
    {"status_range_holds", "status-range", "0 soc 50\n1m adapter on\n20m adapter off\n30m end\n", false},
    // A gauge of another device type: the pack answers, the driver does not take it.
    {"battery_seen_broken", "battery-seen", "0 soc 50\n5m end\n", true,
     [](sim::board::BoardConfig& b) { b.gauge.deviceType = 0x0500; }},
    // An empty pack browns out at once; the adapter brings the handheld up on a hot pack
    // (a charger fault: "no battery") and goes: off again, its last status stands while
    // the pack cools.
    {"battery_seen_rests_while_off", "battery-seen",
     "0 soc 0\n0 lowbatt off\n0 load busy\n0 temp 70\n1m adapter on\n2m adapter off\n3m temp 25\n6m end\n", false},
    {"battery_seen_holds", "battery-seen", "0 soc 50\n1m adapter on\n3m gauge detach\n4m gauge attach\n10m end\n", false},
    // One reading published 10 points low with nothing that explains it.
    {"percent_steady_broken", "percent-steady", "0 soc 60\n30m end\n", true, {}, {}, {},
     [](Reading& r) {
         if (r.timeMs == 20 * 60000) r.status.BatteryLifePercent -= 10;
     }},
    {"percent_steady_holds", "percent-steady", "0 soc 60\n0 load busy\n1h soc 20\n2h end\n", false},
    // A real-time clock running at half speed (held back a second every two): the
    // driver's window, counted on it, runs twice as long.
    {"charge_window_broken", "charge-window", "0 soc 10\n0 load 700\n1m adapter on\n8h end\n", true,
     [](sim::board::BoardConfig& b) { b.pack.designCapacityMah = b.pack.fullChargeCapacityMah = 12000; }, {},
     [](sim::board::Handheld& b, const Reading& r) {
         if (r.timeMs % 2000 == 0) b.JumpRtc(-1);
     }},
    {"charge_window_holds", "charge-window", "0 soc 10\n0 load 700\n1m adapter on\n8h end\n", false,
     [](sim::board::BoardConfig& b) { b.pack.designCapacityMah = b.pack.fullChargeCapacityMah = 12000; }},
    // The history file's name is a folder's: no record can follow a change.
    {"history_records_broken", "history-records", "0 soc 50\n1m adapter on\n30m end\n", true, {},
     [](sim::ce::System& s) { s.registry().SetString(u"ControlPanel\\Power", u"BCDLogFileName", u"\\Temp"); }},
    {"history_records_holds", "history-records", "0 soc 50\n1m adapter on\n30m end\n", false},
    {"history_records_not_asked", "history-records", "0 soc 50\n1m adapter on\n30m end\n", false, {},
     [](sim::ce::System& s) { s.registry().SetDword(u"ControlPanel\\Power", u"BCDEnable", 0x01); }},
    // The driver reads its history settings when its own key changes: the mask 1 read then
    // stays in force after a 31 written under the settings key alone, and no AC record is
    // asked for.
    {"history_records_settings_in_force", "history-records",
     "0 soc 50\n1m registry set \"ControlPanel\\Power\" \"BCDEnable\" 1\n"
     "+0 registry set \"Drivers\\BuiltIn\\Battery\" \"SkipMeasAfterResumeTime\" 2\n"
     "2m registry set \"ControlPanel\\Power\" \"BCDEnable\" 31\n3m adapter on\n6m end\n",
     false},
    // A change early in the run, its record written before the checker looks a second time.
    {"history_records_early_change", "history-records", "0 soc 50\n15s adapter on\n3m end\n", false},
    // The adapter out and the low-battery line at once: the driver records the change and
    // suspends before the next reading; the change is seen at the wake, its record before.
    {"history_records_change_before_a_suspend", "history-records",
     "0 adapter on\n1m lowbatt on\n1m adapter off\n2m door open\n4m end\n", false},
    // An empty pack: a critical suspend at once, a PC wakes the handheld and goes (the
    // handheld browns out), and boots it again: records of changes no reading saw (in the
    // moment before the suspend, at the wake, a booting driver's first) are no flood.
    {"history_records_sleep_and_boot", "history-records",
     "0 soc 0\n0 load busy\n30s usb pc\n1m usb off\n90s usb pc\n3m end\n", false},
    // A history file kept from before whose AC record contradicts its own column.
    {"history_names_broken", "history-names", "0 soc 50\n10m end\n", true, {},
     [](sim::ce::System& s) { WriteHostFile(s, HistoryFile({Record("AC PRESENT", 0)}, 1)); }},
    {"history_names_holds", "history-names", "0 soc 50\n1m adapter on\n10m adapter off\n20m end\n", false},
    // A kept history file with a torn record in its second slot.
    {"history_whole_broken", "history-whole", "0 soc 50\n10m end\n", true, {},
     [](sim::ce::System& s) { WriteHostFile(s, HistoryFile({Record("TIME LOG", 0), "\r\nTIME LOG  ,1,2" + std::string(240, ' ')}, 2)); }},
    {"history_whole_holds", "history-whole", "0 soc 50\n2h end\n", false},
    // A gauge that allows far fewer reads than the driver makes.
    {"gauge_rate_broken", "gauge-rate", "0 soc 50\n5m end\n", true,
     [](sim::board::BoardConfig& b) { b.gauge.maxReadsPerSecond = 0.2; }},
    {"gauge_rate_holds", "gauge-rate", "0 soc 50\n0 load busy\n30m end\n", false},
    // A comparator set below the pack's cut-off: the line never trips while the pack runs
    // out (the board's own cut-off set lower still, so the handheld stays up).
    {"low_battery_broken", "low-battery-suspend", "0 soc 3\n0 load 2000\n3h end\n", true,
     [](sim::board::BoardConfig& b) {
         b.comparator.tripMv = 1000;
         b.supply.cutoffMv = 1500;
         for (auto& p : b.pack.ocvCurve) p.mv -= 700;
     }},
    // The low-battery line becoming active while the handheld is off after a brown-out.
    {"low_battery_rests_while_off", "low-battery-suspend",
     "0 soc 0\n0 lowbatt off\n0 load busy\n1m adapter on\n2m adapter off\n3m lowbatt on\n6m end\n", false},
    {"low_battery_holds", "low-battery-suspend", "0 soc 50\n1m lowbatt on\n3m lowbatt auto\n5m power button\n10m end\n", false},
    // An LED that flips every 4 s from the tenth minute on: 15 changes a minute.
    {"led_rate_broken", "led-rate", "0 soc 50\n20m end\n", true, {}, {}, {},
     [](Reading& r) {
         if (r.timeMs >= 10 * 60000) r.leds[0] = static_cast<int>(r.timeMs / 4000 % 2);
     }},
    {"led_rate_holds", "led-rate", "0 soc 50\n1m adapter on\n2h adapter off\n2h10m end\n", false},
    // A power-on event registered during the run and never taken back.
    {"clean_unload_broken", "clean-unload", "0 soc 50\n5m end\n", true, {}, {},
     [](sim::board::Handheld& b, const Reading& r) {
         if (r.timeMs == 60000) b.system().power().CeSetPowerOnEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
     }},
    {"clean_unload_holds", "clean-unload", "0 soc 50\n1m usb pc\n10m usb off\n20m end\n", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Invariants, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(InvariantScripts, ExpectAlwaysNamesAnInvariant) {
    std::string error;
    auto s = Scenario::FromText("0 expect always gauge-rate\n10m end\n", "t", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->invariants, std::vector<std::string>{"gauge-rate"});
    EXPECT_FALSE(Scenario::FromText("0 expect always no-such\n10m end\n", "t", error));
    EXPECT_NE(error.find("gauge-rate"), std::string::npos) << error;
    EXPECT_FALSE(Scenario::FromText("0 bus hdq fail 200% seed 2\n10m end\n", "t", error));
    EXPECT_FALSE(Scenario::FromText("0 bus spi dead\n10m end\n", "t", error));
}

}  // namespace
}  // namespace battsim
