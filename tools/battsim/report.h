// What the simulator shows a person and a program: the summary, the history file as a
// table, a chart of the run (SVG), the run as JSON, and one self-contained HTML page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "rig.h"
#include "scenario.h"

namespace battsim {

// A section another part of the program adds to the outputs of a run (the driver's
// power account, a replay's comparison): lines for the terminal summary, an object of
// the JSON (its text) under `jsonKey`, and a piece of the HTML page.
struct ReportSection {
    std::string jsonKey;
    std::string jsonText;
    std::string summaryText;
    std::string html;
};
using ReportSections = std::vector<ReportSection>;

void WriteSummary(std::ostream& out, const Scenario& scenario, const Rig& rig, const ReportSections& extra = {});
// The expectations and their verdicts, one a line; failed ones as
// "file:line: expectation failed: <text>: saw <what>".
void WriteExpectations(std::ostream& out, const Rig& rig);
// The driver's battery history file (the ring of comma-separated records behind a
// 512-byte header) as a table in the order the records were written: time, event and
// the status columns a person reads first. Nothing when the text holds no record.
void WriteHistoryTable(std::ostream& out, const std::string& fileText);
// Tracks over time: charge (the driver's percent, the board's state of charge),
// voltage, current, temperature, then strips for the source, the charger's state and
// faults, with the script's actions and the driver's deeds marked. Text is XML-escaped.
void WriteSvgChart(std::ostream& out, const Scenario& scenario, const Rig& rig);
// The summary, every expectation with its verdict, and the exit code.
void WriteJson(std::ostream& out, const Scenario& scenario, const Rig& rig, int exitCode,
               const ReportSections& extra = {});
// One page with nothing outside it: the chart inline, the expectations, the timeline
// rows kept, and the history table.
void WriteHtmlReport(std::ostream& out, const Scenario& scenario, const Rig& rig, const std::string& history,
                     const ReportSections& extra = {});

std::string XmlEscape(const std::string& text);

}  // namespace battsim
