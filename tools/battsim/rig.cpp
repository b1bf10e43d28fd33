#include "rig.h"
#include "battapi.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "driver_markers.h"

#include "board/bq27541.h"
#include "board/bq24160.h"
#include "board/board_lock.h"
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

// Seconds on the monotonic clock, so a change of the host's wall clock cannot bend the speed
// estimate or the wallSeconds total. Only differences between two calls mean anything.
double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Code units from 0x80 up become '?', so a surrogate pair gives two of them.
std::string Narrow(const std::u16string& s) {
    std::string n;
    for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return n;
}

// Whole values print without decimals and others with two: 3 gives "3", 3.14159 gives "3.14". From
// 1e15 up the two-decimal form is used even for whole values.
std::string Number(double v) {
    char buf[32];
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

inline int Direction(double ma) { return ma > 0.5 ? 1 : ma < -0.5 ? -1 : 0; }

}  // namespace

bool RowDue(const Reading& a, const Reading& b) {
    if (a.charger != b.charger || a.statusRead != b.statusRead || a.status.ACLineStatus != b.status.ACLineStatus ||
        a.status.BatteryFlag != b.status.BatteryFlag || a.lowBattery != b.lowBattery || a.suspended != b.suspended ||
        a.packPresent != b.packPresent || a.statLow != b.statLow || a.source != b.source || a.fault != b.fault)
        return true;  // (online() and batteryReported() follow from the fields compared)
    const unsigned pa = a.status.BatteryLifePercent, pb = b.status.BatteryLifePercent;
    if (pa != pb && (pa <= 10 || pb <= 10 || pa >= 90 || pb >= 90 || pa / 10 != pb / 10)) return true;
    auto moved = [](long x, long y, long step) { return std::labs(x - y) >= step; };
    const auto maA = static_cast<int32_t>(a.status.BatteryCurrent), maB = static_cast<int32_t>(b.status.BatteryCurrent);
    return moved(a.status.BatteryVoltage, b.status.BatteryVoltage, kRowStepMv) || moved(maA, maB, kRowStepMa) ||
           (maA == 0) != (maB == 0) ||
           moved(static_cast<int32_t>(a.status.BatteryTemperature), static_cast<int32_t>(b.status.BatteryTemperature),
                 kRowStepDeciC) ||
           std::fabs(a.packMa - b.packMa) >= kRowStepMa || Direction(a.packMa) != Direction(b.packMa);
}

std::string FieldSeen(const std::string& field, double value) {
    std::string out = Number(value);
    if (field == "BatteryFlag" || field == "BackupBatteryFlag") out += " (" + FlagText(static_cast<BYTE>(value)) + ")";
    if (field == "BatteryTemperature") {
        char buf[32];
        std::snprintf(buf, sizeof buf, " (%.1f degC)", value / 10.0);
        out += buf;
    }
    return out;
}

std::string LocalDateTime(uint64_t time100ns) {
    using namespace std::chrono;
    // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
    constexpr int64_t kUnixEpoch100ns = 116444736000000000LL;
    const sys_time<milliseconds> at{milliseconds{(static_cast<int64_t>(time100ns) - kUnixEpoch100ns) / 10000}};
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> t{at - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(t.hours().count()),
                  static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()),
                  static_cast<int>(t.subseconds().count() / 100));
    return buf;
}

namespace {

// Quotes a field only when it holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b". Line breaks turn into spaces so that a record stays on one physical line.
std::string CsvText(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out + "\"";
}

}  // namespace

// Timeline stamps are HH:MM:SS.t, tenths of a second, so that the columns line up.
std::string Stamp(uint64_t ms) {
    // The tenth is cut, not rounded: 990 ms gives .9, so it cannot reach 10 and need a carry into
    // the seconds.
    return FormatClock(ms) + "." + std::to_string(ms % 1000 / 100);
}

const char* VerdictName(Verdict v) {
    switch (v) {
    case Verdict::Held: return "held";
    case Verdict::Failed: return "failed";
    case Verdict::NotReached: break;
    }
    // NotReached breaks out to this return, which also covers a value outside the enum. Without a
    // default label, compilers that warn on unhandled enumerators can point out a new one.
    return "not reached";
}

const char* CsvHeader() {
    return "time_s,local_time,kind,event,suspended,ac_line,battery_flag,percent,voltage_mv,current_ma,temperature_c,"
           "charger,fault,source,stat_low,low_battery_line,led1,led4,pack_present,pack_soc,pack_mv,pack_ma,pack_c";
}

std::string StatusText(const Reading& r) {
    char buf[320];
    std::string out;
    if (r.powerLost) {
        std::snprintf(buf, sizeof buf, "%-22s  power lost: the handheld is off", ChargerStateText(r.charger));
        out = buf;
    } else if (!r.statusRead) {
        std::snprintf(buf, sizeof buf, "%-22s  the driver has not answered yet", ChargerStateText(r.charger));
        out = buf;
    } else if (!r.batteryReported()) {
        std::snprintf(buf, sizeof buf, "%-22s  %-8s  no battery answers", ChargerStateText(r.charger),
                      r.online() ? "on-line" : "battery");
        out = buf;
    } else {
        const auto& st = r.status;
        std::snprintf(buf, sizeof buf, "%-22s  %-8s  %3u %%  %4u mV  %5d mA  %5.1f degC  flag %-9s",
                      ChargerStateText(r.charger), r.online() ? "on-line" : "battery", st.BatteryLifePercent,
                      st.BatteryVoltage, static_cast<int32_t>(st.BatteryCurrent), r.driverC(),
                      FlagText(st.BatteryFlag).c_str());
        out = buf;
    }
    if (r.packPresent) {
        std::snprintf(buf, sizeof buf, "  pack %+6.0f mA", r.packMa);
        out += buf;
    } else {
        out += "  pack out";
    }
    out += "  src " + r.source;
    if (r.statLow) out += "  STAT low";
    if (!r.fault.empty()) out += "  fault " + r.fault;
    for (size_t i = 0; i < r.leds.size(); ++i)
        if (r.leds[i] > 0) out += "  LED" + std::to_string(i) + " " + LedText(r.leds[i]);
    if (r.lowBattery) out += "  LOW-BATTERY LINE";
    if (r.suspended) out += "  (asleep: the driver's last status)";
    return out;
}

// The debug output's fourth sink: the log file, needles for `expect log`, and the
// driver's own deeds for the timeline. Called on whichever simulated thread prints.
struct Rig::LogTap {
    // A flag under the fiber scheduler, a mutex with host threads (see board_lock.h): the
    // controller and the printing threads never hold it across a kernel call.
    sim::board::BoardMutex mutex;
    std::FILE* file = nullptr;
    bool toStderr = false;
    bool writeFailed = false;
    std::vector<std::string> needles;
    std::vector<bool> seen;
    std::vector<std::pair<uint64_t, std::string>> events;  // drained every step
    // Whether `events` holds any: set with them under the lock, read by the controller
    // without it so that a step with nothing to drain takes no lock.
    std::atomic<bool> pending{false};

    // Most lines go to no file and hold no marker: that look stays this small, and the
    // writing and the matching apart.
    void Line(std::optional<uint64_t> stamp, std::string_view line) {
        std::lock_guard lk(mutex);
        if (file || toStderr) Write(stamp, line);
        if (!needles.empty()) Seek(line);
        if (const DriverMarkers::Needles candidates = DriverMarkers::Get().Candidates(line)) Match(stamp, line, candidates);
    }

    // The needles the line holds, seen. Mutex held.
    void Seek(std::string_view line) {
        for (size_t i = 0; i < needles.size(); ++i)
            if (!seen[i] && line.find(needles[i]) != std::string_view::npos) seen[i] = true;
    }

    // The line to the log file and standard error, stamped. Mutex held.
    void Write(std::optional<uint64_t> stamp, std::string_view line) {
        char prefix[40] = "";
        if (stamp)
            std::snprintf(prefix, sizeof prefix, "[%8" PRIu64 ".%03u] ", *stamp / 1000, static_cast<unsigned>(*stamp % 1000));
        if (file && (std::fputs(prefix, file) < 0 || std::fwrite(line.data(), 1, line.size(), file) != line.size() ||
                     std::fputc('\n', file) == EOF))
            writeFailed = true;
        if (toStderr) std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(line.size()), line.data());
    }

    // The driver's deeds among the markers the line may hold. Mutex held.
    void Match(std::optional<uint64_t> stamp, std::string_view line, DriverMarkers::Needles candidates) {
        DriverMarkers::Get().Find(line, candidates, [&](std::string text) {
            if (events.size() >= 1000) return;
            events.emplace_back(stamp.value_or(0), std::move(text));
            pending.store(true, std::memory_order_release);
        });
    }
};

// What the expectations look at besides the reading: the board, the run's counts, the
// debug output's needles, bus traffic by the hour and the driver's history file.
class Rig::Looker : public Probe {
public:
    explicit Looker(Rig& rig) : rig_(rig) { samples_.emplace_back(0, std::array<uint64_t, 5>{}); }

    sim::board::Handheld& board() const override { return rig_.board_; }
    uint64_t suspends() const override { return rig_.summary_.suspends; }
    uint64_t criticalSuspends() const override { return rig_.summary_.criticalSuspends; }
    uint64_t powerLosses() const override { return rig_.summary_.powerLosses; }
    bool logSeen(int needle) const override {
        std::lock_guard lk(rig_.tap_->mutex);
        return rig_.tap_->seen[static_cast<size_t>(needle)];
    }
    uint32_t debugZones() const override { return rig_.options_.debugZones; }

    // Every whole minute: the buses' totals, the last hour of them kept.
    void SampleBuses(uint64_t nowMs) {
        std::array<uint64_t, 5> totals{};
        for (int b = 0; b < 5; ++b) totals[static_cast<size_t>(b)] = rig_.board_.bus(static_cast<sim::board::BoardBus>(b)).Total();
        samples_.emplace_back(nowMs, totals);
        while (!samples_.empty() && samples_.front().first + 3600000 < nowMs) samples_.pop_front();
    }
    uint64_t busLastHour(int bus) const override {
        const uint64_t now = rig_.board_.system().kernel().clock().NowMs();
        const uint64_t total = rig_.board_.bus(static_cast<sim::board::BoardBus>(bus)).Total();
        if (now < 3600000) return total;
        for (const auto& [at, totals] : samples_)
            if (at + 3600000 >= now) return total - totals[static_cast<size_t>(bus)];
        return 0;
    }

    const std::vector<std::string>& historyRecords() override {
        Update();
        return records_;
    }
    const std::vector<std::string>& historyEvents() override {
        Update();
        return events_;
    }
    uint64_t historyMark() override {
        Update();
        return written_;
    }
    std::vector<std::string> historyEventsSince(uint64_t mark) override {
        Update();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(written_ - std::min(mark, written_), events_.size()));
        return std::vector<std::string>(events_.end() - static_cast<std::ptrdiff_t>(n), events_.end());
    }

private:
    // Reads the history file again when its header (the next write position, rewritten
    // after every record) has changed since the last look; at most once a reading.
    void Update() {
        const uint64_t now = rig_.board_.system().kernel().clock().NowMs();
        if (now == updatedAtMs_) return;
        updatedAtMs_ = now;
        auto path = rig_.HistoryHostPath();
        if (!path) return;
        std::ifstream in(*path, std::ios::binary);
        char head[24];
        if (!in.read(head, sizeof head)) return;
        const std::string header(head, sizeof head);
        if (header == header_) return;
        header_ = header;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
        if (size > kMaxInputBytes) return;
        std::string file(size, '\0');
        in.seekg(0);
        in.read(file.data(), static_cast<std::streamsize>(size));
        file.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        constexpr size_t kHead = 512, kSlot = 256;
        const size_t next = std::strtoul(file.substr(0, 10).c_str(), nullptr, 10);
        std::vector<std::string> slots;
        for (size_t at = kHead; at + 2 <= file.size(); at += kSlot) slots.push_back(file.substr(at, kSlot));
        size_t first = next >= kHead && (next - kHead) % kSlot == 0 ? (next - kHead) / kSlot : 0;
        if (first > slots.size()) first = 0;
        std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end());
        records_.clear();
        events_.clear();
        for (const std::string& slot : slots) {
            if (slot.size() < 2 || slot[0] != '\r') continue;  // an empty slot
            std::string record = slot.substr(2);
            record.erase(record.find_last_not_of(' ') + 1);
            std::string event = record.substr(0, record.find(','));
            event.erase(event.find_last_not_of(' ') + 1);
            records_.push_back(std::move(record));
            events_.push_back(std::move(event));
        }
        // Records written since the last look: from the write position then to now.
        if (!seenAny_) {
            written_ = events_.size();
        } else if (next >= lastNext_) {
            written_ += (next - lastNext_) / kSlot;
        } else {
            const size_t ringEnd = kHead + slots.size() * kSlot;
            written_ += (next - std::min(next, kHead)) / kSlot + (ringEnd - std::min(ringEnd, lastNext_)) / kSlot;
        }
        seenAny_ = true;
        lastNext_ = next;
    }

    Rig& rig_;
    std::deque<std::pair<uint64_t, std::array<uint64_t, 5>>> samples_;
    std::string header_;
    std::vector<std::string> records_, events_;
    uint64_t written_ = 0;
    size_t lastNext_ = 0;
    bool seenAny_ = false;
    uint64_t updatedAtMs_ = UINT64_MAX;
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
    marks_.assign(results_.size(), 0);
    condAnswers_.resize(results_.size());
    whenAnswers_.resize(results_.size());
    for (size_t i = 0; i < results_.size(); ++i) {
        const Expectation& e = scenario_.expectations[i];
        condAnswers_[i].statusOnly = e.cond.ReadsStatusOnly();
        whenAnswers_[i].statusOnly = e.when && e.when->ReadsStatusOnly();
    }
    whenHeld_.assign(results_.size(), 0);
    looker_ = std::make_unique<Looker>(*this);
}

// The observer holds a bare pointer to the tap, so it is taken off here, before the members are
// destroyed.
Rig::~Rig() { board_.system().debug().SetLineObserver({}); }

// An expectation that was not reached counts as not held, so an interrupted run with open
// expectations gives false. A scenario without expectations gives true.
bool Rig::AllHeld() const {
    return std::all_of(results_.begin(), results_.end(), [](const ExpectResult& r) { return r.verdict == Verdict::Held; });
}

std::optional<std::filesystem::path> Rig::HistoryHostPath() const {
    auto& system = board_.system();
    std::u16string name = BATT_LOG_DEFAULT_FILE;
    if (auto configured = system.registry().GetString(BATT_HISTORY_KEY, BATT_REG_BCD_LOG_FILE_NAME)) name = *configured;
    auto host = system.files().HostPath(name);
    if (!host) return std::nullopt;
    return std::filesystem::path(*host);
}

std::string Rig::HistoryFile() const {
    auto& system = board_.system();
    const uint64_t now = system.kernel().clock().NowMs();
    // Read at most every 10 s of virtual time: the driver writes a record every few minutes.
    if (historyReadAtMs_ != UINT64_MAX && now < historyReadAtMs_ + 10000) return historyCache_;
    historyReadAtMs_ = now;
    historyCache_.clear();
    if (auto host = HistoryHostPath()) {
        std::ifstream in(*host, std::ios::binary);
        historyCache_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return historyCache_;
}

void Rig::Row(const std::string& text) {
    EndRepeats();
    EmitRow(text);
}

void Rig::EmitRow(const std::string& text) {
    if (options_.timeline) *options_.timeline << text << '\n';
    if (rows_.size() >= options_.keptRows) {
        rows_.pop_front();
        ++rowsLeftOut_;
    }
    rows_.push_back(text);
}

// Unlike Row, this keeps the earliest entries: once keptMarkers is reached, later ones are only
// counted.
void Rig::Mark(uint64_t atMs, bool byDriver, const std::string& text) {
    if (markers_.size() >= options_.keptMarkers) {
        ++markersLeftOut_;
        return;
    }
    markers_.push_back({atMs, byDriver, text});
}

void Rig::Csv(const Reading& r, const char* kind, const std::string& event) {
    if (!options_.csv) return;
    char buf[640];
    const auto& st = r.status;
    std::snprintf(buf, sizeof buf, "%.1f,%s,%s,%s,%d,%u,%u,%u,%u,%d,%.1f,%s,%s,%s,%d,%d,%s,%s,%d,%.2f,%.0f,%.0f,%.1f",
                  r.timeMs / 1000.0, LocalDateTime(r.localTime100ns).c_str(), kind, CsvText(event).c_str(),
                  r.suspended ? 1 : 0, st.ACLineStatus, st.BatteryFlag, st.BatteryLifePercent, st.BatteryVoltage,
                  static_cast<int32_t>(st.BatteryCurrent), r.driverC(), ChargerStateName(r.charger),
                  CsvText(r.fault.empty() ? "none" : r.fault).c_str(), CsvText(r.source).c_str(), r.statLow ? 1 : 0,
                  r.lowBattery ? 1 : 0, LedText(r.leds[1]), LedText(r.leds[4]), r.packPresent ? 1 : 0, r.packSoc,
                  r.packMv, r.packMa, r.packC);
    *options_.csv << buf << '\n';
    if (std::strcmp(kind, "reading") != 0) lastCsvMs_ = r.timeMs;
}

namespace {
void AddFaultNames(std::string& seen, const std::string& faults) {
    size_t at = 0;
    while (at < faults.size()) {
        size_t plus = faults.find('+', at);
        if (plus == std::string::npos) plus = faults.size();
        const std::string name = faults.substr(at, plus - at);
        bool known = false;
        for (size_t k = 0; k < seen.size();) {
            size_t e = seen.find('+', k);
            if (e == std::string::npos) e = seen.size();
            known = known || seen.compare(k, e - k, name) == 0;
            k = e + 1;
        }
        if (!known && !name.empty()) seen += (seen.empty() ? "" : "+") + name;
        at = plus + 1;
    }
}

void MergeSeen(ChartPoint& into, const ChartPoint& from) {
    AddFaultNames(into.faultsSeen, from.faultsSeen);
    into.greenLit = into.greenLit || from.greenLit;
    into.redLit = into.redLit || from.redLit;
    into.suspendSeen = into.suspendSeen || from.suspendSeen;
}
}  // namespace

void Rig::AddChartPoint(const Reading& r) {
    if (chartCounter_++ % chartStride_ == 0) {
        ChartPoint& p = chart_.emplace_back();  // filled in place
        p.timeMs = r.timeMs;
        p.percent = r.status.BatteryLifePercent;
        p.mv = r.status.BatteryVoltage;
        p.ma = static_cast<int32_t>(r.status.BatteryCurrent);
        p.degC = r.driverC();
        p.packSoc = r.packSoc;
        p.packMa = r.packMa;
        p.packC = r.packC;
        p.packPresent = r.packPresent;
        p.batteryReported = r.batteryReported();
        p.externalPower = r.externalPower;
        p.online = r.online();
        p.suspended = r.suspended;
        p.charger = r.charger;
        p.fault = r.fault;
        p.source = r.source;
    }
    // What the lanes must not lose goes to the point that covers this reading.
    ChartPoint& covering = chart_.back();
    if (!r.fault.empty()) AddFaultNames(covering.faultsSeen, r.fault);
    covering.greenLit = covering.greenLit || r.leds[1] > 0;
    covering.redLit = covering.redLit || r.leds[4] > 0;
    covering.suspendSeen = covering.suspendSeen || r.suspended;
    if (chart_.size() >= options_.chartPoints) {
        // Keep every other point and take half as many from now on: the chart stays
        // within its bound however long the run. A point dropped hands what it saw to
        // the point kept before it, which now covers its readings too. The points kept
        // move to the front in place, so the chart keeps its storage.
        size_t kept = 0;
        for (size_t i = 0; i < chart_.size(); i += 2, ++kept) {
            if (kept != i) chart_[kept] = std::move(chart_[i]);
            if (i + 1 < chart_.size()) MergeSeen(chart_[kept], chart_[i + 1]);
        }
        chart_.resize(kept);
        chartStride_ *= 2;
        chartCounter_ = 1;
    }
}

// Applies the actions whose time has come, in list order, and stops at the first that lies in the
// future. Each is written and marked at its scripted time, then queued in pendingRows_ until
// Observe can show the driver's reaction.
void Rig::ApplyDue() {
    const uint64_t now = board_.system().kernel().clock().NowMs();
    ActionContext context{board_, session_};
    while (nextAction_ < scenario_.actions.size() && scenario_.actions[nextAction_].atMs <= now) {
        const Action& a = scenario_.actions[nextAction_++];
        std::string note = a.apply(context);
        std::string text = a.text + (note.empty() ? "" : ": " + note);
        Row("  " + Stamp(a.atMs) + "  > " + text);
        Mark(a.atMs, false, text);
        // Points into the scenario's action list; Observe later reads the action's time and its
        // seen test through it.
        pendingRows_.push_back({&a, text});
    }
}

void Rig::EndRepeats() {
    if (repeats_ > 0)
        EmitRow("  " + Stamp(repeatLastMs_) + "  ! (the same " + std::to_string(repeats_) +
                " more time(s) until here: " + repeatText_ + ")");
    repeats_ = 0;
}

void Rig::SystemRow(const Marker& m) {
    if (m.text == repeatText_ && m.timeMs < repeatLastMs_ + 60000) {
        ++repeats_;
        repeatLastMs_ = m.timeMs;
        return;
    }
    Row("  " + Stamp(m.timeMs) + "  ! " + m.text);  // the repeats of the text before go out first
    repeatText_ = m.text;
    repeatLastMs_ = m.timeMs;
    Mark(m.timeMs, m.byDriver, m.text);
}

bool Rig::PowerTransitionsPending() const {
    // The count moves with every entry recorded, so while it reads the same the record
    // has nothing past what was taken.
    return board_.system().power().TransitionCount() != transitionCountSeen_;
}

void Rig::DriverAndSystemEvents() {
    // Most steps have none: the look stays this small and the gathering apart.
    const bool logged = tap_->pending.load(std::memory_order_acquire);
    if (logged || PowerTransitionsPending()) TakeDriverAndSystemEvents(logged);
}

void Rig::TakeDriverAndSystemEvents(bool logged) {
    std::vector<std::pair<uint64_t, std::string>> events;
    if (logged) {
        std::lock_guard lk(tap_->mutex);
        events.swap(tap_->events);
        tap_->pending.store(false, std::memory_order_relaxed);
    }
    std::vector<Marker> all;
    all.reserve(events.size());
    for (auto& [at, text] : events) all.push_back({at, true, std::move(text)});
    PowerTransitions(all);
    std::stable_sort(all.begin(), all.end(), [](const Marker& a, const Marker& b) { return a.timeMs < b.timeMs; });
    for (const Marker& m : all) SystemRow(m);
}

void Rig::Supply() {
    const bool was = board_.Powered();
    const bool powered = board_.UpdatePower();
    if (was == powered) return;
    auto& system = board_.system();
    const uint64_t now = system.kernel().clock().NowMs();
    if (!powered) {
        ++summary_.powerLosses;
        SystemRow({now, false, "power lost: the pack is below its cut-off with nothing else feeding the handheld; it is off"});
        session_.PowerLost();
        // Unloading the driver needs a running system: the wake that takes is no resume.
        transitionCountSeen_ = system.power().TransitionCount();
        transitionsSeen_ = system.power().Transitions().size();
        return;
    }
    SystemRow({now, false, "power back: the handheld boots and loads the driver"});
    std::string error;
    if (!session_.Start(error)) SystemRow({now, false, error});
}

void Rig::PowerTransitions(std::vector<Marker>& into) {
    // Transitions() copies the record: fetch it only when something changed.
    if (!PowerTransitionsPending()) return;
    // The count first: an entry recorded between the two reads is taken now and only
    // makes the next look fetch the record again.
    transitionCountSeen_ = board_.system().power().TransitionCount();
    const auto transitions = board_.system().power().Transitions();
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

void Rig::TakeMarks(const Reading& r) {
    // A history record "since the line's time" counts from what was written by then.
    while (nextMark_ < scenario_.expectations.size() && scenario_.expectations[nextMark_].atMs <= r.timeMs) {
        if (scenario_.expectations[nextMark_].cond.NeedsHistoryMark()) marks_[nextMark_] = looker_->historyMark();
        ++nextMark_;
    }
}

void Rig::Decide(size_t index, Verdict verdict, const Reading& r, std::string seen) {
    const Expectation& e = scenario_.expectations[index];
    ExpectResult& result = results_[index];
    result.verdict = verdict;
    result.decidedAtMs = r.timeMs;
    result.seen = std::move(seen);
    if (verdict == Verdict::Failed) {
        Row("  " + Stamp(r.timeMs) + "  X " + e.where + ": expectation failed: " + e.text + ": saw " + result.seen);
    } else {
        Row("  " + Stamp(r.timeMs) + "  = " + e.where + ": held: " + e.text + " (" + result.seen + ")");
    }
}

bool Rig::HoldsNow(const Condition& c, Answer& answer, const Reading& r, uint64_t mark) {
    if (!answer.statusOnly) return c.Holds(r, *looker_, nullptr, mark);
    if (answer.generation != statusGeneration_) {
        answer.held = c.Holds(r, *looker_, nullptr, mark);
        answer.generation = statusGeneration_;
    }
    return answer.held;
}

std::optional<Verdict> Rig::VerdictAt(size_t index, const Reading& r) {
    const Expectation& e = scenario_.expectations[index];
    const bool last = r.timeMs >= e.atMs + e.spanMs + stepMs_;
    if (e.when) {
        // whenever <when> expect <cond>: looked at only where <when> holds.
        if (HoldsNow(*e.when, whenAnswers_[index], r, 0)) {
            ++whenHeld_[index];
            if (!HoldsNow(e.cond, condAnswers_[index], r, 0)) return Verdict::Failed;
        }
        if (last) return Verdict::Held;
        return std::nullopt;
    }
    const bool held = HoldsNow(e.cond, condAnswers_[index], r, marks_[index]);
    switch (e.span) {
    case Span::At: return held ? Verdict::Held : Verdict::Failed;
    case Span::Within:
        if (held) return Verdict::Held;
        if (last) return Verdict::Failed;
        break;
    case Span::For:
        if (!held) return Verdict::Failed;
        if (last) return Verdict::Held;
        break;
    }
    return std::nullopt;
}

std::string Rig::SeenAt(size_t index, Verdict verdict, const Reading& r) {
    const Expectation& e = scenario_.expectations[index];
    Probe& probe = *looker_;
    std::string seen;
    if (!e.when) {
        e.cond.Holds(r, probe, &seen, marks_[index]);
    } else if (verdict == Verdict::Failed) {
        std::string whenSeen;
        e.cond.Holds(r, probe, &seen);
        e.when->Holds(r, probe, &whenSeen);
        seen += " while " + e.when->subject + " was " + whenSeen;
    } else {
        seen = "the condition held at " + std::to_string(whenHeld_[index]) + " reading(s)";
    }
    return seen;
}

void Rig::Check(const Reading& r) {
    if (nextMark_ < scenario_.expectations.size() && scenario_.expectations[nextMark_].atMs <= r.timeMs) TakeMarks(r);
    // Expectations whose reading has come: the first one after the driver's poll.
    bool activated = false;
    while (nextExpectation_ < scenario_.expectations.size() &&
           scenario_.expectations[nextExpectation_].atMs + stepMs_ <= r.timeMs) {
        active_.push_back(nextExpectation_++);
        activated = true;
    }
    // A quiet stretch (see Quiet): every verdict is as at the pass before, none.
    if (!activated && quiet_.generation == statusGeneration_ && r.timeMs < quiet_.untilMs) {
        for (size_t index : quiet_.counting) ++whenHeld_[index];
        return;
    }
    // Each is decided without words first; what was seen is put in words only for one decided.
    for (auto it = active_.begin(); it != active_.end();) {
        const size_t index = *it;
        const std::optional<Verdict> verdict = VerdictAt(index, r);
        if (!verdict) {
            ++it;
            continue;
        }
        Decide(index, *verdict, r, SeenAt(index, *verdict, r));
        it = active_.erase(it);
    }
    // When every expectation still open reads the published status alone, the readings
    // to come with the same status and before the first of their last readings decide
    // nothing: each condition answers as now (kept by its Answer), so a `within` still
    // fails to hold, a `for` or an `always` still holds and a `whenever` still counts
    // where its <when> held (its condition held there, else it had failed now).
    quiet_ = {};
    quiet_.generation = statusGeneration_;
    for (size_t index : active_) {
        const Expectation& e = scenario_.expectations[index];
        if (!condAnswers_[index].statusOnly || (e.when && !whenAnswers_[index].statusOnly)) {
            quiet_ = {};
            return;
        }
        quiet_.untilMs = std::min(quiet_.untilMs, e.atMs + e.spanMs + stepMs_);
        if (e.when && whenAnswers_[index].held) quiet_.counting.push_back(index);
    }
}

void Rig::LeaveUndecided() {
    // What the expectations still open saw last, for a run that stopped before their end.
    if (!haveLast_) return;
    for (size_t index : active_) {
        const Expectation& e = scenario_.expectations[index];
        e.cond.Holds(last_, *looker_, &results_[index].seen, marks_[index]);
        results_[index].decidedAtMs = last_.timeMs;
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
    // What differs from the reading before (all of it at the first): the session's counts
    // say what stayed (the reading before is kept at every reading), the rest is compared.
    const ReadingGenerations generations = session_.GenerationsOf(r);
    const bool statusSame =
        haveLast_ && (generations.SameStatus(lastGenerations_) ||
                      (r.statusRead == last_.statusRead && std::memcmp(&r.status, &last_.status, sizeof r.status) == 0));
    if (!statusSame) ++statusGeneration_;
    const bool namesSame = haveLast_ && (generations.SameNames(lastGenerations_) ||
                                         (r.source == last_.source && r.fault == last_.fault));
    // Every field the row rule reads, the status's among them.
    const bool rowFieldsSame = statusSame && r.packMa == last_.packMa && r.charger == last_.charger &&
                               r.lowBattery == last_.lowBattery && r.suspended == last_.suspended &&
                               r.packPresent == last_.packPresent && r.statLow == last_.statLow && namesSame;

    // Action rows waiting for the driver's view of them.
    bool forced = false;
    std::vector<std::string> events;  // the script lines this reading shows, one CSV row each
    bool unseen = false;
    for (auto it = pendingRows_.begin(); it != pendingRows_.end();) {
        const Action& a = *it->action;
        const bool polled = a.atMs + stepMs_ <= r.timeMs;
        const bool late = a.atMs + kSeenWaitMs <= r.timeMs || r.timeMs >= scenario_.lengthMs;
        if (polled && (!a.seen || a.seen(r) || late)) {
            forced = true;
            unseen = unseen || (a.seen && !a.seen(r));
            events.push_back(it->text);
            it = pendingRows_.erase(it);
        } else {
            ++it;
        }
    }
    bool changed = !haveShown_;
    if (haveShown_) {
        // After every reading no row is due against the row shown (the reading has its
        // row, or the row rule found none due): a reading the same in every field the
        // rule reads has none due either.
        const bool others = !rowFieldsSame && RowDue(shown_, r);
        const bool leds = !generations.SameLeds(shownGenerations_) && shown_.leds != r.leds;
        changed = others || leds;
        if (leds) {
            // LED-only changes that follow the LED change before within 5 s are counted.
            const bool streak = ledChanged_ && r.timeMs < lastLedChangeMs_ + 5000;
            ledChanged_ = true;
            lastLedChangeMs_ = r.timeMs;
            if (!others && !forced && streak) {
                shown_.leds = r.leds;
                shownGenerations_.leds = generations.leds;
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
        shownGenerations_ = generations;
        haveShown_ = true;
    }
    if (forced) {
        for (const auto& event : events) Csv(r, "action", event);
    } else if (changed) {
        Csv(r, "change", "");
    } else if (options_.csvEveryReading) {
        Csv(r, "reading", "");
    }
    AddChartPoint(r);
    if (r.timeMs % 60000 == 0) looker_->SampleBuses(r.timeMs);
    Check(r);
    if (options_.onReading) options_.onReading(r);
    // Kept for the next reading (and the run's end); the texts are copied only when they
    // may differ from the kept ones (an assignment reuses their storage).
    static_cast<ReadingValues&>(last_) = r;
    if (!namesSame) {
        last_.fault = r.fault;
        last_.source = r.source;
    }
    lastGenerations_ = generations;
    haveLast_ = true;
}

// Redraws a single terminal line: the carriage return and escape sequence go back to its start and
// erase it. The final call only erases, leaving the line free for later output.
void Rig::Progress(bool final) {
    if (!options_.progress) return;
    const double now = WallNow();
    if (final) {
        std::fprintf(options_.progress, "\r\033[K");
        std::fflush(options_.progress);
        return;
    }
    // Limits redraws to four a second of real time, however fast the simulation runs.
    if (now - lastProgress_ < 0.25) return;
    lastProgress_ = now;
    const uint64_t at = board_.system().kernel().clock().NowMs();
    // The floor avoids a division by zero. As an example, 3600 simulated seconds in 2 real ones is
    // 1800x, so the other 23 hours of a day need about 46 s.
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
        Supply();
        if (kernel.clock().NowMs() % stepMs_ == 0) Observe(session_.Read());
        if (nextAction_ < scenario_.actions.size() && scenario_.actions[nextAction_].atMs <= kernel.clock().NowMs())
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
    // The run's last reading always has its row, in the timeline and in the CSV.
    if (haveLast_) {
        if (!haveShown_ || shown_.timeMs != last_.timeMs) {
            Row("  " + Stamp(last_.timeMs) + "    " + StatusText(last_) + "  (the end)");
            shown_ = last_;
            shownGenerations_ = lastGenerations_;
            haveShown_ = true;
        }
        if (lastCsvMs_ != last_.timeMs) Csv(last_, "end", "");
    }
    EndRepeats();
    LeaveUndecided();
    Progress(true);
    summary_.simulatedMs = kernel.clock().NowMs();
    summary_.wallSeconds = WallNow() - wallStart_;
    summary_.endPercent = last_.status.BatteryLifePercent;
    summary_.endPackSoc = last_.packSoc;
    summary_.hdqTransactions = board_.bus(sim::board::BoardBus::Hdq).Total();
    summary_.i2cTransactions = board_.bus(sim::board::BoardBus::I2c).Total();
    summary_.gaugeRateViolations = board_.gauge().RateViolations();
    if (auto findings = board_.gauge().RateFindings(); !findings.empty()) {
        for (const auto& f : findings) summary_.rateFindings.push_back({f.command, f.timeMs, f.readsInWindow});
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
