// The bq24160 switch-mode charger (bq2416x family) on I2C address 0x6B: eight 8-bit
// registers, two inputs (IN for the wall adapter, USB for VBUS), a power path that
// feeds the system from the input in use, and the STAT pin (GPIO 42).
//
// Behaviour (the family's published behaviour; model choices are marked):
//  - Input selection: an input is usable when it is present with a normal supply state;
//    with both usable, SUPPLY_SEL picks (0: IN). OTG_LOCK keeps the USB input unused.
//    HZ_MODE, or the disable pin (GPIO 38) driven high, leaves both inputs unused.
//  - Power path: the input in use supplies the system load up to its input limit (IN:
//    1.5 or 2.5 A by register 3; USB: register 2, codes 110 and 111 taken as 1500 mA);
//    what is left charges the pack.
//  - Charging runs when an input is in use, CE is clear, a pack is present without a
//    battery fault, the thermistor band (when TS_EN) is not cold/hot, no fault stops it
//    and the charge is not done. Current: the smallest of ICHRG (halved by LOW_CHG and
//    in the cool band), the input limit less the system load, and the current that holds
//    the pack's terminal voltage at VBREG (140 mV lower in the warm band): constant
//    current, then a taper at constant voltage.
//  - Charge done (STAT 101): with TE set, once the taper current falls below ITERM.
//    Model choice: the decision is made from the pack's state at each instant (no
//    latch), on the cell's rest voltage: done while the current the cell settles at
//    with its polarization (series plus polarization resistance) is below ITERM. The
//    rest voltage stays put after the stop while the input carries the load, so done
//    lasts; a charge resumes once the cell has given charge back. Without TE the
//    charger keeps tapering.
//  - Supply and battery states are live and clear when the cause goes away. An input
//    with nothing connected reads normal (model choice), so the supply bits report a
//    problem of a connected source only. FAULT shows the first of: thermal shutdown (1),
//    IN supply (5, when IN is present with a bad state and would be the input chosen),
//    USB supply (6, likewise), battery (7: over-voltage, or no pack without
//    EN_NOBATOP, while an input is present), thermistor cold/hot (2, while an input is
//    present), safety timer (4), watchdog (3).
//  - STAT pin: low while charging with EN_STAT set, released (high) otherwise; a new
//    fault sends a short low pulse when EN_STAT is set.
//  - D+/D- detection (register 3 DPDM_EN). Model choice: writing the bit with VBUS
//    present runs the detection at once; the bit reads 0 again and the USB input limit
//    (register 2 bits 6-4) holds the result: 1500 mA when D+ is shorted to D- (a
//    dedicated charging port), 100 mA otherwise (a standard host port, or a supply with
//    open data lines). Without VBUS the write leaves the limit alone.
//  - TMR_RST and RESET read 0; RESET restores every register's default. Register 4 is
//    read only; the status fields and MINSYS/DPM read from the chip's state.
//  - Optional (ChargerParams): the 32-second host-mode watchdog and the fast-charge
//    safety timer, both off by default.
//
// Injected faults (thermal shutdown, battery over-voltage, battery absent, a forced
// thermistor band) combine with the inputs' supply states the board sets.
//
// The pack is integrated lazily: every change of the charger's configuration syncs the
// pack first, so the old setting applies up to that instant. The pack asks the charger
// for its current with the pack's lock held; that path reads only `settings_`, guarded
// by its own lock, which is never held around a call into the pack.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board_lock.h"
#include "board/board_config.h"
#include "board/i2c_device.h"
#include "board/pack.h"

namespace sim::board {

class BoardTrace;

namespace bq24160 {
constexpr uint8_t kI2cAddress = 0x6B;
constexpr uint8_t kRegisterCount = 8;
constexpr uint8_t kRegStatus = 0;
constexpr uint8_t kRegSupply = 1;
constexpr uint8_t kRegControl = 2;
constexpr uint8_t kRegVoltage = 3;
constexpr uint8_t kRegPart = 4;
constexpr uint8_t kRegCurrent = 5;
constexpr uint8_t kRegDpm = 6;
constexpr uint8_t kRegSafety = 7;

// Register 0 STAT field.
enum class Stat : uint8_t {
    NoSource = 0,
    InReady = 1,
    UsbReady = 2,
    ChargingFromIn = 3,
    ChargingFromUsb = 4,
    Done = 5,
    Fault = 7,
};
// Register 0 FAULT field.
enum class Fault : uint8_t {
    None = 0,
    Thermal = 1,
    BatteryTemperature = 2,
    Watchdog = 3,
    SafetyTimer = 4,
    InSupply = 5,
    UsbSupply = 6,
    Battery = 7,
};
// Register 1 INSTAT/USBSTAT fields.
enum class SupplyState : uint8_t { Normal = 0, OverVoltage = 1, WeakSource = 2, UnderVoltage = 3 };
// Register 1 BATSTAT field.
enum class BatteryState : uint8_t { Normal = 0, OverVoltage = 1, Absent = 2 };
}  // namespace bq24160

enum class ChargerInput : uint8_t { None, In, Usb };

struct ChargerInputState {
    bool present = false;
    bq24160::SupplyState state = bq24160::SupplyState::Normal;
    // USB input only: D+ shorted to D- at the connector (a dedicated charging port).
    bool dataLinesShorted = false;
};

struct ChargerFaults {
    bool thermalShutdown = false;
    bool batteryOverVoltage = false;
    bool batteryAbsent = false;          // the charger no longer sees the pack
    std::optional<TsBand> forcedTsBand;  // overrides the band the pack's temperature gives
};

// The charger's state at one instant, as computed from its settings and the pack.
struct ChargerStatus {
    ChargerInput input = ChargerInput::None;  // the input in use
    bool charging = false;
    bool done = false;
    double chargeMa = 0.0;  // into the pack
    double supplyMa = 0.0;  // of the system load, from the input
    double inputLimitMa = 0.0;
    bq24160::Stat stat = bq24160::Stat::NoSource;
    bq24160::Fault fault = bq24160::Fault::None;
    bq24160::SupplyState inState = bq24160::SupplyState::Normal;
    bq24160::SupplyState usbState = bq24160::SupplyState::Normal;
    bq24160::BatteryState battery = bq24160::BatteryState::Normal;
    TsBand tsBand = TsBand::Normal;
    bool dpm = false;     // the input limit holds the charge current back
    bool statLow = false; // STAT pin level
    bool minSystem = false;  // an input in use holds the system at its minimum voltage (pack below it)
};

// One register write by the bus, for tests that check what a driver programmed.
struct ChargerWrite {
    uint64_t timeMs = 0;
    uint8_t reg = 0;
    uint8_t value = 0;
};

class Bq24160 final : public ChargeSource, public I2cDevice {
public:
    using Clock = BoardClock;
    using Listener = std::function<void()>;

    Bq24160(BatteryPack& pack, BoardTrace& trace, Clock clock, ChargerParams params = {});
    ~Bq24160() override;
    Bq24160(const Bq24160&) = delete;
    Bq24160& operator=(const Bq24160&) = delete;

    const ChargerParams& params() const { return params_; }

    // ---- Bus side (one register byte; false: no such register) -------------------------
    bool ReadRegister(uint8_t reg, uint8_t& value) override;
    // Every register as a read of each at this instant would give it (not counted as
    // transactions): one evaluation of the chip's state for all of them.
    std::array<uint8_t, bq24160::kRegisterCount> ReadRegisters();
    bool WriteRegister(uint8_t reg, uint8_t value) override;

    // ---- Board side --------------------------------------------------------------------
    void SetInput(ChargerInput input, ChargerInputState state);
    ChargerInputState Input(ChargerInput input) const;
    void SetFaults(ChargerFaults faults);
    ChargerFaults Faults() const;
    // The disable pin (GPIO 38): high puts the charger into high impedance.
    void SetDisablePin(bool high);
    // Called after every change the charger's owner may need to act on (a register
    // write, an input or fault change), outside the charger's locks.
    void SetListener(Listener listener);

    // ---- Observation ---------------------------------------------------------------
    ChargerStatus Status();
    // The STAT pin now, and whether it sent a fault pulse since the last call (a fault
    // appeared while EN_STAT is set).
    struct StatPin {
        bool high = true;
        unsigned pulses = 0;
    };
    StatPin TakeStatPin();
    // The register bytes as written (status fields not computed), for inspection.
    std::array<uint8_t, bq24160::kRegisterCount> RawRegisters() const;
    // The register writes in order; the record keeps the first kMaxWrites.
    static constexpr size_t kMaxWrites = 100000;
    std::vector<ChargerWrite> Writes() const;
    void ClearWrites();

    // ---- ChargeSource (called by the pack with its lock held) ----------------------------
    double ChargeCurrentMa(const PackSnapshot& pack) override;
    double SystemSupplyMa(const PackSnapshot& pack) override;
    std::pair<double, double> CurrentsMa(const PackSnapshot& pack) override;
    std::pair<double, double> AnswerCurrentsMa(const PackSnapshot& pack, uint64_t stamp) override;
    bool Generation(uint64_t& generation) const override;
    const std::atomic<uint64_t>* GenerationCounter() const override { return &generation_; }

private:
    using Registers = std::array<uint8_t, bq24160::kRegisterCount>;
    struct Settings {
        std::array<uint8_t, bq24160::kRegisterCount> regs{};
        ChargerInputState in, usb;
        ChargerFaults faults;
        bool disablePin = false;
        // Watchdog: a register write put the chip under host control, and the host last
        // reset the timer at kickMs; watchdogFault once the chip fell back to defaults.
        bool hostMode = false;
        uint64_t kickMs = 0;
        bool watchdogFault = false;
        // Safety timer: charging has been enabled without interruption since.
        std::optional<uint64_t> chargeEnabledSinceMs;
    };

    // The chip's state for settings `s` and the pack's answer `p`: what the settings
    // decide with the pack's slow facts (ConditionsFor), then the charge (Charge).
    ChargerStatus Evaluate(const Settings& s, const PackSnapshot& p) const;
    // Everything of the status but the charge and the system supply: inputs, supply and
    // battery states, thermistor band, fault, input limit, and the charge parameters.
    // Of the pack it reads only whether it is present, its temperature and (for the
    // safety timer) the time.
    struct Conditions {
        ChargerStatus status;
        ChargerInput preferred = ChargerInput::None;
        bool eligible = false;  // charging may run (unless the taper has ended)
        std::optional<uint64_t> safetyDeadlineMs;  // the safety timer runs out then
        bool safetyExpired = false;
        double iccMa = 0.0;
        double vregMv = 0.0;
        double itermMa = 0.0;
        bool terminationEnabled = false;
        bool statEnabled = false;
    };
    Conditions ConditionsFor(const Settings& s, const PackSnapshot& p) const;
    // The rest of the status from the pack's electrical state.
    ChargerStatus Charge(const Conditions& c, const PackSnapshot& p) const;
    void ChargeInto(const Conditions& c, const PackSnapshot& p, ChargerStatus& st) const;  // the same, in place
    // Evaluate(settings_, p), the conditions kept while the settings generation, the
    // pack's presence and temperature and the safety timer's verdict stay (the pack's
    // charge and voltages change at every instant, these seldom). settingsMutex_ held.
    ChargerStatus EvaluateCurrentLocked(const PackSnapshot& p);
    void EvaluateCurrentLocked(const PackSnapshot& p, ChargerStatus& st);  // the same, in place
    // The status for the pack's answer `p` (stamped `packStamp` by the pack), evaluated
    // once per pack answer and settings generation; `regs` receives the registers it
    // is for. mutex_ held.
    const ChargerStatus& StatusAtLocked(const PackSnapshot& p, uint64_t packStamp, Registers& regs);
    // The status already worked out for the pack's answer `packStamp` under the present
    // settings generation (by a look at that answer, or by the evaluation its currents
    // came from), kept in memo_; nullptr when there is none. mutex_ and settingsMutex_
    // held.
    const ChargerStatus* KeptStatusLocked(uint64_t packStamp);
    // The same found where it is kept (memo_ or answer_), valid only while settingsMutex_
    // stays held. mutex_ and settingsMutex_ held.
    const ChargerStatus* KeptStatusInPlaceLocked(uint64_t packStamp) const;
    // Every register as a read gives it, for the registers as written `r` and the status
    // `st` they give.
    Registers ImageOf(const Registers& r, const ChargerStatus& st) const;
    // shown_ made for the pack's answer `packStamp` under the settings generation
    // `generation`, from the registers as written and the status they give.
    void Show(uint64_t packStamp, uint64_t generation, const Registers& regs, const ChargerStatus& st);
    // What the chip shows at the present (the watchdog brought up to date first), kept in
    // shown_. mutex_ held.
    struct Shown;
    const Shown& ShownLocked();
    // The part of ShownLocked past its checks: the pack's answer is asked for.
    const Shown& ShowAnswerLocked(uint64_t now, uint64_t generation, uint64_t packGeneration);
    // The settings in effect at `t` (a watchdog that expired before `t` has reset them).
    Settings EffectiveAt(const Settings& s, uint64_t t) const;
    bool WatchdogExpired(const Settings& s, uint64_t t) const;  // by `t` (EffectiveAt resets)
    std::array<uint8_t, bq24160::kRegisterCount> ResetRegisters() const;
    bool ChargeEnabled(const Settings& s) const;  // the configuration lets charging start
    // Changes the settings at the present: the pack is synced first. Takes mutex_.
    void Change(const std::function<void(Settings&)>& change, const char* what);
    void MaterializeWatchdogLocked(uint64_t now);  // mutex_ held
    void NoteStatus(bq24160::Stat stat, bq24160::Fault fault);  // a new status in the trace
    void Notify();

    BatteryPack& pack_;
    BoardTrace& trace_;
    const Clock clock_;
    const ChargerParams params_;

    mutable BoardMutex mutex_;  // serialises bus and board operations; taken before the pack's
    mutable BoardMutex settingsMutex_;  // guards settings_; a leaf lock
    Settings settings_;
    // Bumped (under settingsMutex_) after every change of settings_: what the pack's
    // snapshot memo checks.
    std::atomic<uint64_t> generation_{0};
    // The last evaluation for a pack answer and settings generation (under mutex_).
    struct StatusMemo {
        bool valid = false;
        uint64_t packStamp = 0;
        uint64_t generation = 0;
        ChargerStatus status;
    };
    StatusMemo memo_;
    struct ConditionsMemo {
        bool valid = false;
        uint64_t generation = 0;
        bool present = false;
        uint32_t temperatureDeciK = 0;
        Conditions conditions;
        // With no input in use the status reads nothing of the pack's electrical state
        // (no supply, no charge, no minimum-system hold): it is worked out once with the
        // conditions and given as it is while they stay.
        bool packFree = false;
        ChargerStatus packFreeStatus;
    };
    ConditionsMemo conditions_;  // under settingsMutex_
    // The evaluation made for the pack's last fresh answer, under its stamp and the
    // settings generation (under settingsMutex_): the status of that answer when the bus
    // or the STAT pin looks at it next.
    StatusMemo answer_;
    // What the chip shows for one pack answer (its stamp; 0, which no answer has, when
    // none) under one settings generation: every register as a read gives it, and the
    // status the STAT pin follows. The bus reads the registers one after the other at one
    // instant, the STAT line is sampled around them, and the simulator reads everything
    // at each reading. It holds while the pack gives the same answer and the settings
    // stay (under mutex_). With no input in use (no usable source, or high impedance)
    // the status depends on the pack only through its presence and temperature (the
    // charge and the safety timer are off: no charge is enabled), which stay while the
    // pack's Generation() does: what is shown is then packIndependent and holds at any
    // later instant while both generations stay, without a fresh answer of the pack.
    struct Shown {
        uint64_t packStamp = 0;
        uint64_t generation = 0;
        bool packIndependent = false;
        uint64_t packGeneration = 0;  // the pack's Generation() before its answer
        // The last instant the pack's answer was asked for what is shown, with the pack's
        // Generation() then: while the instant and both generations are the same, it is
        // the answer this was made for.
        uint64_t answeredAtMs = ~uint64_t{0};  // none yet
        uint64_t answeredPackGeneration = 0;
        Registers regs{};
        bq24160::Stat stat = bq24160::Stat::NoSource;
        bq24160::Fault fault = bq24160::Fault::None;
        bool statLow = false;
    };
    Shown shown_;
    Listener listener_;
    std::vector<ChargerWrite> writes_;
    bq24160::Fault lastPinFault_ = bq24160::Fault::None;
    bq24160::Stat lastStat_ = bq24160::Stat::NoSource;
};

}  // namespace sim::board
