/*
 * Simulates a battery charger chip whose registers decide how much current flows into a battery
 * pack and the system. Changes to settings_ pass through Change, which first brings the pack up to
 * date under the old settings and then raises generation_. Looks at the chip go through
 * ShownLocked, which reuses the last register image while the stamps of pack and settings still
 * match. The pack in turn calls back for its currents while it integrates, and those calls take
 * only settingsMutex_. Locks are therefore taken in the order mutex_, then the pack, then
 * settingsMutex_, and no pack call may be made with settingsMutex_ held.
 */
#include "board/bq24160.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "board/trace.h"
#include "ce/textconv.h"

namespace sim::board {

using namespace bq24160;
using sim::ce::text::Hex;

namespace {

// Register fields.
constexpr uint8_t kTmrRst = 0x80;      // reg 0
constexpr uint8_t kSupplySel = 0x08;   // reg 0
constexpr uint8_t kOtgLock = 0x08;     // reg 1
constexpr uint8_t kEnNoBatOp = 0x01;   // reg 1
constexpr uint8_t kReset = 0x80;       // reg 2
constexpr uint8_t kEnStat = 0x08;      // reg 2
constexpr uint8_t kTe = 0x04;          // reg 2
constexpr uint8_t kCe = 0x02;          // reg 2
constexpr uint8_t kHz = 0x01;          // reg 2
constexpr uint8_t kInLimit = 0x02;     // reg 3
constexpr uint8_t kDpdmEn = 0x01;      // reg 3
constexpr uint8_t kIusbMask = 0x70;    // reg 2
constexpr uint8_t kIusb100 = 0x00;     // reg 2
constexpr uint8_t kIusb1500 = 0x50;    // reg 2
constexpr uint8_t kTmr2x = 0x80;       // reg 7
constexpr uint8_t kTsEn = 0x08;        // reg 7
constexpr uint8_t kLowChg = 0x01;      // reg 7
// The bits left out are not stored from a write; ImageOf fills bits 1 and 2 with the temperature
// band when the register is read.
constexpr uint8_t kSafetyWritable = 0xE9;  // reg 7: TMR2X, TMR, TS_EN, LOW_CHG

// Indexed by bits 4 to 6 of the control register: kIusb1500 (0x50) gives index 5, 1500 mA, and
// kIusb100 gives index 0, 100 mA.
constexpr double kUsbLimitMa[8] = {100, 150, 500, 800, 900, 1500, 1500, 1500};
constexpr double kMinSysMv = 3500.0;

// A 6-bit code in steps of 20 mV: 0x8C holds code 35, so 3500 + 700 = 4200 mV. Codes above 47 stay
// at the 4440 mV cap.
double Vbreg(uint8_t reg3) { return std::min(4440.0, 3500.0 + ((reg3 >> 2) & 0x3F) * 20.0); }
// A 5-bit code in steps of 75 mA. Code 26 reaches 2500 mA exactly, and the codes above it are held
// there.
double Ichrg(uint8_t reg5) { return std::min(2500.0, 550.0 + ((reg5 >> 3) & 0x1F) * 75.0); }
double Iterm(uint8_t reg5) { return 50.0 + (reg5 & 0x07) * 50.0; }

// The safety-timer limit TMR selects (0: disabled).
uint64_t SafetyLimitMs(uint8_t reg7) {
    // Bits 5 and 6 select the limit, so 0x20 gives 6 hours. The result 0 means no deadline, which
    // ConditionsFor tests before adding it to the start time.
    switch ((reg7 >> 5) & 0x03) {
        case 0: return 27ull * 60 * 1000;
        case 1: return 6ull * 3600 * 1000;
        case 2: return 9ull * 3600 * 1000;
        default: return 0;
    }
}

const char* StatName(Stat s) {
    switch (s) {
        case Stat::NoSource: return "no valid source";
        case Stat::InReady: return "IN ready";
        case Stat::UsbReady: return "USB ready";
        case Stat::ChargingFromIn: return "charging from IN";
        case Stat::ChargingFromUsb: return "charging from USB";
        case Stat::Done: return "charge done";
        case Stat::Fault: return "fault";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace

Bq24160::Bq24160(BatteryPack& pack, BoardTrace& trace, Clock clock, ChargerParams params)
    : pack_(pack), trace_(trace), clock_(std::move(clock)), params_(params) {
    settings_.regs = ResetRegisters();
    // Applies to the first register set only. A later reset or watchdog expiry goes back to
    // resetVoltage through ResetRegisters.
    if (params_.bootVoltage) settings_.regs[kRegVoltage] = *params_.bootVoltage;
    // Comes last, so that settings_ is complete before the pack can ask for currents. The pack
    // keeps this pointer until the destructor clears it, so the pack must outlive the charger.
    pack_.SetChargeSource(this);
}

Bq24160::~Bq24160() { pack_.SetChargeSource(nullptr); }

std::array<uint8_t, kRegisterCount> Bq24160::ResetRegisters() const {
    // Starts from zero, so a reset also clears the supply selection, the OTG lock and operation
    // without a battery. The masks below keep out bits that are not stored as settings, such as
    // the reset bit and the two DPM status bits.
    std::array<uint8_t, kRegisterCount> r{};
    r[kRegControl] = params_.resetControl & 0x7F;
    r[kRegVoltage] = params_.resetVoltage;
    r[kRegCurrent] = params_.resetCurrent;
    r[kRegDpm] = params_.resetDpm & 0x3F;
    r[kRegSafety] = params_.resetSafety & kSafetyWritable;
    return r;
}

bool Bq24160::WatchdogExpired(const Settings& s, uint64_t t) const {
    // The deadline itself counts as expired: a kick at 1000 with a period of 30000 ms expires at
    // 31000. Outside host mode nothing expires.
    return params_.watchdog && s.hostMode && t >= s.kickMs + params_.watchdogMs;
}

// Gives the settings in force at t without storing them. The pack can thus integrate across an
// expiry, the old registers before it and the defaults after, before MaterializeWatchdogLocked
// makes the change permanent.
Bq24160::Settings Bq24160::EffectiveAt(const Settings& s, uint64_t t) const {
    if (!WatchdogExpired(s, t)) return s;
    Settings e = s;
    e.regs = ResetRegisters();
    e.hostMode = false;
    e.watchdogFault = true;
    e.chargeEnabledSinceMs.reset();
    return e;
}

// Looks at settings alone, not at the pack, because Change uses it to find the moment the safety
// timer starts or stops. The CE bit disables charging when set, and the OTG lock rules out USB but
// not IN.
bool Bq24160::ChargeEnabled(const Settings& s) const {
    const uint8_t ctrl = s.regs[kRegControl];
    const bool otgLock = s.regs[kRegSupply] & kOtgLock;
    const bool inUsable = s.in.present && s.in.state == SupplyState::Normal;
    const bool usbUsable = s.usb.present && s.usb.state == SupplyState::Normal && !otgLock;
    return (inUsable || usbUsable) && !(ctrl & (kCe | kHz)) && !s.disablePin;
}

Bq24160::Conditions Bq24160::ConditionsFor(const Settings& s, const PackSnapshot& p) const {
    // Of the snapshot, only presence, temperature and time may be used here, and time only for the
    // safety deadline. EvaluateCurrentLocked reuses the result on exactly those terms, so reading
    // a further pack field would let it go stale.
    Conditions c;
    ChargerStatus& st = c.status;
    const auto& r = s.regs;
    const uint8_t ctrl = r[kRegControl];
    const bool otgLock = r[kRegSupply] & kOtgLock;
    const bool noBatteryOperation = r[kRegSupply] & kEnNoBatOp;
    const bool tsEnabled = r[kRegSafety] & kTsEn;

    // An input that is not present shows as Normal, whatever state was last stored for it.
    st.inState = s.in.present ? s.in.state : SupplyState::Normal;
    st.usbState = s.usb.present ? s.usb.state : SupplyState::Normal;
    const bool inUsable = s.in.present && s.in.state == SupplyState::Normal;
    const bool usbUsable = s.usb.present && s.usb.state == SupplyState::Normal && !otgLock;
    const bool anyInput = s.in.present || s.usb.present;

    ChargerInput preferred = ChargerInput::None;
    if (inUsable && usbUsable)
        preferred = (r[kRegStatus] & kSupplySel) ? ChargerInput::Usb : ChargerInput::In;
    else if (inUsable)
        preferred = ChargerInput::In;
    else if (usbUsable)
        preferred = ChargerInput::Usb;
    // Kept apart from st.input: in high impedance the chip draws from no input, yet the status
    // still reports the preferred one as ready.
    c.preferred = preferred;
    const bool highImpedance = (ctrl & kHz) || s.disablePin;
    st.input = highImpedance ? ChargerInput::None : preferred;

    const bool packPresent = p.present && !s.faults.batteryAbsent;
    st.battery = s.faults.batteryOverVoltage ? BatteryState::OverVoltage
                 : packPresent               ? BatteryState::Normal
                                             : BatteryState::Absent;

    // Without the sensor enabled or a pack present the band keeps its initial value, and a forced
    // band has no effect either.
    if (tsEnabled && packPresent) {
        if (s.faults.forcedTsBand) {
            st.tsBand = *s.faults.forcedTsBand;
        } else {
            const uint32_t t = p.temperatureDeciK;
            // The outer limits are tested first, since a temperature below tCold is normally below
            // tCool too. The comparisons are strict, so a value exactly at tHot is not yet hot.
            st.tsBand = (t < params_.tColdDeciK || t > params_.tHotDeciK) ? TsBand::ColdOrHot
                        : t < params_.tCoolDeciK                         ? TsBand::Cool
                        : t > params_.tWarmDeciK                         ? TsBand::Warm
                                                                         : TsBand::Normal;
        }
    }

    if (params_.safetyTimer && s.chargeEnabledSinceMs) {
        uint64_t limit = SafetyLimitMs(r[kRegSafety]);
        if (limit != 0) {
            // Needs the band worked out above. The doubling applies only while charging is slowed:
            // a 6-hour limit becomes 12 hours with low charge set or in the cool band, and stays
            // at 6 otherwise.
            if ((r[kRegSafety] & kTmr2x) && ((r[kRegSafety] & kLowChg) || st.tsBand == TsBand::Cool)) limit *= 2;
            c.safetyDeadlineMs = *s.chargeEnabledSinceMs + limit;
        }
    }
    // The deadline is kept next to the result so that a memo can tell, from the time alone, when
    // this answer flips.
    c.safetyExpired = c.safetyDeadlineMs && p.timeMs >= *c.safetyDeadlineMs;

    // The fault the status register shows: the first that applies.
    if (anyInput && s.faults.thermalShutdown)
        st.fault = Fault::Thermal;
    else if (s.in.present && st.inState != SupplyState::Normal && preferred != ChargerInput::Usb)
        st.fault = Fault::InSupply;
    else if (s.usb.present && st.usbState != SupplyState::Normal && preferred != ChargerInput::In)
        st.fault = Fault::UsbSupply;
    else if (anyInput && (st.battery == BatteryState::OverVoltage ||
                          (st.battery == BatteryState::Absent && !noBatteryOperation)))
        st.fault = Fault::Battery;
    else if (anyInput && st.tsBand == TsBand::ColdOrHot)
        st.fault = Fault::BatteryTemperature;
    else if (c.safetyExpired)
        st.fault = Fault::SafetyTimer;
    else if (s.watchdogFault)
        st.fault = Fault::Watchdog;

    // Supply faults are not listed because they are chosen only when no input is usable, which
    // already leaves st.input at None. A watchdog fault does not stop the charge; it goes on with
    // the default registers.
    const bool stopped = st.fault == Fault::Thermal || st.fault == Fault::Battery ||
                         st.fault == Fault::BatteryTemperature || st.fault == Fault::SafetyTimer;
    c.eligible = st.input != ChargerInput::None && !(ctrl & kCe) && packPresent &&
                 st.battery == BatteryState::Normal && st.tsBand != TsBand::ColdOrHot && !stopped;

    // The IN limit comes from one bit of the voltage register, the USB limit from the control
    // register. With no input it keeps its initial value.
    if (st.input != ChargerInput::None)
        st.inputLimitMa = st.input == ChargerInput::In ? ((r[kRegVoltage] & kInLimit) ? 2500.0 : 1500.0)
                                                       : kUsbLimitMa[(ctrl >> 4) & 0x07];
    if (c.eligible) {
        c.iccMa = Ichrg(r[kRegCurrent]);
        // Low charge and the cool band halve the current once, not twice: current code 10 gives
        // 1300 mA and then 650 mA, even if both apply.
        if ((r[kRegSafety] & kLowChg) || st.tsBand == TsBand::Cool) c.iccMa /= 2.0;
        // Only the warm band lowers the regulation voltage; ChargeInto derives both the
        // constant-voltage current and the termination test from it.
        c.vregMv = Vbreg(r[kRegVoltage]) - (st.tsBand == TsBand::Warm ? params_.warmVoltageDropMv : 0.0);
        c.itermMa = Iterm(r[kRegCurrent]);
    }
    c.terminationEnabled = ctrl & kTe;
    c.statEnabled = ctrl & kEnStat;
    return c;
}

ChargerStatus Bq24160::Charge(const Conditions& c, const PackSnapshot& p) const {
    ChargerStatus st;
    ChargeInto(c, p, st);
    return st;
}

// The evaluation of the status and what is shown of it are defined inline: they run at
// every fresh answer of the pack and every look at the chip, and the calls between them
// were a fair part of their cost.
inline void Bq24160::ChargeInto(const Conditions& c, const PackSnapshot& p, ChargerStatus& st) const {
    // Overwrites the whole target first, so nothing of an earlier answer survives when the caller
    // passes a kept status.
    st = c.status;
    // The system load is served before the battery. A negative load counts as 0, and a load above
    // the limit is supplied only up to the limit.
    if (st.input != ChargerInput::None) st.supplyMa = std::min(std::max(0.0, p.loadMa), st.inputLimitMa);

    if (c.eligible) {
        const double polarizationMohm = pack_.params().polarizationResistanceMohm;
        const double icc = c.iccMa;
        const double vreg = c.vregMv;
        // The floor of 1 mOhm keeps the divisions finite. With 4200 mV regulation, 4100 mV open
        // circuit and 100 mOhm, the constant-voltage current is 100 * 1000 / 100 = 1000 mA.
        const double resistance = std::max(1.0, p.internalResistanceMohm);
        // The current that holds the terminal voltage at the regulation voltage now.
        const double cv = (vreg - p.ocvMv) * 1000.0 / resistance;
        // Termination: the taper current the cell settles at, its polarization grown to
        // match, has fallen below ITERM. Judged on the cell's rest voltage, which stays
        // put once the charge stops (the input carries the load), so the decision does
        // not flap while the polarization relaxes after the stop.
        const double settled = (vreg - p.restOcvMv) * 1000.0 / (resistance + std::max(0.0, polarizationMohm));
        // What the input has left after the load: a 1500 mA limit with 400 mA of load leaves 1100
        // mA.
        const double headroom = std::max(0.0, st.inputLimitMa - st.supplyMa);
        if (c.terminationEnabled && settled < c.itermMa) {
            st.done = true;
        } else {
            st.charging = true;
            // The smallest of the three limits wins: 1300 set, 1100 headroom and 1000 constant
            // voltage charge at 1000 mA, and dpm stays off. Were the constant-voltage current
            // 1200, the charge would be 1100 and dpm on. The outer floor matters once the cell is
            // above the regulation voltage, where cv is negative.
            st.chargeMa = std::max(0.0, std::min({icc, headroom, cv}));
            st.dpm = headroom < std::min(icc, cv);
        }
    }

    // Charging is tested before the fault because both can hold at once: after a watchdog expiry
    // the status code says charging while the fault code still shows the watchdog.
    if (st.charging)
        st.stat = st.input == ChargerInput::In ? Stat::ChargingFromIn : Stat::ChargingFromUsb;
    else if (st.fault != Fault::None)
        st.stat = Stat::Fault;
    else if (st.done)
        st.stat = Stat::Done;
    else if (c.preferred == ChargerInput::In)
        st.stat = Stat::InReady;
    else if (c.preferred == ChargerInput::Usb)
        st.stat = Stat::UsbReady;
    else
        st.stat = Stat::NoSource;
    st.statLow = st.charging && c.statEnabled;
    // Needs a live input and a present pack, and looks at the open-circuit voltage, not at the
    // current flowing.
    st.minSystem = st.input != ChargerInput::None && p.present && p.ocvMv < kMinSysMv;
}

// Takes no lock and touches no memo, so it suits settings that are not stored, such as the result
// of EffectiveAt.
ChargerStatus Bq24160::Evaluate(const Settings& s, const PackSnapshot& p) const { return Charge(ConditionsFor(s, p), p); }

ChargerStatus Bq24160::EvaluateCurrentLocked(const PackSnapshot& p) {
    ChargerStatus st;
    EvaluateCurrentLocked(p, st);
    return st;
}

inline void Bq24160::EvaluateCurrentLocked(const PackSnapshot& p, ChargerStatus& st) {
    // The caller holds settingsMutex_, and generation_ is raised only under that lock, so a
    // relaxed load is enough to match it to settings_.
    const uint64_t generation = generation_.load(std::memory_order_relaxed);
    ConditionsMemo& m = conditions_;
    // The last term works out from the stored deadline whether the timer has expired at this
    // snapshot's time. Other time changes leave the conditions valid, so steps of the integration
    // share them until the deadline is crossed.
    const bool same = m.valid && m.generation == generation && m.present == p.present &&
                      m.temperatureDeciK == p.temperatureDeciK &&
                      m.conditions.safetyExpired ==
                          (m.conditions.safetyDeadlineMs && p.timeMs >= *m.conditions.safetyDeadlineMs);
    if (!same) {
        m.valid = true;
        m.generation = generation;
        m.present = p.present;
        m.temperatureDeciK = p.temperatureDeciK;
        m.conditions = ConditionsFor(settings_, p);
        // With no input drawn from, ChargeInto uses neither the load nor the voltages, so its full
        // result can be kept as well and handed out for later snapshots.
        m.packFree = m.conditions.status.input == ChargerInput::None;
        if (m.packFree) ChargeInto(m.conditions, p, m.packFreeStatus);
    }
    if (m.packFree)
        st = m.packFreeStatus;
    else
        ChargeInto(m.conditions, p, st);
}

// The caller holds mutex_, and settings change only under it. That is why the settings are still
// the ones tested when the second block stores the result.
void Bq24160::MaterializeWatchdogLocked(uint64_t now) {
    if (!params_.watchdog) return;  // no watchdog, nothing ever expires (params_ is fixed)
    bool expired = false;
    {
        // The lock is released again before the Sync below, because the pack's integration calls
        // back into CurrentsMa, which takes the same lock.
        std::lock_guard s(settingsMutex_);
        expired = params_.watchdog && settings_.hostMode && now >= settings_.kickMs + params_.watchdogMs;
    }
    if (!expired) return;
    // The old settings up to the expiry, the defaults after it: the pack's integration
    // already applies that split (EffectiveAt), so bring it to now before storing.
    pack_.Sync();
    {
        std::lock_guard s(settingsMutex_);
        settings_ = EffectiveAt(settings_, now);
        // Raised in the same locked section as the store, so statuses and register images made
        // from the old settings no longer match.
        generation_.fetch_add(1, std::memory_order_release);
    }
    trace_.Add("charger", "watchdog expired: registers back to defaults");
}

// The callback runs with mutex_ and settingsMutex_ both held, so it may only edit the settings it
// is given and must not call the charger or the pack.
void Bq24160::Change(const std::function<void(Settings&)>& change, const char* what) {
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = clock_();
        // An expiry that is already due is applied first, so the change lands on the default
        // registers instead of being wiped by a late expiry.
        MaterializeWatchdogLocked(now);
        // Integrates the pack up to now while the old settings are in place; after the change, the
        // elapsed time would be charged at the new current. It must come before settingsMutex_ is
        // taken.
        pack_.Sync();
        std::lock_guard s(settingsMutex_);
        // The safety timer starts on the step from disabled to enabled. A write that leaves
        // charging enabled keeps the running start time, and a disable clears it, so the next
        // enable counts from zero.
        const bool wasEnabled = ChargeEnabled(settings_);
        change(settings_);
        const bool enabled = ChargeEnabled(settings_);
        if (!enabled)
            settings_.chargeEnabledSinceMs.reset();
        else if (!wasEnabled)
            settings_.chargeEnabledSinceMs = now;
        // The release pairs with the acquire in Generation, which reads the counter without a
        // lock.
        generation_.fetch_add(1, std::memory_order_release);
    }
    if (what) trace_.Add("charger", what);
    // Called after both locks are dropped, so the listener may read the chip.
    Notify();
}

void Bq24160::Notify() {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so a listener may call SetListener without destroying the function that
        // is running or meeting the lock.
        listener = listener_;
    }
    if (listener) listener();
}

// The pointer may lead into answer_, which AnswerCurrentsMa overwrites, so it is good only while
// the caller keeps settingsMutex_.
inline const ChargerStatus* Bq24160::KeptStatusInPlaceLocked(uint64_t packStamp) const {
    const uint64_t generation = generation_.load(std::memory_order_relaxed);
    if (memo_.valid && memo_.packStamp == packStamp && memo_.generation == generation) return &memo_.status;
    if (answer_.valid && answer_.packStamp == packStamp && answer_.generation == generation) return &answer_.status;
    return nullptr;
}

const ChargerStatus* Bq24160::KeptStatusLocked(uint64_t packStamp) {
    const uint64_t generation = generation_.load(std::memory_order_relaxed);
    if (memo_.valid && memo_.packStamp == packStamp && memo_.generation == generation) return &memo_.status;
    // Evaluate reads nothing of the answer that the pack fills in after asking for its
    // currents: what was worked out for them is this answer's status.
    if (answer_.valid && answer_.packStamp == packStamp && answer_.generation == generation) {
        // Copied into memo_ rather than returned in place: memo_ is written only under mutex_, so
        // the caller can go on using the status after settingsMutex_ is released, when the pack
        // may replace answer_.
        memo_.valid = true;
        memo_.packStamp = packStamp;
        memo_.generation = generation;
        memo_.status = answer_.status;
        return &memo_.status;
    }
    return nullptr;
}

const ChargerStatus& Bq24160::StatusAtLocked(const PackSnapshot& p, uint64_t packStamp, Registers& regs) {
    std::lock_guard g(settingsMutex_);
    // The registers are copied in the same locked section as the status, so both belong to the
    // same settings. The reference returned stays valid while the caller holds mutex_.
    regs = settings_.regs;
    if (const ChargerStatus* kept = KeptStatusLocked(packStamp)) return *kept;
    memo_.valid = true;
    memo_.packStamp = packStamp;
    memo_.generation = generation_.load(std::memory_order_relaxed);
    EvaluateCurrentLocked(p, memo_.status);
    return memo_.status;
}

inline Bq24160::Registers Bq24160::ImageOf(const Registers& r, const ChargerStatus& st) const {
    Registers v = r;  // the control, voltage and current registers read as written
    // The low bits come from the fault and the supply selection, the high ones from the status.
    // The watchdog reset bit is never stored, so it does not read back.
    v[kRegStatus] = static_cast<uint8_t>((static_cast<uint8_t>(st.stat) << 4) | (r[kRegStatus] & kSupplySel) |
                                         static_cast<uint8_t>(st.fault));
    v[kRegSupply] = static_cast<uint8_t>((static_cast<uint8_t>(st.inState) << 6) |
                                         (static_cast<uint8_t>(st.usbState) << 4) | (r[kRegSupply] & kOtgLock) |
                                         (static_cast<uint8_t>(st.battery) << 1) | (r[kRegSupply] & kEnNoBatOp));
    v[kRegPart] = params_.partRevision;
    // The two top bits are live and the low six are stored: a stored 0x12 reads as 0x52 while dpm
    // holds and minSystem does not.
    v[kRegDpm] = static_cast<uint8_t>((st.minSystem ? 0x80 : 0) | (st.dpm ? 0x40 : 0) | (r[kRegDpm] & 0x3F));
    v[kRegSafety] =
        static_cast<uint8_t>((r[kRegSafety] & kSafetyWritable) | (static_cast<uint8_t>(st.tsBand) << 1));
    return v;
}

// Sets the image and its two stamps only. The caller must set packGeneration and packIndependent
// itself, or the quick checks in ShownLocked would judge the new image by old values.
inline void Bq24160::Show(uint64_t packStamp, uint64_t generation, const Registers& regs, const ChargerStatus& st) {
    shown_.packStamp = packStamp;
    shown_.generation = generation;
    shown_.regs = ImageOf(regs, st);
    shown_.stat = st.stat;
    shown_.fault = st.fault;
    shown_.statLow = st.statLow;
}

// The checks that find what is shown still holding are inline: they are most looks at
// the chip (the STAT line, every register the bus reads, the board's reading).
inline const Bq24160::Shown& Bq24160::ShownLocked() {
    // One reading of the clock serves the expiry check and the same-instant check, so both speak
    // of the same moment.
    const uint64_t now = clock_();
    if (params_.watchdog) MaterializeWatchdogLocked(now);  // params_ is fixed: no watchdog, nothing expires
    // The settings change only under mutex_ (held), so the generation stays while this runs.
    const uint64_t generation = generation_.load(std::memory_order_relaxed);
    // Read before the answer: a setter of the pack in between makes it older than the
    // answer, so what is shown is only ever kept too briefly, never too long.
    const uint64_t packGeneration = pack_.Generation();
    // With no input in use and no safety timer running, the passing of time alone cannot change
    // the image, so the pack need not be asked. An expired watchdog has already raised the
    // generation above.
    if (shown_.packIndependent && shown_.generation == generation && shown_.packGeneration == packGeneration)
        return shown_;
    // Made for the pack's answer at this very instant under both generations as they are:
    // the pack gives that answer again (the charger is its source for the charger's whole
    // life, and at one instant the pack answers anew only after its own generation or its
    // source's moved, both of which only ever grow), so it is this answer's.
    if (shown_.answeredAtMs == now && shown_.generation == generation && shown_.answeredPackGeneration == packGeneration)
        return shown_;
    return ShowAnswerLocked(now, generation, packGeneration);
}

const Bq24160::Shown& Bq24160::ShowAnswerLocked(uint64_t now, uint64_t generation, uint64_t packGeneration) {
    const uint64_t answer = pack_.AnswerStamp();  // never with settingsMutex_ held
    // Noted even when the image below turns out to be still good, so that a second look at the
    // same instant returns before asking for the stamp.
    shown_.answeredAtMs = now;
    shown_.answeredPackGeneration = packGeneration;
    // The answer is the one the image was made from, and so are the settings; nothing needs to be
    // rebuilt.
    if (shown_.packStamp == answer && shown_.generation == generation) return shown_;
    {
        // The status kept for this answer is read where it is: the leaf lock keeps a
        // fresh answer of the pack from replacing it meanwhile.
        std::lock_guard g(settingsMutex_);
        if (const ChargerStatus* kept = KeptStatusInPlaceLocked(answer)) {
            Show(answer, generation, settings_.regs, *kept);
            shown_.packGeneration = packGeneration;
            // A running safety timer rules this out: its deadline can change the fault without
            // either generation moving.
            shown_.packIndependent = kept->input == ChargerInput::None && !settings_.chargeEnabledSinceMs;
            return shown_;
        }
    }
    // No status for this answer yet: the pack's snapshot is needed to work it out.
    uint64_t stamp = 0;
    // The snapshot brings its own stamp, which may be newer than the one read above, so the image
    // is filed under this one.
    const PackSnapshot p = pack_.Snapshot(stamp);
    Registers regs;
    const ChargerStatus& st = StatusAtLocked(p, stamp, regs);
    Show(stamp, generation, regs, st);
    shown_.packGeneration = packGeneration;
    {
        // StatusAtLocked has released the lock by now. The settings are still the same, because
        // mutex_ is held throughout.
        std::lock_guard g(settingsMutex_);
        shown_.packIndependent = st.input == ChargerInput::None && !settings_.chargeEnabledSinceMs;
    }
    return shown_;
}

bool Bq24160::ReadRegister(uint8_t reg, uint8_t& value) {
    // A register number out of range fails and leaves value untouched.
    if (reg >= kRegisterCount) return false;
    std::lock_guard lock(mutex_);
    value = ShownLocked().regs[reg];
    return true;
}

std::array<uint8_t, kRegisterCount> Bq24160::ReadRegisters() {
    std::lock_guard lock(mutex_);
    return ShownLocked().regs;
}

bool Bq24160::WriteRegister(uint8_t reg, uint8_t value) {
    if (reg >= kRegisterCount) return false;
    {
        std::lock_guard lock(mutex_);
        // Once kMaxWrites entries are held, further writes are missing from the log but still take
        // effect on the registers.
        if (writes_.size() < kMaxWrites) writes_.push_back(ChargerWrite{clock_(), reg, value});
    }
    const uint64_t now = clock_();
    std::string what = "reg " + std::to_string(reg) + " <- " + Hex(value, 2);
    Change(
        [&](Settings& s) {
            // A write to any valid register enters host mode, but only the first one starts the
            // watchdog. With a 30000 ms period and a first write at 1000, an ordinary write at
            // 20000 leaves the expiry at 31000; only the reset bit of the status register moves
            // it.
            if (params_.watchdog) {
                if (!s.hostMode) s.kickMs = now;
                s.hostMode = true;
            }
            auto& r = s.regs;
            switch (reg) {
                case kRegStatus:
                    if (value & kTmrRst) {
                        s.kickMs = now;
                        s.watchdogFault = false;
                    }
                    // Only the supply selection is stored; the status and fault codes in this
                    // register are worked out on each image.
                    r[kRegStatus] = value & kSupplySel;
                    break;
                case kRegSupply: r[kRegSupply] = value & (kOtgLock | kEnNoBatOp); break;
                case kRegControl:
                    // The reset bit wins over the rest of the value: the whole register set goes
                    // back to its defaults and the other bits written are dropped. Inputs, faults
                    // and the disable pin are not registers and stay.
                    if (value & kReset) {
                        r = ResetRegisters();
                        what += " (register reset)";
                    } else {
                        r[kRegControl] = value & 0x7F;
                    }
                    break;
                case kRegPart: break;  // read only
                case kRegVoltage:
                    // The detection bit triggers an action and is not stored, so it reads back as
                    // 0.
                    r[kRegVoltage] = value & ~kDpdmEn;
                    if ((value & kDpdmEn) && s.usb.present) {
                        const bool dedicated = s.usb.dataLinesShorted;
                        // Replaces only the USB limit bits of the control register: 0x2C becomes
                        // 0x5C for a dedicated charger and 0x0C otherwise.
                        r[kRegControl] = static_cast<uint8_t>((r[kRegControl] & ~kIusbMask) |
                                                              (dedicated ? kIusb1500 : kIusb100));
                        what += dedicated ? " (D+/D- detection: dedicated charger)" : " (D+/D- detection: no charger)";
                    }
                    break;
                case kRegDpm: r[kRegDpm] = value & 0x3F; break;
                case kRegSafety: r[kRegSafety] = value & kSafetyWritable; break;
                default: r[reg] = value; break;
            }
        },
        nullptr);
    // Traced after Change because the callback may have added to the text. The listener has run by
    // then, so its own trace lines come before this one.
    trace_.Add("charger", what);
    return true;
}

void Bq24160::SetInput(ChargerInput input, ChargerInputState state) {
    // Returns before Change, so the generation does not move and the listener is not called.
    if (input == ChargerInput::None) return;
    Change([&](Settings& s) { (input == ChargerInput::In ? s.in : s.usb) = state; }, nullptr);
}

ChargerInputState Bq24160::Input(ChargerInput input) const {
    std::lock_guard g(settingsMutex_);
    // Everything except Usb, None included, gives the state of IN.
    return input == ChargerInput::Usb ? settings_.usb : settings_.in;
}

void Bq24160::SetFaults(ChargerFaults faults) {
    // Replaces the full set of faults; one that is missing from the argument is cleared.
    Change([&](Settings& s) { s.faults = faults; }, nullptr);
}

ChargerFaults Bq24160::Faults() const {
    std::lock_guard g(settingsMutex_);
    return settings_.faults;
}

void Bq24160::SetDisablePin(bool high) {
    Change([&](Settings& s) { s.disablePin = high; }, high ? "disable pin high" : "disable pin low");
}

void Bq24160::SetListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

ChargerStatus Bq24160::Status() {
    std::lock_guard lock(mutex_);
    // StatusAtLocked evaluates settings_ as stored, so an expiry that is due has to be stored
    // first.
    MaterializeWatchdogLocked(clock_());
    uint64_t stamp = 0;
    const PackSnapshot p = pack_.Snapshot(stamp);
    Registers regs;
    // The result is copied out while mutex_ is still held, which the reference from StatusAtLocked
    // depends on.
    return StatusAtLocked(p, stamp, regs);
}

// Each call consumes the change it reports: the fault is remembered, so a pulse is given once.
// Going from one fault straight to another gives no pulse, and a fault that appears while the STAT
// output is disabled is remembered without one.
Bq24160::StatPin Bq24160::TakeStatPin() {
    StatPin pin;
    Stat stat = Stat::NoSource;
    Fault fault = Fault::None;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Shown& st = ShownLocked();
        const bool enStat = st.regs[kRegControl] & kEnStat;  // the control register reads as written
        // A fault that appears sends its short pulse on the STAT output.
        if (st.fault != Fault::None && lastPinFault_ == Fault::None && enStat) pin.pulses = 1;
        changed = st.stat != lastStat_ || st.fault != lastPinFault_;
        stat = st.stat;
        fault = st.fault;
        lastPinFault_ = st.fault;
        lastStat_ = st.stat;
        // The output is active low: it reads low only while charging with the STAT output enabled.
        pin.high = !st.statLow;
    }
    // The trace is written after the lock is dropped, from values copied inside it, because st
    // refers to shown_.
    if (changed) NoteStatus(stat, fault);  // most samples find no change
    return pin;
}

void Bq24160::NoteStatus(Stat stat, Fault fault) {
    std::string note = std::string("status: ") + StatName(stat);
    if (fault != Fault::None) note += ", fault code " + std::to_string(static_cast<int>(fault));
    trace_.Add("charger", note);
}

std::array<uint8_t, kRegisterCount> Bq24160::RawRegisters() const {
    // Gives the stored values, not what the bus reads: live status bits are missing, and a
    // watchdog expiry shows only once another call has stored it.
    std::lock_guard g(settingsMutex_);
    return settings_.regs;
}

std::vector<ChargerWrite> Bq24160::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void Bq24160::ClearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

// Takes no mutex_, because the pack can ask from within Sync while Change holds it.
double Bq24160::ChargeCurrentMa(const PackSnapshot& pack) {
    Settings s;
    {
        std::lock_guard g(settingsMutex_);
        s = settings_;
    }
    // Judged at the snapshot's own time rather than the clock's, since the pack integrates through
    // moments already past.
    return Evaluate(EffectiveAt(s, pack.timeMs), pack).chargeMa;
}

double Bq24160::SystemSupplyMa(const PackSnapshot& pack) {
    Settings s;
    {
        std::lock_guard g(settingsMutex_);
        s = settings_;
    }
    return Evaluate(EffectiveAt(s, pack.timeMs), pack).supplyMa;
}

std::pair<double, double> Bq24160::CurrentsMa(const PackSnapshot& pack) {
    // Evaluated in place under the leaf lock (Evaluate takes no lock): the pack asks at
    // every step of its integration.
    std::lock_guard g(settingsMutex_);
    // The expired case must go round the memo: its key is the generation, which has not moved yet,
    // so default registers would be filed under the old settings.
    const ChargerStatus st = WatchdogExpired(settings_, pack.timeMs)
                                 ? Evaluate(EffectiveAt(settings_, pack.timeMs), pack)
                                 : EvaluateCurrentLocked(pack);
    return {st.chargeMa, st.supplyMa};
}

// Called for the pack's final answer rather than a step. The full status is kept under the
// answer's stamp, so that ShowAnswerLocked can build the register image without a second
// evaluation.
std::pair<double, double> Bq24160::AnswerCurrentsMa(const PackSnapshot& pack, uint64_t stamp) {
    std::lock_guard g(settingsMutex_);
    if (WatchdogExpired(settings_, pack.timeMs)) {
        // The settings in force are not settings_ yet: nothing to keep.
        const ChargerStatus st = Evaluate(EffectiveAt(settings_, pack.timeMs), pack);
        return {st.chargeMa, st.supplyMa};
    }
    answer_.valid = true;
    answer_.packStamp = stamp;
    answer_.generation = generation_.load(std::memory_order_relaxed);
    // Written straight into answer_, after its stamps; settingsMutex_ keeps readers from seeing
    // the half-filled entry.
    EvaluateCurrentLocked(pack, answer_.status);
    return {answer_.status.chargeMa, answer_.status.supplyMa};
}

bool Bq24160::Generation(uint64_t& generation) const {
    // Readable without a lock, so the pack can check for changed settings even while mutex_ is
    // held.
    generation = generation_.load(std::memory_order_acquire);
    return true;
}

}  // namespace sim::board
