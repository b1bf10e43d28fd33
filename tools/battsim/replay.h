// `battsim replay BatteryLogFile.txt`: a returned device's battery history file, played
// again on the simulated handheld and compared with what the simulation writes.
//
// The file is the driver's own ring (a 512-byte header naming the next slot, then
// 256-byte slots each holding "\r\n" and one comma-separated record; see
// drivers/battery/batt_service/batt_log.cpp). Its text lines are the header (line 1) and
// one a slot, so a message names the line a person finds in an editor. The records are
// read in the order they were written (from the slot the header names on, after a wrap)
// and a scenario is rebuilt from them:
//   - the pack's charge at boot is the one at which the driver reports the first
//     record's percentage (found by booting the handheld), its temperature the record's;
//   - AC PRESENT and AC REMOVAL records (or the AC column changing between two
//     records) plug and unplug the adapter;
//   - on the pack, the load until a record is the current that record shows (the
//     record's current is the average since the one before); on external power the
//     charger's current says nothing of the load, which is kept;
//   - a temperature change of half a degree or more sets the pack's temperature;
//   - LOW MAIN forces the low-battery comparator low until the next record; DOOR
//     REMOVAL opens the battery door until the next record;
//   - the history settings follow the file: its size, and the time-log interval the
//     TIME LOG records keep.
// The run's own history is then compared record by record: a field record and a
// simulated one of the same event within half a time-log interval of each other (times
// counted from each side's first record) are a pair, with their charge and voltage
// differences; records one side has and the other not are listed by side.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace battsim {

struct HistoryRecord {
    size_t line = 0;        // the file's text line (the header is line 1)
    std::string event;      // "AC PRESENT", "TIME LOG", ... (the padding taken off)
    int64_t timeS = 0;      // seconds since 1970-01-01, local time as written
    std::string date, time;  // as written
    int ac = 0, flag = 0, percent = 0;
    int64_t mv = 0, ma = 0, deciC = 0;
};

struct HistoryFile {
    size_t sizeBytes = 0;
    std::vector<HistoryRecord> records;  // in the order they were written
};

// Reads a history file's text; nullopt with `error` = "<line N>: <what>" (without the
// file's name) when it is not one.
std::optional<HistoryFile> ParseHistoryFile(const std::string& text, std::string& error);

// The scenario script rebuilt from the records (`name` goes into its comment); the
// pack's charge at boot is `bootSoc` when given, else the first record's percentage.
std::string RebuildScript(const HistoryFile& file, const std::string& name, std::optional<double> bootSoc = {});

struct RecordPair {
    const HistoryRecord* field = nullptr;
    const HistoryRecord* sim = nullptr;
    int64_t fieldOffsetS = 0, simOffsetS = 0;
};

struct Comparison {
    std::vector<RecordPair> pairs;                 // in the field's order
    std::vector<const HistoryRecord*> fieldOnly;   // events the field has and the simulation not
    std::vector<const HistoryRecord*> simOnly;     // and the reverse
    int64_t toleranceS = 0;
    double meanAbsPercent = 0, maxAbsPercent = 0, meanAbsMv = 0, maxAbsMv = 0;
};

Comparison CompareHistories(const HistoryFile& field, const HistoryFile& sim, int64_t toleranceS);
void WriteComparison(std::ostream& out, const Comparison& c);
std::string ComparisonJson(const Comparison& c);
std::string ComparisonHtml(const Comparison& c);

struct ReplayOptions {
    std::string file;       // the history file
    std::string scriptOut;  // where the rebuilt script goes ("" : beside the working folder)
    std::string report, json;
    unsigned long zones = 0x1;
};

// The whole command; returns the exit code (0, 2 a bad file or option, 3 an output that
// could not be written, 1 the driver did not load).
int RunReplay(const ReplayOptions& options);

}  // namespace battsim
