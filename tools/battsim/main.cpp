// battsim: boots the simulated handheld, runs the battery driver on it through a
// scenario in virtual time, checks the scenario's expectations, and reports what
// happened.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "board/board_config.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "interactive.h"
#include "power.h"
#include "replay.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"
#include "settings.h"

#ifndef BATTSIM_VERSION
#define BATTSIM_VERSION "0"
#endif

namespace {

// Exit codes, as --help lists them.
constexpr int kAllHeld = 0;
constexpr int kExpectationFailed = 1;
constexpr int kBadInput = 2;
constexpr int kWriteFailed = 3;
constexpr int kInterrupted = 130;

std::atomic<bool> g_stop{false};

extern "C" void OnInterrupt(int) { g_stop.store(true); }

struct Options {
    std::string scenario = "day";
    std::string script;
    std::string svg, csv, json, history, report, log;
    std::string zones = "0x1";
    bool csvAll = false;
    bool debugToStderr = false;
    bool quiet = false;
    bool noProgress = false;
    bool list = false;
    bool check = false;
    std::string historyFile;  // `battsim history FILE`
    std::vector<std::string> sets;  // --set KEY NAME VALUE, three words each
    std::string compareA, compareB;              // `battsim compare A.json B.json`
};

const char* Footer() {
    return R"(
EXIT CODES
  0    every expectation held (or the scenario states none)
  1    an expectation failed, or the driver did not load or left threads behind
  2    a bad script, option or input file (the message names it)
  3    an output (standard output, --log, --csv, --svg, ...) could not be written
  130  interrupted (Ctrl-C): what was collected is written, the temporary root removed

CSV COLUMNS (--csv)
  time_s, event (the script line's text, "change" or empty), suspended, ac_line, battery_flag,
  percent, voltage_mv, current_ma (+ into the pack), temperature_c, charger, fault, source,
  stat_low, low_battery_line, led1, led4, pack_present, pack_soc, pack_mv, pack_ma, pack_c
  (the pack_ columns are the board's own truth; the others what the driver published)

)";
}

std::optional<unsigned long> ParseZones(const std::string& z) {
    if (z.empty()) return std::nullopt;
    const bool hex = z.size() > 2 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
    const std::string digits = hex ? z.substr(2) : z;
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    return std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
}

// An output file opened before the run, so that an unwritable path fails at once.
struct Output {
    std::string path;
    std::ofstream stream;
    bool Open(const char* option) {
        if (path.empty()) return true;
        stream.open(path, std::ios::binary | std::ios::trunc);
        if (!stream) {
            std::fprintf(stderr, "battsim: %s %s: cannot be written (%s)\n", option, path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    bool Close(const char* option) {
        if (path.empty()) return true;
        stream.flush();
        const bool ok = static_cast<bool>(stream);
        stream.close();
        if (!ok) std::fprintf(stderr, "battsim: %s %s: writing failed\n", option, path.c_str());
        return ok;
    }
};

int PrintHistory(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec) || !in) {
        std::fprintf(stderr, "battsim: history %s: cannot be read\n", path.c_str());
        return kBadInput;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ostringstream table;
    battsim::WriteHistoryTable(table, text);
    if (table.str().empty()) {
        std::fprintf(stderr, "battsim: history %s: no battery history records in it\n", path.c_str());
        return kBadInput;
    }
    std::cout << table.str();
    std::cout.flush();
    return std::cout ? kAllHeld : kWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"battsim: the simulated handheld running the battery driver through a scenario in virtual time.\n"
                 "With no options it runs the built-in 'day' scenario."};
    app.set_version_flag("--version", std::string("battsim ") + BATTSIM_VERSION);
    std::string builtIns;
    for (const auto& n : battsim::Scenario::BuiltInNames()) builtIns += (builtIns.empty() ? "" : ", ") + n;
    auto* scenarioOpt = app.add_option("--scenario", opt.scenario, "a built-in scenario (" + builtIns + "; default day)")
                            ->check(CLI::IsMember(battsim::Scenario::BuiltInNames()));
    app.add_option("--script", opt.script, "run a script file instead (the language is below)")->excludes(scenarioOpt);
    app.add_flag("--list", opt.list, "describe the built-in scenarios");
    app.add_flag("--check", opt.check, "read the script (or scenario) and stop: exit code 0 when it is well formed");
    app.add_option("--svg", opt.svg, "write a chart of the run (SVG)");
    app.add_option("--csv", opt.csv, "write the readings as CSV: a row per change and per script line");
    app.add_flag("--csv-all", opt.csvAll, "with --csv: a row for every reading (every 500 ms)");
    app.add_option("--json", opt.json, "write the summary and the expectations with their results as JSON");
    app.add_option("--history", opt.history, "write the driver's battery history file of the run");
    app.add_option("--report", opt.report, "write one self-contained HTML page: chart, expectations, timeline, history");
    app.add_option("--log", opt.log, "write the driver's debug output, stamped with virtual time");
    app.add_option("--zones", opt.zones,
                   "the driver's debug zones (default 0x1: errors; 0x2 information, 0x4 gauge and backup values, "
                   "0x100 history service, 0x200 LED changes)");
    app.add_flag("--debug", opt.debugToStderr, "also print the debug output on standard error");
    app.add_flag("--quiet", opt.quiet, "print the summary and the expectations only");
    app.add_flag("--no-progress", opt.noProgress, "no progress line on standard error");
    app.add_option("--set", opt.sets,
                   "set a registry value before the driver starts: --set KEY NAME VALUE (a number is a DWORD, other "
                   "text a string), for example --set \"Drivers\\BuiltIn\\Battery\" PollInterval 2000; repeatable")
        ->type_size(3)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("KEY NAME VALUE");
    auto* historyCmd = app.add_subcommand("history", "print a battery history file as a table");
    historyCmd->add_option("FILE", opt.historyFile, "the history file")->required();
    auto* compareCmd = app.add_subcommand("compare", "two runs' power accounts side by side (files written by --json)");
    compareCmd->add_option("A", opt.compareA, "the first run's JSON")->required();
    compareCmd->add_option("B", opt.compareB, "the second run's JSON")->required();
    std::string compareReport;
    compareCmd->add_option("--report", compareReport, "also an HTML page: the table and each run's cost by cause");
    auto* interactiveCmd = app.add_subcommand(
        "interactive", "the handheld at a prompt: script actions at the current virtual time, run <duration>, status, "
                       "history, save FILE, quit (help lists them; Tab completes, the arrow keys recall lines)");
    double interactiveSoc = 50.0;
    interactiveCmd->add_option("--soc", interactiveSoc, "the pack's charge at boot in percent (default 50)")
        ->check(CLI::Range(0.0, 100.0));
    battsim::ReplayOptions replay;
    auto* replayCmd = app.add_subcommand(
        "replay", "play a device's battery history file again and compare the simulated history with it record by record");
    replayCmd->add_option("FILE", replay.file, "the history file (BatteryLogFile.txt)")->required();
    replayCmd->add_option("--out", replay.scriptOut, "where the rebuilt script goes (default: <FILE's name>-replay.txt here)");
    replayCmd->add_option("--report", replay.report, "an HTML page: the run's report with the comparison");
    replayCmd->add_option("--json", replay.json, "the run and the comparison as JSON");
    app.require_subcommand(0, 1);
    app.footer(std::string(Footer()) + battsim::ScriptGrammar());
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "battsim: %s\nbattsim: see battsim --help\n", e.what());
        return kBadInput;
    }
    if (*historyCmd) return PrintHistory(opt.historyFile);
    if (*compareCmd) {
        const int code = battsim::ComparePowerRuns(opt.compareA, opt.compareB, std::cout, std::cerr, compareReport);
        std::cout.flush();
        return code != kAllHeld ? code : (std::cout ? kAllHeld : kWriteFailed);
    }
    std::vector<battsim::RegistrySetting> settings;
    for (size_t i = 0; i < opt.sets.size(); i += 3) {
        std::string error;
        const std::vector<std::string> words(opt.sets.begin() + i, opt.sets.begin() + std::min(i + 3, opt.sets.size()));
        auto setting = battsim::ParseRegistrySetting(words, error);
        if (!setting) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return kBadInput;
        }
        settings.push_back(*setting);
    }
    if (opt.list) {
        for (const auto& n : battsim::Scenario::BuiltInNames()) {
            auto s = battsim::Scenario::BuiltIn(n);
            std::printf("  %-12s %s (%s)\n", n.c_str(), s->description.c_str(), battsim::FormatClock(s->lengthMs).c_str());
        }
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kAllHeld : kWriteFailed;
    }
    const auto zones = ParseZones(opt.zones);
    if (!zones) {
        std::fprintf(stderr, "battsim: --zones takes a number such as 0x7 or 7, not '%s'\n", opt.zones.c_str());
        return kBadInput;
    }
    if (*replayCmd) {
        replay.zones = *zones;
        return battsim::RunReplay(replay);
    }
    if (*interactiveCmd) {
        battsim::InteractiveOptions io;
        io.zones = *zones;
        io.debugToStderr = opt.debugToStderr;
        io.settings = settings;
        io.initialSocPercent = interactiveSoc;
        return battsim::RunInteractive(io);
    }

    std::optional<battsim::Scenario> scenario;
    if (!opt.script.empty()) {
        std::string error;
        scenario = battsim::Scenario::FromScript(opt.script, error);
        if (!scenario) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return kBadInput;
        }
    } else {
        scenario = battsim::Scenario::BuiltIn(opt.scenario);
    }
    if (opt.check) {
        std::printf("%s: well formed: %zu action(s), %zu expectation(s), %s long\n", scenario->name.c_str(),
                    scenario->actions.size(), scenario->expectations.size(),
                    battsim::FormatClock(scenario->lengthMs).c_str());
        return kAllHeld;
    }

    // Every output is opened before the run: a path that cannot be written fails now.
    Output svg{opt.svg, {}}, csv{opt.csv, {}}, json{opt.json, {}}, history{opt.history, {}}, report{opt.report, {}};
    if (!svg.Open("--svg") || !csv.Open("--csv") || !json.Open("--json") || !history.Open("--history") ||
        !report.Open("--report"))
        return kBadInput;
    std::FILE* logFile = nullptr;
    if (!opt.log.empty() && (logFile = std::fopen(opt.log.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "battsim: --log %s: cannot be written (%s)\n", opt.log.c_str(), std::strerror(errno));
        return kBadInput;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> logCloser(logFile, [](std::FILE* f) { return f ? std::fclose(f) : 0; });

    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    if (config.registryFile.empty()) {
        std::fprintf(stderr, "battsim: config/default.reg is missing (set BATTSIM_CONFIG_DIR to its folder)\n");
        return kBadInput;
    }
    config.pack.initialSocPercent = scenario->initialSocPercent;

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program the ordinary way; calls under way go on (SA_RESTART).
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    int rc = kAllHeld;
    bool writeFailed = false;
    {
        sim::ce::System system;
        system.debug().EnableCapture(false);
        std::unique_ptr<sim::board::Handheld> board;
        try {
            board = std::make_unique<sim::board::Handheld>(config);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "battsim: the board could not be set up from %s: %s\n",
                         config.registryFile.string().c_str(), e.what());
            return kBadInput;
        }
        // The driver takes its debug zones from its registry key when it starts.
        system.registry().SetDword(u"Drivers\\BuiltIn\\Battery", u"DebugZone", static_cast<DWORD>(*zones));
        for (const auto& setting : settings) battsim::ApplyRegistrySetting(system.registry(), setting);
        // Counts what the driver causes from before it loads.
        battsim::PowerMeter meter(*board);

        battsim::DriverSession session(*board);
        std::string error;
        if (!session.Start(error)) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return kExpectationFailed;
        }
        battsim::RunOptions ro;
        ro.timeline = opt.quiet ? nullptr : &std::cout;
        ro.csv = opt.csv.empty() ? nullptr : &csv.stream;
        ro.csvEveryReading = opt.csvAll;
        ro.stop = &g_stop;
        ro.log = logFile;
        ro.logToStderr = opt.debugToStderr;
        ro.onReading = [&meter](const battsim::Reading& r) { meter.Sample(r); };
        ro.progress = (!opt.noProgress && !opt.debugToStderr && isatty(STDERR_FILENO)) ? stderr : nullptr;
        if (ro.csv) csv.stream << battsim::CsvHeader() << "\n";
        if (!opt.quiet) {
            std::cout << "battsim: " << scenario->name << " - " << scenario->description << "\n";
            std::cout << "Timeline (virtual time; > the script, ! the driver or the system on its own, "
                         "readings after the driver's next poll)\n";
            std::cout.flush();  // the header at once, whatever the output is
        }
        battsim::Rig rig(*scenario, *board, session, ro);
        rig.Run();
        const battsim::PowerCost cost = meter.Cost();
        std::ostringstream powerLines;
        battsim::WritePowerSummary(powerLines, cost);
        const battsim::ReportSections sections{
            {"power", battsim::PowerJson(cost), powerLines.str(), battsim::PowerHtml(cost)}};
        // The history file the driver kept, before the file root goes.
        const std::string historyText = [&] {
            session.Stop();
            return rig.HistoryFile();
        }();
        system.kernel().Settle();
        rig.NoteThreadsLeft(system.kernel().LiveThreadCount());
        if (!opt.quiet) std::cout << "\n";
        battsim::WriteSummary(std::cout, *scenario, rig, sections);
        battsim::WriteExpectations(std::cout, rig);
        if (!opt.quiet && !historyText.empty()) {
            std::cout << "\n";
            battsim::WriteHistoryTable(std::cout, historyText);
        }
        if (!rig.AllHeld()) rc = kExpectationFailed;
        if (rig.summary().threadsLeft != 0) rc = kExpectationFailed;
        if (rig.summary().interrupted) rc = kInterrupted;
        if (!opt.svg.empty()) battsim::WriteSvgChart(svg.stream, *scenario, rig);
        if (!opt.json.empty()) battsim::WriteJson(json.stream, *scenario, rig, rc, sections);
        if (!opt.history.empty()) history.stream << historyText;
        if (!opt.report.empty()) battsim::WriteHtmlReport(report.stream, *scenario, rig, historyText, sections);
        // Every output is closed, whichever of them failed.
        for (bool closed : {svg.Close("--svg"), csv.Close("--csv"), json.Close("--json"), history.Close("--history"),
                            report.Close("--report")})
            writeFailed = writeFailed || !closed;
        if (rig.summary().logWriteFailed || (logFile && std::fflush(logFile) != 0)) {
            std::fprintf(stderr, "battsim: --log %s: writing failed\n", opt.log.c_str());
            writeFailed = true;
        }
        for (const auto& [path, what] : {std::pair{opt.svg, "chart"}, std::pair{opt.report, "report"}})
            if (!path.empty()) std::cout << "  " << what << " written to " << path << "\n";
        if (rig.summary().interrupted)
            std::fprintf(stderr, "battsim: interrupted at %s; what was collected is written\n",
                         battsim::FormatClock(rig.summary().simulatedMs).c_str());
    }
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "battsim: standard output could not be written\n");
        writeFailed = true;
    }
    if (writeFailed && rc == kAllHeld) rc = kWriteFailed;
    return rc;
}
