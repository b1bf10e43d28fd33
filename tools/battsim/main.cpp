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
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "board/board_config.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "fleet.h"
#include "invariants.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"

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
    bool invariants = false;   // every invariant on every reading
    bool listInvariants = false;
    std::string fleetResult;   // the breaches and figures of the run, as a fleet reads them
    unsigned memoryLimitMb = 0;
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
    app.add_flag("--invariants", opt.invariants, "check every invariant on every reading (--list-invariants names them)");
    app.add_flag("--list-invariants", opt.listInvariants, "name every invariant with its statement");
    app.add_option("--fleet-result", opt.fleetResult, "write the invariants broken and the run's figures as JSON (for fleets)")
        ->group("");
    app.add_option("--memory-limit", opt.memoryLimitMb, "the process's memory limit in MB (for fleets)")->group("");
    auto* historyCmd = app.add_subcommand("history", "print a battery history file as a table");
    historyCmd->add_option("FILE", opt.historyFile, "the history file")->required();
    battsim::FleetOptions fleet;
    std::string shard = "1/1";
    auto* fleetCmd = app.add_subcommand("fleet", "run many random days, each in its own process, checking every invariant");
    fleetCmd->add_option("--days", fleet.days, "how many days (above 0)");
    fleetCmd->add_option("--seed", fleet.seed, "the fleet's seed (default 1): the same seed gives the same days");
    fleetCmd->add_option("-j,--jobs", fleet.jobs, "days run at once (default: the cores)");
    fleetCmd->add_option("--shard", shard, "run shard I of N, a deterministic slice of the days (default 1/1)");
    fleetCmd->add_option("--profile", fleet.profilePath, "the profile: weights and ranges of the events (JSON; default built in)");
    fleetCmd->add_option("--json", fleet.json, "write the days and the totals as JSON");
    fleetCmd->add_option("--report", fleet.report, "write one self-contained HTML page of the fleet");
    fleetCmd->add_option("--findings", fleet.findings, "write each shrunk failing day to this folder (default fleet-findings)");
    fleetCmd->add_option("--shrink", fleet.shrinkLimit, "failing days shrunk per invariant (default 1; 0: none)");
    fleetCmd->add_option("--shrink-runs", fleet.shrinkRuns, "runs one shrink may take (default 400)");
    fleetCmd->add_option("--day-limit", fleet.dayTimeLimitS, "seconds of wall time a day may take (default 120)");
    fleetCmd->add_option("--memory", fleet.memoryLimitMb, "MB of memory a day may take (default 2048; 0: no limit)");
    fleetCmd->add_flag("--quiet", fleet.quiet, "no progress line and no summary");
    bool printProfile = false;
    fleetCmd->add_flag("--print-profile", printProfile, "print the default profile and stop");
    fleet.findings = "fleet-findings";
    std::vector<std::string> mergeInputs;
    std::string mergeJson, mergeReport;
    bool mergeQuiet = false;
    auto* mergeCmd = fleetCmd->add_subcommand("merge", "merge the JSON results of a fleet's shards");
    mergeCmd->add_option("FILES", mergeInputs, "the shards' --json files")->required();
    mergeCmd->add_option("--json", mergeJson, "write the merged result as JSON");
    mergeCmd->add_option("--report", mergeReport, "write the merged HTML page");
    mergeCmd->add_flag("--quiet", mergeQuiet, "no summary");
    fleetCmd->require_subcommand(0, 1);
    fleetCmd->footer("\nEXIT CODES\n  0    every day passed\n  1    a day broke an invariant, crashed or ran past its time limit\n"
                     "  2    a bad option, profile, findings folder or shard (the message names it); nothing is written\n"
                     "  3    an output could not be written\n  130  interrupted (Ctrl-C): what was collected is written\n\n"
                     "INVARIANTS\n  battsim --list-invariants names them. Fleet findings of their own: crash (the day's process "
                     "did not end\n  on its own), hang (past --day-limit), bad-script (the generated script was refused).\n");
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
    if (*fleetCmd && *mergeCmd) return battsim::MergeFleets(mergeInputs, mergeJson, mergeReport, mergeQuiet);
    if (*fleetCmd && printProfile) {
        std::fputs(battsim::DefaultProfileText(), stdout);
        return std::fflush(stdout) == 0 ? kAllHeld : kWriteFailed;
    }
    if (*fleetCmd) {
        if (std::sscanf(shard.c_str(), "%u/%u", &fleet.shardIndex, &fleet.shardCount) != 2 ||
            shard.find_first_not_of("0123456789/") != std::string::npos || fleet.shardIndex == 0 ||
            fleet.shardIndex > fleet.shardCount) {
            std::fprintf(stderr, "battsim: fleet: --shard takes I/N with 1 <= I <= N, as in 2/4, not '%s'\n", shard.c_str());
            return kBadInput;
        }
        fleet.version = BATTSIM_VERSION;
        std::error_code ec;
        fleet.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec || fleet.exe.empty()) fleet.exe = argv[0];
        fleet.stop = &g_stop;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        return battsim::RunFleet(fleet);
    }
    if (opt.listInvariants) {
        for (const auto& i : battsim::AllInvariants()) std::printf("  %-20s %s\n", i.name, i.statement);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kAllHeld : kWriteFailed;
    }
    if (opt.memoryLimitMb > 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A day that runs away with memory ends here, not on the machine.
        const rlim_t bytes = static_cast<rlim_t>(opt.memoryLimitMb) << 20;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
#endif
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
    Output fleetResult{opt.fleetResult, {}};
    if (!svg.Open("--svg") || !csv.Open("--csv") || !json.Open("--json") || !history.Open("--history") ||
        !report.Open("--report") || !fleetResult.Open("--fleet-result"))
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

        battsim::DriverSession session(*board);
        // The invariants the run checks: all of them, or the ones the script asks for.
        std::unique_ptr<battsim::InvariantChecker> checker;
        if (opt.invariants || !scenario->invariants.empty() || !opt.fleetResult.empty())
            checker = std::make_unique<battsim::InvariantChecker>(
                *board, session, opt.invariants || !opt.fleetResult.empty() ? std::vector<std::string>{} : scenario->invariants);
        if (checker) checker->BeforeLoad();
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
        ro.progress = (!opt.noProgress && !opt.debugToStderr && isatty(STDERR_FILENO)) ? stderr : nullptr;
        if (checker) ro.onReading = [c = checker.get()](const battsim::Reading& r) { c->OnReading(r); };
        if (ro.csv) csv.stream << battsim::CsvHeader() << "\n";
        if (!opt.quiet) {
            std::cout << "battsim: " << scenario->name << " - " << scenario->description << "\n";
            std::cout << "Timeline (virtual time; > the script, ! the driver or the system on its own, "
                         "readings after the driver's next poll)\n";
            std::cout.flush();  // the header at once, whatever the output is
        }
        battsim::Rig rig(*scenario, *board, session, ro);
        rig.Run();
        // The history file the driver kept, before the file root goes.
        const std::string historyText = [&] {
            session.Stop();
            return rig.HistoryFile();
        }();
        system.kernel().Settle();
        rig.NoteThreadsLeft(system.kernel().LiveThreadCount());
        if (checker && !rig.summary().interrupted) checker->AfterUnload(system.kernel().clock().NowMs());
        if (!opt.quiet) std::cout << "\n";
        battsim::WriteSummary(std::cout, *scenario, rig);
        battsim::WriteExpectations(std::cout, rig);
        if (checker) {
            for (const auto& b : checker->breaches())
                std::cout << "invariant broken: " << b.name << " at " << battsim::Stamp(b.atMs) << ": " << b.seen << "\n";
            if (checker->breaches().empty()) std::cout << "every invariant checked held\n";
            if (!checker->breaches().empty()) rc = kExpectationFailed;
            if (!opt.fleetResult.empty()) battsim::WriteDayResult(fleetResult.stream, checker->breaches(), checker->figures());
        }
        if (!opt.quiet && !historyText.empty()) {
            std::cout << "\n";
            battsim::WriteHistoryTable(std::cout, historyText);
        }
        if (!rig.AllHeld()) rc = kExpectationFailed;
        writeFailed = !fleetResult.Close("--fleet-result") || writeFailed;
        if (rig.summary().threadsLeft != 0) rc = kExpectationFailed;
        if (rig.summary().interrupted) rc = kInterrupted;
        if (!opt.svg.empty()) battsim::WriteSvgChart(svg.stream, *scenario, rig);
        if (!opt.json.empty()) battsim::WriteJson(json.stream, *scenario, rig, rc);
        if (!opt.history.empty()) history.stream << historyText;
        if (!opt.report.empty()) battsim::WriteHtmlReport(report.stream, *scenario, rig, historyText);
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
