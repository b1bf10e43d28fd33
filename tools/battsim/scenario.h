// Scenarios: what happens to the handheld, when, and what must hold. A scenario is a
// list of timed actions on the board and the system (plug the adapter, connect a PC,
// open the door, step the clock, send the driver a request, ...), a list of timed
// expectations on what the driver and the board show, and a length. The built-in
// scenarios are the scripts of the scenarios folder; a script gives one line each:
//
//     # time   what      arguments
//     0        soc       35
//     0        load      busy
//     2h       adapter   on
//     +30m     expect    ACLineStatus == 1
//     4:30     adapter   off
//     include  "common/usb-session.txt"
//     24h      end
//
// The whole grammar is ScriptGrammar() (printed by `battsim --help`).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::board {
class Handheld;
}  // namespace sim::board

namespace battsim {

class DriverSession;
struct Reading;

// The longest run a scenario may ask for: a leap year of virtual time.
constexpr uint64_t kMaxRunMs = 8784ULL * 3600 * 1000;

struct ActionContext {
    sim::board::Handheld& board;
    DriverSession& session;
};

struct Action {
    uint64_t atMs = 0;
    std::string where;  // "file:line"
    std::string text;   // what a person reads in the timeline
    // Applies the action; returns a note for the timeline (a request's answer), or "".
    std::function<std::string(ActionContext&)> apply;
    // When the driver shows it has seen the action (its line status agrees with the
    // sources, its temperature or current with the pack's, ...); empty: after one poll.
    std::function<bool(const Reading&)> seen = {};
};

// How long an action row waits for the driver to show it (the gauge is read about
// every 11 s); past that the row shows the reading as it is, marked.
constexpr uint64_t kSeenWaitMs = 30000;

// What a scenario asks of the run before the driver starts (the first `soc`, `zones`).
struct BootSettings {
    double initialSocPercent = 50.0;
    std::optional<uint32_t> debugZones;
};

// One verb of the script language: the parser, the "seen" check of the timeline and
// --help all read this row. `make` turns the line's words (the verb first) into an
// action (and may add actions that follow it, such as the end of a timed bus outage, to
// `later`, with offsets from the action's time; `first` says no other action came
// before, `boot` takes what the run must know before the driver starts); on a malformed
// line it returns nullopt with `error` saying what the verb takes. A new verb is one
// more row in ActionTable() (scenario.cpp).
struct ActionRow {
    const char* name;
    const char* args;  // as --help shows them
    const char* help;
    std::function<std::optional<Action>(const std::vector<std::string>& words, std::string& error, BootSettings& boot,
                                        bool first, std::vector<std::pair<uint64_t, Action>>& later)>
        make;
    std::function<bool(const Reading&)> seen = {};  // copied into every action the row makes
};
const std::vector<ActionRow>& ActionTable();
// One action line without a time ("adapter on", "bus hdq fail 5%"), for a caller that
// runs it at once at the current virtual time (apply it with an ActionContext). Actions
// a line schedules for later (the end of `bus i2c dead 30s`) come back in `later`.
std::optional<Action> ParseAction(const std::string& line, std::string& error,
                                  std::vector<std::pair<uint64_t, Action>>* later = nullptr);

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Contains, Lacks };

enum class Span {
    At,      // at the reading the line's time gives
    Within,  // at some reading from the line's time until `spanMs` later
    For,     // at every reading from the line's time until `spanMs` later (always: to the end)
};

// What a condition reads, at one reading, besides the reading itself.
class Probe {
public:
    virtual ~Probe() = default;
    virtual sim::board::Handheld& board() const = 0;
    virtual uint64_t suspends() const = 0;
    virtual uint64_t criticalSuspends() const = 0;
    virtual uint64_t powerLosses() const = 0;
    virtual bool logSeen(int needle) const = 0;
    virtual uint32_t debugZones() const = 0;
    // Transactions on a bus (0 i2c, 1 hdq, 2 twl, 3 adc, 4 gpio) in the hour up to now,
    // counted from whole minutes (since boot during the first hour).
    virtual uint64_t busLastHour(int bus) const = 0;
    // The history file's records, oldest first (their text, and their event names such
    // as "AC PRESENT"); historyMark() counts the records written so far, and
    // historyEventsSince() names those written after a mark.
    virtual const std::vector<std::string>& historyRecords() = 0;
    virtual const std::vector<std::string>& historyEvents() = 0;
    virtual uint64_t historyMark() = 0;
    virtual std::vector<std::string> historyEventsSince(uint64_t mark) = 0;
};

struct Value {
    bool missing = false;  // nothing to look at (no status from the driver, no such value)
    bool isNumber = false;
    double number = 0;
    std::string text;  // names and texts; for a missing value what is missing
    std::string shown;  // how a reading shows the number, when it says more ("8 (charging)")
    // A status field's number is shown as FieldSeen shows that field; worked out only
    // when a result is written, not on every reading.
    const char* shownField = nullptr;
};

struct Condition;
// One subject an expectation can look at: the parser, the checks and --help read this
// row. `parse` checks the subject's own arguments (kept in Condition::args) and may
// refuse an op or a value; `read` gives the value at a reading. A new subject is one
// more row in SubjectTable() (scenario.cpp); `history`, whose forms differ, is read by
// the parser itself.
struct SubjectRow {
    const char* name;
    const char* args;  // as --help shows them, "" none
    const char* help;
    enum Kind { Number, Name, Text } kind;  // Text: contains and lacks only
    std::function<bool(Condition& c, std::string& error)> parse;
    std::function<Value(const Condition& c, const Reading& r, Probe& p)> read;
    int argc = 0;  // words between the subject and the comparison
    // A status field's place in the table of fields (-1: another subject): a condition on
    // one takes the number straight from the reading when no words are asked for.
    int statusField = -1;
};
const std::vector<SubjectRow>& SubjectTable();

// A check that takes no arguments and is looked up by name (`expect always <name>`):
// whatever the run must never show. The table is open: a caller adds its own before
// scripts are read (AddNamedCheck, from the controller thread), and the parser and
// --help take them up; entries never move, so parsed expectations keep pointing at theirs.
struct NamedCheck {
    std::string name;
    std::string help;
    // Holds at this reading, and what was seen.
    std::function<std::pair<bool, std::string>(const Reading& r, Probe& p)> check;
    // Optional: whether it holds, without the words (asked on the readings whose text
    // no one shows); when empty, `check` answers.
    std::function<bool(const Reading& r, Probe& p)> holds = {};
    // Whether its answer follows from the published status alone (Reading::statusRead
    // and Reading::status): then a run asks again only when that status changed.
    bool statusOnly = false;
};
const std::deque<NamedCheck>& NamedChecks();
void AddNamedCheck(NamedCheck check);

struct Condition {
    const SubjectRow* row = nullptr;      // a subject, or
    const NamedCheck* named = nullptr;    // a named check
    std::string subject;                  // the subject's name as the table has it
    std::vector<std::string> args;        // led number; registry key and value name; bus name and form
    Op op = Op::Eq;
    std::string value;                    // as written (unquoted)
    std::optional<double> number;         // when the value is a number
    int needle = -1;                      // log: index into Scenario::logNeedles
    int variant = 0;                      // a subject's form (history count/last/new, bus total/per-hour)
    // A history record of an event since a mark (`expect history "<event>"`).
    bool sinceMark = false;
    bool NeedsHistoryMark() const { return sinceMark; }
    // Whether it holds or not follows from the published status alone (statusRead and
    // the status fields): the same status, the same answer.
    bool ReadsStatusOnly() const { return named ? named->statusOnly : row && row->statusField >= 0 && !sinceMark; }
    // Holds at this reading; `seen` says what was seen.
    bool Holds(const Reading& r, Probe& p, std::string* seen, uint64_t mark = 0) const;

private:
    // Holds past its shortcuts: the value read and compared, and put in words.
    bool Explain(const Reading& r, Probe& p, std::string* seen, uint64_t mark) const;
};

struct Expectation {
    uint64_t atMs = 0;
    Span span = Span::At;
    uint64_t spanMs = 0;
    bool toEnd = false;  // `always`/`whenever` without `for`: until the end of the run
    std::string where;   // "file:line"
    std::string text;    // the line as written, from "expect" (or "whenever") on
    Condition cond;
    std::optional<Condition> when;  // whenever <when> expect <cond>
    // The subject's name ("BatteryLifePercent", "charger", ...; the check's name).
    const std::string& subject() const { return cond.subject; }
};

struct Scenario {
    std::string name;
    std::string description;
    double initialSocPercent = 50.0;
    std::optional<uint32_t> debugZones;     // `zones` in the script
    uint64_t lengthMs = 0;
    std::vector<Action> actions;            // in time order
    std::vector<Expectation> expectations;  // in time order
    std::vector<std::string> logNeedles;    // texts `expect log` looks for
    std::string source;                     // the script's text (built-ins: their file)
    std::vector<std::string> invariants;    // `expect always <name>`: checked on every reading

    // The built-in scenarios are the scripts of the scenarios folder (found as the
    // registry file is: $BATTSIM_SCENARIO_DIR, else scenarios/ from the program's folder
    // upwards, else the source tree's); "day" is day-in-the-life.txt.
    static std::vector<std::string> BuiltInNames();
    static std::optional<Scenario> BuiltIn(const std::string& name);
    static std::string BuiltInFile(const std::string& name);  // "" when there is none
    // Parses a script; on failure returns nullopt and sets `error` to
    // "<file>:<line>: <what was wrong>". "-" reads standard input.
    static std::optional<Scenario> FromScript(const std::string& path, std::string& error);
    // `source` names the text in messages; includes are looked up from `folder`.
    static std::optional<Scenario> FromText(const std::string& text, const std::string& source, std::string& error,
                                            const std::string& folder = ".");
};

// The largest file the simulator reads as a script, an include, a history or a
// registry file.
constexpr uint64_t kMaxInputBytes = 16ull * 1024 * 1024;
// Reads a regular file of at most `limit` bytes ("-": standard input, with the same
// bound); anything else (a folder, a device, a FIFO, a larger file) is refused with
// `why` naming the path and what it is.
bool ReadInputFile(const std::string& path, std::string& body, std::string& why, uint64_t limit = kMaxInputBytes);
// A text quoted in a message, cut to a few hundred characters.
std::string Quote(const std::string& text);

// The script language, as `--help` prints it (from the tables as they are now).
std::string ScriptGrammar();

// "1h30m", "90s", "100.5s", "4:30" and friends (milliseconds at most); nullopt when malformed or longer than kMaxRunMs
// (then `why` says so, when given).
std::optional<uint64_t> ParseDurationMs(const std::string& text, std::string* why = nullptr);
// A plain decimal number ("12", "-3.5"): no hex, exponent, nan or inf.
std::optional<double> ParseDecimal(const std::string& text);
// "05:30:00"; "05:30:00.5" when `fraction` and the time is not on a whole second.
std::string FormatClock(uint64_t ms, bool fraction = false);

}  // namespace battsim
