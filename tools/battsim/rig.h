// One run of a scenario on the handheld with the loaded driver, driven from the
// controller thread in steps of the driver's poll interval (500 ms of virtual time):
// the scenario's actions at their times, a reading after every step, the timeline and
// the CSV streamed as they happen, the expectations checked, the chart kept to a
// bounded number of points. Memory stays flat however long the run: nothing grows
// with the number of readings.
//
// When things are read. A script line at time T is applied at T; what the driver made
// of it is the reading one poll later (T + 0.5 s), after the driver's poll thread has
// evaluated the status at least once since: an action row in the timeline shows that
// reading, and an expectation at T is checked on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver_session.h"
#include "scenario.h"

namespace sim::board {
class Handheld;
}

namespace battsim {

enum class Verdict { Held, Failed, NotReached };
const char* VerdictName(Verdict v);  // "held", "failed", "not reached"

struct ExpectResult {
    const Expectation* expectation = nullptr;
    Verdict verdict = Verdict::NotReached;
    uint64_t decidedAtMs = 0;
    std::string seen;  // what was seen when it was decided (or last, when not reached)
};

// A point of the chart: one reading, thinned. The lanes' "seen" fields cover the
// readings from this point up to the next one kept, so that a short fault, an LED
// blinking by hand or a brief suspend between two kept points is still drawn.
struct ChartPoint {
    uint64_t timeMs = 0;
    double percent = 0, mv = 0, ma = 0, degC = 0, packSoc = 0, packMa = 0, packC = 0;
    bool batteryReported = false, externalPower = false, online = false, suspended = false, packPresent = true;
    ChargerState charger = ChargerState::NoSource;
    std::string fault, source;
    std::string faultsSeen;  // every fault name seen, "+"-joined in the order first seen; "" none
    bool greenLit = false, redLit = false, suspendSeen = false;  // LED1 (green), LED4 (red) on or blinking
};

// The gauge's rate findings: a command read faster than the gauge allows.
struct RateFindingRecord {
    uint8_t command = 0;
    uint64_t timeMs = 0;
    uint32_t readsInWindow = 0;
};

// When a reading gets a row of its own in the timeline and in the change-only CSV,
// measured against the last row shown (the row rule):
//  - any change of a discrete field: the charger state, the driver's line status and
//    battery flag (and whether it answers at all), the sources, the charger's faults,
//    STAT, the low-battery line, suspend, the pack in or out, the LEDs (an LED that
//    changes again within 5 s of its last change is counted, not shown, until another
//    field changes);
//  - BatteryLifePercent: each percent at or below 10 and at or above 90, else a change
//    of its tens;
//  - BatteryVoltage: a move of kRowStepMv or more;
//  - BatteryCurrent, and the pack's own current: a move of kRowStepMa or more, or a
//    change of direction (to or from zero; the pack's charging, resting, discharging);
//  - BatteryTemperature: a move of kRowStepDeciC tenths of a degree or more;
//  - the last reading of the run, always.
constexpr unsigned kRowStepMv = 50;
constexpr unsigned kRowStepMa = 50;
constexpr int kRowStepDeciC = 10;

// A marked moment: a script action or something the driver or the board did on its own.
struct Marker {
    uint64_t timeMs = 0;
    bool byDriver = false;  // caused by the driver (or the system on its behalf), not the script
    std::string text;
};

struct RunSummary {
    uint64_t simulatedMs = 0;
    double wallSeconds = 0;
    uint64_t readings = 0;
    unsigned startPercent = 0, endPercent = 0;
    double endPackSoc = 0;
    uint64_t externalPowerMs = 0;   // the board had an adapter or a powered USB port
    uint64_t onlineMs = 0;          // the driver reported AC on-line
    uint64_t chargingMs = 0;        // STAT low
    uint64_t suspendedMs = 0;
    uint64_t suspends = 0, criticalSuspends = 0;
    uint64_t powerLosses = 0;  // brown-outs: the pack fell below its cut-off with nothing else feeding the handheld
    uint64_t hdqTransactions = 0, i2cTransactions = 0;
    uint64_t gaugeRateViolations = 0;
    std::string firstRateFinding;
    std::vector<RateFindingRecord> rateFindings;  // the gauge keeps the first 1000
    size_t threadsLeft = 0;
    bool interrupted = false;
    bool logWriteFailed = false;
};

struct RunOptions {
    std::ostream* timeline = nullptr;  // rows as they happen (nullptr: none)
    std::ostream* csv = nullptr;       // CSV rows (nullptr: none)
    bool csvEveryReading = false;      // else a row per change (the row rule) and per script line
    std::FILE* progress = nullptr;     // a progress line (a terminal), nullptr: none
    const std::atomic<bool>* stop = nullptr;  // set (by a signal handler) to stop at once
    std::FILE* log = nullptr;          // the driver's debug output, stamped with virtual time
    bool logToStderr = false;
    size_t chartPoints = 2048;         // at most this many (then thinned by half)
    size_t keptRows = 4000;            // timeline rows kept for the HTML report
    size_t keptMarkers = 400;
    uint32_t debugZones = 0x1;         // the driver's debug zones (a failed `log contains` names them)
    // Called with every reading, after the rig has taken it (nullptr: none).
    std::function<void(const Reading&)> onReading;
};

// The documented CSV columns, in order. A column keeps its type on every row: numbers
// are always numbers, names always names ("none" for no fault), flags 0 or 1.
const char* CsvHeader();

class Rig {
public:
    Rig(const Scenario& scenario, sim::board::Handheld& board, DriverSession& session, RunOptions options);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Plays the whole scenario (or until stopped). The session must have started.
    void Run();

    const RunSummary& summary() const { return summary_; }
    const std::vector<ExpectResult>& results() const { return results_; }
    bool AllHeld() const;
    const std::vector<ChartPoint>& chart() const { return chart_; }
    const std::vector<Marker>& markers() const { return markers_; }
    uint64_t markersLeftOut() const { return markersLeftOut_; }
    const std::deque<std::string>& keptRows() const { return rows_; }
    uint64_t rowsLeftOut() const { return rowsLeftOut_; }
    // The driver's battery history file as it is now ("" when there is none).
    std::string HistoryFile() const;
    // Where the history file lies on the host (nullopt when it has no place yet).
    std::optional<std::filesystem::path> HistoryHostPath() const;
    const Reading& last() const { return last_; }
    // The simulated threads still alive after the driver was unloaded.
    void NoteThreadsLeft(size_t n) { summary_.threadsLeft = n; }

private:
    struct LogTap;
    class Looker;
    friend class Looker;
    void Step(uint64_t toMs);
    void ApplyDue();
    void Observe(const Reading& r);
    void Check(const Reading& r);
    // A condition's answer at a reading: kept for one that reads the published status
    // alone, and asked again only when the status changed (statusGeneration_ moved).
    struct Answer {
        bool statusOnly = false;
        uint64_t generation = UINT64_MAX;
        bool held = false;
    };
    bool HoldsNow(const Condition& c, Answer& answer, const Reading& r, uint64_t mark);
    // The verdict an active expectation reaches at this reading, if any (no words), and
    // what was seen, in words, for one reached.
    std::optional<Verdict> VerdictAt(size_t index, const Reading& r);
    std::string SeenAt(size_t index, Verdict verdict, const Reading& r);
    void Decide(size_t index, Verdict verdict, const Reading& r, std::string seen);
    void TakeMarks(const Reading& r);
    void LeaveUndecided();
    void Row(const std::string& text);
    void EmitRow(const std::string& text);
    void Mark(uint64_t atMs, bool byDriver, const std::string& text);
    void Csv(const Reading& r, const char* kind, const std::string& event);
    void AddChartPoint(const Reading& r);
    void Progress(bool final);
    // The driver's deeds and the power manager's transitions since the last step, in time order.
    void DriverAndSystemEvents();
    void TakeDriverAndSystemEvents(bool logged);  // `logged`: the log tap has events
    // The board's supply: a brown-out stops the driver, power that comes back boots it again.
    void Supply();
    void PowerTransitions(std::vector<Marker>& into);
    bool PowerTransitionsPending() const;  // the power manager has transitions not taken yet
    void SystemRow(const Marker& m);
    void EndRepeats();

    const Scenario& scenario_;
    sim::board::Handheld& board_;
    DriverSession& session_;
    RunOptions options_;
    std::unique_ptr<LogTap> tap_;

    size_t nextAction_ = 0;
    size_t nextExpectation_ = 0;
    struct PendingRow {
        const Action* action;
        std::string text;
    };
    std::vector<PendingRow> pendingRows_;  // action rows waiting for the driver's view of them
    // Expectations come due in time order (the scenario keeps them sorted): only those
    // whose span covers the reading are looked at, and what was seen is put in words
    // only when one is decided.
    std::vector<size_t> active_;                                 // expectations being checked
    size_t nextMark_ = 0;                                        // the next to take its history mark
    std::vector<uint64_t> marks_;                                // history records written before each line's time
    std::vector<uint64_t> whenHeld_;                             // readings where a `whenever` condition held
    std::vector<ExpectResult> results_;
    std::vector<Answer> condAnswers_, whenAnswers_;  // per expectation: its condition's, its `whenever`'s
    // Counts the readings whose statusRead or status bytes differ from the reading before.
    uint64_t statusGeneration_ = 0;
    // Readings on which Check has nothing to decide: while the status generation stands
    // and until `untilMs`, with no expectation coming due (the `whenever`s at `counting`
    // add one reading where their <when> held). UINT64_MAX generation: none.
    struct Quiet {
        uint64_t generation = UINT64_MAX;
        uint64_t untilMs = UINT64_MAX;
        std::vector<size_t> counting;
    };
    Quiet quiet_;
    std::unique_ptr<Looker> looker_;
    Reading last_;
    ReadingGenerations lastGenerations_;  // the session's counts of last_
    bool haveLast_ = false;
    Reading shown_;  // the reading the last status row showed
    ReadingGenerations shownGenerations_;  // the session's counts of shown_ (its LEDs' where a streak set them)
    bool haveShown_ = false;
    uint64_t lastCsvMs_ = UINT64_MAX;  // the time of the last CSV row of the row rule (not "reading")
    uint64_t stepMs_ = 500;
    size_t transitionsSeen_ = 0;  // entries of the power manager's record taken
    uint64_t transitionCountSeen_ = 0;  // its TransitionCount() when they were
    bool suspendedCritical_ = false;
    // A deed the driver repeats (a message printed at every pass) is shown once; the
    // repeats within a minute are counted and shown in one line.
    std::string repeatText_;
    // LEDs the driver switches at every poll (a blink done by hand) would fill the
    // timeline: LED-only changes within 5 s of the LED change before are counted instead.
    bool ledChanged_ = false;
    uint64_t lastLedChangeMs_ = 0;
    uint64_t ledFlips_ = 0;
    uint64_t repeatLastMs_ = 0;
    uint64_t repeats_ = 0;

    std::vector<ChartPoint> chart_;
    uint64_t chartStride_ = 1, chartCounter_ = 0;
    std::vector<Marker> markers_;
    uint64_t markersLeftOut_ = 0;
    std::deque<std::string> rows_;
    uint64_t rowsLeftOut_ = 0;
    mutable std::string historyCache_;
    mutable uint64_t historyReadAtMs_ = UINT64_MAX;

    RunSummary summary_;
    double wallStart_ = 0, lastProgress_ = 0;
};

// A reading as a timeline row shows it: the driver's fields as it publishes them
// (BatteryCurrent is a magnitude; BatteryTemperature in tenths of a degree, written
// with its decimal point; the flag by name), then the board's own: the pack's signed
// current (+ into the pack), the sources, STAT, faults, LEDs.
std::string StatusText(const Reading& r);
// Whether `r` gets a row of its own after the row that showed `shown` (the row rule
// above), the LEDs aside.
bool RowDue(const Reading& shown, const Reading& r);
// An expectation's "saw" for a status field: the value as the driver publishes it, with
// the timeline's form beside it where that differs ("8 (charging)", "251 (25.1 degC)").
std::string FieldSeen(const std::string& field, double value);
// "2026-01-05 09:00:00.5": a local time (FILETIME units) as the CSV gives it.
std::string LocalDateTime(uint64_t time100ns);
// "05:30:00.5": the timeline's time stamp.
std::string Stamp(uint64_t ms);

}  // namespace battsim
