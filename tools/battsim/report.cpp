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

std::string Hours(uint64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f h", ms / 3.6e6);
    return buf;
}

// Colours of the charger states and sources in the strips.
const char* ChargerColour(ChargerState s) {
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

std::string SourceColour(const std::string& source) {
    if (source == "none") return "#e4e4e4";
    static const std::map<std::string, std::string> colours = {
        {"adapter", "#f0b400"}, {"pc", "#6a5acd"}, {"pc-suspended", "#b3a9ee"}, {"usb-charger", "#8e44ad"},
        {"host-device", "#16a085"}, {"host-cable", "#7fcdbb"}};
    auto it = colours.find(source.substr(0, source.find('+')));
    return it == colours.end() ? "#999" : it->second;
}

}  // namespace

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
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += ' ';
            else out += c;
        }
    }
    return out;
}

void WriteSummary(std::ostream& out, const Scenario& scenario, const Rig& rig, const ReportSections& extra) {
    const RunSummary& s = rig.summary();
    const double hours = static_cast<double>(s.simulatedMs) / 3.6e6;
    char buf[512];
    out << "Summary\n";
    if (s.interrupted) out << "  INTERRUPTED at " << FormatClock(s.simulatedMs) << " of " << FormatClock(scenario.lengthMs) << "\n";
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
    std::snprintf(buf, sizeof buf, "  bus traffic: HDQ %llu transactions (%.0f per hour), I2C %llu (%.0f per hour)\n",
                  static_cast<unsigned long long>(s.hdqTransactions), s.hdqTransactions / std::max(hours, 1e-9),
                  static_cast<unsigned long long>(s.i2cTransactions), s.i2cTransactions / std::max(hours, 1e-9));
    out << buf;
    out << "  gauge commands read faster than the gauge allows: " << s.gaugeRateViolations << "\n";
    if (!s.firstRateFinding.empty()) out << "    the first: " << s.firstRateFinding << "\n";
    if (s.threadsLeft != 0) out << "  WARNING: " << s.threadsLeft << " simulated thread(s) outlived the driver\n";
    for (const auto& section : extra) out << section.summaryText;
}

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

void WriteHistoryTable(std::ostream& out, const std::string& fileText) {
    constexpr size_t kHead = 512, kSlot = 256;
    if (fileText.size() <= kHead) return;
    // The header names the slot for the next record: the slots from there on hold the
    // older records (after a wrap), the ones before it the newer.
    size_t next = std::strtoul(fileText.substr(0, 10).c_str(), nullptr, 10);
    std::vector<std::string> slots;
    for (size_t at = kHead; at + 2 <= fileText.size(); at += kSlot) slots.push_back(fileText.substr(at, kSlot));
    size_t first = next >= kHead && (next - kHead) % kSlot == 0 ? (next - kHead) / kSlot : 0;
    if (first > slots.size()) first = 0;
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
        for (size_t i = 2; i < slot.size(); ++i) {
            if (slot[i] == ',') {
                cols.push_back(col);
                col.clear();
            } else {
                col.push_back(slot[i]);
            }
        }
        if (cols.size() < 26) continue;
        std::snprintf(buf, sizeof buf, "  %-16.16s  %-10.10s  %-11.11s  %4.4s  %4.4s  %4.4s  %6.6s  %6.6s  %6.6s\n",
                      cols[0].c_str(), cols[1].c_str(), cols[2].c_str(), cols[14].c_str(), cols[15].c_str(),
                      cols[16].c_str(), cols[20].c_str(), cols[21].c_str(), cols[24].c_str());
        out << buf;
    }
}

void WriteSvgChart(std::ostream& out, const Scenario& scenario, const Rig& rig) {
    const auto& pts = rig.chart();
    const double W = 1100, left = 70, right = 30, plotW = W - left - right;
    const double top = 44;
    // Track heights: charge, voltage, current, temperature; then three strips.
    const double hSoc = 170, hV = 90, hMa = 110, hT = 70, gap = 16, strip = 16;
    const double ySocTop = top, yVTop = ySocTop + hSoc + gap, yMaTop = yVTop + hV + gap, yTTop = yMaTop + hMa + gap;
    const double yStrip = yTTop + hT + gap + 8;
    const double axisY = yStrip + 3 * (strip + 6) + 4;
    const double span = static_cast<double>(std::max<uint64_t>(std::max(scenario.lengthMs, rig.summary().simulatedMs), 1));
    auto x = [&](uint64_t ms) { return left + plotW * std::min(1.0, static_cast<double>(ms) / span); };

    // Labels of the markers are laid in rows below the axis; a label that would overlap
    // the one before in its row goes to the next row, and past the last row it is left
    // to the tooltip (the dashed line stays).
    const auto& markers = rig.markers();
    constexpr int kRows = 10;
    const double rowH = 14, charW = 6.2;
    std::vector<double> rowEnd(kRows, -1e9);
    std::vector<int> labelRow(markers.size(), -1);
    for (size_t i = 0; i < markers.size(); ++i) {
        const double mx = x(markers[i].timeMs);
        const double width = std::min<double>(markers[i].text.size(), 60) * charW;
        for (int r = 0; r < kRows; ++r) {
            if (mx >= rowEnd[r] + 4 && mx + width <= W - 4) {
                labelRow[i] = r;
                rowEnd[r] = mx + width;
                break;
            }
        }
    }
    const double H = axisY + 28 + kRows * rowH + 10;

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
        << "\" viewBox=\"0 0 " << W << " " << H << "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << left << "\" y=\"20\" font-size=\"15\">battsim: " << XmlEscape(scenario.name) << " - "
        << XmlEscape(scenario.description) << "</text>\n";
    out << "<text x=\"" << left << "\" y=\"36\" fill=\"#555\">green: the driver's charge; grey: the pack's own state of "
                                  "charge; shaded: external power</text>\n";

    auto frame = [&](double y0, double h, const char* label) {
        out << "<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << plotW << "\" height=\"" << h
            << "\" fill=\"none\" stroke=\"#888\"/>\n";
        out << "<text x=\"" << left + 5 << "\" y=\"" << y0 + 13 << "\" fill=\"#333\" font-weight=\"bold\">" << label
            << "</text>\n";
    };
    // External power, shaded over the charge track.
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
        if (!pts[i].externalPower) continue;
        size_t j = i;
        while (j + 1 < pts.size() && pts[j + 1].externalPower) ++j;
        const uint64_t end = j + 1 < pts.size() ? pts[j + 1].timeMs : pts[j].timeMs;
        out << "<rect x=\"" << x(pts[i].timeMs) << "\" y=\"" << ySocTop << "\" width=\""
            << std::max(0.5, x(end) - x(pts[i].timeMs)) << "\" height=\"" << hSoc << "\" fill=\"#fff3c4\"/>\n";
        i = j;
    }
    // Time grid: about a dozen lines at a round step, in minutes, hours or days.
    const uint64_t minuteMs = 60000;
    uint64_t stepMin = 1;
    for (uint64_t m : {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440, 2880, 10080, 20160, 43200, 86400}) {
        stepMin = m;
        if (span / (m * minuteMs) <= 14) break;
    }
    for (uint64_t t = 0; t <= static_cast<uint64_t>(span); t += stepMin * minuteMs) {
        out << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << top << "\" y2=\"" << axisY
            << "\" stroke=\"#eee\"/>\n";
        const uint64_t m = t / minuteMs;
        const std::string label = stepMin < 60     ? (m >= 60 ? std::to_string(m / 60) + " h " : "") + std::to_string(m % 60) + " m"
                                  : stepMin < 1440 ? std::to_string(m / 60) + " h"
                                                   : std::to_string(m / 1440) + " d";
        out << "<text x=\"" << x(t) << "\" y=\"" << axisY + 14 << "\" text-anchor=\"middle\">" << label << "</text>\n";
    }
    // A numeric track: a polyline of the points that have a battery reading.
    auto track = [&](double y0, double h, double lo, double hi, const char* colour, auto value, bool needBattery) {
        auto y = [&](double v) { return y0 + h * (1.0 - (std::clamp(v, lo, hi) - lo) / (hi - lo)); };
        std::ostringstream line;
        bool open = false;
        for (const auto& p : pts) {
            if ((needBattery && !p.batteryReported) || p.suspended) {
                if (open) line << "\"/>\n";
                open = false;
                continue;
            }
            if (!open) line << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"";
            open = true;
            line << x(p.timeMs) << "," << y(value(p)) << " ";
        }
        if (open) line << "\"/>\n";
        out << line.str();
        for (int k = 0; k <= 2; ++k) {
            const double v = lo + (hi - lo) * k / 2.0;
            out << "<text x=\"" << left - 6 << "\" y=\"" << y(v) + 4 << "\" text-anchor=\"end\" fill=\"" << colour << "\">"
                << static_cast<long>(std::lround(v)) << "</text>\n";
        }
    };
    frame(ySocTop, hSoc, "charge %");
    track(ySocTop, hSoc, 0, 100, "#aaa", [](const ChartPoint& p) { return p.packSoc; }, false);
    track(ySocTop, hSoc, 0, 100, "#1a7f37", [](const ChartPoint& p) { return p.percent; }, true);
    frame(yVTop, hV, "mV");
    double vLo = 1e9, vHi = -1e9, aLo = 0, aHi = 0, tLo = 1e9, tHi = -1e9;
    for (const auto& p : pts) {
        if (!p.batteryReported || p.suspended) continue;
        vLo = std::min(vLo, p.mv), vHi = std::max(vHi, p.mv);
        aLo = std::min(aLo, p.ma), aHi = std::max(aHi, p.ma);
        tLo = std::min(tLo, p.degC), tHi = std::max(tHi, p.degC);
    }
    if (vLo > vHi) vLo = 3300, vHi = 4200;
    vLo = std::floor(vLo / 100) * 100, vHi = std::ceil(vHi / 100) * 100 + (vLo == vHi ? 100 : 0);
    aLo = std::floor(aLo / 250) * 250 - (aLo == aHi ? 250 : 0), aHi = std::ceil(aHi / 250) * 250 + (aLo == aHi ? 250 : 0);
    if (aLo == aHi) aHi = aLo + 250;
    if (tLo > tHi) tLo = 20, tHi = 30;
    tLo = std::floor(tLo / 5) * 5, tHi = std::ceil(tHi / 5) * 5 + (tLo == tHi ? 5 : 0);
    if (tLo == tHi) tHi = tLo + 5;
    track(yVTop, hV, vLo, vHi, "#8e44ad", [](const ChartPoint& p) { return p.mv; }, true);
    frame(yMaTop, hMa, "mA (+ in)");
    track(yMaTop, hMa, aLo, aHi, "#0b5cad", [](const ChartPoint& p) { return p.ma; }, true);
    frame(yTTop, hT, "degC");
    track(yTTop, hT, tLo, tHi, "#c0392b", [](const ChartPoint& p) { return p.degC; }, true);

    // State strips: runs of equal values as rectangles, the value in the tooltip and,
    // where there is room, as a label.
    auto stripRow = [&](double y0, const char* label, auto valueOf, auto colourOf) {
        out << "<text x=\"8\" y=\"" << y0 + 12 << "\" fill=\"#333\">" << label << "</text>\n";
        for (size_t i = 0; i < pts.size(); ++i) {
            const std::string v = valueOf(pts[i]);
            size_t j = i;
            while (j + 1 < pts.size() && valueOf(pts[j + 1]) == v) ++j;
            const uint64_t end = j + 1 < pts.size() ? pts[j + 1].timeMs : static_cast<uint64_t>(span);
            const double x0 = x(pts[i].timeMs), w = std::max(0.5, x(end) - x0);
            out << "<rect x=\"" << x0 << "\" y=\"" << y0 << "\" width=\"" << w << "\" height=\"" << strip << "\" fill=\""
                << colourOf(pts[i]) << "\"><title>" << XmlEscape(v) << " from " << FormatClock(pts[i].timeMs) << "</title></rect>\n";
            if (w > v.size() * 6.0 + 6)
                out << "<text x=\"" << x0 + 3 << "\" y=\"" << y0 + 12 << "\" font-size=\"10\">" << XmlEscape(v) << "</text>\n";
            i = j;
        }
    };
    stripRow(yStrip, "source", [](const ChartPoint& p) { return p.source; },
             [](const ChartPoint& p) { return SourceColour(p.source); });
    stripRow(yStrip + strip + 6, "charger",
             [](const ChartPoint& p) { return std::string(p.suspended ? "asleep" : ChargerStateName(p.charger)); },
             [](const ChartPoint& p) { return std::string(p.suspended ? "#555" : ChargerColour(p.charger)); });
    stripRow(yStrip + 2 * (strip + 6), "faults", [](const ChartPoint& p) { return p.fault.empty() ? std::string("none") : p.fault; },
             [](const ChartPoint& p) { return std::string(p.fault.empty() ? "#f4f4f4" : "#c0392b"); });

    // Markers: the script's actions red, the driver's own deeds purple.
    for (size_t i = 0; i < markers.size(); ++i) {
        const Marker& m = markers[i];
        const char* colour = m.byDriver ? "#7d3c98" : "#c0392b";
        const double mx = x(m.timeMs);
        out << "<line x1=\"" << mx << "\" x2=\"" << mx << "\" y1=\"" << top << "\" y2=\"" << axisY
            << "\" stroke=\"" << colour << "\" stroke-opacity=\"0.6\" stroke-dasharray=\"4 3\"><title>"
            << FormatClock(m.timeMs) << " " << XmlEscape(m.text) << "</title></line>\n";
        if (labelRow[i] >= 0) {
            std::string label = m.text.size() > 60 ? m.text.substr(0, 57) + "..." : m.text;
            out << "<text x=\"" << mx + 2 << "\" y=\"" << axisY + 30 + labelRow[i] * rowH << "\" fill=\"" << colour
                << "\">" << XmlEscape(label) << "<title>" << FormatClock(m.timeMs) << " " << XmlEscape(m.text)
                << "</title></text>\n";
        }
    }
    out << "</svg>\n";
}

void WriteJson(std::ostream& out, const Scenario& scenario, const Rig& rig, int exitCode, const ReportSections& extra) {
    using nlohmann::json;
    const RunSummary& s = rig.summary();
    json j;
    j["scenario"] = scenario.name;
    j["description"] = scenario.description;
    j["lengthMs"] = scenario.lengthMs;
    j["exitCode"] = exitCode;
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
    json list = json::array();
    for (const auto& r : rig.results()) {
        const Expectation& e = *r.expectation;
        list.push_back({{"where", e.where},
                        {"text", e.text},
                        {"atMs", e.atMs},
                        {"result", VerdictName(r.verdict)},
                        {"decidedAtMs", r.decidedAtMs},
                        {"seen", r.seen}});
    }
    j["expectations"] = list;
    json markers = json::array();
    for (const auto& m : rig.markers())
        markers.push_back({{"timeMs", m.timeMs}, {"byDriver", m.byDriver}, {"text", m.text}});
    j["events"] = markers;
    j["eventsLeftOut"] = rig.markersLeftOut();
    for (const auto& section : extra)
        if (!section.jsonKey.empty()) j[section.jsonKey] = json::parse(section.jsonText);
    out << j.dump(2) << "\n";
}

void WriteHtmlReport(std::ostream& out, const Scenario& scenario, const Rig& rig, const std::string& history,
                     const ReportSections& extra) {
    std::ostringstream svg, summary, expectations, table;
    WriteSvgChart(svg, scenario, rig);
    WriteSummary(summary, scenario, rig, extra);
    WriteHistoryTable(table, history);
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>battsim: "
        << XmlEscape(scenario.name) << "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:24px;color:#222;max-width:1160px}"
           "h1{font-size:20px}h2{font-size:16px;margin-top:28px}"
           "pre{background:#f7f7f7;padding:10px;overflow-x:auto;font-size:12px;line-height:1.35}"
           "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}"
           ".held{color:#1a7f37;font-weight:bold}.failed{color:#c0392b;font-weight:bold}.nr{color:#b07000;font-weight:bold}"
           ".timeline{max-height:560px;overflow-y:auto}\n"
           "</style></head><body>\n";
    out << "<h1>battsim: " << XmlEscape(scenario.name) << "</h1>\n<p>" << XmlEscape(scenario.description) << "</p>\n";
    out << svg.str();
    std::string summaryText = summary.str();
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
    if (rig.rowsLeftOut() > 0)
        out << "<p>The first " << rig.rowsLeftOut() << " rows are left out here; the last " << rig.keptRows().size()
            << " follow.</p>\n";
    out << "<pre class=\"timeline\">";
    for (const auto& row : rig.keptRows()) out << XmlEscape(row) << "\n";
    out << "</pre>\n<h2>Battery history</h2>\n";
    if (table.str().empty()) out << "<p>The driver wrote no history file.</p>\n";
    else out << "<pre>" << XmlEscape(table.str()) << "</pre>\n";
    out << "</body></html>\n";
}

}  // namespace battsim
