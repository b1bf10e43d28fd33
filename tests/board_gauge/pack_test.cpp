#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "board/pack.h"
#include "board/power_sources.h"

namespace sim::board {
namespace {

constexpr uint64_t kMinute = 60 * 1000;
constexpr uint64_t kHour = 60 * kMinute;

// A virtual clock the test moves by hand.
struct ManualClock {
    uint64_t now = 0;
    BatteryPack::Clock fn() {
        return [this] { return now; };
    }
};

// A constant-current / constant-voltage charge law of the kind the charger applies:
// the fast-charge current until the terminal voltage reaches the regulation voltage,
// then the current that holds it there, ending below the termination current. The
// input carries the system load first.
struct CcCvSource final : ChargeSource {
    double ichrgMa = 1300, inputLimitMa = 1500, vregMv = 4200, itermMa = 150;
    bool done = false;
    double ChargeCurrentMa(const PackSnapshot& p) override {
        if (done) return 0;
        const double headroom = std::max(0.0, inputLimitMa - p.loadMa);
        double cc = std::min(ichrgMa, headroom);
        const double cv = (vregMv - p.ocvMv) / (p.internalResistanceMohm / 1000.0);
        const double i = std::max(0.0, std::min(cc, cv));
        if (i < itermMa) {
            done = true;
            return 0;
        }
        return i;
    }
    double SystemSupplyMa(const PackSnapshot& p) override { return std::min(p.loadMa, inputLimitMa); }
};

struct ConstantSource final : ChargeSource {
    double ma;
    explicit ConstantSource(double m) : ma(m) {}
    double ChargeCurrentMa(const PackSnapshot&) override { return ma; }
};

// A source that keeps a generation, and counts how often it is asked.
struct GenerationSource final : ChargeSource {
    double ma = 500;
    uint64_t generation = 0;
    int asked = 0;
    double ChargeCurrentMa(const PackSnapshot&) override { return ma; }
    std::pair<double, double> CurrentsMa(const PackSnapshot&) override {
        ++asked;
        return {ma, 0.0};
    }
    bool Generation(uint64_t& g) const override {
        g = generation;
        return true;
    }
};

// Queries at one instant are worked out once; a change of the source's generation, a
// setter or a later instant gives a fresh answer.
TEST(BatteryPack, QueriesAtOneInstantAreAnsweredOnceUntilSomethingChanges) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(50);
    pack.SetLoad(LoadLevel::Idle);
    GenerationSource source;
    pack.SetChargeSource(&source);
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 470.0);
    const int asked = source.asked;
    pack.TerminalMv();
    pack.Snapshot();
    EXPECT_EQ(source.asked, asked);

    source.ma = 800;
    ++source.generation;
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 770.0);
    pack.SetLoad(100.0);
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 700.0);
    source.ma = 900;  // without a new generation the answer at this instant stands
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 700.0);
    clock.now += 500;
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 800.0);
    pack.SetChargeSource(nullptr);
}

// A charger that gives a charge for 100 s of every 200 s of virtual time without a new
// generation: the current, and with it the terminal voltage, jumps with nothing telling
// the pack. It keeps no state, so two packs given it see the same currents.
struct SwitchingSource final : ChargeSource {
    double ChargeCurrentMa(const PackSnapshot& p) override { return p.timeMs % 200000 < 100000 ? 1300.0 : 0.0; }
    bool Generation(uint64_t& g) const override {
        g = 0;
        return true;
    }
};

// Near the comparator's levels, under a changing load and a switching charge, then a
// heavy discharge: the floor
// one pack gives from its last answer never lies above the voltage another identical
// pack gives when asked at every instant, and the comparator sampled through the floor
// (the full answer only when the floor does not settle it) reads as one fed every
// answer, through trips and releases.
TEST(BatteryPack, TheTerminalFloorStaysUnderTheVoltageAndSettlesTheComparatorExactly) {
    ManualClock clock;
    PackParams params;
    params.initialSocPercent = 3;
    BatteryPack floored(clock.fn(), params), answered(clock.fn(), params), spanned(clock.fn(), params);
    SwitchingSource source;
    for (BatteryPack* p : {&floored, &answered, &spanned}) {
        p->SetChargeSource(&source);
        p->SetLoadProfile({{90000, 300.0}, {50000, 30.0}}, true);
    }
    const ComparatorParams levels;
    LowBatteryComparator viaFloor(levels), viaAnswer(levels), viaSpan(levels);
    // The third pack is looked at as the board's line is: through the span the comparator
    // keeps while it covers the instant, through a fresh span of the last answer's floor
    // past it, and through a full answer when neither settles it.
    const auto sampleViaSpan = [&] {
        bool low = false;
        if (viaSpan.SettledBySpan(spanned.Generation(), clock.now, low)) return low;
        if (!viaSpan.Tripped())
            if (const auto span = spanned.TerminalFloorAtLeast(viaSpan.TripMv())) {
                viaSpan.KeepSpan(*span);
                if (viaSpan.SettledBySpan(spanned.Generation(), clock.now, low)) return low;
            }
        const std::optional<double> full = spanned.TerminalMvIfPresent();
        return viaSpan.Sample(full.has_value(), full.value_or(0.0));
    };
    int settled = 0, changes = 0;
    bool wasLow = false;
    for (int i = 0; i < 2 * 3600 * 4; ++i) {
        clock.now += 250;
        // An hour of charging, a heavy discharge down past the trip level, charging again.
        if (i == 4 * 3600)
            for (BatteryPack* p : {&floored, &answered, &spanned}) {
                p->SetChargeSource(nullptr);
                p->SetLoad(1500.0);
            }
        if (i == 4 * 4800)
            for (BatteryPack* p : {&floored, &answered, &spanned}) {
                p->SetChargeSource(&source);
                p->SetLoad(LoadLevel::Idle);
            }
        const double mv = answered.TerminalMv();
        const std::optional<double> floor = floored.TerminalFloorMv();
        if (floor) {
            ASSERT_LE(*floor, mv) << i;
        }
        std::optional<bool> low = floor ? viaFloor.SampleAtLeast(*floor) : std::nullopt;
        if (low) {
            ++settled;
        } else {
            const std::optional<double> full = floored.TerminalMvIfPresent();
            ASSERT_TRUE(full);
            ASSERT_EQ(*full, mv) << i;
            low = viaFloor.Sample(true, *full);
        }
        ASSERT_EQ(*low, viaAnswer.Sample(true, mv)) << i;
        ASSERT_EQ(sampleViaSpan(), *low) << i;
        changes += *low != wasLow;
        wasLow = *low;
    }
    EXPECT_GE(changes, 2);
    EXPECT_GT(settled, 1000);
    EXPECT_EQ(floored.TerminalMv(), answered.TerminalMv());
    // A steady load long after the last answer: the polarization and the current sit at
    // their lowest, so the fall of the open-circuit voltage is all that is left.
    {
        ManualClock steady;
        params.initialSocPercent = 90;
        BatteryPack anchored(steady.fn(), params), asked(steady.fn(), params);
        for (BatteryPack* p : {&anchored, &asked}) p->SetLoad(500.0);
        steady.now += 2 * kHour;
        anchored.TerminalMv();
        for (int i = 0; i < 1800; ++i) {
            steady.now += 1000;
            const std::optional<double> floor = anchored.TerminalFloorMv();
            ASSERT_TRUE(floor);
            ASSERT_LE(*floor, asked.TerminalMv()) << i;
        }
    }
    // A pack out gives no floor.
    floored.Remove();
    EXPECT_FALSE(floored.TerminalFloorMv());
    for (BatteryPack* p : {&floored, &answered, &spanned}) p->SetChargeSource(nullptr);
}

// The state of charge and the cycle count, worked out from the charge held alone, read as
// the full answer gives them, at instants inside and on the edges of the integration's
// steps, through a switching charge under a load profile; a pack looked at only that way
// stays the same as one that answers in full at every instant.
TEST(BatteryPack, TheChargeAloneReadsAsTheAnswerGivesIt) {
    ManualClock clock;
    PackParams params;
    params.initialSocPercent = 97;
    params.fullChargeCapacityMah = 300;  // cycles counted within the run
    BatteryPack charge(clock.fn(), params), answered(clock.fn(), params);
    SwitchingSource source;
    for (BatteryPack* p : {&charge, &answered}) {
        p->SetChargeSource(&source);
        p->SetLoadProfile({{70000, 900.0}, {20000, 30.0}}, true);
    }
    for (int i = 0; i < 4 * 3600; ++i) {
        clock.now += i % 7 == 0 ? 1000 : 333;
        const PackSnapshot p = answered.Snapshot();
        ASSERT_EQ(charge.SocPercent(), p.socPercent) << i;
        ASSERT_EQ(charge.CycleCount(), p.cycleCount) << i;
    }
    EXPECT_GT(answered.CycleCount(), 0u);
    const PackSnapshot a = answered.Snapshot(), b = charge.Snapshot();
    EXPECT_EQ(a.terminalMv, b.terminalMv);
    EXPECT_EQ(a.polarizationMv, b.polarizationMv);
    for (BatteryPack* p : {&charge, &answered}) p->SetChargeSource(nullptr);
}

// The span of instants a level is held over ends exactly where TerminalFloorMv() falls
// below the level, for floors that fall fast, slowly and by less than their rounding
// per ms, and for levels right at the floor; a floor that does not fall holds for good.
TEST(BatteryPack, TheFloorSpanEndsWhereTheFloorFallsBelowTheLevel) {
    struct Case {
        double loadMa;
        double levelBelowMv;  // the level, this far under the floor at the answer
    };
    const Case cases[] = {{300.0, 200.0}, {1500.0, 50.0}, {30.0, 0.5}, {300.0, 0.0}, {1e-9, 1e-9}, {2e-12, 1e-12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loadMa);
        ManualClock clock;
        PackParams params;
        params.initialSocPercent = 40;
        BatteryPack pack(clock.fn(), params);
        pack.SetLoad(c.loadMa);
        clock.now = 5 * kMinute + 17;
        pack.TerminalMv();  // the answer the floor is worked out from
        const double atAnswer = *pack.TerminalFloorMv();
        const double level = atAnswer - c.levelBelowMv;
        const std::optional<BatteryPack::FloorSpan> span = pack.TerminalFloorAtLeast(level);
        ASSERT_TRUE(span);
        EXPECT_EQ(span->generation, pack.Generation());
        EXPECT_EQ(span->fromMs, clock.now);
        ASSERT_GE(span->untilMs, clock.now);
        ASSERT_LT(span->untilMs - clock.now, BatteryPack::kMaxFloorSpanMs);
        clock.now = span->untilMs;
        EXPECT_GE(*pack.TerminalFloorMv(), level);
        clock.now = span->untilMs + 1;
        EXPECT_LT(*pack.TerminalFloorMv(), level);
        EXPECT_FALSE(pack.TerminalFloorAtLeast(std::nextafter(atAnswer, 1e9))) << "no span above the floor";
        pack.SetLoad(c.loadMa);  // a setter: the span's generation has passed
        EXPECT_NE(span->generation, pack.Generation());
        EXPECT_FALSE(pack.TerminalFloorAtLeast(level));
    }
    ManualClock clock;
    BatteryPack idle(clock.fn());
    idle.SetLoad(0.0);
    idle.TerminalMv();
    const std::optional<BatteryPack::FloorSpan> forGood = idle.TerminalFloorAtLeast(*idle.TerminalFloorMv());
    ASSERT_TRUE(forGood);
    EXPECT_EQ(forGood->untilMs, std::numeric_limits<uint64_t>::max());
}

// The polarization follows the time constant of the pack that is in: a pack put in
// after another with a different constant relaxes as one that was there from the start.
TEST(BatteryPack, ThePolarizationFollowsTheTimeConstantOfThePackIn) {
    ManualClock clock;
    PackParams slow;
    slow.polarizationTimeConstantS = 3600.0;
    BatteryPack replaced(clock.fn()), original(clock.fn(), slow);
    for (BatteryPack* p : {&replaced, &original}) p->SetLoad(LoadLevel::Busy);
    for (int i = 0; i < 30; ++i) {
        clock.now += 20000;
        replaced.TerminalMv();  // the first pack's time constant, at the same step lengths
    }
    original.Replace(slow);
    replaced.Replace(slow);
    for (int i = 0; i < 30; ++i) {
        clock.now += 20000;
        ASSERT_EQ(replaced.Snapshot().polarizationMv, original.Snapshot().polarizationMv) << i;
    }
    EXPECT_LT(replaced.Snapshot().polarizationMv, -1.0);
}

TEST(BatteryPack, OpenCircuitVoltageFollowsTheCurve) {
    ManualClock clock;
    PackParams params;
    BatteryPack pack(clock.fn(), params);
    const double ceiling = params.fullChargeCapacityMah * (1 + params.headroomFraction);
    struct Case {
        double chargeFraction, mv;
    };
    const Case cases[] = {{0.0, 3300}, {0.5, 3800}, {0.25, 3720}, {0.95, 4145}, {1.0, 4200}};
    for (const auto& c : cases) {
        pack.SetSoc(c.chargeFraction * ceiling / params.fullChargeCapacityMah * 100.0);
        if (c.chargeFraction * ceiling <= params.fullChargeCapacityMah) {
            EXPECT_NEAR(pack.OcvMv(), c.mv, 0.01) << c.chargeFraction;
        }
    }
    pack.SetSoc(100);
    EXPECT_DOUBLE_EQ(pack.SocPercent(), 100.0);
    EXPECT_LT(pack.OcvMv(), 4200.0);  // full sits just below the top of the curve
    EXPECT_GT(pack.OcvMv(), 4100.0);
}

TEST(BatteryPack, DischargesAtTheSystemLoad) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(80);
    pack.SetLoad(LoadLevel::Busy);
    const double before = pack.RemainingMah();
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), -300.0);
    EXPECT_NEAR(pack.TerminalMv(), pack.OcvMv() - 300.0 * 0.150, 1e-9);
    clock.now += kHour;
    EXPECT_NEAR(pack.RemainingMah(), before - 300.0, 1e-9);
    // The voltage sags below the open-circuit voltage by the polarization the hour
    // built up (nearly its steady 300 mA x 100 mOhm) and recovers once the load goes.
    const PackSnapshot loaded = pack.Snapshot();
    EXPECT_NEAR(loaded.polarizationMv, -30.0 * (1.0 - std::exp(-4.0)), 1e-6);
    EXPECT_NEAR(loaded.terminalMv, loaded.restOcvMv + loaded.polarizationMv - 45.0, 1e-6);
    pack.SetLoad(0.0);
    EXPECT_NEAR(pack.TerminalMv(), loaded.restOcvMv + loaded.polarizationMv, 1e-6);
    clock.now += 15 * kMinute;  // one time constant
    EXPECT_NEAR(pack.Snapshot().polarizationMv, loaded.polarizationMv / std::exp(1.0), 0.01);
    pack.SetLoad(LoadLevel::Idle);
    clock.now += 2 * kHour - 15 * kMinute;
    EXPECT_NEAR(pack.RemainingMah(), before - 300.0 - 52.5, 1e-9);
    EXPECT_DOUBLE_EQ(pack.LoadMa(), 30.0);
}

TEST(BatteryPack, EmptyPackIsCutOffAndFullPackTakesNoMore) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(1);  // 20 mAh
    pack.SetLoad(600);
    clock.now += kHour;
    EXPECT_DOUBLE_EQ(pack.RemainingMah(), 0.0);
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 0.0);
    EXPECT_DOUBLE_EQ(pack.OcvMv(), 3300.0);

    ConstantSource source(1000);
    pack.SetLoad(0.0);
    pack.SetChargeSource(&source);
    clock.now += 4 * kHour;
    EXPECT_DOUBLE_EQ(pack.SocPercent(), 100.0);
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 0.0);
    EXPECT_DOUBLE_EQ(pack.OcvMv(), 4200.0);
    pack.SetChargeSource(nullptr);
}

TEST(BatteryPack, ChargeFromTwentyPercentOnTheAdapterEndsInTaperWithinHours) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(20);
    CcCvSource charger;
    pack.SetChargeSource(&charger);
    EXPECT_NEAR(pack.CurrentMa(), 1300.0 - 0.0, 1e-9);  // the input carries the idle load
    uint64_t doneAt = 0;
    while (clock.now < 6 * kHour) {
        clock.now += kMinute;
        pack.Sync();
        if (charger.done) {
            doneAt = clock.now;
            break;
        }
    }
    ASSERT_GT(doneAt, 0u);
    EXPECT_GE(doneAt, 2 * kHour);
    EXPECT_LE(doneAt, 4 * kHour);
    EXPECT_GE(std::round(pack.SocPercent()), 100.0);
    // Done: the input carries the load and the pack rests.
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 0.0);
    pack.SetChargeSource(nullptr);
}

// The state at a given time does not depend on who looked at it in between.
TEST(BatteryPack, StateDoesNotDependOnHowOftenItIsRead) {
    ManualClock ca, cb;
    BatteryPack a(ca.fn()), b(cb.fn());
    CcCvSource sa, sb;
    for (auto* p : {&a, &b}) p->SetSoc(30);
    a.SetChargeSource(&sa);
    b.SetChargeSource(&sb);
    a.SetLoadProfile({{90 * 1000, 250.0}, {30 * 1000, 40.0}}, true);
    b.SetLoadProfile({{90 * 1000, 250.0}, {30 * 1000, 40.0}}, true);
    const uint64_t end = 3 * kHour + 12345;
    for (ca.now = 0; ca.now < end; ca.now += 7321) (void)a.SocPercent();
    ca.now = end;
    cb.now = end;
    EXPECT_EQ(a.RemainingMah(), b.RemainingMah());
    EXPECT_EQ(a.TerminalMv(), b.TerminalMv());
    EXPECT_EQ(sa.done, sb.done);
    a.SetChargeSource(nullptr);
    b.SetChargeSource(nullptr);
}

// The charge law above without its latch, keeping a generation: the pack may then
// answer an instant inside the step its committed state is in from that step.
struct KeptCcCvSource final : ChargeSource {
    double ChargeCurrentMa(const PackSnapshot& p) override {
        const double cc = std::min(1300.0, std::max(0.0, 1500.0 - p.loadMa));
        const double cv = (4200.0 - p.ocvMv) / (p.internalResistanceMohm / 1000.0);
        return std::max(0.0, std::min(cc, cv));
    }
    double SystemSupplyMa(const PackSnapshot& p) override { return std::min(p.loadMa, 1500.0); }
    bool Generation(uint64_t& g) const override {
        g = 0;
        return true;
    }
};

// Read at instants all over its steps (and across a load change), or only at the end,
// a pack with a source that keeps a generation ends in the same state to the bit.
TEST(BatteryPack, StateDoesNotDependOnHowOftenItIsReadWhenAnswersAreKept) {
    ManualClock ca, cb;
    BatteryPack a(ca.fn()), b(cb.fn());
    KeptCcCvSource sa, sb;
    for (auto* p : {&a, &b}) p->SetSoc(30);
    a.SetChargeSource(&sa);
    b.SetChargeSource(&sb);
    const uint64_t change = kHour + 333, end = 3 * kHour + 12345;
    for (ca.now = 0; ca.now < change; ca.now += 7321) (void)a.TerminalMv();
    ca.now = change;
    cb.now = change;
    a.SetLoad(LoadLevel::Busy);
    b.SetLoad(LoadLevel::Busy);
    for (; ca.now < end; ca.now += 4999) {
        (void)a.SocPercent();
        ca.now += 10;
        (void)a.CurrentMa();
    }
    ca.now = end;
    cb.now = end;
    EXPECT_EQ(a.RemainingMah(), b.RemainingMah());
    EXPECT_EQ(a.TerminalMv(), b.TerminalMv());
    EXPECT_EQ(a.OcvMv(), b.OcvMv());
    a.SetChargeSource(nullptr);
    b.SetChargeSource(nullptr);
}

// A new generation of the source applies from the committed state on, whether or not an
// instant of the step was looked at before.
TEST(BatteryPack, AKeptStepGivesWayToANewSourceGeneration) {
    ManualClock ca, cb;
    BatteryPack a(ca.fn()), b(cb.fn());
    GenerationSource sa, sb;
    a.SetChargeSource(&sa);
    b.SetChargeSource(&sb);
    ca.now = cb.now = 200;
    (void)a.TerminalMv();
    for (auto* s : {&sa, &sb}) {
        s->ma = 900;
        ++s->generation;
    }
    ca.now = cb.now = 700;
    EXPECT_EQ(a.RemainingMah(), b.RemainingMah());
    EXPECT_EQ(a.TerminalMv(), b.TerminalMv());
    a.SetChargeSource(nullptr);
    b.SetChargeSource(nullptr);
}

TEST(BatteryPack, SyncMakesSourceChangesPiecewiseExact) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(10);
    pack.SetLoad(0.0);
    ConstantSource source(500);
    pack.SetChargeSource(&source);
    clock.now = 30 * kMinute + 500;  // off the grid
    pack.Sync();
    source.ma = 1000;  // the charger changes its setting right after syncing
    clock.now = kHour;
    const double expected = 220.0 + 500.0 * (30 * kMinute + 500) / kHour + 1000.0 * (30 * kMinute - 500) / kHour;
    EXPECT_NEAR(pack.RemainingMah(), expected, 1e-9);
    pack.SetChargeSource(nullptr);
}

TEST(BatteryPack, LoadProfileRepeatsOrHoldsItsLastStep) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(90);
    const double start = pack.RemainingMah();
    pack.SetLoadProfile({{10 * kMinute, 600.0}, {20 * kMinute, 60.0}}, true);
    EXPECT_DOUBLE_EQ(pack.LoadMa(), 600.0);
    clock.now = 15 * kMinute;
    EXPECT_DOUBLE_EQ(pack.LoadMa(), 60.0);
    clock.now = 2 * kHour;  // four rounds of 100 mAh + 20 mAh
    EXPECT_NEAR(pack.RemainingMah(), start - 4 * (100.0 + 20.0), 1e-9);
    pack.SetLoadProfile({{kMinute, 120.0}, {kMinute, 240.0}}, false);
    clock.now += 10 * kMinute;
    EXPECT_DOUBLE_EQ(pack.LoadMa(), 240.0);
    EXPECT_NEAR(pack.RemainingMah(), start - 480.0 - 2.0 - 4.0 * 9, 1e-9);
}

TEST(BatteryPack, RemovedPackFreezesAndCountsInsertions) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetLoad(LoadLevel::Busy);
    const double before = pack.RemainingMah();
    EXPECT_EQ(pack.InsertionCount(), 1u);
    pack.Remove();
    EXPECT_FALSE(pack.Present());
    EXPECT_DOUBLE_EQ(pack.TerminalMv(), 0.0);
    EXPECT_DOUBLE_EQ(pack.CurrentMa(), 0.0);
    clock.now += kHour;
    pack.Insert();
    EXPECT_TRUE(pack.Present());
    EXPECT_EQ(pack.InsertionCount(), 2u);
    EXPECT_DOUBLE_EQ(pack.RemainingMah(), before);
    pack.Insert();  // already in
    EXPECT_EQ(pack.InsertionCount(), 2u);

    PackParams other;
    other.designCapacityMah = 1500;
    other.fullChargeCapacityMah = 1400;
    other.initialSocPercent = 20;
    pack.Replace(other);
    EXPECT_EQ(pack.InsertionCount(), 3u);
    EXPECT_DOUBLE_EQ(pack.DesignMah(), 1500.0);
    EXPECT_NEAR(pack.RemainingMah(), 280.0, 1e-9);
}

TEST(BatteryPack, CountsACycleForEachFullChargeDelivered) {
    ManualClock clock;
    PackParams params;
    params.fullChargeCapacityMah = 2000;
    params.initialCycleCount = 7;
    BatteryPack pack(clock.fn(), params);
    pack.SetLoad(1500);
    pack.SetSoc(100);
    clock.now = kHour;  // 1500 mAh out
    EXPECT_EQ(pack.CycleCount(), 7u);
    pack.SetSoc(100);
    clock.now = 2 * kHour;  // 3000 mAh out in all
    EXPECT_EQ(pack.CycleCount(), 8u);
    ConstantSource source(1500);
    pack.SetChargeSource(&source);  // in and out balance: no wear counted
    clock.now = 4 * kHour;
    EXPECT_EQ(pack.CycleCount(), 8u);
    pack.SetChargeSource(nullptr);
}

TEST(BatteryPack, SettersKeepTheStateConsistent) {
    ManualClock clock;
    BatteryPack pack(clock.fn());
    pack.SetSoc(60);
    pack.SetFullChargeCapacity(1500);
    EXPECT_NEAR(pack.SocPercent(), 60.0, 1e-9);
    EXPECT_NEAR(pack.RemainingMah(), 900.0, 1e-9);
    pack.SetTemperature(3132);
    EXPECT_EQ(pack.TemperatureDeciK(), 3132u);
    pack.SetInternalResistance(200);
    pack.SetLoad(100);
    EXPECT_NEAR(pack.TerminalMv(), pack.OcvMv() - 20.0, 1e-9);
    pack.SetSoc(150);
    EXPECT_DOUBLE_EQ(pack.SocPercent(), 100.0);
    pack.SetCycleCount(42);
    EXPECT_EQ(pack.Snapshot().cycleCount, 42u);
}

}  // namespace
}  // namespace sim::board
