/*
 * Runs the prompt loop around a simulated handheld and its loaded driver. RunInteractive boots
 * both, moves the clock to a whole second, then prints a status line and reads a line of input on
 * each turn; the first word selects a prompt command, and what matches none goes to the scenario
 * parser as an action. Virtual time moves through Session::Advance, at the start and for 'run', so
 * actions typed between two runs share one time. Session keeps the accepted actions with their
 * times, from which 'save' builds a replayable script. Completion and help draw on the scenario
 * language's own tables.
 */
#include "interactive.h"
#include "battapi.h"

#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "board/board_config.h"
#include "board/bq24160.h"
#include "board/handheld.h"
#include "board/trace.h"
#include "ce/debug_output.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {

namespace {

// The exit codes that interactive.h promises. kBadLine is also returned when the default registry
// file is missing or the board cannot be set up, before any line is read.
constexpr int kOk = 0, kDriverFailed = 1, kBadLine = 2, kWriteFailed = 3;

struct PromptCommand {
    const char* name;
    const char* args;
    const char* what;
};
// Feeds the help text and the completion of the first word only. The dispatch is the if chain in
// RunInteractive, so a new command needs an entry in both places. That chain is tried before the
// actions, so a command hides an action of the same name.
constexpr PromptCommand kCommands[] = {
    {"run", "<duration>", "advance virtual time: run 2h, run 90s, run 1h30m"},
    {"status", "", "the driver's status and the board's truth"},
    {"history", "", "the driver's battery history file as a table"},
    {"save", "FILE", "what was typed, as a script that replays it"},
    {"help", "", "this list"},
    {"quit", "", "leave (so does the end of the input)"},
};

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The actions and the words they take, from the script language's own table of
// actions, so that completion offers what the parser takes.
struct ActionWords {
    std::string action;
    std::vector<std::string> choices;  // for the word after the action
};

// Built once, on first use, from the first argument word of each action. A word such as a|b|<n>
// offers a and b, since a piece starting with '<' is a placeholder to fill in and not text to
// type. A lone literal word is offered as it is; placeholders, optional parts in brackets and
// quoted text offer nothing.
const std::vector<ActionWords>& CompletionTable() {
    static const std::vector<ActionWords> table = [] {
        std::vector<ActionWords> out;
        for (const ActionRow& row : battsim::ActionTable()) {
            ActionWords a{row.name, {}};
            const auto w = Words(row.args ? row.args : "");
            if (!w.empty() && w[0].find('|') != std::string::npos) {
                std::string choice;
                std::istringstream alts(w[0]);
                while (std::getline(alts, choice, '|'))
                    if (!choice.empty() && choice[0] != '<') a.choices.push_back(choice);
            } else if (!w.empty() && w[0][0] != '<' && w[0][0] != '[' && w[0][0] != '"') {
                a.choices.push_back(w[0]);
            }
            out.push_back(std::move(a));
        }
        return out;
    }();
    return table;
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    // A line of nothing but blanks has no first character to cut from, so it is answered here,
    // before substr would be given npos.
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// The remainder is dropped: 61000 and 61999 both give 61s. Action compares the parsed time with
// the clock, so it needs the clock on a whole second.
std::string WholeSeconds(uint64_t ms) { return std::to_string(ms / 1000) + "s"; }

// The session: the booted handheld with the loaded driver, the typed actions kept for
// `save`.
class Session {
public:
    Session(sim::board::Handheld& board, DriverSession& driver, double initialSoc)
        : board_(board), driver_(driver), initialSoc_(initialSoc) {}

    uint64_t Now() const { return board_.system().kernel().clock().NowMs(); }

    // Advances `ms` of virtual time a poll at a time, emptying the records kept for tests
    // every simulated hour as a scenario run does.
    void Advance(uint64_t ms) {
        auto& kernel = board_.system().kernel();
        // At least 1, because the step is a divisor below and a poll time of 0 would divide by
        // zero.
        const uint64_t step = std::max<DWORD>(driver_.pollMs(), 1);
        const uint64_t end = Now() + ms;
        while (Now() < end) {
            const uint64_t now = Now();
            // Steps end on multiples of the poll time counted from time zero, not from where the
            // run began. With a poll of 5000 ms, a run from 7000 to 13000 stops at 10000 and then
            // at 13000, the last step cut short by the end.
            const uint64_t next = std::min(end, (now / step + 1) * step);
            kernel.Advance(std::chrono::milliseconds(next - now));
            // True when the step crossed an hour boundary: from 3599000 to 3604000 the quotient
            // goes from 0 to 1. Without the clearing these records would pile up over a long run.
            if (Now() / 3600000 != now / 3600000) {
                board_.trace().Clear();
                board_.charger().ClearWrites();
                board_.system().power().ClearMessages();
            }
        }
    }

    std::string StatusLine() {
        const Reading r = driver_.Read();
        std::string s = "[" + FormatClock(Now()) + "]  source " + r.source + "  charge ";
        char buf[64];
        // The driver's percentage is shown only when its status was read and reports a battery;
        // otherwise a dash stands in its place. The pack's own charge comes from the board and is
        // shown in both cases, so the two can be compared.
        if (r.statusRead && r.batteryReported())
            std::snprintf(buf, sizeof buf, "%u %% (pack %.1f %%)", r.status.BatteryLifePercent, r.packSoc);
        else
            std::snprintf(buf, sizeof buf, "- (pack %.1f %%)", r.packSoc);
        s += buf;
        s += std::string("  ") + ChargerStateText(r.charger);
        s += std::string("  LED1 ") + LedText(r.leds[1]) + "  LED4 " + LedText(r.leds[4]);
        if (r.suspended) s += "  (asleep)";
        return s;
    }

    std::string Status() {
        const Reading r = driver_.Read();
        std::ostringstream out;
        out << "  " << Stamp(Now()) << "    " << StatusText(r) << "\n";
        char buf[160];
        std::snprintf(buf, sizeof buf, "  board: pack %.1f %%, %.0f mV, %+.0f mA, %.1f degC%s%s\n", r.packSoc, r.packMv, r.packMa,
                      r.packC, r.packPresent ? "" : ", pack out", r.lowBattery ? ", low-battery line low" : "");
        out << buf;
        return out.str();
    }

    std::string History() {
        auto& system = board_.system();
        std::u16string name = BATT_LOG_DEFAULT_FILE;
        // A file name set in the registry wins over the driver's default, so the table follows a
        // setting that moved the history file.
        if (auto configured = system.registry().GetString(BATT_HISTORY_KEY, BATT_REG_BCD_LOG_FILE_NAME)) name = *configured;
        std::string text;
        // With no host path, or a file that cannot be opened, the text stays empty and the reader
        // gets the message below instead of an error.
        if (auto host = system.files().HostPath(name)) {
            std::ifstream in(*host, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ostringstream table;
        WriteHistoryTable(table, text);
        return table.str().empty() ? "  the driver has written no history record yet\n" : table.str();
    }

    // Parses `line` as one script action at the current time and applies it. Returns
    // false with `error` when it is not one action.
    bool Action(const std::string& line, std::string& note, std::string& error) {
        const uint64_t now = Now();
        // The parser takes whole scripts, so the line is given a time and an end one second later.
        // At 5000 ms the line X becomes '5s X' followed by '6s end'.
        const std::string text = WholeSeconds(now) + " " + line + "\n" + WholeSeconds(now + 1000) + " end\n";
        std::string why;
        auto parsed = Scenario::FromText(text, "line", why);
        if (!parsed) {
            // "line:1: <what>": the place is the prompt's, not a file's.
            const size_t at = why.find(": ");
            // The first colon followed by a space is the one after the line number: in 'line:1:
            // bad word' it is at index 6, and 'bad word' is kept.
            error = at == std::string::npos ? why : why.substr(at + 2);
            return false;
        }
        if (!parsed->expectations.empty()) {
            error = "expectations belong in scripts; 'status' shows what the driver reports";
            return false;
        }
        // Exactly one action at exactly the present time may pass. Anything else would be applied
        // now although its script time differs, and the saved script would no longer match what
        // happened.
        if (parsed->actions.size() != 1 || parsed->actions[0].atMs != now) {
            error = "one action a line here, at the current time (no time, no include)";
            return false;
        }
        ActionContext ctx{board_, driver_};
        note = parsed->actions[0].apply(ctx);
        // Kept only after the action was applied, so refused lines never reach a saved script. The
        // line is stored as typed and parsed again on replay.
        typed_.push_back({now, line});
        return true;
    }

    bool Save(const std::string& path, std::string& error) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "save " + path + ": cannot be written (" + std::strerror(errno) + ")";
            return false;
        }
        // The header is a script comment. An existing file of this name has already been emptied
        // by the open above.
        out << "# Typed at battsim interactive; replays with: battsim --script " << path << "\n";
        char soc[32];
        std::snprintf(soc, sizeof soc, "%g", initialSoc_);
        // The starting charge goes first, at time zero, so that the replay begins from the same
        // pack as the session did.
        out << FormatClock(0) << "  soc " << soc << "\n";
        for (const auto& t : typed_) out << FormatClock(t.atMs) << "  " << t.line << "\n";
        // The end stands at the present time, so a 'run' after the last action is replayed too.
        // Runs are not written as lines: they show only as the gaps between times.
        out << FormatClock(std::max<uint64_t>(Now(), 1000)) << "  end\n";
        // Flushed before the check, because a full disk may show only when the buffered text is
        // really written.
        out.flush();
        if (!out) {
            error = "save " + path + ": writing failed";
            return false;
        }
        return true;
    }

private:
    struct Typed {
        uint64_t atMs;
        std::string line;
    };
    // Neither the board nor the driver is owned here; both must outlive the session.
    // RunInteractive declares them first and closes the session's scope before it stops the
    // driver.
    sim::board::Handheld& board_;
    DriverSession& driver_;
    // The charge at boot, kept because the pack's charge has moved on by the time Save needs it.
    const double initialSoc_;
    // In order of time, since the clock only moves forward; Save relies on this and does not sort.
    std::vector<Typed> typed_;
};

std::string Help() {
    std::ostringstream out;
    out << "Commands:\n";
    for (const auto& c : kCommands) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "  %-8s %-11s %s\n", c.name, c.args, c.what);
        out << buf;
    }
    out << "Actions (applied now; the script language's, without a time):\n";
    // Copies the indented block under the ACTIONS heading of the grammar text. Blank lines inside
    // it are kept, and the first line that starts without a space ends it, so the layout of that
    // text matters here.
    std::istringstream in(ScriptGrammar());
    bool inActions = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ACTIONS", 0) == 0) {
            inActions = true;
            continue;
        }
        if (inActions && !line.empty() && line[0] != ' ') break;
        if (inActions) out << line << "\n";
    }
    return out.str();
}

// ---- Readline ------------------------------------------------------------------------

std::vector<std::string> g_matches;

// Readline's generator protocol: state 0 starts a new completion and later calls ask for the next
// match until null. The candidates and the position therefore have to survive between calls.
char* NextMatch(const char* text, int state) {
    static size_t index = 0;
    if (state == 0) {
        index = 0;
        const std::string before(rl_line_buffer, static_cast<size_t>(std::max(rl_point, 0)));
        // Cuts the word being typed off the text before the cursor, leaving the words that decide
        // what may follow. With 'run 2' typed and '2' as the word, 'run ' is passed on.
        g_matches = CompletionWords(before.substr(0, before.size() - std::strlen(text)));
    }
    while (index < g_matches.size()) {
        const std::string& w = g_matches[index++];
        // An empty word matches every candidate. The copy must come from malloc, as strdup's does,
        // because Readline frees it.
        if (w.compare(0, std::strlen(text), text) == 0) return strdup(w.c_str());
    }
    return nullptr;
}

char** Complete(const char* text, int, int) {
    rl_attempted_completion_over = 1;  // no file names unless asked for
    return rl_completion_matches(text, NextMatch);
}

// One line of input: from Readline on a terminal, else from standard input.
class Input {
public:
    // Only standard input decides. With input from a pipe, Readline is never set up and no prompt
    // is printed, even if the output is a terminal.
    Input() : terminal_(isatty(STDIN_FILENO)) {
        if (terminal_) {
            rl_readline_name = "battsim";
            rl_attempted_completion_function = Complete;
            using_history();
        }
    }
    bool terminal() const { return terminal_; }
    std::optional<std::string> Line(const std::string& prompt) {
        if (terminal_) {
            // Readline returns a malloc'd string that the caller must free, or null at the end of
            // the input. An empty string is a blank line and must not end the session; it is just
            // left out of the history.
            std::unique_ptr<char, decltype(&std::free)> line(readline(prompt.c_str()), &std::free);
            if (!line) return std::nullopt;
            if (*line.get() != '\0') add_history(line.get());
            return std::string(line.get());
        }
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    }

private:
    const bool terminal_;
};

}  // namespace

std::vector<std::string> CompletionWords(const std::string& lineBefore) {
    const auto w = Words(lineBefore);
    std::vector<std::string> out;
    if (w.empty()) {
        for (const auto& c : kCommands) out.push_back(c.name);
        for (const auto& a : CompletionTable()) out.push_back(a.action);
        return out;
    }
    // The second word is looked up among the actions only, so nothing is offered after a prompt
    // command such as 'save', nor from the third word on.
    if (w.size() == 1)
        for (const auto& a : CompletionTable())
            if (a.action == w[0]) out = a.choices;
    return out;
}

int RunInteractive(const InteractiveOptions& options) {
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    if (config.registryFile.empty()) {
        std::fprintf(stderr, "battsim: config/default.reg is missing (set BATTSIM_CONFIG_DIR to its folder)\n");
        return kBadLine;
    }
    config.pack.initialSocPercent = options.initialSocPercent;
    sim::ce::System system;
    system.debug().EnableCapture(false);
    if (options.debugToStderr) {
        system.debug().EnableTimestamps(true);
        system.debug().EnableStderr(true);
    }
    std::unique_ptr<sim::board::Handheld> board;
    try {
        board = std::make_unique<sim::board::Handheld>(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "battsim: the board could not be set up from %s: %s\n", config.registryFile.string().c_str(),
                     e.what());
        return kBadLine;
    }
    // The zones are written before the settings, so a setting that names the same registry value
    // is applied last. Both come before Start, so that the driver finds them when it loads.
    system.registry().SetDword(BATT_DRIVER_KEY, BATT_REG_DEBUG_ZONE, static_cast<DWORD>(options.zones));
    for (const auto& s : options.settings) ApplyRegistrySetting(system.registry(), s);
    DriverSession driver(*board);
    std::string error;
    if (!driver.Start(error)) {
        std::fprintf(stderr, "battsim: %s\n", error.c_str());
        return kDriverFailed;
    }
    int rc = kOk;
    {
        Session session(*board, driver, options.initialSocPercent);
        // To the first whole second: the driver's threads have started and its first
        // status is there; from here on every time is a whole second, as scripts write them.
        const uint64_t booted = session.Now();
        // Rounds up to a whole second, but to no less than the first. Booted at 1200 ms, it
        // advances 800 ms to 2000; at 300 ms, 700 ms to 1000; at exactly 3000 ms, nothing.
        session.Advance(std::max<uint64_t>(1000, (booted + 999) / 1000 * 1000) - booted);
        Input input;
        if (input.terminal()) std::printf("battsim interactive: 'help' lists the commands and actions, Tab completes.\n");
        uint64_t lineNo = 0;
        for (;;) {
            std::printf("%s\n", session.StatusLine().c_str());
            // Flushed before the read blocks, so that a program driving the session through pipes
            // sees the status line before it has to answer.
            std::fflush(stdout);
            auto got = input.Line("battsim> ");
            if (!got) break;
            // Counted before blank lines and comments are skipped, so the number in an error
            // message is that of the line in the input.
            ++lineNo;
            const std::string line = Trim(*got);
            if (line.empty() || line[0] == '#') continue;
            const auto w = Words(line);
            std::string problem;
            if (w[0] == "quit" || w[0] == "exit") {
                break;
            } else if (w[0] == "help") {
                std::printf("%s", Help().c_str());
            } else if (w[0] == "status") {
                std::printf("%s", session.Status().c_str());
            } else if (w[0] == "history") {
                std::printf("%s", session.History().c_str());
            } else if (w[0] == "run") {
                std::string why;
                const auto ms = w.size() == 2 ? ParseDurationMs(w[1], &why) : std::nullopt;
                // A duration of zero is refused like a malformed one, with the parser's reason
                // added when it gave one.
                if (!ms || *ms == 0)
                    problem = "'run' takes a duration such as 2h, 90s or 1h30m" + (why.empty() ? "" : " (" + why + ")");
                else if (session.Now() + *ms > kMaxRunMs)
                    problem = "'run " + w[1] + "' goes past the longest run (" + FormatClock(kMaxRunMs) + ")";
                else
                    session.Advance(*ms);
            } else if (w[0] == "save") {
                if (w.size() != 2) {
                    problem = "'save' takes a file name";
                } else if (!session.Save(w[1], error)) {
                    // Reported here and not through 'problem', because a failed write has its own
                    // exit code. At a terminal the session goes on, so another file name can be
                    // tried.
                    std::fprintf(stderr, "battsim: %s\n", error.c_str());
                    if (!input.terminal()) {
                        rc = kWriteFailed;
                        break;
                    }
                } else {
                    std::printf("  saved to %s\n", w[1].c_str());
                }
            } else {
                std::string note;
                if (!session.Action(line, note, problem)) {
                    // problem set
                } else if (!note.empty()) {
                    std::printf("  %s\n", note.c_str());
                }
            }
            // Unknown words and refused actions from the branches above meet here. Piped input
            // stops at the first, so later lines never run on a state the script did not intend.
            if (!problem.empty()) {
                if (!input.terminal()) {
                    std::fprintf(stderr, "battsim: input:%llu: %s\n", static_cast<unsigned long long>(lineNo), problem.c_str());
                    rc = kBadLine;
                    break;
                }
                std::printf("  %s\n", problem.c_str());
            }
        }
        // Ends the prompt's line, which is still open when the input was closed with Ctrl-D.
        if (input.terminal()) std::printf("\n");
    }
    driver.Stop();
    std::fflush(stdout);
    return rc;
}

}  // namespace battsim
