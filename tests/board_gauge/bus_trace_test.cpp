#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "board/bus.h"
#include "board/trace.h"
#include "ce/fault.h"

namespace sim::board {
namespace {

TEST(BusMonitor, CountsTransactionsByRegisterAndKind) {
    BusMonitor bus("I2C");
    EXPECT_TRUE(bus.Begin(0x03, BusKind::Read));
    EXPECT_TRUE(bus.Begin(0x03, BusKind::Read));
    EXPECT_TRUE(bus.Begin(0x03, BusKind::Write));
    EXPECT_TRUE(bus.Begin(0x220400, BusKind::Request));
    EXPECT_EQ(bus.Count(0x03, BusKind::Read), 2u);
    EXPECT_EQ(bus.Count(0x03, BusKind::Write), 1u);
    EXPECT_EQ(bus.Count(0x04, BusKind::Read), 0u);
    EXPECT_EQ(bus.Count(BusKind::Request), 1u);
    EXPECT_EQ(bus.Total(), 4u);
    EXPECT_EQ(bus.Counts().size(), 3u);
    bus.Reset();
    EXPECT_EQ(bus.Total(), 0u);
    EXPECT_EQ(bus.Count(0x03, BusKind::Read), 0u);
    // Counting goes on from zero after the reset, for low and high register numbers.
    EXPECT_TRUE(bus.Begin(0x03, BusKind::Read));
    EXPECT_TRUE(bus.Begin(0x220400, BusKind::Request));
    EXPECT_EQ(bus.Count(0x03, BusKind::Read), 1u);
    EXPECT_EQ(bus.Count(0x220400, BusKind::Request), 1u);
    EXPECT_EQ(bus.Counts().size(), 2u);
    // High register numbers in turn, under two kinds, each on its own counter.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(bus.Begin(0x220400, BusKind::Read));
        EXPECT_TRUE(bus.Begin(0x220401, BusKind::Read));
        EXPECT_TRUE(bus.Begin(0x220401, BusKind::Read));
        EXPECT_TRUE(bus.Begin(0x220401, BusKind::Request));
    }
    EXPECT_EQ(bus.Count(0x220400, BusKind::Read), 3u);
    EXPECT_EQ(bus.Count(0x220401, BusKind::Read), 6u);
    EXPECT_EQ(bus.Count(0x220401, BusKind::Request), 3u);
    EXPECT_EQ(bus.Count(0x220400, BusKind::Request), 1u);
    EXPECT_EQ(bus.Total(), 14u);
}

// The process-wide figure moves whenever any monitor's total does (a counted
// transaction, failed ones too, or a reset) and stands still otherwise, so a reader
// that sees it unchanged may skip reading the totals.
TEST(BusMonitor, TotalsChangesMovesWhenAnyTotalChanges) {
    BusMonitor i2c("I2C"), hdq("HDQ");
    const uint64_t start = BusMonitor::TotalsChanges();
    EXPECT_EQ(i2c.Count(BusKind::Read), 0u);
    EXPECT_EQ(BusMonitor::TotalsChanges(), start);
    EXPECT_TRUE(i2c.Begin(0x03, BusKind::Read));
    EXPECT_TRUE(hdq.Begin(0x220400, BusKind::Write));
    hdq.SetPresent(false);
    EXPECT_FALSE(hdq.Begin(0x10, BusKind::Read));
    EXPECT_EQ(BusMonitor::TotalsChanges(), start + 3);
    hdq.SetPresent(true);
    hdq.faults().FailNext(1);
    EXPECT_EQ(BusMonitor::TotalsChanges(), start + 3);
    i2c.Reset();
    EXPECT_EQ(BusMonitor::TotalsChanges(), start + 4);
}

#if SIM_BOARD_SERIAL_LOCKS
// With every simulated thread on one host thread a part's lock is a flag: taking it
// while it is held (where a mutex would deadlock the host thread) stops the run.
TEST(BoardMutexDeathTest, TakingAHeldLockStopsTheRun) {
    BoardMutex m;
    std::lock_guard lock(m);
    EXPECT_DEATH(m.lock(), "taken while it was held");
}
#endif

TEST(BusMonitor, FailNextFailsExactlyThatManyAndCountsThem) {
    BusMonitor bus("HDQ");
    bus.faults().FailNext(2);
    bus.faults().FailNext(1);  // budgets add up
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i) results.push_back(bus.Begin(0x2C, BusKind::Read));
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, true, true}));
    EXPECT_EQ(bus.Failures(), 3u);
    EXPECT_EQ(bus.Count(0x2C, BusKind::Read), 5u);  // failed attempts are traffic too
}

TEST(BusMonitor, AbsentDeviceFailsEverythingUntilBack) {
    BusMonitor bus("ADC");
    bus.SetPresent(false);
    EXPECT_FALSE(bus.Present());
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));
    EXPECT_FALSE(bus.Begin(1, BusKind::Write));
    bus.SetPresent(true);
    EXPECT_TRUE(bus.Begin(1, BusKind::Read));
    // Taken off twice, back once: back. An armed plan is not asked while the device is
    // off (its budget is still there afterwards), and once the plan is spent and the
    // device back, everything goes through again.
    bus.faults().FailNext(1);
    bus.SetPresent(false);
    bus.SetPresent(false);
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));
    bus.SetPresent(true);
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));
    EXPECT_TRUE(bus.Begin(1, BusKind::Read));
    EXPECT_EQ(bus.faults().Failures(), 1u);
    bus.faults().FailNext(5);
    bus.faults().FailAtRate(1.0, 1);
    bus.SetPresent(false);
    bus.ClearFaults();
    EXPECT_TRUE(bus.Present());
    EXPECT_TRUE(bus.Begin(1, BusKind::Read));
}

std::vector<bool> Pattern(uint64_t seed, double p, int n) {
    BusMonitor bus("TWL");
    bus.faults().FailAtRate(p, seed);
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) out.push_back(bus.Begin(0x45, BusKind::Read));
    return out;
}

TEST(BusMonitor, SeededRateIsReproducibleAndNearTheRate) {
    const auto a = Pattern(42, 0.25, 4000);
    EXPECT_EQ(a, Pattern(42, 0.25, 4000));
    EXPECT_NE(a, Pattern(43, 0.25, 4000));
    const auto failures = std::count(a.begin(), a.end(), false);
    // With 4000 draws at 0.25 about 1000 failures are expected, and the tolerance accepts 880 to
    // 1120. The seed is fixed, so the result does not vary between runs.
    EXPECT_NEAR(static_cast<double>(failures) / 4000.0, 0.25, 0.03);
    const auto none = Pattern(7, 0.0, 100);
    EXPECT_EQ(std::count(none.begin(), none.end(), false), 0);
}

TEST(BusMonitor, FailNextDoesNotDisturbTheSeededSequence) {
    BusMonitor a("a"), b("b");
    a.faults().FailAtRate(0.5, 9);
    b.faults().FailAtRate(0.5, 9);
    b.faults().FailNext(3);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.Begin(0, BusKind::Read));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(a.Begin(0, BusKind::Read), b.Begin(0, BusKind::Read)) << i;
}

// A bus's seeded plan fails the very transactions a plan of any other part fails with
// the same seed and rate, with a budget and let-through calls taken first the same way.
TEST(BusMonitor, PlansDecideAsThePlansOfEveryOtherPart) {
    BusMonitor bus("I2C");
    sim::ce::FaultPlans parts{"call"};
    bus.faults().FailAtRate(0.3, 931558).FailNth(4);
    parts("call").FailAtRate(0.3, 931558).FailNth(4);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(bus.Begin(0, BusKind::Read), !parts.Fails("call", u"x")) << i;
    EXPECT_EQ(bus.faults().Failures(), parts("call").Failures());
}

// A plan's target is a pattern over the transaction kinds; a transaction asks the plans
// of its kind in the order they were made, up to the first that fails it.
TEST(BusMonitor, PlansApplyToTheKindsTheirTargetNames) {
    BusMonitor bus("GPIO");
    bus.faults(u"write").FailNext(1);
    bus.faults(u"RE*").FailNext(2);  // read and request
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));
    EXPECT_FALSE(bus.Begin(1, BusKind::Request));
    EXPECT_TRUE(bus.Begin(1, BusKind::Read));
    EXPECT_FALSE(bus.Begin(1, BusKind::Write));
    EXPECT_TRUE(bus.Begin(1, BusKind::Write));
    EXPECT_EQ(&bus.faults(u"write"), &bus.faults(u"write"));
    bus.faults(u"read").FailNext(1);
    bus.faults().FailNext(1);
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));  // the read plan, made first
    EXPECT_FALSE(bus.Begin(1, BusKind::Read));  // then the one of every transaction
    EXPECT_TRUE(bus.Begin(1, BusKind::Read));
    EXPECT_EQ(bus.faults(u"read").Failures(), 1u);
    EXPECT_EQ(bus.Failures(), 5u);
}

TEST(BoardTrace, StampsEventsWithTheClockAndKeepsTheNewest) {
    uint64_t now = 100;
    // The clock lambda captures now by reference, so changing the variable moves the time of later
    // events. The second argument caps the list at three.
    BoardTrace trace([&] { return now; }, 3);
    std::vector<std::string> seen;
    trace.SetSink([&](const BoardEvent& e) { seen.push_back(e.source + ":" + e.text); });
    trace.Add("pack", "inserted");
    now = 250;
    trace.Add("gauge", "sealed");
    trace.Add("gauge", "unsealed");
    trace.Add("charger", "charge done");
    const auto events = trace.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(trace.Dropped(), 1u);
    EXPECT_EQ(events.front().text, "sealed");
    EXPECT_EQ(events.front().timeMs, 250u);
    EXPECT_EQ(trace.EventsFrom("gauge").size(), 2u);
    EXPECT_TRUE(trace.Contains("done"));
    EXPECT_TRUE(trace.Contains("unsealed", "gauge"));
    EXPECT_FALSE(trace.Contains("unsealed", "charger"));
    // The sink is called as events are added, so it also saw "inserted", which the list has since
    // dropped to make room for the fourth event.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), "pack:inserted");
    trace.Clear();
    EXPECT_EQ(trace.Size(), 0u);
}

}  // namespace
}  // namespace sim::board
