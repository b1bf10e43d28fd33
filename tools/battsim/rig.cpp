#include "rig.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "board/bq27541.h"
#include "board/bq24160.h"
#include "board/bus.h"
#include "board/trace.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"

namespace battsim {
namespace {

double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::u16string Wide(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(c);
    return w;
}

std::string Narrow(const std::u16string& s) {
    std::string n;
    for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return n;
}

// Lines of the driver's debug output that say the driver itself did something a
// person should see in the timeline, and how the timeline says it.
struct DriverMarker {
    const char* needle;
    const char* text;
};
constexpr DriverMarker kDriverMarkers[] = {
    {"The safety timer for battery was detected", "driver: the charging safety window has run out; it stops the charge"},
    {"System will be entered critical suspend", "driver: asks for a critical suspend"},
    {"LOW BATTERY DETECTED", "driver: low main battery detected"},
    {"Battery door removal detected", "driver: battery door removal detected"},
    {"RTC time is invalid", "driver: the clock went back; the charging safety window starts again"},
    {"Safety hour is over than", "driver: the safety window's start lies too far back; it starts again"},
    {"NOTIFICATION_EVENT_ON_AC_POWER", "driver: announces AC power to the shell"},
    {"NOTIFICATION_EVENT_OFF_AC_POWER", "driver: announces the end of AC power to the shell"},
};

bool Compare(double seen, Op op, double want) {
    switch (op) {
    case Op::Eq: return seen == want;
    case Op::Ne: return seen != want;
    case Op::Lt: return seen < want;
    case Op::Le: return seen <= want;
    case Op::Gt: return seen > want;
    case Op::Ge: return seen >= want;
    default: return false;
    }
}

bool CompareText(const std::string& seen, Op op, const std::string& want) {
    switch (op) {
    case Op::Eq: return seen == want;
    case Op::Ne: return seen != want;
    case Op::Contains: return seen.find(want) != std::string::npos;
    case Op::Lacks: return seen.find(want) == std::string::npos;
    default: return false;
    }
}

std::string Number(double v) {
    char buf[32];
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::optional<double> StatusField(const SYSTEM_POWER_STATUS_EX2& s, const std::string& name) {
    const struct {
        const char* name;
        double value;
    } fields[] = {
        {"ACLineStatus", static_cast<double>(s.ACLineStatus)},
        {"BatteryFlag", static_cast<double>(s.BatteryFlag)},
        {"BatteryLifePercent", static_cast<double>(s.BatteryLifePercent)},
        {"BatteryLifeTime", static_cast<double>(s.BatteryLifeTime)},
        {"BatteryFullLifeTime", static_cast<double>(s.BatteryFullLifeTime)},
        {"BackupBatteryFlag", static_cast<double>(s.BackupBatteryFlag)},
        {"BackupBatteryLifePercent", static_cast<double>(s.BackupBatteryLifePercent)},
        {"BackupBatteryLifeTime", static_cast<double>(s.BackupBatteryLifeTime)},
        {"BackupBatteryFullLifeTime", static_cast<double>(s.BackupBatteryFullLifeTime)},
        {"BatteryVoltage", static_cast<double>(s.BatteryVoltage)},
        {"BatteryCurrent", static_cast<double>(static_cast<int32_t>(s.BatteryCurrent))},
        {"BatteryAverageCurrent", static_cast<double>(static_cast<int32_t>(s.BatteryAverageCurrent))},
        {"BatteryAverageInterval", static_cast<double>(s.BatteryAverageInterval)},
        {"BatterymAHourConsumed", static_cast<double>(static_cast<int32_t>(s.BatterymAHourConsumed))},
        {"BatteryTemperature", static_cast<double>(static_cast<int32_t>(s.BatteryTemperature))},
        {"BackupBatteryVoltage", static_cast<double>(s.BackupBatteryVoltage)},
        {"BatteryChemistry", static_cast<double>(s.BatteryChemistry)},
    };
    for (const auto& f : fields)
        if (name == f.name) return f.value;
    return std::nullopt;
}

// The readings' fields whose change makes a timeline row, the LEDs aside: the source,
// the charger, the driver's line, battery and flag, faults, STAT, the low-battery line,
// suspend and pack; the percent on each step near empty and full, else on 10 % steps.
bool RowFieldsDiffer(const Reading& a, const Reading& b) {
    const unsigned pa = a.status.BatteryLifePercent, pb = b.status.BatteryLifePercent;
    const bool nearEdge = pa <= 10 || pb <= 10 || pa >= 90 || pb >= 90;
    return a.charger != b.charger || a.online() != b.online() || a.batteryReported() != b.batteryReported() ||
           a.statusRead != b.statusRead || a.status.BatteryFlag != b.status.BatteryFlag || a.source != b.source ||
           a.fault != b.fault || a.lowBattery != b.lowBattery || a.suspended != b.suspended ||
           a.packPresent != b.packPresent || a.statLow != b.statLow || (pa != pb && (nearEdge || pa / 10 != pb / 10));
}

std::string CsvText(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out + "\"";
}

sim::board::BoardBus BusByName(const std::string& name) {
    if (name == "hdq") return sim::board::BoardBus::Hdq;
    if (name == "twl") return sim::board::BoardBus::Twl;
    if (name == "adc") return sim::board::BoardBus::Adc;
    if (name == "gpio") return sim::board::BoardBus::Gpio;
    return sim::board::BoardBus::I2c;
}

}  // namespace

// Timeline stamps are HH:MM:SS.t, tenths of a second, so that the columns line up.
std::string Stamp(uint64_t ms) {
    return FormatClock(ms) + "." + std::to_string(ms % 1000 / 100);
}

const char* VerdictName(Verdict v) {
    switch (v) {
    case Verdict::Held: return "held";
    case Verdict::Failed: return "failed";
    case Verdict::NotReached: break;
    }
    return "not reached";
}

const char* CsvHeader() {
    return "time_s,event,suspended,ac_line,battery_flag,percent,voltage_mv,current_ma,temperature_c,charger,fault,"
           "source,stat_low,low_battery_line,led1,led4,pack_present,pack_soc,pack_mv,pack_ma,pack_c";
}

std::string StatusText(const Reading& r) {
    char buf[320];
    std::string out;
    if (!r.statusRead) {
        std::snprintf(buf, sizeof buf, "%-22s  the driver has not answered yet", ChargerStateText(r.charger));
        out = buf;
    } else if (!r.batteryReported()) {
        std::snprintf(buf, sizeof buf, "%-22s  %-8s  no battery answers", ChargerStateText(r.charger),
                      r.online() ? "on-line" : "battery");
        out = buf;
    } else {
        const auto& st = r.status;
        std::snprintf(buf, sizeof buf, "%-22s  %-8s  %3u %%  %4u mV  %+6d mA  %5.1f degC  flag %-9s",
                      ChargerStateText(r.charger), r.online() ? "on-line" : "battery", st.BatteryLifePercent,
                      st.BatteryVoltage, r.driverMa(), r.driverC(), FlagText(st.BatteryFlag));
        out = buf;
    }
    out += "  src " + r.source;
    if (r.statLow) out += "  STAT low";
    if (!r.fault.empty()) out += "  fault " + r.fault;
    for (size_t i = 0; i < r.leds.size(); ++i)
        if (r.leds[i] > 0) out += "  LED" + std::to_string(i) + " " + LedText(r.leds[i]);
    if (r.lowBattery) out += "  LOW-BATTERY LINE";
    if (!r.packPresent) out += "  pack out";
    if (r.statusRead && r.batteryReported() && r.packPresent && std::fabs(r.driverMa() - r.packMa) > 100) {
        std::snprintf(buf, sizeof buf, "  (board %+.0f mA)", r.packMa);
        out += buf;
    }
    if (r.suspended) out += "  (asleep: the driver's last status)";
    return out;
}

// The debug output's fourth sink: the log file, needles for `expect log`, and the
// driver's own deeds for the timeline. Called on whichever simulated thread prints.
struct Rig::LogTap {
    std::mutex mutex;
    std::FILE* file = nullptr;
    bool toStderr = false;
    bool writeFailed = false;
    std::vector<std::string> needles;
    std::vector<bool> seen;
    std::vector<std::pair<uint64_t, std::string>> events;  // drained every step

    void Line(std::optional<uint64_t> stamp, std::string_view line) {
        std::lock_guard lk(mutex);
        if (file || toStderr) {
            char prefix[40] = "";
            if (stamp)
                std::snprintf(prefix, sizeof prefix, "[%8" PRIu64 ".%03u] ", *stamp / 1000,
                              static_cast<unsigned>(*stamp % 1000));
            if (file && (std::fputs(prefix, file) < 0 || std::fwrite(line.data(), 1, line.size(), file) != line.size() ||
                         std::fputc('\n', file) == EOF))
                writeFailed = true;
            if (toStderr) std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
        }
        for (size_t i = 0; i < needles.size(); ++i)
            if (!seen[i] && line.find(needles[i]) != std::string_view::npos) seen[i] = true;
        for (const auto& m : kDriverMarkers) {
            if (line.find(m.needle) == std::string_view::npos) continue;
            std::string text = m.text;
            // "( 12:0:0)": the hours of charging the driver counted.
            if (auto open = line.find('('); open != std::string_view::npos && std::strstr(m.needle, "safety timer")) {
                std::string counted(line.substr(open + 1));
                counted = counted.substr(0, counted.find(')'));
                counted.erase(0, counted.find_first_not_of(' '));
                text += " (after " + counted + " h:m:s of charging)";
            }
            if (events.size() < 1000) events.emplace_back(stamp.value_or(0), std::move(text));
        }
    }
};

Rig::Rig(const Scenario& scenario, sim::board::Handheld& board, DriverSession& session, RunOptions options)
    : scenario_(scenario), board_(board), session_(session), options_(options), tap_(std::make_unique<LogTap>()) {
    tap_->file = options_.log;
    tap_->toStderr = options_.logToStderr;
    tap_->needles = scenario_.logNeedles;
    tap_->seen.assign(tap_->needles.size(), false);
    LogTap* tap = tap_.get();
    board_.system().debug().SetLineObserver(
        [tap](std::optional<uint64_t> stamp, std::string_view line) { tap->Line(stamp, line); });
    results_.resize(scenario_.expectations.size());
    for (size_t i = 0; i < results_.size(); ++i) results_[i].expectation = &scenario_.expectations[i];
}

Rig::~Rig() { board_.system().debug().SetLineObserver({}); }

bool Rig::AllHeld() const {
    return std::all_of(results_.begin(), results_.end(), [](const ExpectResult& r) { return r.verdict == Verdict::Held; });
}

std::string Rig::HistoryFile() const {
    auto& system = board_.system();
    const uint64_t now = system.kernel().clock().NowMs();
    // Read at most every 10 s of virtual time: the driver writes a record every few minutes.
    if (historyReadAtMs_ != UINT64_MAX && now < historyReadAtMs_ + 10000) return historyCache_;
    historyReadAtMs_ = now;
    std::u16string name = u"\\Temp\\BatteryLogFile.txt";
    if (auto configured = system.registry().GetString(u"ControlPanel\\Power", u"BCDLogFileName")) name = *configured;
    historyCache_.clear();
    if (auto host = system.files().HostPath(name)) {
        std::ifstream in(*host, std::ios::binary);
        historyCache_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return historyCache_;
}

void Rig::Row(const std::string& text) {
    if (options_.timeline) *options_.timeline << text << '\n';
    if (rows_.size() >= options_.keptRows) {
        rows_.pop_front();
        ++rowsLeftOut_;
    }
    rows_.push_back(text);
}

void Rig::Mark(uint64_t atMs, bool byDriver, const std::string& text) {
    if (markers_.size() >= options_.keptMarkers) {
        ++markersLeftOut_;
        return;
    }
    markers_.push_back({atMs, byDriver, text});
}

void Rig::Csv(const Reading& r, const std::string& event) {
    if (!options_.csv) return;
    char buf[512];
    const auto& st = r.status;
    std::snprintf(buf, sizeof buf, "%.1f,%s,%d,%u,%u,%u,%u,%d,%.1f,%s,%s,%s,%d,%d,%s,%s,%d,%.2f,%.0f,%.0f,%.1f",
                  r.timeMs / 1000.0, CsvText(event).c_str(), r.suspended ? 1 : 0, st.ACLineStatus, st.BatteryFlag,
                  st.BatteryLifePercent, st.BatteryVoltage, r.driverMa(), r.driverC(), ChargerStateName(r.charger),
                  CsvText(r.fault).c_str(), CsvText(r.source).c_str(), r.statLow ? 1 : 0, r.lowBattery ? 1 : 0,
                  LedText(r.leds[1]), LedText(r.leds[4]), r.packPresent ? 1 : 0, r.packSoc, r.packMv, r.packMa,
                  r.packC);
    *options_.csv << buf << '\n';
}

void Rig::AddChartPoint(const Reading& r) {
    if (chartCounter_++ % chartStride_ != 0) return;
    ChartPoint p;
    p.timeMs = r.timeMs;
    p.percent = r.status.BatteryLifePercent;
    p.mv = r.status.BatteryVoltage;
    p.ma = r.driverMa();
    p.degC = r.driverC();
    p.packSoc = r.packSoc;
    p.batteryReported = r.batteryReported();
    p.externalPower = r.externalPower;
    p.online = r.online();
    p.suspended = r.suspended;
    p.charger = r.charger;
    p.fault = r.fault;
    p.source = r.source;
    chart_.push_back(std::move(p));
    if (chart_.size() >= options_.chartPoints) {
        // Keep every other point and take half as many from now on: the chart stays
        // within its bound however long the run.
        std::vector<ChartPoint> half;
        half.reserve(chart_.size() / 2 + 1);
        for (size_t i = 0; i < chart_.size(); i += 2) half.push_back(std::move(chart_[i]));
        chart_ = std::move(half);
        chartStride_ *= 2;
        chartCounter_ = 1;
    }
}

void Rig::ApplyDue() {
    const uint64_t now = board_.system().kernel().clock().NowMs();
    ActionContext context{board_, session_};
    while (nextAction_ < scenario_.actions.size() && scenario_.actions[nextAction_].atMs <= now) {
        const Action& a = scenario_.actions[nextAction_++];
        std::string note = a.apply(context);
        std::string text = a.text + (note.empty() ? "" : ": " + note);
        Row("  " + Stamp(a.atMs) + "  > " + text);
        Mark(a.atMs, false, text);
        pendingRows_.push_back({&a, text});
    }
}

void Rig::EndRepeats() {
    if (repeats_ > 0)
        Row("  " + Stamp(repeatLastMs_) + "  ! (the same " + std::to_string(repeats_) +
            " more time(s) until here)");
    repeats_ = 0;
}

void Rig::SystemRow(const Marker& m) {
    if (m.text == repeatText_ && m.timeMs < repeatLastMs_ + 60000) {
        ++repeats_;
        repeatLastMs_ = m.timeMs;
        return;
    }
    EndRepeats();
    repeatText_ = m.text;
    repeatLastMs_ = m.timeMs;
    Row("  " + Stamp(m.timeMs) + "  ! " + m.text);
    Mark(m.timeMs, m.byDriver, m.text);
}

void Rig::DriverAndSystemEvents() {
    std::vector<std::pair<uint64_t, std::string>> events;
    {
        std::lock_guard lk(tap_->mutex);
        events.swap(tap_->events);
    }
    std::vector<Marker> all;
    all.reserve(events.size());
    for (auto& [at, text] : events) all.push_back({at, true, std::move(text)});
    PowerTransitions(all);
    std::stable_sort(all.begin(), all.end(), [](const Marker& a, const Marker& b) { return a.timeMs < b.timeMs; });
    for (const Marker& m : all) SystemRow(m);
}

void Rig::PowerTransitions(std::vector<Marker>& into) {
    auto& power = board_.system().power();
    const size_t count = power.SuspendCount();
    const bool suspended = power.IsSuspended();
    // Transitions() copies the record: fetch it only when something changed.
    const size_t expected = count * 2 - (suspended ? 1 : 0);
    if (expected == transitionsSeen_) return;
    const auto transitions = power.Transitions();
    for (size_t i = transitionsSeen_; i < transitions.size(); ++i) {
        const auto& t = transitions[i];
        const std::string state = Narrow(t.state);
        if (t.kind == sim::ce::PowerTransition::Kind::Suspend) {
            suspendedCritical_ = (t.flags & POWER_STATE_CRITICAL) != 0;
            ++summary_.suspends;
            if (suspendedCritical_) ++summary_.criticalSuspends;
            into.push_back({t.timeMs, suspendedCritical_,
                            "handheld suspended (" + state + ")" + (suspendedCritical_ ? " at the driver's request" : "")});
        } else {
            into.push_back({t.timeMs, false, "handheld resumed (" + state + ")"});
        }
    }
    transitionsSeen_ = transitions.size();
}

std::pair<bool, std::string> Rig::Evaluate(const Expectation& e, const Reading& r) {
    const std::string& s = e.subject;
    auto number = [&](double v) { return std::make_pair(Compare(v, e.op, *e.number), Number(v)); };
    auto text = [&](const std::string& v) { return std::make_pair(CompareText(v, e.op, e.value), v); };
    if (auto field = StatusField(r.status, s)) {
        if (!r.statusRead) return {false, "no status from the driver"};
        return number(*field);
    }
    if (s == "charger") return text(ChargerStateName(r.charger));
    if (s == "source") return text(r.source);
    if (s == "fault") return text(r.fault.empty() ? "none" : r.fault);
    if (s == "led") return text(LedText(r.leds[static_cast<size_t>(std::stoi(e.arg1))]));
    if (s == "registry") {
        auto value = board_.system().registry().Get(Wide(e.arg1), Wide(e.arg2));
        if (!value) return {e.op == Op::Ne, "no such value"};
        if (value->type == REG_DWORD && value->data.size() == 4) {
            DWORD d = 0;
            std::memcpy(&d, value->data.data(), 4);
            if (e.number) return number(d);
            return text(std::to_string(d));
        }
        if (auto str = board_.system().registry().GetString(Wide(e.arg1), Wide(e.arg2))) return text(Narrow(*str));
        return {false, "a value of type " + std::to_string(value->type)};
    }
    if (s == "history") {
        const std::string file = HistoryFile();
        const bool has = file.find(e.value) != std::string::npos;
        return {e.op == Op::Contains ? has : !has, file.empty() ? "no history file" : has ? "it is there" : "it is not there"};
    }
    if (s == "log") {
        bool seen = false;
        {
            std::lock_guard lk(tap_->mutex);
            seen = tap_->seen[static_cast<size_t>(e.needle)];
        }
        return {e.op == Op::Contains ? seen : !seen, seen ? "a line with it" : "no line with it"};
    }
    if (s == "bus") return number(static_cast<double>(board_.bus(BusByName(e.arg1)).Total()));
    if (s == "rate-findings") return number(static_cast<double>(board_.gauge().RateViolations()));
    if (s == "suspended") return number(r.suspended ? 1 : 0);
    if (s == "suspends") return number(static_cast<double>(summary_.suspends));
    if (s == "critical-suspends") return number(static_cast<double>(summary_.criticalSuspends));
    if (s == "pack-present") return number(r.packPresent ? 1 : 0);
    if (s == "pack-soc") return number(std::round(r.packSoc * 10) / 10);
    if (s == "pack-mv") return number(std::round(r.packMv));
    if (s == "pack-ma") return number(std::round(r.packMa));
    return {false, "nothing to look at"};
}

void Rig::Check(const Reading& r) {
    // Expectations whose reading has come: the first one after the driver's poll.
    while (nextExpectation_ < scenario_.expectations.size() &&
           scenario_.expectations[nextExpectation_].atMs + stepMs_ <= r.timeMs)
        active_.push_back(nextExpectation_++);
    for (auto it = active_.begin(); it != active_.end();) {
        const Expectation& e = scenario_.expectations[*it];
        ExpectResult& result = results_[*it];
        auto [held, seen] = Evaluate(e, r);
        result.seen = seen;
        result.decidedAtMs = r.timeMs;
        const bool last = r.timeMs >= e.atMs + e.spanMs + stepMs_;
        bool decided = true;
        switch (e.span) {
        case Span::At: result.verdict = held ? Verdict::Held : Verdict::Failed; break;
        case Span::Within:
            if (held) result.verdict = Verdict::Held;
            else if (last) result.verdict = Verdict::Failed;
            else decided = false;
            break;
        case Span::For:
            if (!held) result.verdict = Verdict::Failed;
            else if (last) result.verdict = Verdict::Held;
            else decided = false;
            break;
        }
        if (!decided) {
            ++it;
            continue;
        }
        if (result.verdict == Verdict::Failed) {
            Row("  " + Stamp(r.timeMs) + "  X " + e.where + ": expectation failed: " + e.text + ": saw " + seen);
        } else {
            Row("  " + Stamp(r.timeMs) + "  = " + e.where + ": held: " + e.text + " (" + seen + ")");
        }
        it = active_.erase(it);
    }
}

void Rig::Observe(const Reading& r) {
    // Time on each state, counted from the reading before.
    if (haveLast_) {
        const uint64_t dt = r.timeMs - last_.timeMs;
        if (last_.externalPower) summary_.externalPowerMs += dt;
        if (last_.online()) summary_.onlineMs += dt;
        if (last_.statLow) summary_.chargingMs += dt;
        if (last_.suspended) summary_.suspendedMs += dt;
    } else {
        summary_.startPercent = r.status.BatteryLifePercent;
    }
    ++summary_.readings;

    // Action rows waiting for the driver's view of them.
    bool forced = false;
    std::string event;
    bool unseen = false;
    for (auto it = pendingRows_.begin(); it != pendingRows_.end();) {
        const Action& a = *it->action;
        const bool polled = a.atMs + stepMs_ <= r.timeMs;
        const bool late = a.atMs + kSeenWaitMs <= r.timeMs || r.timeMs >= scenario_.lengthMs;
        if (polled && (!a.seen || a.seen(r) || late)) {
            forced = true;
            unseen = unseen || (a.seen && !a.seen(r));
            event += (event.empty() ? "" : "; ") + it->text;
            it = pendingRows_.erase(it);
        } else {
            ++it;
        }
    }
    bool changed = !haveShown_;
    if (haveShown_) {
        const bool others = RowFieldsDiffer(shown_, r);
        const bool leds = shown_.leds != r.leds;
        changed = others || leds;
        if (leds) {
            // LED-only changes that follow the LED change before within 5 s are counted.
            const bool streak = ledChanged_ && r.timeMs < lastLedChangeMs_ + 5000;
            ledChanged_ = true;
            lastLedChangeMs_ = r.timeMs;
            if (!others && !forced && streak) {
                shown_.leds = r.leds;
                ++ledFlips_;
                changed = false;
            }
        }
    }
    if (forced || changed) {
        std::string note;
        if (ledFlips_ > 0) note = "  (LEDs switched " + std::to_string(ledFlips_) + " more time(s) since the row before)";
        if (unseen) note += "  (the driver does not show the action yet)";
        Row("  " + Stamp(r.timeMs) + "    " + StatusText(r) + note);
        ledFlips_ = 0;
        shown_ = r;
        haveShown_ = true;
    }
    if (options_.csv && (options_.csvEveryReading || forced || changed)) Csv(r, forced ? event : changed ? "change" : "");
    AddChartPoint(r);
    last_ = r;
    haveLast_ = true;
    Check(r);
    if (options_.onReading) options_.onReading(r);
}

void Rig::Progress(bool final) {
    if (!options_.progress) return;
    const double now = WallNow();
    if (final) {
        std::fprintf(options_.progress, "\r\033[K");
        std::fflush(options_.progress);
        return;
    }
    if (now - lastProgress_ < 0.25) return;
    lastProgress_ = now;
    const uint64_t at = board_.system().kernel().clock().NowMs();
    const double wall = std::max(now - wallStart_, 1e-6);
    const double speed = at / 1000.0 / wall;
    const double left = speed > 0 ? (static_cast<double>(scenario_.lengthMs) - at) / 1000.0 / speed : 0;
    std::fprintf(options_.progress, "\r\033[K  %s of %s (%.0f %%), %.0fx real time, about %.0f s left", FormatClock(at).c_str(),
                 FormatClock(scenario_.lengthMs).c_str(), 100.0 * at / std::max<uint64_t>(scenario_.lengthMs, 1), speed,
                 std::max(left, 0.0));
    std::fflush(options_.progress);
}

void Rig::Run() {
    auto& kernel = board_.system().kernel();
    stepMs_ = std::max<uint64_t>(session_.pollMs(), 1);
    wallStart_ = WallNow();
    lastProgress_ = wallStart_;
    kernel.Settle();
    ApplyDue();
    DriverAndSystemEvents();
    uint64_t steps = 0;
    for (;;) {
        const uint64_t now = kernel.clock().NowMs();
        const bool waiting = !pendingRows_.empty() || !active_.empty() || nextExpectation_ < scenario_.expectations.size();
        if (now >= scenario_.lengthMs && !(waiting && now < scenario_.lengthMs + stepMs_)) break;
        if (options_.stop && options_.stop->load(std::memory_order_relaxed)) {
            summary_.interrupted = true;
            break;
        }
        uint64_t next = (now / stepMs_ + 1) * stepMs_;
        if (nextAction_ < scenario_.actions.size()) next = std::min(next, std::max(scenario_.actions[nextAction_].atMs, now + 1));
        kernel.Advance(std::chrono::milliseconds(next - now));
        DriverAndSystemEvents();
        if (kernel.clock().NowMs() % stepMs_ == 0) Observe(session_.Read());
        ApplyDue();
        if ((++steps & 1023) == 0) Progress(false);
        // The board's event trace, the charger's write log and the power manager's record
        // of notifications are kept for tests; the simulator never reads them. Emptied
        // every simulated hour they stay small: the notifications alone (about 4,500 a
        // day) would take some 30 MB over a simulated year.
        if (kernel.clock().NowMs() % 3600000 == 0) {
            board_.trace().Clear();
            board_.charger().ClearWrites();
            board_.system().power().ClearMessages();
        }
    }
    EndRepeats();
    Progress(true);
    summary_.simulatedMs = kernel.clock().NowMs();
    summary_.wallSeconds = WallNow() - wallStart_;
    summary_.endPercent = last_.status.BatteryLifePercent;
    summary_.endPackSoc = last_.packSoc;
    summary_.hdqTransactions = board_.bus(sim::board::BoardBus::Hdq).Total();
    summary_.i2cTransactions = board_.bus(sim::board::BoardBus::I2c).Total();
    summary_.gaugeRateViolations = board_.gauge().RateViolations();
    if (auto findings = board_.gauge().RateFindings(); !findings.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "command 0x%02X at %s, %u reads in a second", findings[0].command,
                      FormatClock(findings[0].timeMs).c_str(), findings[0].readsInWindow);
        summary_.firstRateFinding = text;
    }
    {
        std::lock_guard lk(tap_->mutex);
        summary_.logWriteFailed = tap_->writeFailed;
    }
}

}  // namespace battsim
