// battsim: boots the simulated handheld, runs the battery driver on it through a
// scenario in virtual time, and reports what happened.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "board/board_config.h"
#include "board/bq27541.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
#include "scenario.h"

namespace {

struct Options {
    std::string scenario = "day";
    std::string script;
    std::string svg;
    std::string log;
    DWORD zones = 0x1;  // errors
    bool debugToStderr = false;
    bool quiet = false;
};

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: battsim [options]\n"
                 "  --scenario NAME   a built-in scenario (default: day):");
    for (const auto& n : battsim::Scenario::BuiltInNames()) std::fprintf(to, " %s", n.c_str());
    std::fprintf(to,
                 "\n"
                 "  --script FILE     run the actions of a script file instead (see README)\n"
                 "  --list            describe the built-in scenarios\n"
                 "  --svg FILE        write a chart of the run (SVG) to FILE\n"
                 "  --log FILE        write the driver's debug output to FILE, stamped with virtual time\n"
                 "  --zones MASK      the driver's debug zones (default 0x1: errors; 0x2 information,\n"
                 "                    0x4 gauge and backup values)\n"
                 "  --debug           also print the debug output on stderr\n"
                 "  --quiet           print the summary only\n"
                 "  --help            this text\n");
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "battsim: %s needs a value\n", a.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "--list") {
            for (const auto& n : battsim::Scenario::BuiltInNames()) {
                auto s = battsim::Scenario::BuiltIn(n);
                std::printf("  %-12s %s (%s)\n", n.c_str(), s->description.c_str(),
                            battsim::FormatClock(s->lengthMs).c_str());
            }
            std::exit(0);
        } else if (a == "--scenario") {
            if (!value(o.scenario)) return false;
        } else if (a == "--script") {
            if (!value(o.script)) return false;
        } else if (a == "--svg") {
            if (!value(o.svg)) return false;
        } else if (a == "--log") {
            if (!value(o.log)) return false;
        } else if (a == "--zones") {
            std::string z;
            if (!value(z)) return false;
            char* end = nullptr;
            unsigned long v = std::strtoul(z.c_str(), &end, 0);
            if (end == z.c_str() || *end != '\0') {
                std::fprintf(stderr, "battsim: --zones takes a number such as 0x7\n");
                return false;
            }
            o.zones = static_cast<DWORD>(v);
        } else if (a == "--debug") {
            o.debugToStderr = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            std::fprintf(stderr, "battsim: unknown option %s\n", a.c_str());
            Usage(stderr);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!Parse(argc, argv, opt)) return 2;

    std::optional<battsim::Scenario> scenario;
    if (!opt.script.empty()) {
        std::string error;
        scenario = battsim::Scenario::FromScript(opt.script, error);
        if (!scenario) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return 2;
        }
    } else {
        scenario = battsim::Scenario::BuiltIn(opt.scenario);
        if (!scenario) {
            std::fprintf(stderr, "battsim: no built-in scenario '%s' (try --list)\n", opt.scenario.c_str());
            return 2;
        }
    }

    const auto wallStart = std::chrono::steady_clock::now();
    sim::ce::System system;
    auto& debug = system.debug();
    debug.EnableCapture(false);
    debug.EnableTimestamps(true);
    debug.EnableStderr(opt.debugToStderr);
    if (!opt.log.empty() && !debug.SetFile(opt.log)) {
        std::fprintf(stderr, "battsim: cannot write %s\n", opt.log.c_str());
        return 2;
    }

    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    if (config.registryFile.empty()) {
        std::fprintf(stderr, "battsim: config/default.reg is missing (set BATTSIM_CONFIG_DIR)\n");
        return 2;
    }
    config.pack.initialSocPercent = scenario->initialSocPercent;
    sim::board::Handheld board(config);
    // The driver takes its debug zones from its registry key when it starts.
    system.registry().SetDword(u"Drivers\\BuiltIn\\Battery", u"DebugZone", opt.zones);

    std::vector<battsim::AppliedAction> applied;
    int rc = 0;
    {
        battsim::DriverSession policy(board);
        std::string error;
        if (!policy.Start(error)) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            rc = 1;
        } else {
            auto& kernel = system.kernel();
            if (!opt.quiet) {
                std::printf("battsim: %s - %s\n", scenario->name.c_str(), scenario->description.c_str());
                std::printf("Timeline (virtual time)\n");
            }
            applied = scenario->Play(board);
            policy.Stop();
            // The history file the driver kept during the run, before the file root goes.
            std::string history;
            if (auto host = system.files().HostPath(u"\\Temp\\BatteryLogFile.txt")) {
                std::ifstream in(*host, std::ios::binary);
                history.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }

            const auto samples = policy.Samples();
            // What the power manager did, in the timeline beside the scenario's actions.
            for (const auto& t : system.power().Transitions()) {
                std::string state(t.state.begin(), t.state.end());
                applied.push_back({t.timeMs, t.kind == sim::ce::PowerTransition::Kind::Suspend
                                                 ? "handheld suspended (" + state + ")"
                                                 : "handheld resumed (" + state + ")"});
            }
            std::stable_sort(applied.begin(), applied.end(),
                             [](const auto& a, const auto& b) { return a.atMs < b.atMs; });
            battsim::RunFacts facts;
            facts.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
            facts.hdqTransactions = board.bus(sim::board::BoardBus::Hdq).Total();
            facts.i2cTransactions = board.bus(sim::board::BoardBus::I2c).Total();
            facts.gaugeRateViolations = board.gauge().RateViolations();
            if (auto findings = board.gauge().RateFindings(); !findings.empty()) {
                char text[96];
                std::snprintf(text, sizeof text, "command 0x%02X at %s, %u reads in a second", findings[0].command,
                              battsim::FormatClock(findings[0].timeMs).c_str(), findings[0].readsInWindow);
                facts.firstRateFinding = text;
            }
            kernel.Settle();
            facts.threadsLeft = kernel.LiveThreadCount();
            if (!opt.quiet) {
                battsim::WriteTimeline(std::cout, applied, samples);
                std::cout << "\n";
            }
            battsim::WriteSummary(std::cout, *scenario, samples, facts);
            if (!opt.quiet && !history.empty()) {
                std::cout << "\n";
                battsim::WriteHistoryTable(std::cout, history);
            }
            if (!opt.svg.empty()) {
                std::ofstream svg(opt.svg);
                battsim::WriteSvgChart(svg, *scenario, applied, samples);
                if (!svg) {
                    std::fprintf(stderr, "battsim: cannot write %s\n", opt.svg.c_str());
                    rc = 1;
                } else {
                    std::printf("  chart written to %s\n", opt.svg.c_str());
                }
            }
            if (facts.threadsLeft != 0) rc = 1;
        }
    }
    return rc;
}
