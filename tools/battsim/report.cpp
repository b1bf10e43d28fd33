#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>

namespace battsim {
namespace {

int32_t SignedMa(const Sample& s) {
    const auto ma = static_cast<int32_t>(s.status.BatteryCurrent);
    return s.discharging ? -ma : ma;
}

// BatteryTemperature is in 0.1 degC and may be negative.
double Celsius(DWORD deciC) { return static_cast<int32_t>(deciC) / 10.0; }

std::string FlagText(BYTE flag) {
    switch (flag) {
    case BATTERY_FLAG_HIGH: return "high";
    case BATTERY_FLAG_LOW: return "low";
    case BATTERY_FLAG_CRITICAL: return "critical";
    case BATTERY_FLAG_CHARGING: return "charging";
    case BATTERY_FLAG_NO_BATTERY: return "no battery";
    default: return "unknown";
    }
}

std::string StatusLine(const Sample& s) {
    char buf[256];
    const auto& st = s.status;
    if (!s.batteryDetected) {
        std::snprintf(buf, sizeof buf, "%-26s  %-8s  no battery answers", s.charger,
                      s.online ? "on-line" : "battery");
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%-26s  %-8s  %3u %%  %4u mV  %+6d mA  %4.1f degC  flag %-8s  STAT %s%s",
                  s.charger, s.online ? "on-line" : "battery",
                  st.BatteryLifePercent, st.BatteryVoltage, SignedMa(s),
                  Celsius(st.BatteryTemperature), FlagText(st.BatteryFlag).c_str(), s.statLow ? "low" : "high",
                  s.lowBattery ? "  LOW-BATTERY LINE" : "");
    return buf;
}

bool Differs(const Sample& a, const Sample& b) {
    return std::strcmp(a.charger, b.charger) != 0 || a.online != b.online || a.batteryDetected != b.batteryDetected ||
           a.lowBattery != b.lowBattery ||
           a.status.BatteryFlag != b.status.BatteryFlag ||
           a.status.BatteryLifePercent / 10 != b.status.BatteryLifePercent / 10;
}

}  // namespace

void WriteTimeline(std::ostream& out, const std::vector<AppliedAction>& actions, const std::vector<Sample>& samples) {
    size_t a = 0;
    const Sample* last = nullptr;
    for (const Sample& s : samples) {
        while (a < actions.size() && actions[a].atMs <= s.timeMs) {
            out << "  " << FormatClock(actions[a].atMs) << "  > " << actions[a].text << "\n";
            ++a;
        }
        if (last == nullptr || Differs(*last, s)) out << "  " << FormatClock(s.timeMs) << "    " << StatusLine(s) << "\n";
        last = &s;
    }
    for (; a < actions.size(); ++a) out << "  " << FormatClock(actions[a].atMs) << "  > " << actions[a].text << "\n";
}

void WriteSummary(std::ostream& out, const Scenario& scenario, const std::vector<Sample>& samples,
                  const RunFacts& facts) {
    const double hours = static_cast<double>(scenario.lengthMs) / 3.6e6;
    uint64_t onlineMs = 0, chargingMs = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        const uint64_t dt = samples[i].timeMs - samples[i - 1].timeMs;
        if (samples[i - 1].online) onlineMs += dt;
        if (samples[i - 1].statLow) chargingMs += dt;
    }
    char buf[512];
    out << "Summary\n";
    std::snprintf(buf, sizeof buf, "  simulated %.1f h in %.2f s of wall time (%.0f x real time), %zu samples of the driver's status\n", hours,
                  facts.wallSeconds, facts.wallSeconds > 0 ? scenario.lengthMs / 1000.0 / facts.wallSeconds : 0.0,
                  samples.size());
    out << buf;
    if (!samples.empty()) {
        std::snprintf(buf, sizeof buf, "  state of charge %u %% at the start, %u %% at the end\n",
                      samples.front().status.BatteryLifePercent, samples.back().status.BatteryLifePercent);
        out << buf;
    }
    std::snprintf(buf, sizeof buf, "  on external power %.1f h, charging (STAT low) %.1f h\n", onlineMs / 3.6e6,
                  chargingMs / 3.6e6);
    out << buf;
    std::snprintf(buf, sizeof buf,
                  "  bus traffic: HDQ %llu transactions (%.0f per hour), I2C %llu (%.0f per hour)\n",
                  static_cast<unsigned long long>(facts.hdqTransactions), facts.hdqTransactions / std::max(hours, 1e-9),
                  static_cast<unsigned long long>(facts.i2cTransactions), facts.i2cTransactions / std::max(hours, 1e-9));
    out << buf;
    std::snprintf(buf, sizeof buf, "  gauge commands read faster than the gauge allows: %llu\n",
                  static_cast<unsigned long long>(facts.gaugeRateViolations));
    out << buf;
    if (!facts.firstRateFinding.empty()) out << "    the first: " << facts.firstRateFinding << "\n";
    if (facts.threadsLeft != 0) out << "  WARNING: " << facts.threadsLeft << " simulated thread(s) outlived the driver\n";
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
        std::snprintf(buf, sizeof buf, "  %-16s  %-10s  %-11s  %4s  %4s  %4s  %6s  %6s  %6s\n", cols[0].c_str(),
                      cols[1].c_str(), cols[2].c_str(), cols[14].c_str(), cols[15].c_str(), cols[16].c_str(),
                      cols[20].c_str(), cols[21].c_str(), cols[24].c_str());
        out << buf;
    }
}

void WriteSvgChart(std::ostream& out, const Scenario& scenario, const std::vector<AppliedAction>& actions,
                   const std::vector<Sample>& samples) {
    const double W = 1000, H = 520, left = 60, right = 70, top = 40, plotH = 340;
    const double plotW = W - left - right;
    const double span = static_cast<double>(std::max<uint64_t>(scenario.lengthMs, 1));
    auto x = [&](uint64_t ms) { return left + plotW * static_cast<double>(ms) / span; };
    auto ySoc = [&](double pct) { return top + plotH * (1.0 - pct / 100.0); };
    const double maxMa = 1600;
    auto yMa = [&](double ma) { return top + plotH * (0.5 - std::clamp(ma, -maxMa, maxMa) / (2 * maxMa)); };

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << left << "\" y=\"22\" font-size=\"16\">battsim: " << scenario.name << " - "
        << scenario.description << "</text>\n";
    // External power, shaded.
    for (size_t i = 0; i + 1 < samples.size(); ++i) {
        if (!samples[i].online) continue;
        size_t j = i;
        while (j + 1 < samples.size() && samples[j + 1].online) ++j;
        out << "<rect x=\"" << x(samples[i].timeMs) << "\" y=\"" << top << "\" width=\""
            << std::max(0.5, x(samples[j].timeMs) - x(samples[i].timeMs)) << "\" height=\"" << plotH
            << "\" fill=\"#fff3c4\"/>\n";
        i = j;
    }
    // Axes and grid.
    for (int pct = 0; pct <= 100; pct += 20) {
        out << "<line x1=\"" << left << "\" x2=\"" << left + plotW << "\" y1=\"" << ySoc(pct) << "\" y2=\"" << ySoc(pct)
            << "\" stroke=\"#ddd\"/>\n";
        out << "<text x=\"" << left - 8 << "\" y=\"" << ySoc(pct) + 4 << "\" text-anchor=\"end\" fill=\"#1a7f37\">" << pct
            << " %</text>\n";
    }
    for (int ma = -1500; ma <= 1500; ma += 500) {
        out << "<text x=\"" << left + plotW + 8 << "\" y=\"" << yMa(ma) + 4 << "\" fill=\"#0b5cad\">" << ma
            << " mA</text>\n";
    }
    const uint64_t hourMs = 3600000;
    const uint64_t step = scenario.lengthMs > 12 * hourMs ? 2 * hourMs : hourMs;
    for (uint64_t t = 0; t <= scenario.lengthMs; t += step) {
        out << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << top << "\" y2=\"" << top + plotH
            << "\" stroke=\"#eee\"/>\n";
        out << "<text x=\"" << x(t) << "\" y=\"" << top + plotH + 16 << "\" text-anchor=\"middle\">" << t / hourMs
            << " h</text>\n";
    }
    out << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\"" << plotH
        << "\" fill=\"none\" stroke=\"#888\"/>\n";
    // Series, thinned to at most about two points per pixel.
    const size_t stride = std::max<size_t>(1, samples.size() / static_cast<size_t>(2 * plotW));
    auto series = [&](const char* colour, auto value) {
        std::ostringstream pts;
        for (size_t i = 0; i < samples.size(); i += stride) {
            if (!samples[i].batteryDetected) continue;
            pts << x(samples[i].timeMs) << "," << value(samples[i]) << " ";
        }
        out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.6\" points=\"" << pts.str()
            << "\"/>\n";
    };
    series("#1a7f37", [&](const Sample& s) { return ySoc(s.status.BatteryLifePercent); });
    series("#0b5cad", [&](const Sample& s) { return yMa(SignedMa(s)); });
    // Actions.
    double labelY = top + plotH + 34;
    for (const auto& a : actions) {
        out << "<line x1=\"" << x(a.atMs) << "\" x2=\"" << x(a.atMs) << "\" y1=\"" << top << "\" y2=\"" << top + plotH
            << "\" stroke=\"#c0392b\" stroke-dasharray=\"4 3\"/>\n";
        out << "<text x=\"" << x(a.atMs) + 3 << "\" y=\"" << labelY << "\" fill=\"#c0392b\">" << a.text << "</text>\n";
        labelY += 14;
        if (labelY > H - 6) labelY = top + plotH + 34;
    }
    out << "<text x=\"" << left << "\" y=\"" << top - 6
        << "\" fill=\"#1a7f37\">state of charge</text><text x=\"" << left + 140 << "\" y=\"" << top - 6
        << "\" fill=\"#0b5cad\">pack current (+ into the pack)</text><text x=\"" << left + 400 << "\" y=\"" << top - 6
        << "\" fill=\"#b08800\">shaded: external power on-line</text>\n";
    out << "</svg>\n";
}

}  // namespace battsim
