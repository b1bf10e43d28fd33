#include "power.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "board/board_lock.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "board/usb_host.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "driver_session.h"
#include "report.h"
#include "symbols.h"

namespace battsim {

namespace {

constexpr double kUsPerHour = 3.6e9;
constexpr double kMsPerHour = 3.6e6;
constexpr uint64_t kMsPerDay = 24 * 3600000ULL;

// The lowest speed floor: holding it costs nothing.
constexpr DWORD kLowestSpeedFloor = 1;

constexpr sim::board::BoardBus kBusOrder[kBuses] = {sim::board::BoardBus::I2c, sim::board::BoardBus::Hdq,
                                                    sim::board::BoardBus::Twl, sim::board::BoardBus::Adc,
                                                    sim::board::BoardBus::Gpio};

}  // namespace

const char* PurposeName(Purpose p) {
    switch (p) {
        case Purpose::StatusEvaluation: return "status evaluation";
        case Purpose::GaugePoll: return "gauge poll";
        case Purpose::Charger: return "charger threads";
        case Purpose::History: return "history writes";
        case Purpose::Policy: return "USB, door and low-battery threads";
        case Purpose::EntryPoints: return "entry points (load, requests, power calls)";
        case Purpose::Other: return "other threads";
    }
    return "?";
}

const char* PurposeKey(Purpose p) {
    switch (p) {
        case Purpose::StatusEvaluation: return "statusEvaluation";
        case Purpose::GaugePoll: return "gaugePoll";
        case Purpose::Charger: return "charger";
        case Purpose::History: return "history";
        case Purpose::Policy: return "policy";
        case Purpose::EntryPoints: return "entryPoints";
        case Purpose::Other: return "other";
    }
    return "?";
}

Purpose PurposeOfRoutine(const std::string& routine) {
    // Start routines are named by their symbols ("BatteryPollThread(void*)").
    static const std::pair<const char*, Purpose> kRoutines[] = {
        {"BatteryPollThread", Purpose::StatusEvaluation},
        {"BattPDDThread", Purpose::History},
        {"PackPollThread", Purpose::GaugePoll},
        {"CHGACThread", Purpose::Charger},
        {"CHGChangedThread", Purpose::Charger},
        {"BattServiceThread", Purpose::History},
        {"UsbConnThread", Purpose::Policy},
        {"UsbHostDetectThread", Purpose::Policy},
        {"ReleasePowerButtonLockThread", Purpose::Policy},
        {"BattPDDBattLowThread", Purpose::Policy},
        {"BattDoorRemovalThreadProc", Purpose::Policy},
        {"controller", Purpose::EntryPoints},
        // The power manager's thread makes the driver's PowerDown and PowerUp calls.
        {"sim::ce::PowerManager::PowerThread", Purpose::EntryPoints},
    };
    for (const auto& [name, purpose] : kRoutines) {
        const size_t n = std::char_traits<char>::length(name);
        if (routine.compare(0, n, name) == 0 && (routine.size() == n || routine[n] == '('))
            return purpose;
    }
    return Purpose::Other;
}

const char* BusName(size_t bus) {
    static const char* const kNames[kBuses] = {"i2c", "hdq", "twl", "adc", "gpio"};
    return bus < kBuses ? kNames[bus] : "?";
}

const char* CauseName(Cause c) {
    switch (c) {
        case Cause::WakeUps: return "wake-ups";
        case Cause::Bus: return "bus transactions";
        case Cause::SpeedFloor: return "speed floor";
        case Cause::Leds: return "LEDs";
        case Cause::HostPort: return "host port 5 V";
    }
    return "?";
}

const char* CauseKey(Cause c) {
    switch (c) {
        case Cause::WakeUps: return "wakeUps";
        case Cause::Bus: return "bus";
        case Cause::SpeedFloor: return "speedFloor";
        case Cause::Leds: return "leds";
        case Cause::HostPort: return "hostPort";
    }
    return "?";
}

double PowerCost::totalMah() const {
    double sum = 0;
    for (double v : mAh) sum += v;
    return sum;
}

double PowerCost::mAhPerDay() const { return runMs ? totalMah() * kMsPerDay / runMs : 0.0; }

double PowerCost::sharePercent() const {
    const double whole = onBatteryMah + packDrainMah;
    return whole > 0 ? 100.0 * onBatteryMah / whole : 0.0;
}

uint64_t PowerCost::wakeUps() const {
    uint64_t n = 0;
    for (size_t p = 0; p < kPurposes; ++p)
        if (p != size_t(Purpose::EntryPoints)) n += wakeUpsByPurpose[p];
    return n;
}

uint64_t PowerCost::transactions(size_t bus) const {
    uint64_t n = 0;
    for (const auto& row : busByPurpose) n += row[bus];
    return n;
}

// What the switch observer counts. It runs with the kernel's lock held, on whichever
// host thread hands the token over, so it takes only its own lock and the buses'
// (which no one holds while calling into the kernel). Like the board's parts it is
// used only by simulated threads and the controller, so its lock is a board lock: a
// flag when every simulated thread runs on one host thread (board_lock.h).
//
// A hand-over is the hottest path of the meter (several per reading): it reads the
// five bus totals (when some bus counted since the last hand-over), adds what they
// moved to the holder's row, finds the next holder's
// row through one table look-up and counts its wake-up. Everything else (names,
// purposes, the charge) is worked out from these counts when a reading or the account
// asks for it.
struct PowerMeter::Counts {
    // A thread's row: what it counted (rows in the order threads first woke).
    using Row = ThreadCount;

    sim::board::BoardMutex mutex;
    std::array<const sim::board::BusMonitor*, kBuses> buses{};
    std::array<uint64_t, kBuses> busSeen{};   // the buses' totals at the last hand-over
    uint64_t changesSeen = 0;  // BusMonitor::TotalsChanges when busSeen was read
    std::array<uint64_t, kBuses> busStart{};  // and when counting began
    // The wake-ups of every hand-over, summed as they are counted: [0] those of the
    // driver's own threads, [1] those of threads counted as entry points (the
    // simulator's, which cost nothing). Renaming a thread moves its wake-ups between
    // the two. Every transaction is charged to some thread, so the threads'
    // transactions add up to busSeen - busStart.
    std::array<uint64_t, 2> wakeUps{};
    // The rows; a deque keeps each row where it is as rows are added, so the table and
    // the holder point at them directly.
    std::deque<Row> rows;
    // The row of an id, looked up at every hand-over. The kernel numbers its threads
    // 0x1000 + 4 * serial, so those are found by a flat table indexed by serial; any
    // other id (a host thread outside the kernel's threads) by the map. Both give the
    // same answer a map of every id would.
    static constexpr uint32_t kFirstSerialId = 0x1000, kSerialStep = 4;
    static constexpr size_t kMaxSerials = size_t{1} << 20;
    std::vector<Row*> bySerial;  // nullptr when not seen yet
    std::map<uint32_t, Row*> byOtherId;
    Row* holder = nullptr;  // the thread holding the token since the last hand-over
    uint32_t controllerId = 0;
    std::atomic<bool> unnamed{false};

    static bool IsEntryPoint(const ThreadCount& c) { return c.purpose == Purpose::EntryPoints; }

    // The kernel's switch observer (its context is the Counts).
    static void Observe(void* context, uint64_t, DWORD id) {
        auto* counts = static_cast<Counts*>(context);
        std::lock_guard lk(counts->mutex);
        counts->HandOver(id);
    }
    // The token passes to the thread `id`. Mutex held.
    void HandOver(uint32_t id) {
        Settle();
        Row& next = Find(id);
        holder = &next;
        ++next.wakeUps;
        ++wakeUps[IsEntryPoint(next)];
    }
    // Charges the traffic since the last hand-over to the holder. Mutex held. When no
    // bus monitor has counted anything since the totals were last read, they are
    // unchanged and nothing is charged, so they are not read again.
    void Settle() {
        const uint64_t changes = sim::board::BusMonitor::TotalsChanges();
        if (changes == changesSeen) return;
        changesSeen = changes;
        auto& charged = holder->transactions;
#pragma GCC unroll 5
        for (size_t b = 0; b < kBuses; ++b) {
            const uint64_t total = buses[b]->Total();
            charged[b] += total - busSeen[b];
            busSeen[b] = total;
        }
    }
    static std::optional<size_t> Serial(uint32_t id) {
        if (id < kFirstSerialId || (id - kFirstSerialId) % kSerialStep != 0) return std::nullopt;
        const size_t serial = (id - kFirstSerialId) / kSerialStep;
        if (serial >= kMaxSerials) return std::nullopt;
        return serial;
    }
    // The row of `id`, added when the thread is seen for the first time.
    Row& Find(uint32_t id) {
        // A kernel thread's serial already in the table: one subtraction and a bounds
        // check (an id below the first wraps to a serial past the table's end).
        if (const uint32_t offset = id - kFirstSerialId; offset % kSerialStep == 0 && offset / kSerialStep < bySerial.size())
            if (Row* row = bySerial[offset / kSerialStep]) return *row;
        return FindElsewhere(id);
    }
    // The row of a thread seen before, nullptr for a new one.
    Row* Seen(uint32_t id) const {
        if (const auto serial = Serial(id)) return *serial < bySerial.size() ? bySerial[*serial] : nullptr;
        const auto found = byOtherId.find(id);
        return found == byOtherId.end() ? nullptr : found->second;
    }
    Row& FindElsewhere(uint32_t id) {
        if (Row* row = Seen(id)) return *row;
        // A thread seen for the first time: its row.
        Row& row = rows.emplace_back();
        if (const auto serial = Serial(id)) {
            if (*serial >= bySerial.size()) bySerial.resize(*serial + 1, nullptr);
            bySerial[*serial] = &row;
        } else {
            byOtherId.emplace(id, &row);
        }
        if (id == controllerId) {
            row.routine = "controller";
            row.purpose = Purpose::EntryPoints;
        } else {
            unnamed.store(true, std::memory_order_relaxed);
        }
        return row;
    }
};

PowerMeter::PowerMeter(sim::board::Handheld& board)
    : board_(board), model_(board.config().power), prices_(model_), counts_(std::make_unique<Counts>()) {
    auto& kernel = board_.system().kernel();
    // Asked before the meter's lock: the kernel's lock comes first wherever both are held.
    const uint32_t controllerId = kernel.CurrentThreadId();
    {
        std::lock_guard lk(counts_->mutex);
        counts_->changesSeen = sim::board::BusMonitor::TotalsChanges();
        for (size_t b = 0; b < kBuses; ++b) {
            counts_->buses[b] = &board_.bus(kBusOrder[b]);
            counts_->busSeen[b] = counts_->buses[b]->Total();
            counts_->busStart[b] = counts_->busSeen[b];
        }
        counts_->controllerId = controllerId;
        counts_->holder = &counts_->Find(counts_->controllerId);
    }
    kernel.SetSwitchObserver(&Counts::Observe, counts_.get());
}

PowerMeter::~PowerMeter() { board_.system().kernel().SetSwitchObserver(nullptr, nullptr); }

void PowerMeter::NameNewThreads() {
    if (!counts_->unnamed.exchange(false, std::memory_order_relaxed)) return;
    // Read before the meter's lock: the kernel's lock comes first wherever both are held.
    const auto live = board_.system().kernel().LiveThreads();
    std::lock_guard lk(counts_->mutex);
    for (const auto& t : live) {
        ThreadCount* row = counts_->Seen(t.id);
        if (row == nullptr) continue;
        ThreadCount& tc = *row;
        if (!tc.routine.empty()) continue;
        // The kernel names a routine by its exported symbol, else by module and offset.
        const std::string symbol = FunctionName(t.startAddress);
        tc.routine = symbol.empty() ? t.name : symbol;
        const bool before = Counts::IsEntryPoint(tc);
        tc.purpose = PurposeOfRoutine(tc.routine);
        if (Counts::IsEntryPoint(tc) != before) {
            counts_->wakeUps[before] -= tc.wakeUps;
            counts_->wakeUps[!before] += tc.wakeUps;
        }
    }
}

inline PowerMeter::ChargeInputs PowerMeter::InputsNow() const {
    ChargeInputs in;
    {
        std::lock_guard lk(counts_->mutex);
        in.wakeUps = counts_->wakeUps[0];
#pragma GCC unroll 5
        for (size_t b = 0; b < kBuses; ++b) in.tx[b] = counts_->busSeen[b] - counts_->busStart[b];
    }
    in.floorMs = speedFloorMs_;
    in.ledMs = ledOnMs_;
    in.hostMs = hostPortMs_;
    return in;
}

PowerMeter::Prices::Prices(const sim::board::PowerModel& m)
    : wakeAwakeUs(m.wakeAwakeUs),
      awakeExtraMa(std::max(m.cpuAwakeMa - m.cpuAsleepMa, 0.0)),
      speedFloorExtraMa(m.speedFloorExtraMa),
      ledMa(m.ledMa),
      hostPortPackMa(m.hostPortPackMa),
      transactionUs{m.i2cTransactionUs, m.hdqTransactionUs, m.twlTransactionUs, m.adcTransactionUs, m.gpioTransactionUs} {}

inline std::array<double, kCauses> PowerMeter::Prices::Charges(const ChargeInputs& in) const {
    std::array<double, kCauses> c{};
    c[size_t(Cause::WakeUps)] = in.wakeUps * wakeAwakeUs * awakeExtraMa / kUsPerHour;
#pragma GCC unroll 5
    for (size_t b = 0; b < kBuses; ++b) c[size_t(Cause::Bus)] += in.tx[b] * transactionUs[b] * awakeExtraMa / kUsPerHour;
    c[size_t(Cause::SpeedFloor)] = in.floorMs * speedFloorExtraMa / kMsPerHour;
    c[size_t(Cause::Leds)] = in.ledMs * ledMa / kMsPerHour;
    c[size_t(Cause::HostPort)] = in.hostMs * hostPortPackMa / kMsPerHour;
    return c;
}

inline double PowerMeter::ChargeOf(const ChargeInputs& in) const {
    double sum = 0;
    for (double v : prices_.Charges(in)) sum += v;
    return sum;
}

void PowerMeter::Sample(const Reading& r, uint64_t ledsCount) {
    NameNewThreads();
    if (haveSample_ && r.timeMs > lastMs_) {
        const uint64_t dt = r.timeMs - lastMs_;
        if (floorHeld_) speedFloorMs_ += dt;
        if (hostOn_) hostPortMs_ += dt;
        ledOnMs_ += dt * ledsLit_ + dt / 2 * ledsBlinking_;  // blinking: lit half the time
        // The charge so far is a function of the counts alone: it is worked out only for
        // the ends of an interval on battery, from the counts taken at each end.
        const ChargeInputs now = InputsNow();
        if (lastOnBattery_) {
            if (!lastChargeKnown_) lastChargeMah_ = ChargeOf(lastInputs_);
            const double charge = ChargeOf(now);
            onBatteryMs_ += dt;
            onBatteryMah_ += charge - lastChargeMah_;
            if (lastPackMa_ < 0) packDrainMah_ += -lastPackMa_ * dt / kMsPerHour;
            lastChargeMah_ = charge;
            lastChargeKnown_ = true;
        } else {
            lastChargeKnown_ = false;
        }
        lastInputs_ = now;
    }
    haveSample_ = true;
    lastMs_ = r.timeMs;
    lastOnBattery_ = r.packPresent && !r.externalPower;
    lastPackMa_ = r.packMa;
    const auto floor = board_.proxy().SpeedFloor();
    floorHeld_ = floor && *floor > kLowestSpeedFloor;
    hostOn_ = board_.usbHost().SupplyOn();
    // The LEDs lit and blinking, counted again only when a level changed.
    if ((ledsCount == ReadingGenerations::kNone || ledsCount != ledsCount_) && r.leds != leds_) {
        leds_ = r.leds;
        ledsLit_ = static_cast<uint64_t>(std::count(leds_.begin(), leds_.end(), 1));
        ledsBlinking_ = static_cast<uint64_t>(std::count(leds_.begin(), leds_.end(), 2));
    }
    ledsCount_ = ledsCount;
}

PowerCost PowerMeter::Cost() const {
    PowerCost c;
    c.model = model_;
    c.runMs = lastMs_;
    {
        std::lock_guard lk(counts_->mutex);
        counts_->Settle();
        c.threads.assign(counts_->rows.begin(), counts_->rows.end());
    }
    for (auto& t : c.threads) {
        if (t.routine.empty()) t.routine = "(ended before it was named)";
        const size_t p = size_t(t.purpose);
        c.wakeUpsByPurpose[p] += t.wakeUps;
        for (size_t b = 0; b < kBuses; ++b) c.busByPurpose[p][b] += t.transactions[b];
    }
    ChargeInputs all;
    all.wakeUps = c.wakeUps();
    for (size_t b = 0; b < kBuses; ++b) all.tx[b] = c.transactions(b);
    all.floorMs = c.speedFloorMs = speedFloorMs_;
    all.ledMs = c.ledOnMs = ledOnMs_;
    all.hostMs = c.hostPortMs = hostPortMs_;
    c.mAh = prices_.Charges(all);
    c.onBatteryMah = onBatteryMah_;
    c.packDrainMah = packDrainMah_;
    c.onBatteryMs = onBatteryMs_;
    return c;
}

// ---- Output ------------------------------------------------------------------------

namespace {

std::string Fixed(double v, int digits) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

double PerHour(uint64_t n, const PowerCost& c) { return c.hours() > 0 ? n / c.hours() : 0.0; }

}  // namespace

void WritePowerSummary(std::ostream& out, const PowerCost& c) {
    out << "  the driver's own power cost: " << Fixed(c.totalMah(), 2) << " mAh in the run, " << Fixed(c.mAhPerDay(), 1)
        << " mAh a day";
    if (c.packDrainMah > 0)
        out << "; " << Fixed(c.sharePercent(), 1) << " % of the pack's drain on battery (" << Fixed(c.onBatteryMah, 2)
            << " mAh beside the load's " << Fixed(c.packDrainMah, 1) << ")";
    out << "\n    by cause:";
    for (size_t k = 0; k < kCauses; ++k) out << (k ? ", " : " ") << CauseName(Cause(k)) << " " << Fixed(c.mAh[k], 2);
    out << " mAh\n    wake-ups " << c.wakeUps() << " (" << Fixed(PerHour(c.wakeUps(), c), 0) << " per hour):";
    bool first = true;
    for (size_t p = 0; p < kPurposes; ++p) {
        if (p == size_t(Purpose::EntryPoints) || c.wakeUpsByPurpose[p] == 0) continue;
        out << (first ? " " : ", ") << PurposeName(Purpose(p)) << " " << c.wakeUpsByPurpose[p];
        first = false;
    }
    out << "\n    bus transactions by purpose:";
    first = true;
    for (size_t p = 0; p < kPurposes; ++p) {
        uint64_t n = 0;
        for (uint64_t v : c.busByPurpose[p]) n += v;
        if (n == 0) continue;
        out << (first ? " " : ", ") << PurposeName(Purpose(p)) << " " << n;
        first = false;
    }
    out << "\n    bus transactions per hour:";
    for (size_t b = 0; b < kBuses; ++b) out << (b ? ", " : " ") << BusName(b) << " " << Fixed(PerHour(c.transactions(b), c), 0);
    out << "\n    speed floor held " << Fixed(c.speedFloorMs / 3600000.0, 2) << " h, LEDs lit " << Fixed(c.ledOnMs / 3600000.0, 2)
        << " h, host port 5 V on " << Fixed(c.hostPortMs / 3600000.0, 2) << " h\n";
}

std::string PowerJson(const PowerCost& c) {
    using nlohmann::json;
    const auto& m = c.model;
    json j;
    j["model"] = {{"cpuAwakeMa", m.cpuAwakeMa},
                  {"cpuAsleepMa", m.cpuAsleepMa},
                  {"wakeAwakeUs", m.wakeAwakeUs},
                  {"transactionUs",
                   {{"i2c", m.i2cTransactionUs}, {"hdq", m.hdqTransactionUs}, {"twl", m.twlTransactionUs},
                    {"adc", m.adcTransactionUs}, {"gpio", m.gpioTransactionUs}}},
                  {"ledMa", m.ledMa},
                  {"speedFloorExtraMa", m.speedFloorExtraMa},
                  {"hostPortPackMa", m.hostPortPackMa}};
    j["runMs"] = c.runMs;
    j["totalMah"] = c.totalMah();
    j["mAhPerDay"] = c.mAhPerDay();
    j["onBatteryMs"] = c.onBatteryMs;
    j["onBatteryMah"] = c.onBatteryMah;
    j["packDrainMah"] = c.packDrainMah;
    j["sharePercent"] = c.sharePercent();
    json causes;
    for (size_t k = 0; k < kCauses; ++k) causes[CauseKey(Cause(k))] = c.mAh[k];
    j["mAhByCause"] = causes;
    j["wakeUps"] = c.wakeUps();
    j["wakeUpsPerHour"] = PerHour(c.wakeUps(), c);
    json byPurpose;
    for (size_t p = 0; p < kPurposes; ++p) {
        json buses;
        for (size_t b = 0; b < kBuses; ++b) buses[BusName(b)] = c.busByPurpose[p][b];
        byPurpose[PurposeKey(Purpose(p))] = {{"wakeUps", c.wakeUpsByPurpose[p]}, {"transactions", buses}};
    }
    j["byPurpose"] = byPurpose;
    json buses;
    for (size_t b = 0; b < kBuses; ++b)
        buses[BusName(b)] = {{"transactions", c.transactions(b)}, {"perHour", PerHour(c.transactions(b), c)}};
    j["buses"] = buses;
    json threads = json::array();
    for (const auto& t : c.threads) {
        json tx;
        for (size_t b = 0; b < kBuses; ++b) tx[BusName(b)] = t.transactions[b];
        threads.push_back({{"routine", t.routine}, {"purpose", PurposeKey(t.purpose)}, {"wakeUps", t.wakeUps},
                           {"wakeUpsPerHour", PerHour(t.wakeUps, c)}, {"transactions", tx}});
    }
    j["threads"] = threads;
    j["speedFloorMs"] = c.speedFloorMs;
    j["ledOnMs"] = c.ledOnMs;
    j["hostPortMs"] = c.hostPortMs;
    return j.dump();
}

std::string PowerHtml(const PowerCost& c) {
    static const char* const kColours[kCauses] = {"#3b75af", "#e08a2c", "#5a9e4b", "#c44e52", "#8172b2"};
    std::ostringstream out;
    out << "<h2>The driver's power cost</h2>\n<p>" << Fixed(c.totalMah(), 2) << " mAh in the run, <b>"
        << Fixed(c.mAhPerDay(), 1) << " mAh a day</b>";
    if (c.packDrainMah > 0) out << ", " << Fixed(c.sharePercent(), 1) << " % of the pack's drain on battery";
    out << ".</p>\n";
    const double total = c.totalMah();
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"720\" height=\"" << 24 * kCauses + 8
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    for (size_t k = 0; k < kCauses; ++k) {
        const double w = total > 0 ? 420.0 * c.mAh[k] / total : 0.0;
        const size_t y = 4 + 24 * k;
        out << "<text x=\"0\" y=\"" << y + 14 << "\">" << XmlEscape(CauseName(Cause(k))) << "</text><rect x=\"130\" y=\"" << y
            << "\" width=\"" << Fixed(w, 1) << "\" height=\"18\" fill=\"" << kColours[k] << "\"/><text x=\""
            << Fixed(136 + w, 1) << "\" y=\"" << y + 14 << "\">" << Fixed(c.mAh[k], 2) << " mAh ("
            << Fixed(total > 0 ? 100.0 * c.mAh[k] / total : 0.0, 1) << " %)</text>\n";
    }
    out << "</svg>\n<table><tr><th>thread</th><th>purpose</th><th>wake-ups</th><th>per hour</th>";
    for (size_t b = 0; b < kBuses; ++b) out << "<th>" << BusName(b) << "</th>";
    out << "</tr>\n";
    for (const auto& t : c.threads) {
        out << "<tr><td>" << XmlEscape(t.routine) << "</td><td>" << XmlEscape(PurposeName(t.purpose)) << "</td><td>"
            << t.wakeUps << "</td><td>" << Fixed(PerHour(t.wakeUps, c), 0) << "</td>";
        for (size_t b = 0; b < kBuses; ++b) out << "<td>" << t.transactions[b] << "</td>";
        out << "</tr>\n";
    }
    out << "</table>\n<p>Speed floor held " << Fixed(c.speedFloorMs / 3600000.0, 2) << " h, LEDs lit "
        << Fixed(c.ledOnMs / 3600000.0, 2) << " h, host port 5 V on " << Fixed(c.hostPortMs / 3600000.0, 2)
        << " h. The controller's row is the driver's entry points (load, requests, power calls); its wake-ups are "
           "the simulator's own and cost nothing.</p>\n";
    return out.str();
}

// ---- compare -------------------------------------------------------------------------

namespace {

struct Loaded {
    nlohmann::json run;
    std::string error;
};

Loaded LoadRun(const std::string& path) {
    Loaded l;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        l.error = path + ": cannot be read";
        return l;
    }
    try {
        in >> l.run;
    } catch (const nlohmann::json::exception& e) {
        l.error = path + ": not a battsim JSON file (" + e.what() + ")";
        return l;
    }
    if (!l.run.is_object() || !l.run.contains("power") || !l.run["power"].is_object() ||
        !l.run["power"].contains("mAhByCause") || !l.run.contains("summary")) {
        l.error = path + ": holds no power account (write it with battsim --json)";
        return l;
    }
    return l;
}

double Number(const nlohmann::json& j, const nlohmann::json::json_pointer& p) {
    return j.contains(p) && j.at(p).is_number() ? j.at(p).get<double>() : 0.0;
}

}  // namespace

int ComparePowerRuns(const std::string& a, const std::string& b, std::ostream& out, std::ostream& err,
                     const std::string& html) {
    const Loaded A = LoadRun(a), B = LoadRun(b);
    for (const auto* l : {&A, &B})
        if (!l->error.empty()) {
            err << "battsim: compare " << l->error << "\n";
            return 2;
        }
    // The page is opened first, as every output is: a path that cannot be written fails now.
    std::ofstream page;
    if (!html.empty()) {
        page.open(html, std::ios::binary | std::ios::trunc);
        if (!page) {
            err << "battsim: compare --report " << html << ": cannot be written (" << std::strerror(errno) << ")\n";
            return 2;
        }
    }
    using P = nlohmann::json::json_pointer;
    struct Row {
        std::string label;
        P pointer;
        int digits;
    };
    std::vector<Row> rows = {
        {"simulated hours", P("/summary/simulatedMs"), -1},
        {"driver's cost, mAh a day", P("/power/mAhPerDay"), 2},
        {"driver's cost in the run, mAh", P("/power/totalMah"), 2},
        {"share of the pack's drain, %", P("/power/sharePercent"), 2},
        {"pack's drain on battery, mAh", P("/power/packDrainMah"), 1},
    };
    for (size_t k = 0; k < kCauses; ++k)
        rows.push_back({std::string("  ") + CauseName(Cause(k)) + ", mAh", P(std::string("/power/mAhByCause/") + CauseKey(Cause(k))), 3});
    rows.push_back({"wake-ups per hour", P("/power/wakeUpsPerHour"), 0});
    for (size_t p = 0; p < kPurposes; ++p)
        if (p != size_t(Purpose::EntryPoints))
            rows.push_back({std::string("  ") + PurposeName(Purpose(p)), P(std::string("/power/byPurpose/") + PurposeKey(Purpose(p)) + "/wakeUps"), 0});
    for (size_t bus = 0; bus < kBuses; ++bus)
        rows.push_back({std::string(BusName(bus)) + " transactions per hour", P(std::string("/power/buses/") + BusName(bus) + "/perHour"), 0});
    rows.push_back({"speed floor held, h", P("/power/speedFloorMs"), -2});
    rows.push_back({"LEDs lit, h", P("/power/ledOnMs"), -2});
    rows.push_back({"host port 5 V on, h", P("/power/hostPortMs"), -2});
    rows.push_back({"charge at the end, %", P("/summary/endPercent"), 0});

    auto value = [](const nlohmann::json& j, const Row& r) {
        double v = Number(j, r.pointer);
        if (r.digits < 0) v /= 3600000.0;  // milliseconds shown as hours
        return v;
    };
    auto name = [](const nlohmann::json& j, const std::string& path) {
        return j.value("scenario", std::string("?")) + " (" + path.substr(path.find_last_of('/') + 1) + ")";
    };
    char line[256];
    std::snprintf(line, sizeof line, "%-40s %20s %20s %12s\n", "", name(A.run, a).substr(0, 20).c_str(),
                  name(B.run, b).substr(0, 20).c_str(), "B - A");
    out << line;
    for (const auto& r : rows) {
        const int digits = r.digits < 0 ? 2 : r.digits;
        const double va = value(A.run, r), vb = value(B.run, r);
        std::snprintf(line, sizeof line, "%-40s %20.*f %20.*f %+12.*f\n", r.label.c_str(), digits, va, digits, vb, digits,
                      vb - va);
        out << line;
    }
    if (html.empty()) return 0;
    // The same table on a page, with each run's cost by cause as a bar.
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>battsim compare</title>\n<style>"
            "body{font-family:sans-serif;margin:24px;color:#222}table{border-collapse:collapse;font-size:13px}"
            "td,th{border:1px solid #ccc;padding:3px 8px;text-align:right}td:first-child{text-align:left}</style>"
            "</head><body>\n<h1>The driver's power cost: two runs</h1>\n";
    static const char* const kColours[kCauses] = {"#3b75af", "#e08a2c", "#5a9e4b", "#c44e52", "#8172b2"};
    double widest = 0;
    for (const auto* run : {&A.run, &B.run}) widest = std::max(widest, Number(*run, P("/power/totalMah")));
    page << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"760\" height=\"90\" font-family=\"sans-serif\" font-size=\"12\">\n";
    int y = 8;
    for (const auto& [run, path] : {std::pair{&A.run, a}, std::pair{&B.run, b}}) {
        page << "<text x=\"0\" y=\"" << y + 14 << "\">" << XmlEscape(name(*run, path).substr(0, 28)) << "</text>";
        double x = 200;
        for (size_t k = 0; k < kCauses; ++k) {
            const double v = Number(*run, P(std::string("/power/mAhByCause/") + CauseKey(Cause(k))));
            const double w = widest > 0 ? 460.0 * v / widest : 0.0;
            page << "<rect x=\"" << Fixed(x, 1) << "\" y=\"" << y << "\" width=\"" << Fixed(w, 1)
                 << "\" height=\"18\" fill=\"" << kColours[k] << "\"><title>" << XmlEscape(CauseName(Cause(k))) << " "
                 << Fixed(v, 2) << " mAh</title></rect>";
            x += w;
        }
        page << "<text x=\"" << Fixed(x + 6, 1) << "\" y=\"" << y + 14 << "\">"
             << Fixed(Number(*run, P("/power/mAhPerDay")), 1) << " mAh a day</text>\n";
        y += 30;
    }
    page << "</svg>\n<p>";
    for (size_t k = 0; k < kCauses; ++k)
        page << "<span style=\"color:" << kColours[k] << "\">&#9632;</span> " << XmlEscape(CauseName(Cause(k))) << " ";
    page << "</p>\n<table><tr><th></th><th>" << XmlEscape(name(A.run, a)) << "</th><th>" << XmlEscape(name(B.run, b))
         << "</th><th>B - A</th></tr>\n";
    for (const auto& r : rows) {
        const int digits = r.digits < 0 ? 2 : r.digits;
        const double va = value(A.run, r), vb = value(B.run, r);
        page << "<tr><td>" << XmlEscape(r.label) << "</td><td>" << Fixed(va, digits) << "</td><td>" << Fixed(vb, digits)
             << "</td><td>" << (vb - va >= 0 ? "+" : "") << Fixed(vb - va, digits) << "</td></tr>\n";
    }
    page << "</table>\n</body></html>\n";
    page.flush();
    if (!page) {
        err << "battsim: compare --report " << html << ": writing failed\n";
        return 3;
    }
    return 0;
}

}  // namespace battsim
