// The main battery: one lithium-ion cell with its capacity, state of charge, an
// open-circuit-voltage curve, internal resistance, temperature and the system load it
// carries. Its state is a function of virtual time: nothing runs in the background;
// every query brings the integration up to the clock's present and answers from there.
//
// Electrical model: the open-circuit voltage of the charge held (from the curve), a
// polarization voltage that follows the current with a first-order lag (what makes a
// constant-voltage charge taper over the better part of an hour, and the voltage
// recover after a load goes away), and a series resistance:
//   terminal = ocv + polarization + current * R   (current + into the pack).
//
// Integration. The charge held changes by the net current (what the charger pushes
// in, plus what the charger's input carries of the system load, minus the load). The
// current is taken at the start of each step and held for the step: steps end on a
// fixed grid of virtual time (1 s while a charge source delivers current, 60 s
// otherwise), at each change of a load profile and at every Sync(). A query commits
// only whole grid steps and evaluates the rest of the way without committing, so the
// state does not depend on how often anybody looks. A charger therefore calls Sync()
// right before each change of its configuration: the old setting is integrated up to
// that instant and the new one applies from there on.
//
// Locking. The pack has one lock. ChargeSource calls are made with it held (from
// Sync() and from every query); an implementation must not call back into the pack
// and must not take a lock that is held anywhere around a call into the pack (keep
// what the callback needs behind a lock of its own that is never held while calling
// the pack).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "board/board_clock.h"
#include "board/board_lock.h"

namespace sim::board {

// One point of the open-circuit-voltage curve.
struct OcvPoint {
    double fraction;  // charge held / chemical capacity, 0..1
    double mv;
};

// Every default of the pack model in one place. A 2200 mAh single cell of the kind the
// handheld ships with: 3.3 V empty, about 3.8 V at half charge, 4.2 V at the top of
// its curve; 150 mOhm in series plus 100 mOhm of polarization with a 15-minute time
// constant; 25 degC; the system draws about 30 mA idle and 300 mA busy. With these a
// 1.3 A charge from 20 % tapers to a 150 mA termination after about 2.2 hours, at
// 100 %.
struct PackParams {
    double designCapacityMah = 2200.0;
    // Capacity delivered from a full charge down to empty (the capacity a gauge learns;
    // below design as the cell ages).
    double fullChargeCapacityMah = 2200.0;
    // Chemical capacity above "full": a constant-voltage charge terminates at a small
    // current, so the top of the cell's curve (OCV at the regulation voltage) is never
    // reached. The curve therefore spans the full-charge capacity plus this fraction of
    // it; the state of charge reaches 100 % as the charger's taper ends.
    double headroomFraction = 0.05;
    double initialSocPercent = 50.0;
    double internalResistanceMohm = 150.0;          // series resistance
    double polarizationResistanceMohm = 100.0;      // steady-state polarization per current
    double polarizationTimeConstantS = 900.0;
    uint32_t temperatureDeciK = 2982;  // 25.0 degC
    double idleLoadMa = 30.0;
    double busyLoadMa = 300.0;
    uint32_t initialCycleCount = 0;
    // Open-circuit voltage against the fraction of the chemical capacity held,
    // ascending in fraction, first point at 0 and last at 1.
    std::vector<OcvPoint> ocvCurve = {
        {0.00, 3300.0}, {0.03, 3450.0}, {0.06, 3560.0}, {0.10, 3640.0}, {0.20, 3700.0},
        {0.30, 3740.0}, {0.40, 3770.0}, {0.50, 3800.0}, {0.60, 3850.0}, {0.70, 3920.0},
        {0.80, 4000.0}, {0.90, 4090.0}, {1.00, 4200.0},
    };
};

// The pack as a charge source sees it at one instant.
struct PackSnapshot {
    uint64_t timeMs = 0;
    bool present = false;
    double socPercent = 0.0;          // 0..100
    double remainingMah = 0.0;        // 0..fullChargeMah
    double fullChargeMah = 0.0;
    // The cell's voltage behind its series resistance: the open-circuit voltage plus
    // the polarization left by the recent current. terminal = ocvMv + current * R.
    double ocvMv = 0.0;
    double restOcvMv = 0.0;       // the open-circuit voltage alone (after a long rest)
    double polarizationMv = 0.0;
    double internalResistanceMohm = 0.0;
    double loadMa = 0.0;              // what the system draws right now
    uint32_t temperatureDeciK = 0;
    uint32_t cycleCount = 0;
    // Filled in the snapshots the pack's queries return; 0 in the one a ChargeSource
    // is given (it decides the current).
    double currentMa = 0.0;   // signed: + into the pack
    double terminalMv = 0.0;
};

// What charges the pack: the charger model.
struct ChargeSource {
    virtual ~ChargeSource() = default;
    // The current (mA, >= 0) the charger pushes into the pack given its present state:
    // constant current, then a tapering current at the regulation voltage; 0 when not
    // charging.
    virtual double ChargeCurrentMa(const PackSnapshot& pack) = 0;
    // The part of the system load (mA, 0..pack.loadMa) the charger's input supplies;
    // the pack supplies the rest. Default: none (no external power).
    virtual double SystemSupplyMa(const PackSnapshot& pack) { return 0.0; }
    // Both of the above for one snapshot, as {charge, supply}; a source that works both
    // out from one evaluation of its state answers both at once.
    virtual std::pair<double, double> CurrentsMa(const PackSnapshot& pack) {
        const double charge = ChargeCurrentMa(pack);
        return {charge, SystemSupplyMa(pack)};
    }
    // CurrentsMa for the snapshot of a fresh answer to a query, with the stamp that
    // answer is given under (Snapshot(stamp)): a source that keeps what it worked out
    // under the stamp can serve a later look at the same answer from it.
    virtual std::pair<double, double> AnswerCurrentsMa(const PackSnapshot& pack, uint64_t stamp) {
        return CurrentsMa(pack);
    }
    // A count that changes whenever something the currents depend on changes, other
    // than the snapshot itself; false when the source keeps none. While the count
    // stays, the pack answers repeated queries at one instant from its last answer and
    // reuses the currents it was given for the same state of the pack.
    virtual bool Generation(uint64_t& generation) const { return false; }
    // The word Generation() reads, for a source that keeps its count in one: the pack
    // then reads it in place at every query. nullptr (the default): it asks Generation().
    virtual const std::atomic<uint64_t>* GenerationCounter() const { return nullptr; }
};

// A system load over time: each step lasts durationMs; the profile repeats or, when
// it does not, its last load stays.
struct LoadStep {
    uint64_t durationMs;
    double loadMa;
};

enum class LoadLevel { Idle, Busy };

class BatteryPack {
public:
    using Clock = BoardClock;  // virtual ms

    explicit BatteryPack(Clock clock, PackParams params = {});
    BatteryPack(const BatteryPack&) = delete;
    BatteryPack& operator=(const BatteryPack&) = delete;

    const PackParams& params() const { return params_; }

    // The source is used from now on (the state is synced first). nullptr: none.
    void SetChargeSource(ChargeSource* source);
    // Integrates up to now with the present source and load and commits the state.
    void Sync();

    // ---- Queries (at the clock's present) ---------------------------------------
    PackSnapshot Snapshot();
    // The same, with a stamp that stays while the answer is the one given before (the
    // memo below) and is new for every fresh answer: what a caller keys its own
    // evaluations of the answer on.
    PackSnapshot Snapshot(uint64_t& stamp);
    // The stamp alone (a fresh answer is made when the kept one no longer holds): for a
    // caller that keys what it keeps on the stamp and needs the snapshot only when it
    // has nothing kept for it.
    uint64_t AnswerStamp();
    bool Present();
    // The terminal voltage when the pack is in (one look at the pack for both).
    std::optional<double> TerminalMvIfPresent();
    // The terminal voltage and the state of charge of the answer at the present, as
    // Snapshot() gives them (one look at the pack, without copying the whole answer).
    std::pair<double, double> TerminalMvAndSocPercent();
    // A floor under the terminal voltage at the present, worked out from the last answer
    // without making a fresh one (so no stamp is used and nothing kept moves): for a
    // caller that only needs to know the voltage is above some level. nullopt when the
    // pack is out or there is no answer of the pack's present settings to work from.
    //   terminal(now) >= ocv0 - S * Lmax * dt + min(pol0, -Lmax * Rp) - Lmax * R - 1 mV
    // where ocv0 and pol0 are the last answer's, dt the time since it, Lmax the greatest
    // load the load setting asks for and S the steepest slope of the curve (mV per mAh).
    // It holds whatever the source does: the net current is never below minus the load
    // (a source adds charge and supply, each >= 0), so the charge falls by at most
    // Lmax * dt and the open-circuit voltage (rising with the charge: only a curve
    // ascending in both fraction and voltage is used) by at most S times that, the
    // polarization relaxes towards targets no lower than -Lmax * Rp, and the current
    // term is no lower than -Lmax * R. The 1 mV is far above the rounding of the sums.
    std::optional<double> TerminalFloorMv();
    // The instants over which TerminalFloorMv() stays at or above `levelMv`: from the last
    // answer's instant through untilMs (UINT64_MAX: no end), while Generation() is
    // `generation`. The floor only falls with the time since the answer (rounding keeps
    // that order), so these are exactly the instants it gives such a floor at, up to a
    // span of kMaxFloorSpanMs past the answer. nullopt when it gives none at the answer's
    // instant. For a caller that keeps the span and checks the instant and the generation
    // itself instead of asking for the floor at every instant.
    struct FloorSpan {
        uint64_t generation = 0;
        uint64_t fromMs = 0;
        uint64_t untilMs = 0;
    };
    static constexpr uint64_t kMaxFloorSpanMs = uint64_t{1} << 50;  // about 35,000 years
    std::optional<FloorSpan> TerminalFloorAtLeast(double levelMv);
    double TerminalMv();       // 0 when the pack is out
    double CurrentMa();        // signed: + into the pack, - out of it
    double OcvMv();            // the open-circuit voltage of the charge held
    // 0..100, as the answer at the present gives it; worked out from the charge held alone,
    // so it makes no fresh answer (the currents are not needed for it).
    double SocPercent();
    double RemainingMah();
    double FullChargeMah();
    double DesignMah();
    uint32_t TemperatureDeciK();
    uint32_t CycleCount();
    double LoadMa();
    double InternalResistanceMohm();
    uint64_t InsertionCount();  // how many times a pack was put in (Insert/Replace)
    // A count that moves with every sync and setter: while it stays, the pack's presence,
    // temperature, parameters and load setting are those of its last answer. Read
    // without the lock (a look that races a setter sees the pack as just before it).
    uint64_t Generation() const { return generation_.Get(); }

    // ---- Setters (each syncs first) ----------------------------------------------
    void SetSoc(double percent);
    void SetLoad(double loadMa);
    void SetLoad(LoadLevel level);
    void SetLoadProfile(std::vector<LoadStep> steps, bool repeat);  // starts now
    void SetTemperature(uint32_t deciK);
    void SetFullChargeCapacity(double mah);  // keeps the state of charge in percent
    void SetDesignCapacity(double mah);
    void SetInternalResistance(double mohm);
    void SetCycleCount(uint32_t cycles);
    void Remove();
    void Insert();
    // A different pack goes in: new parameters, state from params.initialSocPercent.
    void Replace(const PackParams& params);

private:
    struct State {
        uint64_t timeMs = 0;
        double chargeMah = 0.0;       // charge held, 0..capacity ceiling
        double polarizationMv = 0.0;
        double dischargedMah = 0.0;   // since the last cycle was counted
        uint32_t cycles = 0;
    };

    // The source's generation (Generation()), false when it keeps none; 0 without a source.
    bool SourceGeneration(uint64_t& generation) const {
        if (sourceCounter_) {
            generation = sourceCounter_->load(std::memory_order_acquire);
            return true;
        }
        return !source_ || source_->Generation(generation);
    }

    void SyncLocked(uint64_t now);
    // Advances `s` towards `until` step by step. Without `partial`, it stops at the last
    // step end not beyond `until`; with it, it ends exactly at `until`.
    void StepTo(State& s, uint64_t until, bool partial) const;
    // One step: `s` carried to `to` with the net current `netMa` held.
    void Advance(State& s, double netMa, uint64_t to) const;
    // The net current at state `s` (and the grid its step uses).
    double NetCurrentAt(const State& s, uint64_t* gridMs = nullptr) const;
    // The same from the snapshot of `s` (as SnapshotOf gives it); `answerStamp`, when not
    // 0, is the stamp of the answer the snapshot is for.
    double NetCurrentFor(const State& s, const PackSnapshot& snap, uint64_t* gridMs = nullptr,
                         uint64_t answerStamp = 0) const;
    double LoadAt(uint64_t timeMs) const;
    uint64_t NextLoadChange(uint64_t timeMs) const;  // UINT64_MAX when none
    double CeilingMah() const;
    double Relax(double from, double target, uint64_t ms) const;
    double DecayFactor(uint64_t ms, double tauMs) const;  // exp(-ms / tauMs), kept per ms
    double OcvFor(double chargeMah) const;
    void CurveChanged();  // after params_.ocvCurve is set
    double SocPercentOf(const State& s) const;  // the state of charge of `s`, as its snapshot gives it
    PackSnapshot SnapshotOf(const State& s) const;
    void FillSnapshot(const State& s, PackSnapshot& snap) const;  // every field, as SnapshotOf
    State View();  // the state at the present, without committing partial steps
    // The answer at the present, stamped: the memo's when it still holds, else a fresh
    // one, which the memo then keeps. mutex_ held; valid until the next call. The check
    // is inline: most queries find the answer kept.
    const PackSnapshot& AnswerLocked(uint64_t& stamp) {
        const uint64_t now = clock_();
        uint64_t sourceGeneration = 0;
        const bool memoizable = SourceGeneration(sourceGeneration);
        if (memoizable && memo_.valid && memo_.timeMs == now && memo_.generation == generation_.Get() &&
            memo_.sourceGeneration == sourceGeneration) {
            stamp = memo_.stamp;
            return memo_.snapshot;
        }
        return FreshAnswerLocked(now, memoizable, sourceGeneration, stamp);
    }
    const PackSnapshot& FreshAnswerLocked(uint64_t now, bool memoizable, uint64_t sourceGeneration, uint64_t& stamp);
    // TerminalFloorMv() from the last answer: baseMv - dropPerMs * (ms since it); nullopt
    // when there is none. Worked out when asked for (seldom: its users keep what it gives).
    struct Floor {
        double baseMv = 0.0;
        double dropPerMs = 0.0;
    };
    std::optional<Floor> FloorLocked() const;
    // One field of the answer at this instant (the one-value queries), read in place.
    double AnswerField(double PackSnapshot::*field);

    // Snapshot() memo: the answer at one instant, reused while nothing it depends on
    // changed (the pack's own generation, bumped by every sync and setter, and the
    // source's). `snapshot` always holds the last answer given; `valid` says whether it
    // may be given again.
    struct Memo {
        bool valid = false;
        uint64_t timeMs = 0;
        uint64_t generation = 0;
        uint64_t sourceGeneration = 0;
        uint64_t stamp = 0;
        PackSnapshot snapshot;
    };
    void Invalidate() {
        generation_.Add();
        memo_.valid = false;
    }

    // The step the committed state is in (what View() found after its last commit): it
    // runs from the committed state's time to endMs with netMa held, while the pack's
    // and the source's generations stay. A view at an instant inside it is the one
    // Advance() StepTo would make from the committed state, so it is taken from here
    // without looking for step ends again.
    struct StepMemo {
        bool valid = false;
        uint64_t generation = 0;
        uint64_t sourceGeneration = 0;
        uint64_t fromMs = 0;
        uint64_t endMs = 0;
        double netMa = 0.0;
    };

    // NetCurrentAt memo: the last state asked about (in practice the committed one),
    // under the same generations.
    struct NetMemo {
        bool valid = false;
        uint64_t generation = 0;
        uint64_t sourceGeneration = 0;
        State state;
        double netMa = 0.0;
        uint64_t gridMs = 0;
    };

    const Clock clock_;
    mutable BoardMutex mutex_;
    BoardCounter generation_;  // raised by every sync and setter
    uint64_t answers_ = 0;  // fresh answers given: the stamps
    Memo memo_;
    StepMemo stepMemo_;
    mutable NetMemo netMemo_;
    // OcvFor's last segment (the index of its upper point), tried first when the curve
    // is ascending, as it is meant to be.
    bool ocvAscending_ = false;
    // The curve also rises in voltage: the open-circuit voltage grows with the charge,
    // by at most ocvMaxSlope_ mV per unit of fraction.
    bool ocvRising_ = false;
    double ocvMaxSlope_ = 0.0;
    mutable size_t ocvSegment_ = 0;
    // DecayFactor's table: what exp() gave for a step length or an offset into a step,
    // which recur (the grid's steps, the instants the readings and polls fall on). A
    // slot keeps one ms and its factor; the whole table is for the time constant
    // decayTauMs_ and is emptied when that changes. Exact: a kept factor is the value
    // exp() returned for that very argument.
    struct DecayEntry {
        uint64_t ms = std::numeric_limits<uint64_t>::max();
        double factor = 0.0;
    };
    // A day's views fall on some 800 distinct offsets (the grid's steps, the readings' and
    // the polls' instants in them): 2048 slots keep nearly all of them apart (32 KB).
    static constexpr unsigned kDecaySlotBits = 11;  // DecayFactor indexes by the hash's top bits
    static constexpr size_t kDecaySlots = size_t{1} << kDecaySlotBits;
    mutable std::array<DecayEntry, kDecaySlots> decay_{};
    mutable double decayTauMs_ = 0.0;
    PackParams params_;
    ChargeSource* source_ = nullptr;
    const std::atomic<uint64_t>* sourceCounter_ = nullptr;  // source_'s GenerationCounter()
    State state_;
    bool present_ = true;
    uint64_t insertions_ = 1;
    // Load: a constant or a profile started at profileStartMs_.
    double loadMa_;
    double maxLoadMa_;  // the greatest load the constant or the profile asks for
    std::vector<LoadStep> profile_;
    bool profileRepeat_ = false;
    uint64_t profileStartMs_ = 0;
};

}  // namespace sim::board
