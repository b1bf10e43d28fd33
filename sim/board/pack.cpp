#include "board/pack.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim::board {

namespace {

constexpr uint64_t kChargeGridMs = 1000;   // step while a source delivers current
constexpr uint64_t kIdleGridMs = 60000;    // step otherwise (the current is then constant)
constexpr double kMsPerHour = 3.6e6;

// Strictly after t, even when t is already on the grid (60000 on a 60000 grid gives 120000), so a
// step in StepTo cannot have zero length.
uint64_t NextMultiple(uint64_t t, uint64_t grid) { return (t / grid + 1) * grid; }

}  // namespace

BatteryPack::BatteryPack(Clock clock, PackParams params)
    : clock_(std::move(clock)), params_(std::move(params)), loadMa_(params_.idleLoadMa), maxLoadMa_(loadMa_) {
    params_.fullChargeCapacityMah = std::max(1.0, params_.fullChargeCapacityMah);
    state_.timeMs = clock_();
    state_.chargeMah = params_.fullChargeCapacityMah * std::clamp(params_.initialSocPercent, 0.0, 100.0) / 100.0;
    state_.cycles = params_.initialCycleCount;
    CurveChanged();
}

// ---- Model --------------------------------------------------------------------------
//
// The steps of a fresh answer (the view, the snapshot, the current) are defined inline:
// each runs once per answer, and the calls between them were a fair part of its cost.

inline double BatteryPack::CeilingMah() const {
    return params_.fullChargeCapacityMah * (1.0 + std::max(0.0, params_.headroomFraction));
}

inline double BatteryPack::OcvFor(double chargeMah) const {
    const auto& curve = params_.ocvCurve;
    if (curve.empty()) return 0.0;
    const double f = std::clamp(chargeMah / CeilingMah(), 0.0, 1.0);
    if (f <= curve.front().fraction) return curve.front().mv;
    // The segment is the first point at or above f. The charge moves little from one
    // query to the next, so the segment found last is tried first: on an ascending
    // curve, f above its lower point and at or below its upper one makes it the first.
    size_t i = ocvSegment_;
    const bool same = ocvAscending_ && i >= 1 && i < curve.size() && curve[i - 1].fraction < f &&
                      f <= curve[i].fraction;
    if (!same) {
        for (i = 1; i < curve.size() && !(f <= curve[i].fraction); ++i) {
        }
        if (i == curve.size()) return curve.back().mv;
        ocvSegment_ = i;
    }
    const OcvPoint& a = curve[i - 1];
    const OcvPoint& b = curve[i];
    const double span = b.fraction - a.fraction;
    return span <= 0.0 ? b.mv : a.mv + (b.mv - a.mv) * (f - a.fraction) / span;
}

void BatteryPack::CurveChanged() {
    const auto& curve = params_.ocvCurve;
    ocvAscending_ = std::is_sorted(curve.begin(), curve.end(),
                                   [](const OcvPoint& a, const OcvPoint& b) { return a.fraction < b.fraction; });
    ocvRising_ = ocvAscending_ && std::is_sorted(curve.begin(), curve.end(),
                                                 [](const OcvPoint& a, const OcvPoint& b) { return a.mv < b.mv; });
    ocvMaxSlope_ = 0.0;
    for (size_t i = 1; ocvRising_ && i < curve.size(); ++i)
        ocvMaxSlope_ = std::max(ocvMaxSlope_, (curve[i].mv - curve[i - 1].mv) / (curve[i].fraction - curve[i - 1].fraction));
    ocvSegment_ = 0;
}

inline double BatteryPack::LoadAt(uint64_t timeMs) const {
    if (profile_.empty()) return loadMa_;
    uint64_t total = 0;
    for (const auto& step : profile_) total += step.durationMs;
    if (total == 0) return profile_.back().loadMa;
    uint64_t offset = timeMs >= profileStartMs_ ? timeMs - profileStartMs_ : 0;
    if (profileRepeat_) {
        offset %= total;
    } else if (offset >= total) {
        return profile_.back().loadMa;
    }
    for (const auto& step : profile_) {
        if (offset < step.durationMs) return step.loadMa;
        offset -= step.durationMs;
    }
    return profile_.back().loadMa;
}

// Has to agree with LoadAt about where steps begin, since StepTo holds one load up to the time
// returned here. In the same example, time 4500 is in round 1, whose boundaries are 4000 and 6000,
// so the answer is 6000.
uint64_t BatteryPack::NextLoadChange(uint64_t timeMs) const {
    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    if (profile_.empty()) return kNever;
    uint64_t total = 0;
    for (const auto& step : profile_) total += step.durationMs;
    if (total == 0) return kNever;
    const uint64_t elapsed = timeMs >= profileStartMs_ ? timeMs - profileStartMs_ : 0;
    if (!profileRepeat_ && elapsed >= total) return kNever;
    const uint64_t round = elapsed / total;
    uint64_t boundary = profileStartMs_ + round * total;
    for (const auto& step : profile_) {
        boundary += step.durationMs;
        if (boundary > timeMs) return boundary;
    }
    return kNever;
}

inline double BatteryPack::SocPercentOf(const State& s) const {
    return std::min(100.0, s.chargeMah / params_.fullChargeCapacityMah * 100.0);
}

PackSnapshot BatteryPack::SnapshotOf(const State& s) const {
    PackSnapshot snap;
    FillSnapshot(s, snap);
    return snap;
}

inline void BatteryPack::FillSnapshot(const State& s, PackSnapshot& snap) const {
    snap.timeMs = s.timeMs;
    snap.present = present_;
    const double fcc = params_.fullChargeCapacityMah;
    snap.fullChargeMah = fcc;
    snap.remainingMah = std::min(s.chargeMah, fcc);
    snap.socPercent = SocPercentOf(s);
    snap.restOcvMv = OcvFor(s.chargeMah);
    snap.polarizationMv = s.polarizationMv;
    snap.ocvMv = snap.restOcvMv + s.polarizationMv;
    snap.internalResistanceMohm = params_.internalResistanceMohm;
    snap.loadMa = LoadAt(s.timeMs);
    snap.temperatureDeciK = params_.temperatureDeciK;
    snap.cycleCount = s.cycles;
    snap.currentMa = 0.0;
    snap.terminalMv = 0.0;
}

double BatteryPack::NetCurrentAt(const State& s, uint64_t* gridMs) const {
    if (!present_) {
        if (gridMs) *gridMs = kIdleGridMs;
        return 0.0;
    }
    // The committed state is asked for its current at every instant until the next step
    // end: that answer is kept while the state, the pack and the source stay the same.
    uint64_t sourceGeneration = 0;
    const bool memoizable = SourceGeneration(sourceGeneration);
    const NetMemo& m = netMemo_;
    if (memoizable && m.valid && m.generation == generation_.Get() && m.sourceGeneration == sourceGeneration &&
        m.state.timeMs == s.timeMs && m.state.chargeMah == s.chargeMah && m.state.polarizationMv == s.polarizationMv && m.state.cycles == s.cycles) {
        if (gridMs) *gridMs = m.gridMs;
        return m.netMa;
    }
    uint64_t grid = kIdleGridMs;
    const double net = NetCurrentFor(s, SnapshotOf(s), &grid);
    if (gridMs) *gridMs = grid;
    if (memoizable) netMemo_ = NetMemo{true, generation_.Get(), sourceGeneration, s, net, grid};
    return net;
}

inline double BatteryPack::NetCurrentFor(const State& s, const PackSnapshot& snap, uint64_t* gridMs,
                                  uint64_t answerStamp) const {
    if (gridMs) *gridMs = kIdleGridMs;
    if (!present_) return 0.0;
    double charge = 0.0, supply = 0.0;
    if (source_) {
        const auto [chargeMa, supplyMa] =
            answerStamp ? source_->AnswerCurrentsMa(snap, answerStamp) : source_->CurrentsMa(snap);
        charge = std::max(0.0, chargeMa);
        supply = std::clamp(supplyMa, 0.0, std::max(0.0, snap.loadMa));
    }
    if (gridMs && charge > 0.0) *gridMs = kChargeGridMs;
    double net = charge + supply - snap.loadMa;
    // A full cell takes no more; an empty one is cut off by the pack's protection.
    if (net > 0.0 && s.chargeMah >= CeilingMah()) net = 0.0;
    if (net < 0.0 && s.chargeMah <= 0.0) net = 0.0;
    return net;
}

void BatteryPack::StepTo(State& s, uint64_t until, bool partial) const {
    if (!present_) {
        // Nothing flows while the pack is out: the polarization relaxes, nothing else.
        if (until > s.timeMs) {
            s.polarizationMv = Relax(s.polarizationMv, 0.0, until - s.timeMs);
            s.timeMs = until;
        }
        return;
    }
    while (s.timeMs < until) {
        uint64_t grid = kIdleGridMs;
        const double net = NetCurrentAt(s, &grid);
        uint64_t next = std::min(NextMultiple(s.timeMs, grid), NextLoadChange(s.timeMs));
        if (next > until) {
            if (!partial) return;
            next = until;
        }
        Advance(s, net, next);
    }
}

inline void BatteryPack::Advance(State& s, double netMa, uint64_t to) const {
    const double dq = netMa * static_cast<double>(to - s.timeMs) / kMsPerHour;
    const double before = s.chargeMah;
    s.chargeMah = std::clamp(s.chargeMah + dq, 0.0, CeilingMah());
    if (s.chargeMah < before) {
        s.dischargedMah += before - s.chargeMah;
        while (s.dischargedMah >= params_.fullChargeCapacityMah) {
            s.dischargedMah -= params_.fullChargeCapacityMah;
            ++s.cycles;
        }
    }
    s.polarizationMv = Relax(s.polarizationMv, netMa * params_.polarizationResistanceMohm / 1000.0, to - s.timeMs);
    s.timeMs = to;
}

// First-order approach of `from` towards `target` over `ms` (exact for a constant current).
inline double BatteryPack::Relax(double from, double target, uint64_t ms) const {
    const double tauMs = params_.polarizationTimeConstantS * 1000.0;
    if (tauMs <= 0.0) return target;
    return target + (from - target) * DecayFactor(ms, tauMs);
}

inline double BatteryPack::DecayFactor(uint64_t ms, double tauMs) const {
    if (tauMs != decayTauMs_) {
        decay_.fill(DecayEntry{});
        decayTauMs_ = tauMs;
    }
    DecayEntry& e = decay_[(ms * 0x9E3779B97F4A7C15ull) >> (64 - kDecaySlotBits)];
    if (e.ms != ms) {
        e.ms = ms;
        e.factor = std::exp(-static_cast<double>(ms) / tauMs);
    }
    return e.factor;
}

void BatteryPack::SyncLocked(uint64_t now) {
    if (now > state_.timeMs) StepTo(state_, now, true);
    // Every setter syncs first, so this also covers what it changes next (and the
    // current memo the step above made is of the old generation).
    Invalidate();
}

inline BatteryPack::State BatteryPack::View() {
    const uint64_t now = clock_();
    if (now <= state_.timeMs) return state_;
    uint64_t sourceGeneration = 0;
    const bool memoizable = present_ && (SourceGeneration(sourceGeneration));
    const StepMemo& m = stepMemo_;
    if (!memoizable || !m.valid || m.generation != generation_.Get() || m.sourceGeneration != sourceGeneration ||
        m.fromMs != state_.timeMs || now >= m.endMs) {
        StepTo(state_, now, false);
        if (now <= state_.timeMs) return state_;
        if (memoizable) {
            // The step the commit stopped in (it ends beyond now).
            uint64_t grid = kIdleGridMs;
            const double net = NetCurrentAt(state_, &grid);
            const uint64_t end = std::min(NextMultiple(state_.timeMs, grid), NextLoadChange(state_.timeMs));
            stepMemo_ = StepMemo{true, generation_.Get(), sourceGeneration, state_.timeMs, end, net};
        } else {
            State v = state_;
            StepTo(v, now, true);
            return v;
        }
    }
    State v = state_;
    Advance(v, stepMemo_.netMa, now);
    return v;
}

// ---- Source and sync -----------------------------------------------------------------

void BatteryPack::SetChargeSource(ChargeSource* source) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    source_ = source;
    sourceCounter_ = source ? source->GenerationCounter() : nullptr;
}

void BatteryPack::Sync() {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
}

// ---- Queries ------------------------------------------------------------------------

PackSnapshot BatteryPack::Snapshot() {
    uint64_t stamp = 0;
    return Snapshot(stamp);
}

PackSnapshot BatteryPack::Snapshot(uint64_t& stamp) {
    std::lock_guard lock(mutex_);
    return AnswerLocked(stamp);
}

uint64_t BatteryPack::AnswerStamp() {
    std::lock_guard lock(mutex_);
    uint64_t stamp = 0;
    AnswerLocked(stamp);
    return stamp;
}

const PackSnapshot& BatteryPack::FreshAnswerLocked(uint64_t now, bool memoizable, uint64_t sourceGeneration,
                                                   uint64_t& stamp) {
    stamp = ++answers_;
    const State v = View();
    PackSnapshot& snap = memo_.snapshot;
    FillSnapshot(v, snap);
    if (present_) {
        snap.currentMa = NetCurrentFor(v, snap, nullptr, stamp);
        snap.terminalMv = snap.ocvMv + snap.currentMa * params_.internalResistanceMohm / 1000.0;
    }
    // Kept for the next query at this instant only while the source's state can be told.
    memo_.valid = memoizable;
    memo_.timeMs = now;
    memo_.generation = generation_.Get();
    memo_.sourceGeneration = sourceGeneration;
    memo_.stamp = stamp;
    return snap;
}

bool BatteryPack::Present() {
    std::lock_guard lock(mutex_);
    return present_;
}

std::optional<double> BatteryPack::TerminalMvIfPresent() {
    std::lock_guard lock(mutex_);
    if (!present_) return std::nullopt;
    uint64_t stamp = 0;
    return AnswerLocked(stamp).terminalMv;
}

std::optional<BatteryPack::Floor> BatteryPack::FloorLocked() const {
    // The last answer must be of the present settings and state (no sync or setter since:
    // each moves the generation, so what the floor is worked out from below is as it was
    // at the answer) and of a pack that was in. The bound takes both resistances as
    // non-negative (a current no lower than minus the load then drops the voltage by no
    // more than the load's own drop).
    if (memo_.stamp == 0 || memo_.generation != generation_.Get() || !present_ || !ocvRising_ ||
        !(params_.internalResistanceMohm >= 0.0) || !(params_.polarizationResistanceMohm >= 0.0))
        return std::nullopt;
    const PackSnapshot& snap = memo_.snapshot;
    const double lmax = maxLoadMa_;
    Floor f;
    f.baseMv = snap.restOcvMv + std::min(snap.polarizationMv, -lmax * params_.polarizationResistanceMohm / 1000.0) -
               lmax * params_.internalResistanceMohm / 1000.0 - 1.0;
    f.dropPerMs = ocvMaxSlope_ / CeilingMah() * lmax / kMsPerHour;
    return f;
}

std::pair<double, double> BatteryPack::TerminalMvAndSocPercent() {
    std::lock_guard lock(mutex_);
    uint64_t stamp = 0;
    const PackSnapshot& answer = AnswerLocked(stamp);
    return {answer.terminalMv, answer.socPercent};
}

std::optional<double> BatteryPack::TerminalFloorMv() {
    std::lock_guard lock(mutex_);
    const uint64_t now = clock_();
    const std::optional<Floor> floor = FloorLocked();
    if (!floor || now < memo_.timeMs) return std::nullopt;
    return floor->baseMv - floor->dropPerMs * static_cast<double>(now - memo_.timeMs);
}

std::optional<BatteryPack::FloorSpan> BatteryPack::TerminalFloorAtLeast(double levelMv) {
    std::lock_guard lock(mutex_);
    const std::optional<Floor> floor = FloorLocked();
    if (!floor) return std::nullopt;
    // The floor `ms` after the answer, worked out as TerminalFloorMv() does.
    const auto floorAfter = [&](uint64_t ms) { return floor->baseMv - floor->dropPerMs * static_cast<double>(ms); };
    if (!(floorAfter(0) >= levelMv)) return std::nullopt;
    const uint64_t room = std::numeric_limits<uint64_t>::max() - memo_.timeMs;
    if (floor->dropPerMs == 0.0) return FloorSpan{memo_.generation, memo_.timeMs, memo_.timeMs + room};
    // The offsets the floor holds at are a prefix (it never rises with the offset). The
    // quotient lands within a rounding of the last of them, which the floor itself then
    // decides: a step or two around the quotient, else (a floor that falls by less than
    // its rounding per ms) by halving.
    const uint64_t cap = std::min(kMaxFloorSpanMs, room);
    const double guess = (floor->baseMv - levelMv) / floor->dropPerMs;
    uint64_t last = guess >= 0.0 && guess < static_cast<double>(cap) ? static_cast<uint64_t>(guess) : cap;
    const auto holds = [&](uint64_t ms) { return floorAfter(ms) >= levelMv; };
    if (last > 0 && !holds(last)) --last;
    if (last < cap && holds(last + 1)) ++last;
    if ((last > 0 && !holds(last)) || (last < cap && holds(last + 1))) {
        uint64_t beyond = cap + 1;  // the floor holds at `last`; `beyond` is past the cap or fails
        for (last = 0; beyond - last > 1;) {
            const uint64_t mid = last + (beyond - last) / 2;
            (holds(mid) ? last : beyond) = mid;
        }
    }
    return FloorSpan{memo_.generation, memo_.timeMs, memo_.timeMs + last};
}

double BatteryPack::AnswerField(double PackSnapshot::*field) {
    std::lock_guard lock(mutex_);
    uint64_t stamp = 0;
    return AnswerLocked(stamp).*field;
}

double BatteryPack::TerminalMv() { return AnswerField(&PackSnapshot::terminalMv); }
double BatteryPack::CurrentMa() { return AnswerField(&PackSnapshot::currentMa); }
double BatteryPack::OcvMv() { return AnswerField(&PackSnapshot::restOcvMv); }
double BatteryPack::SocPercent() {
    std::lock_guard lock(mutex_);
    return SocPercentOf(View());
}
double BatteryPack::RemainingMah() { return AnswerField(&PackSnapshot::remainingMah); }

double BatteryPack::FullChargeMah() {
    std::lock_guard lock(mutex_);
    return params_.fullChargeCapacityMah;
}

double BatteryPack::DesignMah() {
    std::lock_guard lock(mutex_);
    return params_.designCapacityMah;
}

uint32_t BatteryPack::TemperatureDeciK() {
    std::lock_guard lock(mutex_);
    return params_.temperatureDeciK;
}

uint32_t BatteryPack::CycleCount() {
    std::lock_guard lock(mutex_);
    // Goes through View because a cycle may have completed since the last commit.
    return View().cycles;
}

double BatteryPack::LoadMa() {
    std::lock_guard lock(mutex_);
    return LoadAt(clock_());
}

double BatteryPack::InternalResistanceMohm() {
    std::lock_guard lock(mutex_);
    return params_.internalResistanceMohm;
}

uint64_t BatteryPack::InsertionCount() {
    std::lock_guard lock(mutex_);
    return insertions_;
}

// ---- Setters ----------------------------------------------------------------------

void BatteryPack::SetSoc(double percent) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    // Sets the charge directly, so a drop made here is not counted towards a cycle, and the
    // polarization stays as it was.
    state_.chargeMah = params_.fullChargeCapacityMah * std::clamp(percent, 0.0, 100.0) / 100.0;
}

void BatteryPack::SetLoad(double loadMa) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    profile_.clear();
    loadMa_ = std::max(0.0, loadMa);
    maxLoadMa_ = loadMa_;
}

void BatteryPack::SetLoad(LoadLevel level) {
    SetLoad(level == LoadLevel::Busy ? params_.busyLoadMa : params_.idleLoadMa);
}

void BatteryPack::SetLoadProfile(std::vector<LoadStep> steps, bool repeat) {
    std::lock_guard lock(mutex_);
    const uint64_t now = clock_();
    SyncLocked(now);
    for (auto& step : steps) step.loadMa = std::max(0.0, step.loadMa);
    profile_ = std::move(steps);
    maxLoadMa_ = profile_.empty() ? loadMa_ : 0.0;
    for (const auto& step : profile_) maxLoadMa_ = std::max(maxLoadMa_, step.loadMa);
    profileRepeat_ = repeat;
    profileStartMs_ = now;
}

void BatteryPack::SetTemperature(uint32_t deciK) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    params_.temperatureDeciK = deciK;
}

void BatteryPack::SetFullChargeCapacity(double mah) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    const double fcc = std::max(1.0, mah);
    // Has to run before the capacity is overwritten, since it needs the old value: 1100 of 2200
    // mAh becomes 1000 of 2000, still 50 %.
    state_.chargeMah *= fcc / params_.fullChargeCapacityMah;
    params_.fullChargeCapacityMah = fcc;
}

void BatteryPack::SetDesignCapacity(double mah) {
    std::lock_guard lock(mutex_);
    // The integration does not use the design capacity, so dropping the memo is enough.
    Invalidate();
    params_.designCapacityMah = std::max(0.0, mah);
}

void BatteryPack::SetInternalResistance(double mohm) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    params_.internalResistanceMohm = std::max(0.0, mohm);
}

void BatteryPack::SetCycleCount(uint32_t cycles) {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    state_.cycles = cycles;
    // The next cycle then needs a full capacity's worth of discharge from here.
    state_.dischargedMah = 0.0;
}

void BatteryPack::Remove() {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    present_ = false;
}

void BatteryPack::Insert() {
    std::lock_guard lock(mutex_);
    SyncLocked(clock_());
    // Inserting a pack that is already in changes nothing and is not counted. Otherwise the same
    // pack returns with the charge it had when removed.
    if (!present_) {
        present_ = true;
        ++insertions_;
    }
}

void BatteryPack::Replace(const PackParams& params) {
    std::lock_guard lock(mutex_);
    const uint64_t now = clock_();
    SyncLocked(now);
    params_ = params;
    params_.fullChargeCapacityMah = std::max(1.0, params_.fullChargeCapacityMah);
    state_ = State{};
    state_.timeMs = now;
    state_.chargeMah = params_.fullChargeCapacityMah * std::clamp(params_.initialSocPercent, 0.0, 100.0) / 100.0;
    state_.cycles = params_.initialCycleCount;
    CurveChanged();
    present_ = true;
    ++insertions_;
}

}  // namespace sim::board
