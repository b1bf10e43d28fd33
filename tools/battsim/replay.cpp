/*
 * Plays a recorded battery history through the simulated driver and measures how far the simulated
 * history departs from it. RunReplay drives the whole path: ParseHistoryFile checks the text and
 * puts its records in time order, SocForPercent finds a starting charge by trial boots,
 * RebuildScript turns the records into a scenario, a Rig runs that scenario, and the history it
 * yields goes through the same parser. CompareHistories then pairs the two record lists by event
 * and time offset, and the three writers render the result as text, JSON and HTML. A Comparison
 * holds pointers into both HistoryFile objects, so these must outlive it. The helpers that read
 * the first record rely on the parser having refused a file without records.
 */
#include "replay.h"
#include "battapi.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {

namespace {

// A history file is one 512-byte header followed by fixed 256-byte slots, so slot k starts at byte
// 512 + 256 * k; with 3 slots the file is 1280 bytes long.
constexpr size_t kHeaderBytes = 512, kSlotBytes = 256, kColumns = 28;
// RunReplay's exit codes. A failed write found at the end replaces a driver failure noted earlier
// in the run.
constexpr int kOk = 0, kDriverFailed = 1, kBadInput = 2, kWriteFailed = 3;

// Column numbers of a record (the header's titles, in order).
enum Col : size_t { kEvent = 0, kDate = 1, kTime = 2, kAc = 14, kFlag = 15, kPercent = 16, kMv = 20, kMa = 21, kTemp = 24 };

// The parser refuses a record whose event is not in this list, and CompareHistories pairs records
// by exact equality of these names.
const char* const kEvents[] = {"TIME LOG", "AC PRESENT", "AC REMOVAL", "LOW MAIN", "DOOR REMOVAL", "BATT CHANGE",
                               "TEMPERATURE", "<UNKNOWN>"};

std::string Line(size_t n) { return "line " + std::to_string(n); }

std::string TrimSpaces(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Takes an optional minus sign and digits, nothing else: a plus sign, a blank or an empty string
// gives nullopt. The 12-character limit keeps the value far inside 64 bits, so strtoll cannot
// overflow.
std::optional<int64_t> Integer(const std::string& s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    return std::strtoll(s.c_str(), nullptr, 10);
}

// "1/5/2026" and "9:00:00 AM" (the default locale's forms; a 24-hour time is taken too).
std::optional<int64_t> Timestamp(const std::string& date, const std::string& time) {
    // The result counts seconds since 1970-01-01 from the written date and time as they stand,
    // with no time zone applied. That is enough here, because the callers use differences and
    // order.
    unsigned m = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
    // Catches a character after the expected end: a trailing one raises sscanf's count past the
    // accepted value, so "1/5/2026x" is refused.
    char tail = 0;
    if (std::sscanf(date.c_str(), "%u/%u/%u%c", &m, &d, &y, &tail) != 3 || m < 1 || m > 12 || d < 1 || d > 31 ||
        y < 1970 || y > 9999)
        return std::nullopt;
    char ampm[3] = {};
    // Three fields read means a 24-hour time, four a time with AM or PM; a fifth is trailing text
    // and is refused.
    const int n = std::sscanf(time.c_str(), "%u:%u:%u %2s%c", &h, &mi, &s, ampm, &tail);
    if (n == 4) {
        const std::string half = ampm;
        if ((half != "AM" && half != "PM") || h < 1 || h > 12) return std::nullopt;
        // The remainder maps hour 12 to 0 before the afternoon's 12 is added: 12 AM becomes 0, 12
        // PM becomes 12 and 9 PM becomes 21.
        h = h % 12 + (half == "PM" ? 12 : 0);
    } else if (n != 3) {
        return std::nullopt;
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
    // The range checks above let through days that a month does not have, such as 2/30; the
    // calendar check refuses them.
    if (!day.ok()) return std::nullopt;
    return int64_t{std::chrono::sys_days(day).time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
}

// Negative offsets are shown as zero, since the cast to unsigned would otherwise turn them into
// huge times.
std::string Seconds(int64_t s) { return FormatClock(static_cast<uint64_t>(std::max<int64_t>(s, 0)) * 1000); }

std::string Temperature(int64_t deciC) {
    char buf[32];
    // Tenths of a degree become degrees with one decimal, held between -40 and 100: 253 gives
    // "25.3".
    std::snprintf(buf, sizeof buf, "%.1f", std::clamp(deciC / 10.0, -40.0, 100.0));
    return buf;
}

// The usual spacing of TIME LOG records, in whole minutes (1-60); 10 when there are none.
unsigned IntervalMinutes(const HistoryFile& f) {
    // Takes the median gap, so a few long pauses in the log do not shift the result. Other events
    // between two TIME LOG records are passed over, and two records with the same time give no
    // gap.
    std::vector<int64_t> gaps;
    const HistoryRecord* before = nullptr;
    for (const auto& r : f.records) {
        if (r.event != "TIME LOG") continue;
        if (before && r.timeS > before->timeS) gaps.push_back(r.timeS - before->timeS);
        before = &r;
    }
    if (gaps.empty()) return 10;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    // Adding 30 rounds to the nearest minute: a median of 595 s gives 625 / 60 = 10. A median of
    // 20 s would give 0 and is raised to 1.
    return static_cast<unsigned>(std::clamp<int64_t>((gaps[gaps.size() / 2] + 30) / 60, 1, 60));
}

unsigned SizeKb(const HistoryFile& f) {
    // Rounds the file's size up to whole kilobytes within 1 to 768: 3328 bytes give 4.
    return static_cast<unsigned>(std::clamp<size_t>((f.sizeBytes + 1023) / 1024, 1, 768));
}

// The pack's state of charge at which the driver reports `percent` after boot. The
// driver's percentage is not the gauge's state of charge (it keeps a reserve below its
// empty), so the handheld is booted and asked, and the charge moved by the difference,
// a few times over; each boot is a few seconds of virtual time.
std::optional<double> SocForPercent(int percent, const std::filesystem::path& registryFile, std::string& error) {
    double soc = std::clamp(percent, 0, 100);
    // Each pass boots a fresh system with the present guess. If 50 is wanted and the driver
    // reports 46 at a charge of 50, the next boot starts at 54. The correction made in the fourth
    // pass is returned without another boot. A wanted percentage above 100 settles at 100, because
    // the sum is clamped.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Locals are destroyed in reverse order, so the session goes before the board it was
        // given, and the board before the system.
        sim::ce::System system;
        system.debug().EnableCapture(false);
        sim::board::BoardConfig config;
        config.registryFile = registryFile;
        config.pack.initialSocPercent = soc;
        sim::board::Handheld board(config);
        DriverSession session(board);
        if (!session.Start(error)) return std::nullopt;
        system.kernel().Advance(std::chrono::milliseconds(2000));
        const Reading r = session.Read();
        session.Stop();
        // Without a battery reading there is nothing to correct by, so the present guess is kept.
        // An empty result comes from a failed driver start alone, with the reason in error.
        if (!r.statusRead || !r.batteryReported()) break;
        const int diff = percent - static_cast<int>(r.status.BatteryLifePercent);
        if (diff == 0) break;
        soc = std::clamp(soc + diff, 0.0, 100.0);
    }
    // Rounded to a tenth of a per cent, which keeps the rebuilt script's soc line short.
    return std::round(soc * 10.0) / 10.0;
}

}  // namespace

std::optional<HistoryFile> ParseHistoryFile(const std::string& text, std::string& error) {
    if (text.size() < kHeaderBytes) {
        error = Line(1) + ": the header is cut short (" + std::to_string(text.size()) + " of 512 bytes)";
        return std::nullopt;
    }
    unsigned long next = 0, lineNo = 0;
    char tail = 0;
    const std::string head = text.substr(0, 24);
    // The first 24 bytes are ten digits, a space, "LINE:", seven places and a space; the titles
    // follow directly. The digits are tested one by one because %10lu alone would also accept
    // leading blanks.
    if (std::sscanf(head.c_str(), "%10lu LINE:%7lu%c", &next, &lineNo, &tail) != 3 || tail != ' ' ||
        !std::all_of(head.begin(), head.begin() + 10, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        text.compare(24, 16, "EVENT IDENTIFIER") != 0) {
        error = Line(1) + ": not a battery history header (it starts \"%010d LINE:%07d \" and the column titles)";
        return std::nullopt;
    }
    if ((text.size() - kHeaderBytes) % kSlotBytes != 0) {
        const size_t line = 2 + (text.size() - kHeaderBytes) / kSlotBytes;
        error = Line(line) + ": the record is cut short (" + std::to_string((text.size() - kHeaderBytes) % kSlotBytes) +
                " of 256 bytes): the file is truncated";
        return std::nullopt;
    }
    const size_t slots = (text.size() - kHeaderBytes) / kSlotBytes;
    HistoryFile f;
    f.sizeBytes = text.size();
    // After a wrap the slots from the one the header names hold the older records.
    size_t first = 0;
    // The header's first number is a byte offset. With 4 slots and an offset of 1024, first is
    // (1024 - 512) / 256 = 2 and the slots are read as 2, 3, 0, 1. An offset at the end of the
    // file, out of range or not on a slot boundary leaves the reading order starting at slot 0.
    if (next >= kHeaderBytes && (next - kHeaderBytes) % kSlotBytes == 0 && (next - kHeaderBytes) / kSlotBytes < slots)
        first = (next - kHeaderBytes) / kSlotBytes;
    for (size_t k = 0; k < slots; ++k) {
        const size_t slot = (first + k) % slots;
        const size_t line = slot + 2;
        const std::string s = text.substr(kHeaderBytes + slot * kSlotBytes, kSlotBytes);
        if (s.find_first_not_of(' ') == std::string::npos) continue;  // never written
        if (s.compare(0, 2, "\r\n") != 0) {
            error = Line(line) + ": a record slot starts with \"\\r\\n\", this one does not";
            return std::nullopt;
        }
        if (s.find('\0') != std::string::npos) {
            error = Line(line) + ": the record holds a NUL byte";
            return std::nullopt;
        }
        std::vector<std::string> cols;
        std::string col;
        // Starts after the slot's leading line break. Each column is closed by a comma, so what
        // remains in col after the loop is the padding behind the last one, which must be blank.
        for (size_t i = 2; i < s.size(); ++i) {
            if (s[i] == '\r' || s[i] == '\n') {
                error = Line(line) + ": a line break inside the record";
                return std::nullopt;
            }
            if (s[i] == ',') {
                cols.push_back(col);
                col.clear();
            } else {
                col.push_back(s[i]);
            }
        }
        if (TrimSpaces(col) != "" || cols.size() != kColumns) {
            error = Line(line) + ": a record has " + std::to_string(kColumns) + " comma-ended columns, this one " +
                    std::to_string(cols.size() + (TrimSpaces(col).empty() ? 0 : 1));
            return std::nullopt;
        }
        HistoryRecord r;
        r.line = line;
        r.event = TrimSpaces(cols[kEvent]);
        if (std::find(std::begin(kEvents), std::end(kEvents), r.event) == std::end(kEvents)) {
            error = Line(line) + ": '" + r.event + "' is not a history event";
            return std::nullopt;
        }
        r.date = cols[kDate];
        r.time = cols[kTime];
        auto when = Timestamp(r.date, r.time);
        if (!when) {
            error = Line(line) + ": '" + r.date + " " + r.time + "' is not a date and time (M/D/YYYY h:mm:ss AM)";
            return std::nullopt;
        }
        r.timeS = *when;
        struct Field {
            Col col;
            const char* title;
            int64_t lo, hi;
        };
        // Of the 28 columns these six are converted to numbers and range-checked. The limits also
        // make the narrowing to int below lossless.
        static const Field kFields[] = {
            {kAc, "AC Line Status", 0, 255},          {kFlag, "Batt Flag", 0, 255},
            {kPercent, "Battery Life Percent", 0, 255}, {kMv, "Battery Voltage (mV)", -100000, 100000},
            {kMa, "Battery Current (mA)", -100000, 100000}, {kTemp, "Batt Temp (0.1 C)", -10000, 10000},
        };
        // Indexed by column number, so the entries of columns outside kFields stay 0 and are not
        // read.
        int64_t v[kColumns] = {};
        for (const auto& fd : kFields) {
            auto n = Integer(TrimSpaces(cols[fd.col]));
            if (!n || *n < fd.lo || *n > fd.hi) {
                error = Line(line) + ": column '" + fd.title + "' is not a number in range ('" + cols[fd.col] + "')";
                return std::nullopt;
            }
            v[fd.col] = *n;
        }
        r.ac = static_cast<int>(v[kAc]);
        r.flag = static_cast<int>(v[kFlag]);
        r.percent = static_cast<int>(v[kPercent]);
        r.mv = v[kMv];
        r.ma = v[kMa];
        r.deciC = v[kTemp];
        // Checked in reading order, which is why the wrap had to be undone first. Equal times are
        // allowed. RebuildScript relies on this order: its offsets from the first record cannot be
        // negative.
        if (!f.records.empty() && r.timeS < f.records.back().timeS) {
            error = Line(line) + ": the record's time " + r.date + " " + r.time + " is before the record written before it";
            return std::nullopt;
        }
        f.records.push_back(std::move(r));
    }
    if (f.records.empty()) {
        error = Line(2) + ": the file holds no record";
        return std::nullopt;
    }
    return f;
}

// Needs at least one record. Times in the script count from the first record, whose values become
// the starting state; each later record adds steps for what changed.
std::string RebuildScript(const HistoryFile& f, const std::string& name, std::optional<double> bootSoc) {
    struct Step {
        int64_t at;
        std::string what;
    };
    std::vector<Step> steps;
    const int64_t t0 = f.records.front().timeS;
    const HistoryRecord& first = f.records.front();
    char soc[32];
    // The charge found by the trial boots is preferred; without it the recorded percentage, held
    // to 0 to 100, stands in.
    std::snprintf(soc, sizeof soc, "%g", bootSoc ? *bootSoc : std::clamp(first.percent, 0, 100));
    steps.push_back({0, std::string("soc ") + soc});
    steps.push_back({0, "temp " + Temperature(first.deciC)});
    // The history settings of the device, as its file shows them.
    steps.push_back({0, "registry set \"ControlPanel\\Power\" \"BCDBufferSize\" " + std::to_string(SizeKb(f))});
    steps.push_back({0, "registry set \"ControlPanel\\Power\" \"BCDIntervalTime\" " + std::to_string(IntervalMinutes(f))});
    bool adapter = first.ac == 1;
    if (adapter) steps.push_back({0, "adapter on"});
    if (!adapter && first.ma > 0) steps.push_back({0, "load " + std::to_string(std::min<int64_t>(first.ma, 3000))});
    // With the adapter on at the start no load step has been written, and -1 matches no positive
    // current, so the first stretch on the pack sets its load.
    int64_t lastDeciC = first.deciC, lastLoad = adapter ? -1 : first.ma;
    bool lowForced = false, doorOpen = false;
    for (size_t i = 1; i < f.records.size(); ++i) {
        const HistoryRecord& before = f.records[i - 1];
        const HistoryRecord& r = f.records[i];
        const int64_t at = r.timeS - t0, from = before.timeS - t0;
        // A forced low battery, like an open door below, lasts until the next record. Releasing it
        // before that record's own event is handled lets two LOW MAIN records in a row give off
        // and then on again at the same time.
        if (lowForced) {
            steps.push_back({at, "lowbatt auto"});
            lowForced = false;
        }
        if (doorOpen) {
            steps.push_back({at, "door close"});
            doorOpen = false;
        }
        // On the pack since the record before: that stretch's load is this record's average current.
        if (!adapter && r.ac == 0 && r.event != "AC PRESENT" && r.ma > 0 && r.ma != lastLoad) {
            // Dated back to the previous record, so the steps are not in time order until the sort
            // below. The adapter state tested here is still that of the stretch before this
            // record, since it is updated further down.
            steps.push_back({from, "load " + std::to_string(std::min<int64_t>(r.ma, 3000))});
            lastLoad = r.ma;
        }
        // The two AC events decide by their name whatever the status column holds; for the other
        // events, a status of 1 means plugged in.
        const bool plugged = r.event == "AC PRESENT" || (r.event != "AC REMOVAL" && r.ac == 1);
        if (plugged != adapter) {
            steps.push_back({at, plugged ? "adapter on" : "adapter off"});
            adapter = plugged;
        }
        // Compared with the last temperature written, not with the previous record, so slow drift
        // adds up: after 250, a 253 is skipped and a 255 writes a step.
        if (std::llabs(r.deciC - lastDeciC) >= 5) {
            steps.push_back({at, "temp " + Temperature(r.deciC)});
            lastDeciC = r.deciC;
        }
        if (r.event == "LOW MAIN") {
            steps.push_back({at, "lowbatt on"});
            lowForced = true;
        }
        if (r.event == "DOOR REMOVAL") {
            steps.push_back({at, "door open"});
            doorOpen = true;
        }
    }
    // Must be stable: steps of the same time keep the order they were added in, such as the
    // release of the low battery before a new one.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    std::ostringstream out;
    out << "# Rebuilt by battsim replay from " << name << ": " << f.records.size() << " records from "
        << first.date << " " << first.time << " to " << f.records.back().date << " " << f.records.back().time << ".\n"
        << "# Power source from the AC records, load from the current while on the pack, temperature,\n"
        << "# low-battery and door events; the history settings of the device's file.\n";
    for (const auto& s : steps) out << Seconds(s.at) << "  " << s.what << "\n";
    // The run goes on for a minute past the last record, leaving its steps time to take effect.
    const int64_t length = f.records.back().timeS - t0 + 60;
    out << Seconds(length) << "  end\n";
    return out.str();
}

// Greedy, in field order: each field record takes the nearest unused simulated record of the same
// event. Times are compared as offsets from each side's first record, because the two sides'
// clocks differ. With an empty field history the result comes back without any pairs or lists.
Comparison CompareHistories(const HistoryFile& field, const HistoryFile& sim, int64_t toleranceS) {
    Comparison c;
    c.toleranceS = toleranceS;
    if (field.records.empty()) return c;
    const int64_t f0 = field.records.front().timeS;
    const int64_t s0 = sim.records.empty() ? 0 : sim.records.front().timeS;
    std::vector<bool> used(sim.records.size(), false);
    double sumP = 0, sumMv = 0;
    for (const auto& fr : field.records) {
        const int64_t fo = fr.timeS - f0;
        size_t best = SIZE_MAX;
        // One more than the tolerance, so a gap of exactly toleranceS still pairs. The strict
        // comparison below gives a tie to the earlier simulated record.
        int64_t bestGap = toleranceS + 1;
        for (size_t k = 0; k < sim.records.size(); ++k) {
            if (used[k] || sim.records[k].event != fr.event) continue;
            const int64_t gap = std::llabs((sim.records[k].timeS - s0) - fo);
            if (gap < bestGap) {
                bestGap = gap;
                best = k;
            }
        }
        if (best == SIZE_MAX) {
            c.fieldOnly.push_back(&fr);
            continue;
        }
        // Keeps a simulated record from being paired twice; those never marked end up in simOnly.
        used[best] = true;
        const HistoryRecord& sr = sim.records[best];
        c.pairs.push_back({&fr, &sr, fo, sr.timeS - s0});
        const double dp = std::fabs(double(sr.percent) - fr.percent), dmv = std::fabs(double(sr.mv - fr.mv));
        sumP += dp;
        sumMv += dmv;
        c.maxAbsPercent = std::max(c.maxAbsPercent, dp);
        c.maxAbsMv = std::max(c.maxAbsMv, dmv);
    }
    for (size_t k = 0; k < sim.records.size(); ++k)
        if (!used[k]) c.simOnly.push_back(&sim.records[k]);
    // Guards the division: with no pairs the means keep their initial values.
    if (!c.pairs.empty()) {
        c.meanAbsPercent = sumP / c.pairs.size();
        c.meanAbsMv = sumMv / c.pairs.size();
    }
    return c;
}

void WriteComparison(std::ostream& out, const Comparison& c) {
    char buf[256];
    out << "Field against simulation (times from each side's first record; pairs within "
        << Seconds(c.toleranceS) << ")\n";
    std::snprintf(buf, sizeof buf, "  %-5s  %-9s  %-12s  %5s  %5s  %5s  %6s  %6s  %6s\n", "line", "field", "event", "f %",
                  "sim %", "d %", "f mV", "sim mV", "d mV");
    out << buf;
    for (const auto& p : c.pairs) {
        // Differences are simulation minus field, so a plus sign means that the simulation reads
        // higher.
        std::snprintf(buf, sizeof buf, "  %-5zu  %-9s  %-12s  %5d  %5d  %+5d  %6lld  %6lld  %+6lld\n", p.field->line,
                      Seconds(p.fieldOffsetS).c_str(), p.field->event.c_str(), p.field->percent, p.sim->percent,
                      p.sim->percent - p.field->percent, static_cast<long long>(p.field->mv),
                      static_cast<long long>(p.sim->mv), static_cast<long long>(p.sim->mv - p.field->mv));
        out << buf;
    }
    std::snprintf(buf, sizeof buf,
                  "  %zu pairs: charge differs by %.1f %% on average (at most %.0f), voltage by %.0f mV (at most %.0f)\n",
                  c.pairs.size(), c.meanAbsPercent, c.maxAbsPercent, c.meanAbsMv, c.maxAbsMv);
    out << buf;
    out << "  only in the field: " << c.fieldOnly.size();
    for (const auto* r : c.fieldOnly) out << "\n    line " << r->line << "  " << r->date << " " << r->time << "  " << r->event;
    out << "\n  only in the simulation: " << c.simOnly.size();
    for (const auto* r : c.simOnly) out << "\n    " << r->date << " " << r->time << "  " << r->event;
    out << "\n";
}

std::string ComparisonJson(const Comparison& c) {
    using nlohmann::json;
    json pairs = json::array();
    for (const auto& p : c.pairs)
        pairs.push_back({{"line", p.field->line}, {"event", p.field->event}, {"fieldOffsetS", p.fieldOffsetS},
                         {"simOffsetS", p.simOffsetS}, {"fieldPercent", p.field->percent}, {"simPercent", p.sim->percent},
                         {"fieldMv", p.field->mv}, {"simMv", p.sim->mv}});
    // The line number of an entry refers to its own side's history: the field file for fieldOnly,
    // the simulated one for simOnly.
    auto list = [](const std::vector<const HistoryRecord*>& v) {
        json a = json::array();
        for (const auto* r : v) a.push_back({{"line", r->line}, {"event", r->event}, {"date", r->date}, {"time", r->time}});
        return a;
    };
    json j = {{"toleranceS", c.toleranceS},       {"pairs", pairs},
              {"fieldOnly", list(c.fieldOnly)},   {"simOnly", list(c.simOnly)},
              {"meanAbsPercent", c.meanAbsPercent}, {"maxAbsPercent", c.maxAbsPercent},
              {"meanAbsMv", c.meanAbsMv},         {"maxAbsMv", c.maxAbsMv}};
    return j.dump();
}

std::string ComparisonHtml(const Comparison& c) {
    std::ostringstream out;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%zu pairs; charge differs by %.1f %% on average (at most %.0f), voltage by %.0f mV (at most %.0f).",
                  c.pairs.size(), c.meanAbsPercent, c.maxAbsPercent, c.meanAbsMv, c.maxAbsMv);
    out << "<h2>Field against simulation</h2>\n<p>" << buf << "</p>\n"
        << "<table><tr><th>line</th><th>field time</th><th>event</th><th>field %</th><th>sim %</th><th>d %</th>"
           "<th>field mV</th><th>sim mV</th><th>d mV</th></tr>\n";
    // Event names need escaping because one of them, "<UNKNOWN>", would otherwise be taken for a
    // tag.
    for (const auto& p : c.pairs)
        out << "<tr><td>" << p.field->line << "</td><td>" << Seconds(p.fieldOffsetS) << "</td><td>"
            << XmlEscape(p.field->event) << "</td><td>" << p.field->percent << "</td><td>" << p.sim->percent << "</td><td>"
            << p.sim->percent - p.field->percent << "</td><td>" << p.field->mv << "</td><td>" << p.sim->mv << "</td><td>"
            << p.sim->mv - p.field->mv << "</td></tr>\n";
    out << "</table>\n<h3>Only in the field (" << c.fieldOnly.size() << ")</h3>\n<ul>";
    for (const auto* r : c.fieldOnly)
        out << "<li>line " << r->line << ": " << XmlEscape(r->date + " " + r->time + " " + r->event) << "</li>";
    out << "</ul>\n<h3>Only in the simulation (" << c.simOnly.size() << ")</h3>\n<ul>";
    for (const auto* r : c.simOnly) out << "<li>" << XmlEscape(r->date + " " + r->time + " " + r->event) << "</li>";
    out << "</ul>\n";
    return out.str();
}

int RunReplay(const ReplayOptions& o) {
    std::error_code ec;
    std::ifstream in(o.file, std::ios::binary);
    // The directory test is separate because on some systems a directory can be opened as a
    // stream. The error-code form keeps it from throwing on a path that does not exist.
    if (std::filesystem::is_directory(o.file, ec) || !in) {
        std::fprintf(stderr, "battsim: replay %s: cannot be read\n", o.file.c_str());
        return kBadInput;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto field = ParseHistoryFile(text, error);
    if (!field) {
        std::fprintf(stderr, "battsim: replay %s: %s\n", o.file.c_str(), error.c_str());
        return kBadInput;
    }
    const std::string stem = std::filesystem::path(o.file).stem().string();
    const std::string scriptPath = o.scriptOut.empty() ? stem + "-replay.txt" : o.scriptOut;
    const auto registryFile = sim::board::Handheld::DefaultRegistryFile();
    if (registryFile.empty()) {
        std::fprintf(stderr, "battsim: config/default.reg is missing (set BATTSIM_CONFIG_DIR to its folder)\n");
        return kBadInput;
    }
    const auto bootSoc = SocForPercent(field->records.front().percent, registryFile, error);
    if (!bootSoc) {
        std::fprintf(stderr, "battsim: %s\n", error.c_str());
        return kDriverFailed;
    }
    // The script's soc line carries the boot charge on: the scenario parsed from this text
    // supplies initialSocPercent for the board below.
    const std::string script = RebuildScript(*field, std::filesystem::path(o.file).filename().string(), bootSoc);
    auto scenario = Scenario::FromText(script, scriptPath, error);
    if (!scenario) {  // a rebuilt script the language refuses is this program's fault
        std::fprintf(stderr, "battsim: replay: the rebuilt script is refused: %s\n", error.c_str());
        return kDriverFailed;
    }
    scenario->name = "replay of " + std::filesystem::path(o.file).filename().string();
    scenario->description = "the history file's records played again";
    {
        std::ofstream out(scriptPath, std::ios::binary | std::ios::trunc);
        out << script;
        // Flushing first brings a write error, such as a full disk, into the stream's state before
        // it is tested.
        out.flush();
        if (!out) {
            std::fprintf(stderr, "battsim: replay: the rebuilt script %s cannot be written\n", scriptPath.c_str());
            return kWriteFailed;
        }
    }
    std::ofstream report, json;
    // Both outputs are opened before the simulation, so a path that cannot be written ends the
    // command before the long run.
    for (auto [path, stream, option] : {std::tuple{&o.report, &report, "--report"}, std::tuple{&o.json, &json, "--json"}})
        if (!path->empty()) {
            stream->open(*path, std::ios::binary | std::ios::trunc);
            if (!*stream) {
                std::fprintf(stderr, "battsim: replay %s %s: cannot be written (%s)\n", option, path->c_str(),
                             std::strerror(errno));
                return kBadInput;
            }
        }

    sim::board::BoardConfig config;
    config.registryFile = registryFile;
    config.pack.initialSocPercent = scenario->initialSocPercent;
    std::string simText;
    int rc = kOk;
    {
        sim::ce::System system;
        system.debug().EnableCapture(false);
        sim::board::Handheld board(config);
        // Registry values are written before session.Start, so they are in place when the driver
        // starts. The script sets the same buffer size and interval at time 0, from the same two
        // functions.
        system.registry().SetDword(BATT_DRIVER_KEY, BATT_REG_DEBUG_ZONE, static_cast<DWORD>(o.zones));
        // The device's history settings from the start, so the first records are kept alike.
        system.registry().SetDword(BATT_HISTORY_KEY, BATT_REG_BCD_BUFFER_SIZE, SizeKb(*field));
        system.registry().SetDword(BATT_HISTORY_KEY, BATT_REG_BCD_INTERVAL, IntervalMinutes(*field));
        DriverSession session(board);
        if (!session.Start(error)) {
            std::fprintf(stderr, "battsim: %s\n", error.c_str());
            return kDriverFailed;
        }
        RunOptions ro;
        Rig rig(*scenario, board, session, ro);
        rig.Run();
        session.Stop();
        simText = rig.HistoryFile();
        // The count of live threads is taken after the session has stopped and the kernel has
        // settled, so it shows threads that outlasted the stop. Any such thread turns the exit
        // code into a driver failure below.
        system.kernel().Settle();
        rig.NoteThreadsLeft(system.kernel().LiveThreadCount());
        std::optional<HistoryFile> sim = ParseHistoryFile(simText, error);
        // A named object, so that the conditional below yields a reference to one of two living
        // histories; a temporary would leave the Comparison's pointers dangling. When the
        // simulated history does not parse, the comparison runs against this empty one and each
        // field record lands in fieldOnly.
        HistoryFile none;
        const Comparison c =
            CompareHistories(*field, sim ? *sim : none, std::max<int64_t>(IntervalMinutes(*field) * 30, 60));
        std::printf("battsim: replay of %s: %zu records, %s, rebuilt script written to %s\n", o.file.c_str(),
                    field->records.size(), FormatClock(scenario->lengthMs).c_str(), scriptPath.c_str());
        std::ostringstream table;
        // Built in memory and sent through stdio, so it stays in order after the printf above and
        // is covered by the final check of stdout.
        WriteComparison(table, c);
        std::fputs(table.str().c_str(), stdout);
        const ReportSections sections{{"replay", ComparisonJson(c), "", ComparisonHtml(c)}};
        if (!o.report.empty()) WriteHtmlReport(report, *scenario, rig, simText, sections);
        if (!o.json.empty()) WriteJson(json, *scenario, rig, rc, sections);
        if (rig.summary().threadsLeft != 0) rc = kDriverFailed;
    }
    for (auto [path, stream] : {std::pair{&o.report, &report}, std::pair{&o.json, &json}})
        if (!path->empty()) {
            // Buffered output may fail as late as this flush, so the streams are tested after it.
            // Both files are checked even if the first one failed.
            stream->flush();
            if (!*stream) {
                std::fprintf(stderr, "battsim: replay %s: writing failed\n", path->c_str());
                rc = kWriteFailed;
            }
        }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) rc = kWriteFailed;
    return rc;
}

}  // namespace battsim
