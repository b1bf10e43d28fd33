// What the simulator shows a person and a program: the summary, the history file as a
// table, a chart of the run (SVG), the run as JSON, and one self-contained HTML page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "rig.h"
#include "scenario.h"

namespace battsim {

// The program's version ("1.1.0"), as --version and the JSON give it.
const char* ToolVersion();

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

// The overall verdict of a run in one line: "PASSED: ...", "FAILED: ...", "INTERRUPTED: ...".
std::string OverallVerdict(const Rig& rig);
// The expectations and their verdicts, one a line; failed ones as
// "file:line: expectation failed: <text>: saw <what>".
void WriteExpectations(std::ostream& out, const Rig& rig);
// The driver's battery history file (the ring of comma-separated records behind a
// 512-byte header) as a table in the order the records were written: time, event and
// the status columns a person reads first. Nothing when the text holds no record.
void WriteHistoryTable(std::ostream& out, const std::string& fileText);
// Why a text is not a battery history file ("" when it is one): it must start with the
// 24-byte header "%010d LINE:%07d " the driver rewrites after every record.
std::string HistoryFileProblem(const std::string& fileText);
// Tracks over time: charge (the driver's percent, the board's state of charge),
// voltage, current (the driver's and the pack's own, a zero line), temperature, then
// lanes for the source, the charger's state, every fault, the green and red LEDs and
// suspend; the script's actions and the driver's deeds are numbered markers with a
// legend. Ticks follow the run's length. Text is XML-escaped.
void WriteSvgChart(std::ostream& out, const Scenario& scenario, const Rig& rig);
// The tool's version, the summary, the expectations' counts and every expectation with
// its verdict, every rate finding kept (time and command), the events, the exit code,
// and the sections added (each under its own key).
void WriteJson(std::ostream& out, const Scenario& scenario, const Rig& rig, int exitCode,
               const ReportSections& extra = {});
// JUnit XML: one test case per expectation (named by its place and text; a failure's
// message says what was seen and when), and one for the driver's unload.
void WriteJunit(std::ostream& out, const Scenario& scenario, const Rig& rig);
// One page with nothing outside it: the overall verdict, the chart inline (zoomable),
// the summary, the expectations, the sections added, the timeline rows kept, and the
// history table.
void WriteHtmlReport(std::ostream& out, const Scenario& scenario, const Rig& rig, const std::string& history,
                     const ReportSections& extra = {});

std::string XmlEscape(const std::string& text);

}  // namespace battsim
