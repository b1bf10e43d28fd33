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

#include "battapi.h"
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
#include "fleet.h"
#include "invariants.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"
#include "settings.h"

namespace {

// Exit codes, as --help lists them.
constexpr int kAllHeld = 0;
// Also returned when the driver fails to start, when threads are left after the unload, and when a
// checked invariant broke, so a caller can't tell these apart by the code alone.
constexpr int kExpectationFailed = 1;
constexpr int kBadInput = 2;
// The weakest of the failures after a simulated run: main puts it in place of 0 only, so a failed
// expectation or an interruption keeps its own code even if a file could not be written.
constexpr int kWriteFailed = 3;
// The shell's convention for a program ended by a signal: 128 plus the number of SIGINT, which is
// 2. A run stopped by SIGTERM reports the same code, since both signals share one handler.
constexpr int kInterrupted = 130;

// One-way flag: the handler sets it and nothing here clears it. The run and the fleet each get its
// address and are expected to look at it, so an interruption takes effect when they next do.
std::atomic<bool> g_stop{false};

// Does nothing but store the flag, because little else may be done inside a signal handler.
// Printing, closing files and choosing the exit code wait until the normal flow in main notices
// the flag.
extern "C" void OnInterrupt(int) { g_stop.store(true); }

// CLI11 holds references to these fields and writes them while parsing, so the object has to
// outlive the app's parse. The initial values are the defaults when an option is not given.
struct Options {
    std::string scenario = "day";
    std::string script;
    std::string svg, csv, json, junit, history, report, log;
    // Kept as text so that the default and the user's value go through the same ParseZones check.
    // Being filled from the start, it can't show whether --zones was given; main asks the parser
    // for that.
    std::string zones = "0x1";
    bool csvAll = false;
    bool debugToStderr = false;
    bool quiet = false;
    bool noProgress = false;
    bool list = false;
    bool check = false;
    std::string print;
    std::string historyFile;  // `battsim history FILE`
    // One flat list: two uses of --set give six words, the second setting starting at index 3.
    // Anything that reads it has to step by three.
    std::vector<std::string> sets;  // --set KEY NAME VALUE, three words each
    std::string compareA, compareB;              // `battsim compare A.json B.json`
    bool invariants = false;   // every invariant on every reading
    bool listInvariants = false;
    // A path here also turns on the check of every invariant, just as --invariants does, because
    // the result written to it consists of the breaches and figures of the checker.
    std::string fleetResult;   // the breaches and figures of the run, as a fleet reads them
    // In megabytes; 0 leaves the process without a limit of its own.
    unsigned memoryLimitMb = 0;
};

// Printed by --help ahead of the script grammar. The exit codes in the text are written out by
// hand, so a change to the constants above has to be made here too.
const char* Footer() {
    return R"(
EXIT CODES
  0    every expectation held (or the scenario states none)
  1    an expectation failed, or the driver did not load or left threads behind
  2    a bad script, option or input file (the message names it); also --csv-all without
       --csv, `battsim history` on a file that is not a history file, an empty or folder
       default.reg
  3    an output (standard output, --log, --csv, --svg, --json, --junit, ...) could not be
       written: a path in a missing folder, a full disk, standard output a closed pipe
  130  interrupted (Ctrl-C): what was collected is written, the temporary root removed

CSV COLUMNS (--csv)
  time_s (virtual seconds since boot), local_time (the handheld's clock, "2026-01-05 09:00:00.5"),
  kind (action, change, reading or end), event (the script line's text for an action; one row
  each), suspended, ac_line, battery_flag, percent, voltage_mv, current_ma (BatteryCurrent as the
  driver publishes it: a magnitude), temperature_c, charger, fault ("none" or names), source,
  stat_low, low_battery_line, led1, led4, pack_present, pack_soc, pack_mv, pack_ma (signed, + into
  the pack), pack_c (the pack_ columns are the board's own truth; the others what the driver
  published). Every column keeps one type: numbers, names, or 0/1.

ROWS (the timeline, and --csv without --csv-all)
  A reading gets a row when a discrete field changes (charger state, line status, battery flag,
  sources, faults, STAT, low-battery line, suspend, pack in or out, LEDs), on each percent at or
  below 10 % and at or above 90 % (each 10 % between), when BatteryVoltage moves 50 mV, when
  BatteryCurrent or the pack's own current moves 50 mA or changes direction (to or from 0), when
  BatteryTemperature moves 1.0 degC, after each script line, and always at the end.

THE NUMBERS
  BatteryLifePercent is the gauge's state of charge with its lowest 5 % taken as empty:
  (soc - 5) x 100 / 95, rounded down, so 35 % in the pack shows as 31 % and below 5 % as 0 %;
  it reads 100 % once the charger reports the charge done.
  The simulated clock boots at Monday 2026-01-05 09:00:00 local time (no time-zone offset).
  Script times and the timeline count virtual time from boot; the CSV's local_time, the
  history file and the driver's messages show the handheld's clock, clock steps included.

)";
}

// Turns "0x7" into 7 by base 16 and "12" into 12 by base 10. A bare "0x" is too short to count as
// hex, so its x is then refused as a decimal digit. Nothing is returned for malformed text, and
// the caller words the message.
std::optional<unsigned long> ParseZones(const std::string& z) {
    if (z.empty()) return std::nullopt;
    const bool hex = z.size() > 2 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
    const std::string digits = hex ? z.substr(2) : z;
    // Eight hex digits reach at most 0xFFFFFFFF and eight decimal digits at most 99999999, so the
    // value fits the 32 bits it is later cast to. The price is that a decimal number of nine or
    // more digits is refused even where it would fit.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    // Checking each character refuses the signs, leading blanks and trailing text that strtoul
    // would accept or skip. The cast matters because the ctype functions are undefined for
    // negative char values, which non-ASCII bytes can be.
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    // Needs no error handling of its own: the digits and their number were checked above, so it
    // can neither stop early nor overflow.
    return std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
}

// An output file opened before the run, so that an unwritable path fails at once.
struct Output {
    // Empty means the option was not given; Open and Close then succeed without touching the disk,
    // which lets main call them on all outputs alike.
    std::string path;
    std::ofstream stream;
    // Opening truncates, so an existing file loses its content here, before the run starts. That
    // is why main compares the paths with the script's and finishes --check before it opens
    // anything. The option name serves the message alone.
    bool Open(const char* option) {
        if (path.empty()) return true;
        stream.open(path, std::ios::binary | std::ios::trunc);
        if (!stream) {
            std::fprintf(stderr, "battsim: %s %s: cannot be written (%s)\n", option, path.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }
    // Returns false after printing a message when anything written since Open failed. Errors stay
    // in the stream's state, so the writers in between need not check each insertion.
    bool Close(const char* option) {
        if (path.empty()) return true;
        // Buffered text may reach the disk only now, so a full disk can show up here first. The
        // state is read after this flush and before the close.
        stream.flush();
        const bool ok = static_cast<bool>(stream);
        stream.close();
        if (!ok) std::fprintf(stderr, "battsim: %s %s: writing failed\n", option, path.c_str());
        return ok;
    }
};

// Handles the history subcommand without booting a board. The text has to be readable, then look
// like a history file, then yield at least one record; failing any of these gives exit code 2 with
// nothing on standard output.
int PrintHistory(const std::string& path) {
    std::string text, why;
    if (!battsim::ReadInputFile(path, text, why)) {
        std::fprintf(stderr, "battsim: history %s\n", why.c_str());
        return kBadInput;
    }
    if (const std::string problem = battsim::HistoryFileProblem(text); !problem.empty()) {
        std::fprintf(stderr, "battsim: history %s: not a battery history file (%s)\n", battsim::Quote(path).c_str(),
                     problem.c_str());
        return kBadInput;
    }
    // The table is built in memory first, so that an empty result can be reported as bad input
    // before anything is printed.
    std::ostringstream table;
    battsim::WriteHistoryTable(table, text);
    if (table.str().empty()) {
        std::fprintf(stderr, "battsim: history %s: no battery history records in it\n", battsim::Quote(path).c_str());
        return kBadInput;
    }
    std::cout << table.str();
    // Without the flush, the stream could still look good while its text waits in a buffer, and a
    // closed pipe or full disk would go unreported.
    std::cout.flush();
    return std::cout ? kAllHeld : kWriteFailed;
}

// True when `output` names the same file as `input` (an output would overwrite the script).
bool SameFile(const std::string& output, const std::string& input) {
    // An empty path means the option was not given, and "-" is standard input, which has no file
    // to overwrite.
    if (output.empty() || input.empty() || input == "-") return false;
    // The overloads taking an error code don't throw on file system errors, so a path that can't
    // be examined doesn't end the program here; opening it later reports the trouble.
    std::error_code ec;
    // For an existing output the files themselves are compared, not their names, so a symbolic or
    // hard link to the script is recognised as well.
    if (std::filesystem::exists(output, ec)) return std::filesystem::equivalent(output, input, ec);
    // With no such file yet there is nothing to compare but the paths, so both are resolved as far
    // as they exist and then normalised.
    return std::filesystem::weakly_canonical(output, ec) == std::filesystem::weakly_canonical(input, ec);
}

}  // namespace

// Parses the command line, then tries the modes that answer and exit, in a fixed order; the first
// match returns, so an earlier one wins when two are given. What remains is a single simulated
// run: read the scenario, open the outputs, boot the board, start the driver, run, unload, report.
// The exit code is settled at the very end.
int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"battsim: the simulated handheld running the battery driver through a scenario in virtual time.\n"
                 "With no options it runs the built-in 'day' scenario."};
    app.set_version_flag("--version", std::string("battsim ") + BATTSIM_VERSION);
    std::string builtIns;
    for (const auto& n : battsim::Scenario::BuiltInNames()) builtIns += (builtIns.empty() ? "" : ", ") + n;
    // The option's handle is kept because --script excludes it: giving both is a parse error. The
    // default "day" does not count as given, so --script works alone, and main looks at the script
    // first.
    auto* scenarioOpt = app.add_option("--scenario", opt.scenario, "a built-in scenario (" + builtIns + "; default day)")
                            ->check(CLI::IsMember(battsim::Scenario::BuiltInNames()));
    app.add_option("--script", opt.script, "run a script file instead ('-': standard input; the language is below)")
        ->excludes(scenarioOpt);
    app.add_flag("--list", opt.list, "describe the built-in scenarios");
    app.add_option("--print", opt.print, "print a built-in scenario's script (to copy and change)")
        ->check(CLI::IsMember(battsim::Scenario::BuiltInNames()));
    app.add_flag("--check", opt.check, "read the script (or scenario) and stop: exit code 0 when it is well formed");
    app.add_option("--svg", opt.svg, "write a chart of the run (SVG)");
    auto* csvOpt = app.add_option("--csv", opt.csv, "write the readings as CSV: a row per change (the row rule below) and per script line");
    app.add_flag("--csv-all", opt.csvAll, "with --csv: a row for every reading (every 500 ms)")->needs(csvOpt);
    app.add_option("--json", opt.json, "write the summary and the expectations with their results as JSON");
    app.add_option("--junit", opt.junit, "write the expectations as a JUnit XML report (one test case each)");
    app.add_option("--history", opt.history, "write the driver's battery history file of the run");
    app.add_option("--report", opt.report, "write one self-contained HTML page: chart, expectations, timeline, history");
    app.add_option("--log", opt.log, "write the driver's debug output, stamped with virtual time");
    app.add_option("--zones", opt.zones,
                   "the driver's debug zones (default 0x1: errors; 0x2 information, 0x4 gauge and backup values, "
                   "0x100 history service, 0x200 LED changes); wins over a script's 'zones' line");
    app.add_flag("--debug", opt.debugToStderr, "also print the debug output on standard error");
    app.add_flag("--quiet", opt.quiet, "print the summary and the expectations only");
    app.add_flag("--no-progress", opt.noProgress, "no progress line on standard error");
    // Three words per use, with all uses kept in order, arrive as one flat list. Without TakeAll,
    // repeating the option would not collect the settings.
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
    app.add_flag("--invariants", opt.invariants, "check every invariant on every reading (--list-invariants names them)");
    app.add_flag("--list-invariants", opt.listInvariants, "name every invariant with its statement");
    // An empty group keeps the option out of --help while it still parses; --memory-limit below is
    // hidden in the same way.
    app.add_option("--fleet-result", opt.fleetResult, "write the invariants broken and the run's figures as JSON (for fleets)")
        ->group("");
    app.add_option("--memory-limit", opt.memoryLimitMb, "the process's memory limit in MB (for fleets)")->group("");
    // Options added to the subcommand are separate from the main ones of the same name: after
    // "fleet", --json fills fleet.json, while opt.json belongs to a single run.
    battsim::FleetOptions fleet;
    // Held as text until the fleet is about to start, where both numbers are parsed and checked
    // together.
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
    // A default set by hand. It has to stand before app.parse, which overwrites it only if
    // --findings is given.
    fleet.findings = "fleet-findings";
    std::vector<std::string> mergeInputs;
    std::string mergeJson, mergeReport;
    bool mergeQuiet = false;
    auto* mergeCmd = fleetCmd->add_subcommand("merge", "merge the JSON results of a fleet's shards");
    mergeCmd->add_option("FILES", mergeInputs, "the shards' --json files")->required();
    mergeCmd->add_option("--json", mergeJson, "write the merged result as JSON");
    mergeCmd->add_option("--report", mergeReport, "write the merged HTML page");
    mergeCmd->add_flag("--quiet", mergeQuiet, "no summary");
    // Zero or one: plain "fleet" runs days, and "fleet merge" combines results. Options marked
    // required inside merge apply only when merge is named.
    fleetCmd->require_subcommand(0, 1);
    fleetCmd->footer("\nEXIT CODES\n  0    every day passed\n  1    a day broke an invariant, crashed or ran past its time limit\n"
                     "  2    a bad option, profile, findings folder or shard (the message names it); nothing is written\n"
                     "  3    an output could not be written\n  130  interrupted (Ctrl-C): what was collected is written\n\n"
                     "INVARIANTS\n  battsim --list-invariants names them. Fleet findings of their own: crash (the day's process "
                     "did not end\n  on its own), hang (past --day-limit), bad-script (the generated script was refused).\n");
    app.require_subcommand(0, 1);
    app.footer(std::string(Footer()) + battsim::ScriptGrammar());
    try {
        // Fills every variable bound above, so none of them may be judged before this line. Asking
        // for help or the version arrives as an exception too, which is why those handlers come
        // first: their types derive from ParseError, and the general handler would take them for
        // errors.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Reported by hand instead of through app.exit, so that a bad command line gives the
        // documented code 2 and not one of the parser's own.
        std::fprintf(stderr, "battsim: %s\nbattsim: see battsim --help\n", e.what());
        return kBadInput;
    }
    // A subcommand converts to true when it was named on the command line; the tests further down
    // rely on the same conversion.
    if (*historyCmd) return PrintHistory(opt.historyFile);
    if (!opt.print.empty()) {
        std::string text, why;
        // The parser has accepted the name, but the script itself is a file, so reading it can
        // still fail.
        if (!battsim::ReadInputFile(battsim::Scenario::BuiltInFile(opt.print), text, why)) {
            std::fprintf(stderr, "battsim: --print %s: %s\n", opt.print.c_str(), why.c_str());
            return kBadInput;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The flush catches text that is still buffered, and ferror a write that failed earlier,
        // which a later successful flush would not show.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kAllHeld : kWriteFailed;
    }
    if (*compareCmd) {
        // The comparison's own failure takes precedence; the state of standard output decides only
        // when it succeeded.
        const int code = battsim::ComparePowerRuns(opt.compareA, opt.compareB, std::cout, std::cerr, compareReport);
        std::cout.flush();
        return code != kAllHeld ? code : (std::cout ? kAllHeld : kWriteFailed);
    }
    std::vector<battsim::RegistrySetting> settings;
    // Each pass takes one KEY NAME VALUE group. The min keeps the end of the range inside the list
    // if the last group were short. Parsing happens ahead of the fleet, replay and interactive
    // branches, so a malformed --set stops those as well; nothing is written to a registry yet.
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
    // Naming merge makes the fleet subcommand true as well, so this test has to come before the
    // ones for fleet alone, or a merge would start a new fleet.
    if (*fleetCmd && *mergeCmd) return battsim::MergeFleets(mergeInputs, mergeJson, mergeReport, mergeQuiet);
    if (*fleetCmd && printProfile) {
        std::fputs(battsim::DefaultProfileText(), stdout);
        return std::fflush(stdout) == 0 ? kAllHeld : kWriteFailed;
    }
    if (*fleetCmd) {
        // sscanf alone would accept "2/4x" and a minus sign, so the characters are checked too.
        // The range test then refuses 0/4 and 5/4, and also a count of 0, because an index of at
        // least 1 is above it.
        if (std::sscanf(shard.c_str(), "%u/%u", &fleet.shardIndex, &fleet.shardCount) != 2 ||
            shard.find_first_not_of("0123456789/") != std::string::npos || fleet.shardIndex == 0 ||
            fleet.shardIndex > fleet.shardCount) {
            std::fprintf(stderr, "battsim: fleet: --shard takes I/N with 1 <= I <= N, as in 2/4, not '%s'\n", shard.c_str());
            return kBadInput;
        }
        fleet.version = BATTSIM_VERSION;
        std::error_code ec;
        // The link gives the path of the running program whatever the working directory or the way
        // it was started. The name from the command line is the fallback when the link can't be
        // read.
        fleet.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec || fleet.exe.empty()) fleet.exe = argv[0];
        fleet.stop = &g_stop;
        // The zeroed flags differ from those of a single run below: a blocking call is interrupted
        // instead of restarted, and the handler stays installed, so a second Ctrl-C merely sets
        // the flag again.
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
    // Applied before the system and the board exist, so their memory counts against it. Sanitizer
    // builds leave it out, since they reserve far more address space than they use and could not
    // run under such a limit.
    if (opt.memoryLimitMb > 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A day that runs away with memory ends here, not on the machine.
        const rlim_t bytes = static_cast<rlim_t>(opt.memoryLimitMb) << 20;
        // Soft and hard limit are equal, so the process can't raise its own again without
        // privilege. With 2048 MB the shift by 20 gives 2147483648 bytes; the cast before the
        // shift keeps that from overflowing 32 bits.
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
    // Checked ahead of replay and interactive because both take the value, so a malformed --zones
    // is refused there in the same words.
    const auto zones = ParseZones(opt.zones);
    if (!zones) {
        std::fprintf(stderr, "battsim: --zones takes a number such as 0x7 or 7, not '%s'\n", battsim::Quote(opt.zones).c_str());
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

    // Both branches below either fill this or return, so the code after them dereferences it
    // without a further test.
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
        if (!scenario) {
            std::fprintf(stderr,
                         "battsim: the built-in scenario %s could not be read (set BATTSIM_SCENARIO_DIR to the "
                         "scenarios folder)\n",
                         opt.scenario.c_str());
            return kBadInput;
        }
    }
    // The command line's zones win over the script's.
    const uint32_t debugZones = app.count("--zones") ? static_cast<uint32_t>(*zones)
                                                     : scenario->debugZones.value_or(static_cast<uint32_t>(*zones));
    // Stops ahead of the outputs on purpose: a check combined with --csv or --json leaves those
    // files as they were.
    if (opt.check) {
        std::printf("%s: well formed: %zu action(s), %zu expectation(s), %s long\n", scenario->name.c_str(),
                    scenario->actions.size(), scenario->expectations.size(),
                    battsim::FormatClock(scenario->lengthMs).c_str());
        return kAllHeld;
    }

    // An output never overwrites the script it runs.
    for (const auto& [path, option] : {std::pair{opt.svg, "--svg"}, std::pair{opt.csv, "--csv"}, std::pair{opt.json, "--json"},
                                       std::pair{opt.history, "--history"}, std::pair{opt.report, "--report"},
                                       std::pair{opt.log, "--log"}})
        if (SameFile(path, opt.script)) {
            std::fprintf(stderr, "battsim: %s %s: is the script itself; give another path\n", option,
                         battsim::Quote(path).c_str());
            return kBadInput;
        }
    // Every output is opened before the run: a path that cannot be written fails now.
    Output svg{opt.svg, {}}, csv{opt.csv, {}}, json{opt.json, {}}, junit{opt.junit, {}}, history{opt.history, {}},
        report{opt.report, {}};
    Output fleetResult{opt.fleetResult, {}};
    // The first path that fails ends the chain after printing its own message; the outputs after
    // it are not opened, and those before it have been emptied already.
    if (!svg.Open("--svg") || !csv.Open("--csv") || !json.Open("--json") || !junit.Open("--junit") ||
        !history.Open("--history") || !report.Open("--report") || !fleetResult.Open("--fleet-result"))
        return kWriteFailed;
    // A C stream rather than an Output, because the run options take a FILE pointer for the log.
    // It stays null without --log.
    std::FILE* logFile = nullptr;
    if (!opt.log.empty() && (logFile = std::fopen(opt.log.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "battsim: --log %s: cannot be written (%s)\n", opt.log.c_str(), std::strerror(errno));
        return kWriteFailed;
    }
    // Closes the log on each of the returns that follow. It is declared outside the block of the
    // simulation, so the file outlives the rig and the session that may still write to it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> logCloser(logFile, [](std::FILE* f) { return f ? std::fclose(f) : 0; });

    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    if (config.registryFile.empty()) {
        std::fprintf(stderr, "battsim: config/default.reg is missing (set BATTSIM_CONFIG_DIR to its folder)\n");
        return kBadInput;
    }
    {
        // The board's registry comes from this file: only a regular file of bounded size
        // (a device or a FIFO in its place is refused), and not an empty one, which would
        // boot a handheld without the driver's settings.
        std::string text, why;
        if (!battsim::ReadInputFile(config.registryFile.string(), text, why)) {
            std::fprintf(stderr, "battsim: the registry file %s\n", why.c_str());
            return kBadInput;
        }
        if (text.empty()) {
            std::fprintf(stderr, "battsim: %s: the registry file is empty\n", battsim::Quote(config.registryFile.string()).c_str());
            return kBadInput;
        }
    }
    // Has to be in the configuration before the board is built from it.
    config.pack.initialSocPercent = scenario->initialSocPercent;

    // Installed once the inputs have been read, so until here Ctrl-C simply ends the program. The
    // word struct is needed because a function has the same name.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program the ordinary way; calls under way go on (SA_RESTART).
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    // The one-shot flag works per signal: after a Ctrl-C, a SIGTERM still only sets the flag,
    // while a second Ctrl-C ends the program.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (`battsim | head`) makes the writes fail instead of ending
    // the program: the run still writes its files and exits with 3.
    std::signal(SIGPIPE, SIG_IGN);

    // The result of the run and the state of the outputs are kept apart until the end, so that a
    // failed write can't hide a failed expectation.
    int rc = kAllHeld;
    bool writeFailed = false;
    {
        // Declared first in the block and therefore destroyed last, after the rig, the checker,
        // the session, the meter and the board, which work on what it holds.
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
        system.registry().SetDword(BATT_DRIVER_KEY, BATT_REG_DEBUG_ZONE, static_cast<DWORD>(debugZones));
        // Comes after the debug zones, so a --set that names the same value is the one that stays,
        // and before the driver starts, which is when it reads its settings.
        for (const auto& setting : settings) battsim::ApplyRegistrySetting(system.registry(), setting);
        // Counts what the driver causes from before it loads.
        battsim::PowerMeter meter(*board);

        // Built before the checker, which keeps a reference to it and so must be destroyed first.
        battsim::DriverSession session(*board);
        // The invariants the run checks: all of them, or the ones the script asks for.
        std::unique_ptr<battsim::InvariantChecker> checker;
        // An empty list tells the checker to check everything, so --invariants and --fleet-result
        // win over a script that names only some. With none of the three there is no checker, and
        // each later use tests for null.
        if (opt.invariants || !scenario->invariants.empty() || !opt.fleetResult.empty())
            checker = std::make_unique<battsim::InvariantChecker>(
                *board, session, opt.invariants || !opt.fleetResult.empty() ? std::vector<std::string>{} : scenario->invariants);
        // Takes the baseline the unload check compares with, so it has to run before the driver
        // loads. It also needs the registry settings in place, as it may read those the driver
        // starts with.
        if (checker) checker->BeforeLoad();
        std::string error;
        if (!session.Start(error)) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return kExpectationFailed;
        }
        battsim::RunOptions ro;
        // A null pointer switches an output off; the same holds for the CSV, the log and the
        // progress line below.
        ro.timeline = opt.quiet ? nullptr : &std::cout;
        ro.csv = opt.csv.empty() ? nullptr : &csv.stream;
        ro.csvEveryReading = opt.csvAll;
        ro.stop = &g_stop;
        ro.log = logFile;
        ro.logToStderr = opt.debugToStderr;
        ro.debugZones = debugZones;
        // The lambda captures the meter and the session by reference and the checker as a plain
        // pointer. All three are declared before the rig in this block, so they outlive the run
        // that calls it. The meter samples each reading whether or not invariants are checked.
        ro.onReading = [&meter, &session, c = checker.get()](const battsim::Reading& r) {
            meter.Sample(r, session.GenerationsOf(r).leds);
            if (c) c->OnReading(r);
        };
        // Shown on a terminal alone, and not together with --debug, whose lines on the same stream
        // would be mixed into it.
        ro.progress = (!opt.noProgress && !opt.debugToStderr && isatty(STDERR_FILENO)) ? stderr : nullptr;
        // Written before the rig exists, so the column names come ahead of any row.
        if (ro.csv) csv.stream << battsim::CsvHeader() << "\n";
        if (!opt.quiet) {
            std::cout << "battsim: " << scenario->name << " - " << scenario->description << "\n";
            std::cout << "Timeline (virtual time; > the script, ! the driver or the system on its own, "
                         "readings after the driver's next poll)\n"
                         "  reading rows: charger, line, BatteryLifePercent, BatteryVoltage, BatteryCurrent (a magnitude, "
                         "as published), BatteryTemperature, BatteryFlag; the board's pack current (+ into the pack), "
                         "sources, STAT, faults, LEDs\n";
            std::cout.flush();  // the header at once, whatever the output is
        }
        battsim::Rig rig(*scenario, *board, session, ro);
        rig.Run();
        // Taken before the driver is stopped below, so the account covers the run and not the
        // unload.
        const battsim::PowerCost cost = meter.Cost();
        std::ostringstream powerLines;
        battsim::WritePowerSummary(powerLines, cost);
        const battsim::ReportSections sections{
            {"power", battsim::PowerJson(cost), powerLines.str(), battsim::PowerHtml(cost)}};
        // The history file the driver kept, before the file root goes.
        const std::string historyText = [&] {
            // The driver is stopped before its file is read, so the text can't change under the
            // reader. The file lives in the simulated system's root, so both steps have to happen
            // inside this block.
            session.Stop();
            return rig.HistoryFile();
        }();
        // Lets the work left over from the unload finish first; counting at once could take a
        // thread that is just ending for one left behind.
        system.kernel().Settle();
        rig.NoteThreadsLeft(system.kernel().LiveThreadCount());
        // Has to come before the breaches are listed, since it can add one. An interrupted run
        // skips this check, but the breaches found on its readings are still reported.
        if (checker && !rig.summary().interrupted) checker->AfterUnload(system.kernel().clock().NowMs());
        if (!opt.quiet) std::cout << "\n";
        battsim::WriteSummary(std::cout, *scenario, rig, sections);
        battsim::WriteExpectations(std::cout, rig);
        if (checker) {
            for (const auto& b : checker->breaches())
                std::cout << "invariant broken: " << b.name << " at " << battsim::Stamp(b.atMs) << ": " << b.seen << "\n";
            if (checker->breaches().empty()) std::cout << "every invariant checked held\n";
            // A broken invariant fails the run even when every expectation of the script held.
            if (!checker->breaches().empty()) rc = kExpectationFailed;
            if (!opt.fleetResult.empty()) battsim::WriteDayResult(fleetResult.stream, checker->breaches(), checker->figures());
        }
        if (!opt.quiet && !historyText.empty()) {
            std::cout << "\n";
            battsim::WriteHistoryTable(std::cout, historyText);
        }
        // From here the code can only move towards the stronger verdict: a failed expectation or a
        // leftover thread gives 1, and an interruption, tested last, replaces that with 130.
        if (!rig.AllHeld()) rc = kExpectationFailed;
        // Close stands on the left so that it runs even if an earlier write had failed; the other
        // way round, the short circuit would skip it.
        writeFailed = !fleetResult.Close("--fleet-result") || writeFailed;
        if (rig.summary().threadsLeft != 0) rc = kExpectationFailed;
        if (rig.summary().interrupted) rc = kInterrupted;
        if (!opt.svg.empty()) battsim::WriteSvgChart(svg.stream, *scenario, rig);
        // Records the exit code, so it has to follow the lines that settle it. A write failure
        // found later changes the process's code but not the one in this file.
        if (!opt.json.empty()) battsim::WriteJson(json.stream, *scenario, rig, rc, sections);
        if (!opt.junit.empty()) battsim::WriteJunit(junit.stream, *scenario, rig);
        if (!opt.history.empty()) history.stream << historyText;
        if (!opt.report.empty()) battsim::WriteHtmlReport(report.stream, *scenario, rig, historyText, sections);
        // Every output is closed, whichever of them failed.
        for (bool closed : {svg.Close("--svg"), csv.Close("--csv"), json.Close("--json"), junit.Close("--junit"),
                            history.Close("--history"), report.Close("--report")})
            writeFailed = writeFailed || !closed;
        // Flushed by hand because the closer's result is dropped: this is the last point where a
        // full disk under the log can still be reported.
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
    // The C++ stream is flushed first and the C one after it, as both lead to standard output.
    // With SIGPIPE ignored, a reader that went away shows up here as an error.
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "battsim: standard output could not be written\n");
        writeFailed = true;
    }
    // If an expectation failed and the disk was full as well, the code stays 1 and the message on
    // standard error is the only sign of the second problem; a clean run with a full disk gives 3.
    if (writeFailed && rc == kAllHeld) rc = kWriteFailed;
    return rc;
}
