/*
 * Presents the results of a battsim run as a text summary, an expectation list, a battery history
 * table, an SVG chart, an HTML page, a JSON document and a JUnit XML file. The functions read the
 * scenario and the rig through const references and either write to the caller's stream or return
 * text, so they share no changing state and can be called in any order. WriteHtmlReport builds on
 * the others: it renders the chart, the summary and the history table into strings and places them
 * in one page. OverallVerdict gives the one-line judgement that the page and the JSON both show,
 * while the JUnit writer does its own counting. Scenario and run text passes through XmlEscape on
 * its way into markup, but the html of an extra section is inserted as it stands.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace battsim {
namespace {

// Milliseconds as hours with one decimal: 5400000 ms gives "1.5 h". A span under three minutes
// therefore shows as "0.0 h".
std::string Hours(uint64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f h", ms / 3.6e6);
    return buf;
}

// Colours of the charger states and sources in the strips.
const char* ChargerColour(ChargerState s) {
    // An adapter state and its USB counterpart share a colour, because the source lane above
    // already tells which supply it is. States without a case of their own get the same pale grey
    // that SourceColour uses for "none".
    switch (s) {
    case ChargerState::ChargingAdapter:
    case ChargerState::ChargingUsb: return "#2e9d4f";
    case ChargerState::Done: return "#0b5cad";
    case ChargerState::AdapterOff:
    case ChargerState::UsbOff: return "#d98c00";
    case ChargerState::AdapterReady:
    case ChargerState::UsbReady: return "#9bc7e8";
    case ChargerState::Fault: return "#c0392b";
    default: return "#e4e4e4";
    }
}

// A source may be several names joined by '+', and the first one decides the colour: "pc+adapter"
// is drawn as "pc". Without a '+', find returns npos and substr keeps the whole string. A name
// missing from the map gets a neutral grey, so a new source still shows up in the strip.
std::string SourceColour(const std::string& source) {
    if (source == "none") return "#e4e4e4";
    static const std::map<std::string, std::string> colours = {
        {"adapter", "#f0b400"}, {"pc", "#6a5acd"}, {"pc-suspended", "#b3a9ee"}, {"usb-charger", "#8e44ad"},
        {"host-device", "#16a085"}, {"host-cable", "#7fcdbb"}};
    auto it = colours.find(source.substr(0, source.find('+')));
    return it == colours.end() ? "#999" : it->second;
}

}  // namespace

// Makes text fit for both element content and quoted attributes, which is why both kinds of quote
// are replaced. It must be applied once per string, since a second pass would turn "&amp;" into
// "&amp;amp;".
std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 forbids most control characters even when escaped, so they become spaces,
            // and a carriage return does too. The cast matters where char is signed: without it
            // the bytes of a UTF-8 character would be negative, compare below 0x20 and be blanked.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += ' ';
            else out += c;
        }
    }
    return out;
}

// The first line must stay a heading of its own, because WriteHtmlReport cuts everything up to the
// first newline. Summary text from the extra sections goes last and unescaped; the HTML page
// escapes the whole block afterwards.
void WriteSummary(std::ostream& out, const Scenario& scenario, const Rig& rig, const ReportSections& extra) {
    const RunSummary& s = rig.summary();
    const double hours = static_cast<double>(s.simulatedMs) / 3.6e6;
    char buf[512];
    out << "Summary\n";
    if (s.interrupted) out << "  INTERRUPTED at " << FormatClock(s.simulatedMs) << " of " << FormatClock(scenario.lengthMs) << "\n";
    // The speed is simulated seconds over wall seconds: 3600000 ms simulated in 2 s gives 1800 x.
    // A wall time of zero prints 0 instead of dividing by it.
    std::snprintf(buf, sizeof buf, "  simulated %.1f h in %.2f s of wall time (%.0f x real time), %llu readings of the driver's status\n",
                  hours, s.wallSeconds, s.wallSeconds > 0 ? s.simulatedMs / 1000.0 / s.wallSeconds : 0.0,
                  static_cast<unsigned long long>(s.readings));
    out << buf;
    std::snprintf(buf, sizeof buf, "  the driver's charge %u %% at the start, %u %% at the end (the pack holds %.1f %%)\n",
                  s.startPercent, s.endPercent, s.endPackSoc);
    out << buf;
    out << "  external power (adapter or a powered USB port) " << Hours(s.externalPowerMs) << ", reported on-line by the driver "
        << Hours(s.onlineMs) << ", charging (STAT low) " << Hours(s.chargingMs) << "\n";
    if (s.suspends)
        out << "  suspended " << s.suspends << " time(s) (" << s.criticalSuspends << " critical), asleep " << Hours(s.suspendedMs) << "\n";
    // The floor of 1e-9 hours keeps the hourly rates from dividing by zero when nothing was
    // simulated.
    std::snprintf(buf, sizeof buf, "  bus traffic: HDQ %llu transactions (%.0f per hour), I2C %llu (%.0f per hour)\n",
                  static_cast<unsigned long long>(s.hdqTransactions), s.hdqTransactions / std::max(hours, 1e-9),
                  static_cast<unsigned long long>(s.i2cTransactions), s.i2cTransactions / std::max(hours, 1e-9));
    out << buf;
    out << "  gauge commands read faster than the gauge allows: " << s.gaugeRateViolations << "\n";
    if (!s.firstRateFinding.empty()) out << "    the first: " << s.firstRateFinding << "\n";
    if (s.threadsLeft != 0) out << "  WARNING: " << s.threadsLeft << " simulated thread(s) outlived the driver\n";
    for (const auto& section : extra) out << section.summaryText;
}

// Writes nothing at all, not even the heading, when the run has no expectations. Each line opens
// with the scenario location from `where`, so a failed one reads like a compiler message.
void WriteExpectations(std::ostream& out, const Rig& rig) {
    if (rig.results().empty()) return;
    size_t held = 0;
    for (const auto& r : rig.results()) held += r.verdict == Verdict::Held;
    out << "Expectations: " << held << " of " << rig.results().size() << " held\n";
    for (const auto& r : rig.results()) {
        const Expectation& e = *r.expectation;
        if (r.verdict == Verdict::Held)
            out << "  ok      " << e.where << ": " << e.text << "  (" << r.seen << " at " << FormatClock(r.decidedAtMs, true) << ")\n";
        else if (r.verdict == Verdict::Failed)
            out << "  FAILED  " << e.where << ": expectation failed: " << e.text << ": saw " << r.seen << " at "
                << FormatClock(r.decidedAtMs, true) << "\n";
        else
            out << "  NOT REACHED  " << e.where << ": " << e.text << " (the run stopped first)\n";
    }
}

// Prints the history ring oldest record first. A file no longer than its header yields no output,
// and WriteHtmlReport relies on that emptiness to say that there is no history file.
void WriteHistoryTable(std::ostream& out, const std::string& fileText) {
    constexpr size_t kHead = 512, kSlot = 256;
    if (fileText.size() <= kHead) return;
    // The header names the slot for the next record: the slots from there on hold the
    // older records (after a wrap), the ones before it the newer.
    size_t next = std::strtoul(fileText.substr(0, 10).c_str(), nullptr, 10);
    std::vector<std::string> slots;
    // A last slot cut short is still taken if it has at least two bytes, enough for the line-break
    // test below; substr shortens it to what is there.
    for (size_t at = kHead; at + 2 <= fileText.size(); at += kSlot) slots.push_back(fileText.substr(at, kSlot));
    // Converts the header's byte offset to a slot index: 768 gives (768 - 512) / 256 = 1. An
    // offset inside the header or between slot boundaries counts as 0, which leaves the file's own
    // order.
    size_t first = next >= kHead && (next - kHead) % kSlot == 0 ? (next - kHead) / kSlot : 0;
    // An index equal to the slot count is allowed, since rotating at the end changes nothing. A
    // larger one would put the iterator past the end, so it falls back to 0.
    if (first > slots.size()) first = 0;
    // With four slots and first = 1 the order becomes 1, 2, 3, 0. Before the ring has wrapped, the
    // slots moved to the front are the unwritten ones, which the loop below skips.
    std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end());
    out << "Battery history (" << slots.size() << " record slots)\n";
    char buf[256];
    std::snprintf(buf, sizeof buf, "  %-16s  %-10s  %-11s  %4s  %4s  %4s  %6s  %6s  %6s\n", "event", "date", "time", "AC",
                  "flag", "%", "mV", "mA", "0.1C");
    out << buf;
    for (const std::string& slot : slots) {
        if (slot.size() < 2 || slot[0] != '\r') continue;  // an empty slot
        std::vector<std::string> cols;
        std::string col;
        // Starts after the two line-break bytes. A column is stored when its closing comma is met,
        // so whatever follows the last comma, such as padding, never becomes a column.
        for (size_t i = 2; i < slot.size(); ++i) {
            if (slot[i] == ',') {
                cols.push_back(col);
                col.clear();
            } else {
                col.push_back(slot[i]);
            }
        }
        // The highest column printed is 24, so this check also keeps the indexing below in range.
        // Because only closed columns count, a record needs at least 26 commas to be shown.
        if (cols.size() < 26) continue;
        // Each field has a precision equal to its width, so an overlong column is cut instead of
        // pushing the others out of line, and the row stays well inside buf.
        std::snprintf(buf, sizeof buf, "  %-16.16s  %-10.10s  %-11.11s  %4.4s  %4.4s  %4.4s  %6.6s  %6.6s  %6.6s\n",
                      cols[0].c_str(), cols[1].c_str(), cols[2].c_str(), cols[14].c_str(), cols[15].c_str(),
                      cols[16].c_str(), cols[20].c_str(), cols[21].c_str(), cols[24].c_str());
        out << buf;
    }
}

namespace {

// The time axis: a round step that gives at most about a dozen ticks, labelled in the
// unit the run's length calls for (minutes, hours, days and hours).
struct TimeTicks {
    // The step must be a whole number of minutes, because Label divides it down to minutes.
    // TicksFor sets it.
    uint64_t stepMs = 60000;
    std::string Label(uint64_t t) const {
        // The unit follows the step first and the tick's own time second. A 30-minute step labels
        // 90 minutes "1 h 30 m"; a 6-hour step labels 2520 minutes "42 h" but 3600 minutes "2 d 12
        // h", since hours alone are used only below two days. Daily or longer steps use days from
        // the start, so their first tick is "0 d".
        const uint64_t m = t / 60000;
        const uint64_t step = stepMs / 60000;
        if (step < 60) return (m >= 60 ? std::to_string(m / 60) + " h " : "") + std::to_string(m % 60) + " m";
        if (step < 1440 && m < 2 * 1440) return std::to_string(m / 60) + " h";
        const uint64_t h = m % 1440 / 60;
        return std::to_string(m / 1440) + " d" + (h ? " " + std::to_string(h) + " h" : "");
    }
};

// Tries the steps in rising order and stops at the first that divides the span into at most 12
// parts. A 24-hour run gets 2-hour steps: one hour would make 24 parts, two hours make exactly 12,
// which is 13 ticks with both ends. A span too long for the whole list keeps the last step, 60
// days, and then has more ticks.
TimeTicks TicksFor(double spanMs) {
    TimeTicks ticks;
    for (uint64_t m : {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440, 2880, 10080, 20160, 43200, 86400}) {
        ticks.stepMs = m * 60000;
        if (spanMs / static_cast<double>(ticks.stepMs) <= 12) break;
    }
    return ticks;
}

// Colours repeat after the sixth fault. The index is the order in which the chart first saw the
// fault, so the lane and the list of names below the axis agree on a colour.
const char* FaultColour(size_t index) {
    static const char* const kColours[] = {"#c0392b", "#e67e22", "#8e44ad", "#b03a76", "#7f8c8d", "#a04000"};
    return kColours[index % (sizeof kColours / sizeof kColours[0])];
}

// Splits at '+' and drops empty pieces, so "a++b" gives two names and an empty string gives none.
std::vector<std::string> SplitNames(const std::string& joined) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < joined.size()) {
        size_t plus = joined.find('+', at);
        if (plus == std::string::npos) plus = joined.size();
        if (plus > at) names.push_back(joined.substr(at, plus - at));
        at = plus + 1;
    }
    return names;
}

}  // namespace

// Draws the whole chart as one SVG element. SVG paints in document order, so the sequence here is
// also the layering: shading, then grid lines, then the tracks' curves, and the markers late so
// that they lie on top. The points and the markers are taken to be in time order, since runs and
// groups are found by looking at neighbours.
void WriteSvgChart(std::ostream& out, const Scenario& scenario, const Rig& rig) {
    const auto& pts = rig.chart();
    const auto& markers = rig.markers();
    // Everything is in viewBox units. The margins leave 1092 units for the plot, with the scale
    // numbers and lane names standing in the left one.
    const double W = 1200, left = 84, right = 24, plotW = W - left - right;
    // Above the tracks, the markers' numbers in four staggered rows.
    constexpr int kNumberRows = 4;
    const double numberRowH = 12, numbersTop = 46;
    // Each track's name and legend stand above its frame, clear of its lines.
    const double top = numbersTop + kNumberRows * numberRowH + 20;
    // The positions below are chained, each from the one above, so changing one height moves
    // everything under it. With these values the tracks begin at 114, 310, 426 and 572 and the
    // lanes at 678.
    const double hSoc = 170, hV = 90, hMa = 120, hT = 80, gap = 26, strip = 16, laneGap = 5;
    const double ySocTop = top, yVTop = ySocTop + hSoc + gap, yMaTop = yVTop + hV + gap, yTTop = yMaTop + hMa + gap;
    const double yLanes = yTTop + hT + gap;
    // Must match the number of lane calls below: axisY and all that stands under the axis are
    // derived from it.
    constexpr int kLanes = 6;
    auto laneY = [&](int lane) { return yLanes + lane * (strip + laneGap); };
    const double axisY = laneY(kLanes);
    // The longer of the planned and the simulated time, so an interrupted run keeps the full
    // planned axis and shows how far it got. The minimum of 1 protects the division in x().
    const double span = static_cast<double>(std::max<uint64_t>(std::max(scenario.lengthMs, rig.summary().simulatedMs), 1));
    // Maps a time to a horizontal position; anything later than the span is held at the right
    // edge.
    auto x = [&](uint64_t ms) { return left + plotW * std::min(1.0, static_cast<double>(ms) / span); };

    // Every fault name seen, in the order first seen, with its first time.
    std::vector<std::pair<std::string, uint64_t>> faults;
    for (const auto& p : pts)
        for (const auto& name : SplitNames(p.faultsSeen))
            if (std::none_of(faults.begin(), faults.end(), [&](const auto& f) { return f.first == name; }))
                faults.emplace_back(name, p.timeMs);
    // The names looked up come from the same points that filled `faults`, so the final return is
    // just a fallback for the compiler and the reader.
    auto faultIndex = [&](const std::string& name) {
        for (size_t i = 0; i < faults.size(); ++i)
            if (faults[i].first == name) return i;
        return size_t{0};
    };

    // The legend of the markers: numbered entries in three columns, below the axis.
    const double faultLineY = axisY + 32;
    const double legendTop = faultLineY + 22, legendRowH = 14, legendColW = plotW / 3;
    // Rounds up: 7 markers need 3 rows of three columns. The picture's height follows from this,
    // so a run with many markers gets a taller chart instead of a crowded legend.
    const size_t legendRows = (markers.size() + 2) / 3;
    const double H = legendTop + 16 + static_cast<double>(legendRows) * legendRowH + (rig.markersLeftOut() ? 18 : 0) + 12;

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\" width=\"" << W << "\" height=\"" << H
        << "\" viewBox=\"0 0 " << W << " " << H << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << left << "\" y=\"20\" font-size=\"15\">battsim: " << XmlEscape(scenario.name) << " - "
        << XmlEscape(scenario.description) << "</text>\n";
    out << "<text x=\"" << left << "\" y=\"36\" fill=\"#555\">virtual time since boot; shaded: external power; "
           "numbered lines: the script's actions (red) and what the driver or the system did (purple), listed below</text>\n";

    // Draws a track's border and its heading. The legend's start is estimated from the label's
    // length at 7.5 units a character, because the width of rendered text is not known here.
    auto frame = [&](double y0, double h, const std::string& label, const std::string& legend) {
        out << "<rect class=\"track\" data-track=\"" << XmlEscape(label) << "\" x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << plotW << "\" height=\"" << h
            << "\" fill=\"none\" stroke=\"#888\"/>\n";
        out << "<text x=\"" << left << "\" y=\"" << y0 - 5 << "\" fill=\"#333\" font-weight=\"bold\">" << label
            << "</text>\n";
        out << "<text x=\"" << left + label.size() * 7.5 + 8 << "\" y=\"" << y0 - 5 << "\" fill=\"#555\">"
            << XmlEscape(legend) << "</text>\n";
    };
    // External power, shaded over the charge track.
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
        if (!pts[i].externalPower) continue;
        // Joins neighbouring powered points into one rectangle, which ends where the first
        // unpowered point begins. A run that lasts to the final point ends at that point's time,
        // and the minimum width keeps a single point visible.
        size_t j = i;
        while (j + 1 < pts.size() && pts[j + 1].externalPower) ++j;
        const uint64_t end = j + 1 < pts.size() ? pts[j + 1].timeMs : pts[j].timeMs;
        out << "<rect x=\"" << x(pts[i].timeMs) << "\" y=\"" << ySocTop << "\" width=\""
            << std::max(0.5, x(end) - x(pts[i].timeMs)) << "\" height=\"" << hSoc << "\" fill=\"#fff3c4\"/>\n";
        i = j;
    }
    // Grid lines are drawn before the curves, so they stay behind them, and run from the top of
    // the tracks through the lanes to the axis.
    const TimeTicks ticks = TicksFor(span);
    for (uint64_t t = 0; t <= static_cast<uint64_t>(span); t += ticks.stepMs) {
        out << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << top << "\" y2=\"" << axisY
            << "\" stroke=\"#e8e8e8\"/>\n";
        out << "<text class=\"tick\" x=\"" << x(t) << "\" y=\"" << axisY + 14 << "\" text-anchor=\"middle\">"
            << ticks.Label(t) << "</text>\n";
    }
    // A numeric track: polylines through the points `use` accepts, and its scale.
    struct Scale {
        // The ends must differ, because yOf divides by hi - lo. The margins applied to the
        // computed scales below guarantee it.
        double lo, hi;
    };
    // SVG's y grows downwards, hence the 1.0 minus. On the charge track (top 114, height 170,
    // scale 0 to 100) a value of 75 lands at 114 + 170 * 0.25 = 156.5. Values outside the scale
    // are held at the frame.
    auto yOf = [](double y0, double h, Scale sc, double v) {
        return y0 + h * (1.0 - (std::clamp(v, sc.lo, sc.hi) - sc.lo) / (sc.hi - sc.lo));
    };
    auto line = [&](const char* name, double y0, double h, Scale sc, const char* colour, double width, auto value,
                    auto use) {
        // Tells whether a polyline's points attribute is still being written. A point that `use`
        // rejects closes the element, so the curve shows a gap there instead of a straight bridge
        // across the missing time.
        bool open = false;
        for (const auto& p : pts) {
            if (!use(p)) {
                if (open) out << "\"/>\n";
                open = false;
                continue;
            }
            if (!open)
                out << "<polyline class=\"" << name << "\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\""
                    << width << "\" points=\"";
            open = true;
            out << x(p.timeMs) << "," << yOf(y0, h, sc, value(p)) << " ";
        }
        if (open) out << "\"/>\n";
    };
    // Writes steps + 1 numbers from lo to hi; two steps on 0 to 100 give 0, 50 and 100. Grid lines
    // are left out at both ends, where the frame already has its edges.
    auto scale = [&](double y0, double h, Scale sc, int steps, const char* colour) {
        for (int k = 0; k <= steps; ++k) {
            const double v = sc.lo + (sc.hi - sc.lo) * k / steps;
            const double yy = yOf(y0, h, sc, v);
            out << "<text class=\"scale\" x=\"" << left - 6 << "\" y=\"" << yy + 4 << "\" text-anchor=\"end\" fill=\""
                << colour << "\">" << static_cast<long>(std::lround(v)) << "</text>\n";
            if (k > 0 && k < steps)
                out << "<line x1=\"" << left << "\" x2=\"" << left + plotW << "\" y1=\"" << yy << "\" y2=\"" << yy
                    << "\" stroke=\"#f0f0f0\"/>\n";
        }
    };
    // While the device is suspended or the battery is not reported, the driver's values are not
    // plotted; the pack's own curve goes on as long as a pack is present. These two tests also
    // decide which values count towards the scales below.
    auto driverShown = [](const ChartPoint& p) { return p.batteryReported && !p.suspended; };
    auto packShown = [](const ChartPoint& p) { return p.packPresent; };

    frame(ySocTop, hSoc, "charge %", "green: the driver's BatteryLifePercent; grey: the pack's own state of charge");
    scale(ySocTop, hSoc, {0, 100}, 2, "#333");
    line("pack-soc", ySocTop, hSoc, {0, 100}, "#aaa", 1.5, [](const ChartPoint& p) { return p.packSoc; }, packShown);
    line("driver-percent", ySocTop, hSoc, {0, 100}, "#1a7f37", 1.5, [](const ChartPoint& p) { return p.percent; }, driverShown);

    // Scales with room around the values, so that a steady line never lies on a frame.
    double vLo = 1e9, vHi = -1e9, aLo = 0, aHi = 0, tLo = 1e9, tHi = -1e9;
    for (const auto& p : pts) {
        if (driverShown(p)) {
            vLo = std::min(vLo, p.mv), vHi = std::max(vHi, p.mv);
            aLo = std::min(aLo, p.ma), aHi = std::max(aHi, p.ma);
            tLo = std::min(tLo, p.degC), tHi = std::max(tHi, p.degC);
        }
        if (packShown(p)) {
            aLo = std::min(aLo, p.packMa), aHi = std::max(aHi, p.packMa);
            tLo = std::min(tLo, p.packC), tHi = std::max(tHi, p.packC);
        }
    }
    // With no reading at all the limits are still inverted, so plausible defaults give the empty
    // track a scale.
    if (vLo > vHi) vLo = 3300, vHi = 4200;
    if (tLo > tHi) tLo = 20, tHi = 30;
    // Widens by the margin, then rounds outwards to a round number: 3712 to 4105 mV becomes 3600
    // to 4200.
    const Scale mv{std::floor((vLo - 20) / 100) * 100, std::ceil((vHi + 20) / 100) * 100};
    // Currents from -820 to 310 mA become -1000 to 500. Without any current the margin alone gives
    // -250 to 250, so the two ends still differ.
    const Scale ma{std::floor((aLo - 50) / 250) * 250, std::ceil((aHi + 50) / 250) * 250};
    const Scale dc{std::floor((tLo - 1) / 5) * 5, std::ceil((tHi + 1) / 5) * 5};

    frame(yVTop, hV, "mV", "the driver's BatteryVoltage");
    scale(yVTop, hV, mv, 2, "#8e44ad");
    line("driver-mv", yVTop, hV, mv, "#8e44ad", 1.5, [](const ChartPoint& p) { return p.mv; }, driverShown);

    frame(yMaTop, hMa, "mA", "blue: the driver's BatteryCurrent (a magnitude); grey: the pack's own (+ into the pack)");
    scale(yMaTop, hMa, ma, 4, "#0b5cad");
    // Zero need not fall on a grid line: a scale of -1000 to 500 in four steps has lines at -625,
    // -250 and 125. It therefore gets a dashed line of its own.
    const double zeroY = yOf(yMaTop, hMa, ma, 0);
    out << "<line class=\"zero\" x1=\"" << left << "\" x2=\"" << left + plotW << "\" y1=\"" << zeroY << "\" y2=\"" << zeroY
        << "\" stroke=\"#333\" stroke-width=\"1\" stroke-dasharray=\"6 3\"><title>0 mA</title></line>\n";
    // The pack's curve goes first, so where the two coincide the driver's lies on top. The charge
    // and temperature tracks do the same.
    line("pack-ma", yMaTop, hMa, ma, "#999", 1.5, [](const ChartPoint& p) { return p.packMa; }, packShown);
    line("driver-ma", yMaTop, hMa, ma, "#0b5cad", 1.5, [](const ChartPoint& p) { return p.ma; }, driverShown);

    frame(yTTop, hT, "degC", "red: the driver's BatteryTemperature; pink: the pack's own");
    scale(yTTop, hT, dc, 2, "#c0392b");
    line("pack-c", yTTop, hT, dc, "#f1a9a0", 1.5, [](const ChartPoint& p) { return p.packC; }, packShown);
    line("driver-c", yTTop, hT, dc, "#c0392b", 1.5, [](const ChartPoint& p) { return p.degC; }, driverShown);

    // Lanes: runs of equal values as rectangles, the value in the tooltip and, where
    // there is room, as a label.
    auto lane = [&](int index, const char* name, auto valueOf, auto colourOf, const std::string& quiet) {
        const double y0 = laneY(index);
        out << "<g class=\"lane\" data-lane=\"" << name << "\">\n";
        out << "<text x=\"" << left - 6 << "\" y=\"" << y0 + 12 << "\" text-anchor=\"end\" fill=\"#333\">" << name
            << "</text>\n";
        double labelEnd = -1e9;
        for (size_t i = 0; i < pts.size(); ++i) {
            const std::string v = valueOf(pts[i]);
            size_t j = i;
            while (j + 1 < pts.size() && valueOf(pts[j + 1]) == v) ++j;
            // A run ends where the next value begins, and the last one is drawn to the end of the
            // axis. The minimum width of 0.6 keeps a very short state from vanishing.
            const uint64_t end = j + 1 < pts.size() ? pts[j + 1].timeMs : static_cast<uint64_t>(span);
            const double x0 = x(pts[i].timeMs), w = std::max(0.6, x(end) - x0);
            out << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << w << "\" height=\"" << strip << "\" fill=\""
                << colourOf(pts[i]) << "\"><title>" << XmlEscape(v) << " from " << FormatClock(pts[i].timeMs)
                << "</title></rect>\n";
            // Text width is estimated at 6 units a character plus 6 of padding: "adapter" needs
            // 48. The label is left out unless the rectangle is wider than that, and the tooltip
            // carries the value either way.
            const double textW = v.size() * 6.0 + 6;
            if (v != quiet && x0 >= labelEnd && x0 + textW <= left + plotW && w > textW) {
                out << "<text x=\"" << x0 + 3 << "\" y=\"" << y0 + 12 << "\" font-size=\"10\">" << XmlEscape(v) << "</text>\n";
                labelEnd = x0 + textW;
            }
            i = j;
        }
        out << "</g>\n";
    };
    lane(0, "source", [](const ChartPoint& p) { return p.source; }, [](const ChartPoint& p) { return SourceColour(p.source); },
         "none");
    lane(1, "charger", [](const ChartPoint& p) { return std::string(p.suspended ? "asleep" : ChargerStateName(p.charger)); },
         [](const ChartPoint& p) { return std::string(p.suspended ? "#555" : ChargerColour(p.charger)); }, "no-source");
    lane(2, "faults", [](const ChartPoint& p) { return p.faultsSeen.empty() ? std::string("none") : p.faultsSeen; },
         [&](const ChartPoint& p) {
             // Several faults at once share one rectangle, coloured after the first name in the
             // joined text. Its tooltip still names them all.
             return std::string(p.faultsSeen.empty() ? "#f4f4f4" : FaultColour(faultIndex(SplitNames(p.faultsSeen)[0])));
         },
         "none");
    lane(3, "LED1 green", [](const ChartPoint& p) { return std::string(p.greenLit ? "lit" : "off"); },
         [](const ChartPoint& p) { return std::string(p.greenLit ? "#2ca02c" : "#f4f4f4"); }, "off");
    lane(4, "LED4 red", [](const ChartPoint& p) { return std::string(p.redLit ? "lit" : "off"); },
         [](const ChartPoint& p) { return std::string(p.redLit ? "#d62728" : "#f4f4f4"); }, "off");
    lane(5, "suspend", [](const ChartPoint& p) { return std::string(p.suspendSeen ? "asleep" : "awake"); },
         [](const ChartPoint& p) { return std::string(p.suspendSeen ? "#555" : "#f4f4f4"); }, "awake");

    // Every fault's name, with its colour and when it was first seen, whatever the room.
    out << "<text class=\"faults-seen\" x=\"" << left << "\" y=\"" << faultLineY << "\" fill=\"#333\">faults seen:";
    if (faults.empty()) out << " none";
    for (size_t i = 0; i < faults.size(); ++i)
        out << (i ? ", " : " ") << "<tspan fill=\"" << FaultColour(i) << "\" font-weight=\"bold\">" << XmlEscape(faults[i].first)
            << "</tspan> from " << FormatClock(faults[i].second);
    out << "</text>\n";

    // Markers: a dashed line each with its number above the tracks, in the first of four
    // rows where it does not cover the number before; markers at one spot whose numbers
    // do not all fit share one label ("6-11"). The legend below lists every one.
    std::vector<double> rowEnd(kNumberRows, -1e9);
    // Finds the first row with room for a label centred at mx, books it and returns its index, or
    // returns -1 and leaves `ends` alone. A label "12" is taken as 16 wide, so at 500 it covers
    // 492 to 508, and the next in that row must start at 510 or later.
    auto place = [&](std::vector<double>& ends, double mx, const std::string& label) {
        const double w = label.size() * 6.5 + 3;
        for (int r = 0; r < kNumberRows; ++r) {
            if (mx - w / 2 < ends[r] + 2) continue;
            ends[r] = mx + w / 2;
            return r;
        }
        return -1;
    };
    // `tip` is written as it is, so the caller must already have escaped it.
    auto number = [&](size_t i, double mx, int row, const std::string& label, const std::string& tip) {
        out << "<text class=\"marker-number\" x=\"" << mx << "\" y=\"" << numbersTop + (row + 1) * numberRowH - 2
            << "\" text-anchor=\"middle\" fill=\"" << (markers[i].byDriver ? "#7d3c98" : "#c0392b")
            << "\" font-weight=\"bold\">" << label << "<title>" << tip << "</title></text>\n";
    };
    for (size_t i = 0; i < markers.size();) {
        // A group is the run of markers lying less than 2 units from its first one, measured from
        // that first marker and not from neighbour to neighbour, so a dense series cannot grow
        // into one endless group.
        const double mx = x(markers[i].timeMs);
        size_t j = i;
        while (j + 1 < markers.size() && x(markers[j + 1].timeMs) - mx < 2) ++j;
        std::string tips;
        for (size_t k = i; k <= j; ++k) {
            const Marker& m = markers[k];
            const std::string tip = std::to_string(k + 1) + ". " + FormatClock(m.timeMs, true) + " " + XmlEscape(m.text);
            tips += (tips.empty() ? "" : "\n") + tip;
            // The dashed line is drawn for each marker whether or not its number finds room above.
            out << "<line class=\"marker\" x1=\"" << x(m.timeMs) << "\" x2=\"" << x(m.timeMs) << "\" y1=\"" << top
                << "\" y2=\"" << axisY << "\" stroke=\"" << (m.byDriver ? "#7d3c98" : "#c0392b")
                << "\" stroke-opacity=\"0.55\" stroke-dasharray=\"4 3\"><title>" << tip << "</title></line>\n";
        }
        // Placement is tried on a copy. If one number of the group does not fit, the rows booked
        // for the others must not count, or they would block the shared label.
        std::vector<double> trial = rowEnd;
        std::vector<int> rows;
        for (size_t k = i; k <= j; ++k) rows.push_back(place(trial, x(markers[k].timeMs), std::to_string(k + 1)));
        if (std::find(rows.begin(), rows.end(), -1) == rows.end()) {
            rowEnd = trial;
            for (size_t k = i; k <= j; ++k)
                number(k, x(markers[k].timeMs), rows[k - i], std::to_string(k + 1),
                       std::to_string(k + 1) + ". " + FormatClock(markers[k].timeMs, true) + " " + XmlEscape(markers[k].text));
        } else {
            // Numbers are counted from 1, so i = 5 and j = 10 read "6-11", in the first marker's
            // colour and with all the tips. If even this finds no row, no number is drawn. A lone
            // marker that failed above fails here too, because "6-6" is wider than "6".
            const std::string label = std::to_string(i + 1) + "-" + std::to_string(j + 1);
            if (const int row = place(rowEnd, mx, label); row >= 0) number(i, mx, row, label, tips);
        }
        i = j + 1;
    }
    out << "<text x=\"" << left << "\" y=\"" << legendTop << "\" fill=\"#333\" font-weight=\"bold\">markers</text>\n";
    // Estimated at 6 units a character after 90 are set aside for the number and the clock: (364 -
    // 90) / 6 gives 45.
    const size_t maxChars = static_cast<size_t>((legendColW - 90) / 6.0);
    for (size_t i = 0; i < markers.size(); ++i) {
        const Marker& m = markers[i];
        // The legend fills column by column. With 3 rows, the fifth marker (i = 4) stands in the
        // second column, second row.
        const double lx = left + static_cast<double>(i / std::max<size_t>(legendRows, 1)) * legendColW;
        const double ly = legendTop + 16 + static_cast<double>(i % std::max<size_t>(legendRows, 1)) * legendRowH;
        // Cuts before escaping, so an entity such as "&amp;" is never split. The tooltip keeps the
        // full text.
        const std::string text = m.text.size() > maxChars ? m.text.substr(0, maxChars - 3) + "..." : m.text;
        out << "<text class=\"legend\" x=\"" << lx << "\" y=\"" << ly << "\" fill=\"" << (m.byDriver ? "#7d3c98" : "#c0392b")
            << "\"><tspan font-weight=\"bold\">" << i + 1 << "</tspan> " << FormatClock(m.timeMs) << " " << XmlEscape(text)
            << "<title>" << XmlEscape(m.text) << "</title></text>\n";
    }
    if (rig.markersLeftOut())
        out << "<text x=\"" << left << "\" y=\"" << legendTop + 16 + static_cast<double>(legendRows) * legendRowH + 4
            << "\" fill=\"#555\">" << rig.markersLeftOut() << " later marker(s) left out; the timeline has them</text>\n";
    out << "</svg>\n";
}

const char* ToolVersion() { return BATTSIM_VERSION; }

// The cases are ranked: an interrupted run is reported as such even if expectations failed, then
// come failed or unreached expectations, then threads left over, and only then a pass.
// WriteHtmlReport picks its colour by the leading word "PASSED", so that word must stay at the
// start of the passing texts and of no other.
std::string OverallVerdict(const Rig& rig) {
    size_t held = 0, failed = 0, notReached = 0;
    for (const auto& r : rig.results()) {
        held += r.verdict == Verdict::Held;
        failed += r.verdict == Verdict::Failed;
        notReached += r.verdict == Verdict::NotReached;
    }
    const size_t all = rig.results().size();
    const RunSummary& s = rig.summary();
    std::string counts = std::to_string(held) + " of " + std::to_string(all) + " expectation(s) held";
    if (s.interrupted) return "INTERRUPTED: the run stopped at " + FormatClock(s.simulatedMs) + "; " + counts;
    // An expectation that was not reached fails the run by itself: with 2 of 5 unreached and the
    // rest held, the text is "FAILED: 0 of 5 expectation(s) failed, 2 not reached".
    if (failed || notReached) {
        std::string out = "FAILED: " + std::to_string(failed) + " of " + std::to_string(all) + " expectation(s) failed";
        if (notReached) out += ", " + std::to_string(notReached) + " not reached";
        if (s.threadsLeft) out += "; " + std::to_string(s.threadsLeft) + " simulated thread(s) outlived the driver";
        return out;
    }
    if (s.threadsLeft) return "FAILED: " + std::to_string(s.threadsLeft) + " simulated thread(s) outlived the driver; " + counts;
    return all ? "PASSED: " + counts : "PASSED: the scenario states no expectations; the driver unloaded cleanly";
}

// Returns an empty string when the text starts like a history file, else a clause that can follow
// the file's name. Only the header's first 24 bytes are examined, not the records.
std::string HistoryFileProblem(const std::string& text) {
    constexpr size_t kHeader = 24;
    if (text.empty()) return "it is empty";
    if (text.size() < kHeader) return "it is shorter than the 24-byte header";
    // The length test above has to come first, since this reads at fixed offsets without checking
    // them. Comparing with '0' and '9' is defined for every char value, which std::isdigit is not
    // for negative ones.
    auto digits = [&](size_t from, size_t count) {
        return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(from + count),
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    // The layout is ten digits at 0, " LINE:" at 10, seven digits at 16 and a space at 23, which
    // together make the 24 bytes.
    if (!digits(0, 10) || text.compare(10, 6, " LINE:") != 0 || !digits(16, 7) || text[23] != ' ')
        return "it does not start with a header such as \"0000000768 LINE:0000003 \"";
    return "";
}

// Builds the whole document in memory and writes it at the end, so an exception from the JSON
// library on the way leaves the stream untouched. The library's default object type sorts its
// keys, so the order of the assignments here does not show in the output.
void WriteJson(std::ostream& out, const Scenario& scenario, const Rig& rig, int exitCode, const ReportSections& extra) {

    using nlohmann::json;
    const RunSummary& s = rig.summary();
    json j;
    j["tool"] = "battsim";
    j["version"] = ToolVersion();
    j["scenario"] = scenario.name;
    j["description"] = scenario.description;
    j["lengthMs"] = scenario.lengthMs;
    j["exitCode"] = exitCode;
    j["verdict"] = OverallVerdict(rig);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array. The entries of the lists below depend on the same rule.
    j["summary"] = {
        {"simulatedMs", s.simulatedMs},
        {"wallSeconds", s.wallSeconds},
        {"readings", s.readings},
        {"interrupted", s.interrupted},
        {"startPercent", s.startPercent},
        {"endPercent", s.endPercent},
        {"endPackSoc", s.endPackSoc},
        {"externalPowerMs", s.externalPowerMs},
        {"onlineMs", s.onlineMs},
        {"chargingMs", s.chargingMs},
        {"suspendedMs", s.suspendedMs},
        {"suspends", s.suspends},
        {"criticalSuspends", s.criticalSuspends},
        {"hdqTransactions", s.hdqTransactions},
        {"i2cTransactions", s.i2cTransactions},
        {"gaugeRateViolations", s.gaugeRateViolations},
        {"threadsLeft", s.threadsLeft},
    };
    size_t held = 0, failed = 0, notReached = 0;
    json list = json::array();
    for (const auto& r : rig.results()) {
        const Expectation& e = *r.expectation;
        held += r.verdict == Verdict::Held;
        failed += r.verdict == Verdict::Failed;
        notReached += r.verdict == Verdict::NotReached;
        list.push_back({{"where", e.where},
                        {"text", e.text},
                        {"atMs", e.atMs},
                        {"result", VerdictName(r.verdict)},
                        {"decidedAtMs", r.decidedAtMs},
                        {"seen", r.seen}});
    }
    j["counts"] = {{"expectations", rig.results().size()}, {"held", held}, {"failed", failed}, {"notReached", notReached}};
    j["expectations"] = list;
    json findings = json::array();
    for (const auto& f : s.rateFindings) {
        char command[8];
        std::snprintf(command, sizeof command, "0x%02X", f.command);
        findings.push_back({{"timeMs", f.timeMs}, {"time", FormatClock(f.timeMs, true)}, {"command", command},
                            {"readsInWindow", f.readsInWindow}});
    }
    j["rateFindings"] = findings;
    // The run counts all violations but may keep fewer findings: 120 counted and 50 kept gives 70.
    // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge number.
    j["rateFindingsLeftOut"] = s.gaugeRateViolations > s.rateFindings.size() ? s.gaugeRateViolations - s.rateFindings.size() : 0;
    json markers = json::array();
    for (const auto& m : rig.markers())
        markers.push_back({{"timeMs", m.timeMs}, {"byDriver", m.byDriver}, {"text", m.text}});
    j["events"] = markers;
    j["eventsLeftOut"] = rig.markersLeftOut();
    // A section without a key has nothing for the JSON. For the others jsonText must be valid
    // JSON, since parse throws otherwise, and the key must differ from those set above, because
    // the assignment would replace them.
    for (const auto& section : extra)
        if (!section.jsonKey.empty()) j[section.jsonKey] = json::parse(section.jsonText);
    out << j.dump(2) << "\n";
}


// Each expectation becomes a test case, plus one more for the driver's unloading, so a scenario
// without expectations still yields a test. An expectation not reached counts as a failure and not
// as skipped: with 3 of 5 held and no threads left, the file says 6 tests and 2 failures.
void WriteJunit(std::ostream& out, const Scenario& scenario, const Rig& rig) {
    size_t failures = 0;
    for (const auto& r : rig.results()) failures += r.verdict != Verdict::Held;
    const RunSummary& s = rig.summary();
    // The totals stand in the opening tags, so they have to be known before the first case is
    // written, and they must agree with the failure elements below.
    const size_t tests = rig.results().size() + 1;
    failures += s.threadsLeft != 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", s.wallSeconds);
    // Already escaped here, so it goes into the attributes below without another pass.
    const std::string suite = XmlEscape(scenario.name);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"battsim\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\"0\" time=\""
        << seconds << "\">\n";
    out << "  <testsuite name=\"" << suite << "\" tests=\"" << tests << "\" failures=\"" << failures
        << "\" errors=\"0\" skipped=\"0\" time=\"" << seconds << "\">\n";
    out << "    <properties><property name=\"version\" value=\"" << ToolVersion() << "\"/>"
        << "<property name=\"simulatedMs\" value=\"" << s.simulatedMs << "\"/></properties>\n";
    for (const auto& r : rig.results()) {
        const Expectation& e = *r.expectation;
        // "file:line": the file and line attributes CI tools link to.
        const size_t colon = e.where.rfind(':');
        // Searching from the right keeps a drive letter's colon in the file name:
        // "C:\runs\a.txt:12" splits into "C:\runs\a.txt" and "12". With no colon the whole text is
        // the file and the line attribute is omitted.
        const std::string file = colon == std::string::npos ? e.where : e.where.substr(0, colon);
        const std::string line = colon == std::string::npos ? "" : e.where.substr(colon + 1);
        out << "    <testcase classname=\"battsim." << suite << "\" name=\"" << XmlEscape(e.where + ": " + e.text)
            << "\" file=\"" << XmlEscape(file) << "\"" << (line.empty() ? "" : " line=\"" + XmlEscape(line) + "\"")
            << " time=\"0\">";
        if (r.verdict == Verdict::Failed) {
            const std::string message = "expectation failed: " + e.text + ": saw " + r.seen + " at " +
                                        FormatClock(r.decidedAtMs, true);
            out << "\n      <failure type=\"expectation\" message=\"" << XmlEscape(message) << "\">"
                << XmlEscape(e.where + ": " + message) << "</failure>\n    ";
        } else if (r.verdict == Verdict::NotReached) {
            const std::string message = "not reached: the run stopped at " + FormatClock(s.simulatedMs) + " first";
            out << "\n      <failure type=\"not-reached\" message=\"" << XmlEscape(message) << "\">"
                << XmlEscape(e.where + ": " + e.text + ": " + message) << "</failure>\n    ";
        }
        out << "</testcase>\n";
    }
    // The extra case counted in `tests`. It is written whether it passes or not, and leftover
    // threads give it its failure element.
    out << "    <testcase classname=\"battsim." << suite << "\" name=\"the driver unloads and no simulated thread outlives it\" time=\"0\">";
    if (s.threadsLeft)
        out << "\n      <failure type=\"threads-left\" message=\"" << s.threadsLeft
            << " simulated thread(s) outlived the driver\"/>\n    ";
    out << "</testcase>\n  </testsuite>\n</testsuites>\n";
}

namespace {
// The chart's zoom: the mouse wheel zooms about the pointer, a drag pans, a double click
// or the reset button shows it whole; all by changing the SVG's viewBox.
constexpr const char* kZoomScript = R"(<script>
(function () {
  var svg = document.getElementById('chart');
  if (!svg) return;
  var whole = svg.getAttribute('viewBox').split(' ').map(Number), box = whole.slice();
  function show() { svg.setAttribute('viewBox', box.join(' ')); }
  function at(e) { var r = svg.getBoundingClientRect();
    return [box[0] + (e.clientX - r.left) / r.width * box[2], box[1] + (e.clientY - r.top) / r.height * box[3]]; }
  function zoom(f, p) { var w = Math.min(whole[2], Math.max(whole[2] / 64, box[2] * f)), h = w * whole[3] / whole[2];
    box = [p[0] - (p[0] - box[0]) * w / box[2], p[1] - (p[1] - box[1]) * h / box[3], w, h]; show(); }
  svg.addEventListener('wheel', function (e) { e.preventDefault(); zoom(e.deltaY < 0 ? 0.8 : 1.25, at(e)); }, {passive: false});
  var drag = null;
  svg.addEventListener('mousedown', function (e) { drag = at(e); });
  window.addEventListener('mouseup', function () { drag = null; });
  svg.addEventListener('mousemove', function (e) { if (!drag) return; var p = at(e);
    box[0] += drag[0] - p[0]; box[1] += drag[1] - p[1]; show(); });
  svg.addEventListener('dblclick', function () { box = whole.slice(); show(); });
  function centre() { return [box[0] + box[2] / 2, box[1] + box[3] / 2]; }
  document.getElementById('zoom-in').onclick = function () { zoom(0.5, centre()); };
  document.getElementById('zoom-out').onclick = function () { zoom(2, centre()); };
  document.getElementById('zoom-reset').onclick = function () { box = whole.slice(); show(); };
})();
</script>
)";
}  // namespace

// `history` is the raw text of the history file and may be empty. Section html is inserted
// unescaped, so whoever fills a section must supply finished markup; its summaryText, on the other
// hand, must be plain text, because it is escaped here with the rest of the summary.
void WriteHtmlReport(std::ostream& out, const Scenario& scenario, const Rig& rig, const std::string& history,
                     const ReportSections& extra) {
    std::ostringstream svg, summary, expectations, table;
    WriteSvgChart(svg, scenario, rig);
    WriteSummary(summary, scenario, rig, extra);
    WriteHistoryTable(table, history);
    const std::string verdict = OverallVerdict(rig);
    // rfind with position 0 is a prefix test, so an interrupted run takes the failure colours too.
    const char* verdictClass = verdict.rfind("PASSED", 0) == 0 ? "pass" : "fail";
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>battsim: "
        << XmlEscape(scenario.name) << "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:24px;color:#222;max-width:1240px}"
           "h1{font-size:20px}h2{font-size:16px;margin-top:28px}"
           "pre{background:#f7f7f7;padding:10px;font-size:12px;line-height:1.35;white-space:pre-wrap;"
           "overflow-wrap:anywhere}"
           "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}"
           ".held{color:#1a7f37;font-weight:bold}.failed{color:#c0392b;font-weight:bold}.nr{color:#b07000;font-weight:bold}"
           ".verdict{font-size:18px;font-weight:bold;padding:10px 14px;border-radius:4px}"
           ".verdict.pass{background:#e3f4e8;color:#1a7f37}.verdict.fail{background:#fbe5e2;color:#c0392b}"
           ".chart{border:1px solid #ddd;overflow:hidden}.chart svg{width:100%;height:auto;display:block;cursor:grab}"
           ".zoom button{margin-right:6px}"
           ".timeline{max-height:640px;overflow-y:auto;background:#f7f7f7;padding:10px;font:12px/1.35 monospace}"
           ".timeline div{white-space:pre-wrap;overflow-wrap:anywhere;padding-left:14ch;text-indent:-14ch}\n"
           "</style></head><body>\n";
    out << "<h1>battsim: " << XmlEscape(scenario.name) << "</h1>\n";
    out << "<p class=\"verdict " << verdictClass << "\" id=\"verdict\">" << XmlEscape(verdict) << "</p>\n";
    out << "<p>" << XmlEscape(scenario.description) << "</p>\n";
    out << "<p class=\"zoom\"><button id=\"zoom-in\">zoom in</button><button id=\"zoom-out\">zoom out</button>"
           "<button id=\"zoom-reset\">whole run</button> or the mouse wheel on the chart; drag to move; double-click "
           "shows the whole run</p>\n";
    // The SVG goes in without escaping because WriteSvgChart has escaped the text it embeds. Its
    // id "chart" is the one the zoom script looks up, so a page can hold only one.
    out << "<div class=\"chart\">\n" << svg.str() << "</div>\n";
    std::string summaryText = summary.str();
    // If there were no newline, npos + 1 would wrap to 0 and nothing would be erased.
    summaryText.erase(0, summaryText.find('\n') + 1);  // the page has its own heading
    out << "<h2>Summary</h2>\n<pre>" << XmlEscape(summaryText) << "</pre>\n";
    out << "<h2>Expectations</h2>\n";
    if (rig.results().empty()) {
        out << "<p>The scenario states no expectations.</p>\n";
    } else {
        out << "<table><tr><th>line</th><th>expectation</th><th>result</th><th>seen</th><th>at</th></tr>\n";
        for (const auto& r : rig.results()) {
            const char* cls = r.verdict == Verdict::Held ? "held" : r.verdict == Verdict::Failed ? "failed" : "nr";
            out << "<tr><td>" << XmlEscape(r.expectation->where) << "</td><td>" << XmlEscape(r.expectation->text)
                << "</td><td class=\"" << cls << "\">" << VerdictName(r.verdict) << "</td><td>" << XmlEscape(r.seen)
                << "</td><td>" << FormatClock(r.decidedAtMs, true) << "</td></tr>\n";
        }
        out << "</table>\n";
    }
    for (const auto& section : extra) out << section.html;
    out << "<h2>Timeline</h2>\n";
    // The page shows only the rows the rig kept, so the note tells the reader that the start of a
    // long run is missing here.
    if (rig.rowsLeftOut() > 0)
        out << "<p>The first " << rig.rowsLeftOut() << " rows are left out here; the last " << rig.keptRows().size()
            << " follow.</p>\n";
    // A row each, wrapped where the page is narrower, its time stamp left standing out.
    out << "<div class=\"timeline\">\n";
    for (const auto& row : rig.keptRows()) out << "<div>" << XmlEscape(row) << "</div>\n";
    out << "</div>\n<h2>Battery history</h2>\n";
    if (table.str().empty()) out << "<p>The driver wrote no history file.</p>\n";
    else out << "<pre>" << XmlEscape(table.str()) << "</pre>\n";
    // Has to follow the chart and the buttons, because the script looks them up as soon as it
    // runs.
    out << kZoomScript;
    out << "</body></html>\n";
}

}  // namespace battsim
