// Scenarios: what happens to the handheld, when, and what must hold. A scenario is a
// list of timed actions on the board and the system (plug the adapter, connect a PC,
// open the door, step the clock, send the driver a request, ...), a list of timed
// expectations on what the driver and the board show, and a length. Built-in
// scenarios are listed by Scenario::BuiltInNames(); a script file gives one line each:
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

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Contains, Lacks };

enum class Span {
    At,      // at the reading the line's time gives
    Within,  // at some reading from the line's time until `spanMs` later
    For,     // at every reading from the line's time until `spanMs` later
};

struct Expectation {
    uint64_t atMs = 0;
    Span span = Span::At;
    uint64_t spanMs = 0;
    std::string where;  // "file:line"
    std::string text;   // the line as written, from "expect" on
    // What is looked at: a status field name ("BatteryLifePercent"), or one of
    // charger, source, fault, led, registry, history, log, bus, rate-findings,
    // suspended, suspends, critical-suspends, pack-present, pack-soc, pack-mv, pack-ma.
    std::string subject;
    std::string arg1, arg2;  // led number; registry key and value name; bus name
    Op op = Op::Eq;
    std::string value;              // as written (unquoted)
    std::optional<double> number;   // when the value is a number
    int needle = -1;                // log: index into Scenario::logNeedles
};

struct Scenario {
    std::string name;
    std::string description;
    double initialSocPercent = 50.0;
    uint64_t lengthMs = 0;
    std::vector<Action> actions;            // in time order
    std::vector<Expectation> expectations;  // in time order
    std::vector<std::string> logNeedles;    // texts `expect log` looks for
    std::vector<std::string> invariants;    // `expect always <name>`: checked on every reading

    static std::vector<std::string> BuiltInNames();
    static std::optional<Scenario> BuiltIn(const std::string& name);
    // Parses a script; on failure returns nullopt and sets `error` to
    // "<file>:<line>: <what was wrong>".
    static std::optional<Scenario> FromScript(const std::string& path, std::string& error);
    // `source` names the text in messages; includes are looked up from `folder`.
    static std::optional<Scenario> FromText(const std::string& text, const std::string& source, std::string& error,
                                            const std::string& folder = ".");
};

// The script language, as `--help` prints it.
const char* ScriptGrammar();

// "1h30m", "90s", "4:30" and friends; nullopt when malformed or longer than kMaxRunMs
// (then `why` says so, when given).
std::optional<uint64_t> ParseDurationMs(const std::string& text, std::string* why = nullptr);
// A plain decimal number ("12", "-3.5"): no hex, exponent, nan or inf.
std::optional<double> ParseDecimal(const std::string& text);
// "05:30:00"; "05:30:00.5" when `fraction` and the time is not on a whole second.
std::string FormatClock(uint64_t ms, bool fraction = false);

}  // namespace battsim
