// What the simulator shows a person: a timeline of what happened to the handheld and
// what the driver made of it, a summary, and a chart of the run as an SVG picture.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver_session.h"
#include "scenario.h"

namespace battsim {

struct RunFacts {
    double wallSeconds = 0;
    uint64_t hdqTransactions = 0;
    uint64_t i2cTransactions = 0;
    uint64_t gaugeRateViolations = 0;
    std::string firstRateFinding;  // the gauge command and the time of the first one
    size_t threadsLeft = 0;
};

// Timeline lines: each action, and each sample whose charger activity, line status,
// battery flag or ten-percent step differs from the one before.
void WriteTimeline(std::ostream& out, const std::vector<AppliedAction>& actions, const std::vector<Sample>& samples);
void WriteSummary(std::ostream& out, const Scenario& scenario, const std::vector<Sample>& samples,
                  const RunFacts& facts);
// State of charge, pack voltage and current over time, external power shaded, the
// actions marked.
// The driver's battery history file (the ring of comma-separated records behind a
// 512-byte header) as a table in the order the records were written: time, event and
// the status columns a person reads first. Nothing when the text holds no record.
void WriteHistoryTable(std::ostream& out, const std::string& fileText);
void WriteSvgChart(std::ostream& out, const Scenario& scenario, const std::vector<AppliedAction>& actions,
                   const std::vector<Sample>& samples);

}  // namespace battsim
