// Fleets: many random days of the handheld, each one a script in the scenario language
// written by a seeded generator from a profile (weights and ranges of the events), each
// run in its own battsim process with every invariant checked, so that a crash or a
// hang of one day is a finding and not the end of the fleet. Failing days are shrunk to
// the smallest script that still breaks the same invariant. A fleet can be cut into
// shards (a deterministic slice of its days each) and the shards' results merged into
// what one run gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "invariants.h"

namespace battsim {

// The profile: what a day may hold and how often. Read from a JSON file whose keys are
// those of DefaultProfileText(); keys left out keep their defaults, unknown keys and
// values out of range are refused.
struct Profile {
    double lengthHours = 24;
    std::pair<double, double> startSoc{5, 95};
    double meanGapMinutes = 25;
    std::map<std::string, double> weights;  // event kind -> weight
    double busFaultDays = 0.5;              // share of days with a failure rate on every bus
    std::pair<double, double> busFaultPercent{0.1, 5};
    std::pair<double, double> burstSeconds{1, 60};
    std::pair<double, double> gaugeOffSeconds{5, 300};
    std::pair<double, double> packOutSeconds{5, 120};
    std::pair<double, double> doorOpenSeconds{2, 60};
    std::pair<double, double> lowLineSeconds{5, 600};
    std::pair<double, double> excursionMinutes{5, 60};
    std::pair<double, double> clockStepMinutes{-600, 600};
    std::pair<double, double> rtcStepMinutes{-1440, 1440};
    std::pair<double, double> loadMa{10, 900};
    double drillHour = -1;  // a daily charge on the adapter left in for 6.5 h from this hour; < 0: none

    static Profile Default();
    // nullopt with `error` set when the text is no profile.
    static std::optional<Profile> FromJson(const std::string& text, std::string& error);
    std::string ToJson() const;  // every key, compact
};

// The defaults as a profile file shows them.
const char* DefaultProfileText();

// The seed of day `index` of a fleet seeded with `fleetSeed`.
uint64_t DaySeed(uint64_t fleetSeed, uint64_t index);
// One day as a script (every line at an absolute time, so that lines can be removed).
std::string GenerateDay(const Profile& profile, uint64_t daySeed, uint64_t index, uint64_t fleetSeed);

struct DayResult {
    uint64_t index = 0;
    uint64_t seed = 0;
    bool passed = true;
    std::vector<Breach> broken;
    RunFigures figures;
    double wallSeconds = 0;
};

struct Finding {
    std::string invariant;
    uint64_t index = 0, seed = 0, atMs = 0;
    std::string seen;
    std::string script;  // the shrunk script
    size_t originalLines = 0, shrunkLines = 0;
    std::string file;    // where it was written ("" when not)
};

struct FleetResult {
    uint64_t seed = 1, days = 0;
    unsigned shardIndex = 1, shardCount = 1;
    std::string profileJson;
    std::string version;
    bool complete = true;
    double wallSeconds = 0;
    unsigned jobs = 1;
    std::vector<DayResult> results;  // by index
    std::vector<Finding> findings;

    uint64_t Failed() const;
    std::map<std::string, uint64_t> ByInvariant() const;
    std::string Identity() const;  // what shards of one fleet share
};

struct FleetOptions {
    uint64_t days = 0, seed = 1;
    unsigned jobs = 0;  // 0: the cores
    unsigned shardIndex = 1, shardCount = 1;
    std::string profilePath;
    std::string json, report, findings;
    double dayTimeLimitS = 120;
    unsigned memoryLimitMb = 2048;
    unsigned shrinkLimit = 1;  // failing days shrunk per invariant
    unsigned shrinkRuns = 400; // runs a shrink may take
    bool quiet = false;
    std::string version;
    std::string exe;  // the battsim program each day runs in
    const std::atomic<bool>* stop = nullptr;
};

// `battsim fleet`: exit code 0 all passed, 1 some day failed, 2 bad input, 3 an output
// could not be written, 130 interrupted (what was collected is written).
int RunFleet(const FleetOptions& options);
// `battsim fleet merge A.json B.json ... --json ALL.json [--report ALL.html]`.
int MergeFleets(const std::vector<std::string>& inputs, const std::string& json, const std::string& report,
                bool quiet);

void WriteFleetJson(std::ostream& out, const FleetResult& fleet);
std::optional<FleetResult> ReadFleetJson(const std::string& text, std::string& error);
void WriteFleetSummary(std::ostream& out, const FleetResult& fleet);
void WriteFleetHtml(std::ostream& out, const FleetResult& fleet);

// What a day process writes with --fleet-result: the breaches and the figures.
void WriteDayResult(std::ostream& out, const std::vector<Breach>& breaches, const RunFigures& figures);

}  // namespace battsim
