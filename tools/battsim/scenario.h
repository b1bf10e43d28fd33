// Scenarios: what happens to the handheld, and when. A scenario is a list of timed
// actions on the board (plug the adapter, connect a PC, change the load, open the
// door, ...) and a length. Built-in scenarios are listed by Scenario::BuiltInNames();
// a script file gives one line per action:
//
//     # time   action    argument
//     0        soc       35
//     0        load      busy
//     2h       adapter   on
//     4:30     adapter   off
//     6h       usb       pc
//     8h30m    usb       off
//     24h      end
//
// Times are from boot: "90" (seconds), "90s", "15m", "2h", "2h30m", "4:30" (h:mm) or
// "4:30:15" (h:mm:ss). Actions: adapter on|off, usb pc|charger|host|off,
// usbbus suspend|resume, load idle|busy|<mA>, soc <percent>, temp <degC>,
// door open|close, pack remove|insert, gauge detach|attach, lowbatt on|off|auto,
// fault <name> on|off (thermal, in-ov, in-weak, in-uvlo, usb-ov, usb-weak,
// usb-uvlo, batt-ov, batt-absent, cold-hot, cool, warm), end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim::board {
class Handheld;
struct BoardConfig;
}  // namespace sim::board

namespace battsim {

struct Action {
    uint64_t atMs = 0;
    std::string text;  // what a person reads in the timeline
    std::function<void(sim::board::Handheld&)> apply;
};

struct Scenario {
    std::string name;
    std::string description;
    double initialSocPercent = 50.0;
    uint64_t lengthMs = 0;
    std::vector<Action> actions;  // in time order

    static std::vector<std::string> BuiltInNames();
    static std::optional<Scenario> BuiltIn(const std::string& name);
    // Parses a script; on failure returns nullopt and sets `error` to
    // "<file>:<line>: <what was wrong>".
    static std::optional<Scenario> FromScript(const std::string& path, std::string& error);
    static std::optional<Scenario> FromText(const std::string& text, const std::string& source,
                                            std::string& error);

    // Runs the scenario on the board in virtual time: each action at its time, then on
    // to the scenario's end. Returns the actions as they were applied.
    std::vector<struct AppliedAction> Play(sim::board::Handheld& board) const;
};

struct AppliedAction {
    uint64_t atMs;
    std::string text;
};

// "1h30m" and friends, as above; nullopt when malformed.
std::optional<uint64_t> ParseDurationMs(const std::string& text);
// "05:30:00"
std::string FormatClock(uint64_t ms);

}  // namespace battsim
