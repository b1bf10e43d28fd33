// Fault plans: the one shape every part of the simulated system injects failures in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "ce/fault.h"

namespace sim::ce::test {
namespace {

// Asks for the same call n times and keeps the answers in order. Asking is what spends a plan, so
// each answer can change the next one, and a failure of the third call shows at index 2.
std::vector<bool> Calls(FaultPlans& plans, const char* call, std::u16string_view target, int n) {
    std::vector<bool> failed;
    for (int i = 0; i < n; ++i) failed.push_back(plans.Fails(call, target));
    return failed;
}

TEST(FaultPlanTest, NthNextAndRateInTheirOrder) {
    FaultPlans plans{"Open", "Write"};
    EXPECT_FALSE(plans.Armed("Open"));
    // FailNth counts from one, starting with the next call asked about, and fails that single
    // call.
    plans("Open").FailNth(3);
    EXPECT_TRUE(plans.Armed("Open"));
    EXPECT_FALSE(plans.Armed("Write"));
    EXPECT_EQ(Calls(plans, "Open", u"a", 4), (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(plans.Armed("Open")) << "a spent plan costs nothing";

    plans("Open").FailNext(2);
    // 2 + 1 gives three failures in a row; a second FailNext that replaced the first would give
    // only one.
    plans("Open").FailNext(1);  // budgets add up
    EXPECT_EQ(Calls(plans, "Open", u"a", 4), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(Calls(plans, "Write", u"a", 2), (std::vector<bool>{false, false})) << "another call";

    // A rate draws only once the budget is spent, so the same seed gives the same
    // failures whatever budget came before.
    FaultPlans a{"Read"}, b{"Read"};
    a("Read").FailAtRate(0.5, 9);
    b("Read").FailAtRate(0.5, 9);
    // Only b gets a budget on top of the rate; the seeds are equal, so the two plans differ in
    // nothing else.
    b("Read").FailNext(3);
    EXPECT_EQ(Calls(b, "Read", u"", 3), (std::vector<bool>{true, true, true}));
    const std::vector<bool> first = Calls(a, "Read", u"", 64);
    // Had the three budgeted failures drawn random numbers, b would now be three draws ahead and
    // its answers shifted against those of a.
    EXPECT_EQ(Calls(b, "Read", u"", 64), first);
    // About 32 of 64 calls should fail at a rate of 0.5. The bounds are wide, and the fixed seed
    // keeps the result the same from run to run.
    EXPECT_GT(std::count(first.begin(), first.end(), true), 16);
    EXPECT_LT(std::count(first.begin(), first.end(), true), 48);
    a("Read").FailAtRate(0.0, 9);
    EXPECT_EQ(Calls(a, "Read", u"", 8), std::vector<bool>(8, false)) << "rate 0 turns it off";
    // The total outlasts the rate being turned off, and the eight calls at rate 0 add nothing to
    // it.
    EXPECT_EQ(a("Read").Failures(), static_cast<uint64_t>(std::count(first.begin(), first.end(), true)));
}

// A part asks its plans on every call, and with none armed the answer comes from one
// count: it must follow each plan's arming and spending, whichever plan it is.
TEST(FaultPlanTest, ArmedCountFollowsEveryPlan) {
    FaultPlans plans{"Open", "Write"};
    EXPECT_FALSE(plans.AnyArmed());
    plans("Open", u"a*").FailNext();
    plans("Write").FailNth(2);
    // If a plan with rate 0 counted as armed, AnyArmed() could not become false further down.
    plans("Open").FailAtRate(0.0, 1);  // made, never armed
    EXPECT_TRUE(plans.AnyArmed());
    // "b" does not match "a*", so this call must leave that plan's single failure for the next
    // check to find.
    EXPECT_EQ(Calls(plans, "Open", u"b", 1), (std::vector<bool>{false})) << "another target";
    EXPECT_EQ(Calls(plans, "Open", u"ab", 2), (std::vector<bool>{true, false}));
    EXPECT_TRUE(plans.AnyArmed()) << "the Write plan is still armed";
    // The second call spends the Write plan, the last one armed, and the count must fall to zero
    // with it.
    EXPECT_EQ(Calls(plans, "Write", u"", 3), (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(plans.AnyArmed());
    // A rate that does not run out and a budget of one: ClearAll must take both kinds out of the
    // count.
    plans("Open").FailAtRate(1.0, 1);
    plans("Open", u"a*").FailNext();
    plans.ClearAll();
    EXPECT_FALSE(plans.AnyArmed());
    EXPECT_EQ(Calls(plans, "Open", u"ab", 2), (std::vector<bool>{false, false}));
    plans("Open", u"a*").FailNext();
    EXPECT_EQ(Calls(plans, "Open", u"ab", 2), (std::vector<bool>{true, false})) << "armed again after a clear";
}

TEST(FaultPlanTest, TargetsAndErrors) {
    FaultPlans plans{"CreateFileW"};
    // In a target, '*' stands for a run of characters and '?' for a single one, so "GIO?:" matches
    // "GIO1:".
    plans("CreateFileW", u"\\Temp\\*.TXT").WithError(ERROR_DISK_FULL).FailNext(2);
    plans("CreateFileW", u"GIO?:").FailNext(1);
    DWORD error = 0;
    // Matches neither pattern, so both budgets stay whole.
    EXPECT_FALSE(plans.Fails("CreateFileW", u"\\Temp\\a.log", ERROR_GEN_FAILURE, &error));
    EXPECT_TRUE(plans.Fails("CreateFileW", u"\\temp\\a.txt", ERROR_GEN_FAILURE, &error)) << "without case";
    // The plan's own error goes before the one handed in by the caller, which is used only when
    // the plan has none.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(plans.Fails("CreateFileW", u"GIO1:", ERROR_GEN_FAILURE, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE)) << "the call's usual error";
    EXPECT_FALSE(plans.Fails("CreateFileW", u"GIO1:"));
    // The second of the two failures, spent on another file: the budget belongs to the pattern and
    // not to each file it matches.
    EXPECT_TRUE(plans.Fails("CreateFileW", u"\\Temp\\b.txt"));
    EXPECT_FALSE(plans.Fails("CreateFileW", u"\\Temp\\c.txt"));
    EXPECT_EQ(&plans("CreateFileW", u"GIO?:"), &plans("CreateFileW", u"GIO?:")) << "one plan per target";

    plans("CreateFileW").FailNext(5);
    plans.ClearAll();
    EXPECT_FALSE(plans.Fails("CreateFileW", u"x"));
    plans("CreateFileW", u"\\Temp\\*.TXT").FailNext();
    DWORD cleared = 0;
    EXPECT_TRUE(plans.Fails("CreateFileW", u"\\Temp\\a.txt", ERROR_GEN_FAILURE, &cleared));
    EXPECT_EQ(cleared, static_cast<DWORD>(ERROR_GEN_FAILURE)) << "ClearAll drops the plan's error too";
}

// A call that moves bytes, through the plans of each case: calls of `count` bytes move
// `bytes`, then fail with `error` (0: they succeed). ClearAll then lets a call through.
TEST(FaultPlanTest, CallsThatMoveBytesGoThroughInPart) {
    // One call and its outcome. A call can move bytes and still fail: {3, 2, ERROR_DISK_FULL} asks
    // for three, moves two and then reports the error.
    struct Move {
        DWORD count, bytes, error;
    };
    // The error passed in with each call. It differs from ERROR_DISK_FULL, so a row shows which of
    // the two was used.
    constexpr DWORD kFault = ERROR_WRITE_FAULT;
    // Each row is a script of calls against fresh plans. With CutAfter(5), a call of 3 leaves 2,
    // so the next call of 3 moves 2. After a short cut the third call moves all 3; after a failing
    // cut it moves nothing and fails again. A second cut starts counting where the first one cut:
    // with 2 and then 1, calls of 4 move 2, then 1 with the failure.
    const struct {
        const char* name;
        std::function<void(FaultPlans&)> arm;
        std::vector<Move> moves;
    } cases[] = {
        {"shortened calls queue, then the failures",
         [](FaultPlans& p) { p("Write", u"\\LOG*").ShortNext(3).ShortNext(0).FailNext(); },
         {{6, 3, 0}, {6, 0, 0}, {6, 0, kFault}, {6, 6, 0}}},
        {"a short cut ends once it has cut",
         [](FaultPlans& p) { p("Write").CutAfter(5, WriteCut::Short); },
         {{3, 3, 0}, {3, 2, 0}, {3, 3, 0}}},
        {"a failing cut lasts, with the plan's error",
         [](FaultPlans& p) { p("Write").WithError(ERROR_DISK_FULL).CutAfter(5, WriteCut::Fail); },
         {{3, 3, 0}, {3, 2, ERROR_DISK_FULL}, {1, 0, ERROR_DISK_FULL}}},
        {"a cut reached exactly cuts the next call",
         [](FaultPlans& p) { p("Write").CutAfter(3, WriteCut::Short); },
         {{3, 3, 0}, {2, 0, 0}, {2, 2, 0}}},
        {"a cut waits for the one before",
         [](FaultPlans& p) { p("Write").CutAfter(2, WriteCut::Short).CutAfter(1, WriteCut::Fail); },
         {{4, 2, 0}, {4, 1, kFault}, {1, 0, kFault}}},
        {"a shortened call counts toward the cut",
         [](FaultPlans& p) { p("Write").ShortNext(2).CutAfter(3, WriteCut::Short); },
         {{5, 2, 0}, {5, 1, 0}, {5, 5, 0}}},
        {"a failed call moves nothing toward the cut",
         [](FaultPlans& p) { p("Write").FailNext().CutAfter(3, WriteCut::Fail); },
         {{5, 0, kFault}, {2, 2, 0}, {2, 1, kFault}}},
        {"the first plan with a cut decides",
         [](FaultPlans& p) {
             // Both targets match \log.txt. This cut at 4 lets 3 bytes and then 1 through, and
             // only when it is used up does the general cut at 0 fail the next call with nothing
             // moved.
             p("Write", u"\\log.txt").CutAfter(4, WriteCut::Short);
             p("Write").CutAfter(0, WriteCut::Fail);
         },
         {{3, 3, 0}, {3, 1, 0}, {3, 0, kFault}}},
        {"another target or call",
         [](FaultPlans& p) {
             p("Write", u"\\other").ShortNext(1).CutAfter(0, WriteCut::Fail);
             p("Open").FailNext();
         },
         {{4, 4, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first list names the calls, the second those of them that move bytes and so may take
        // a cut.
        FaultPlans plans{{"Open", "Write"}, {"Write"}};
        c.arm(plans);
        for (size_t i = 0; i < c.moves.size(); ++i) {
            const Move& m = c.moves[i];
            const PartialCall got = plans.Partial("Write", u"\\log.txt", m.count, kFault);
            EXPECT_EQ(got.bytes, m.bytes) << "call " << i;
            EXPECT_EQ(got.fails, m.error != 0) << "call " << i;
            // The error is looked at only when the call failed; otherwise 0 stands in for it, to
            // match the row.
            EXPECT_EQ(got.fails ? got.error : 0, m.error) << "call " << i;
        }
        // Failing cuts are still in force here, so a call of 7 that passes whole shows that
        // ClearAll removes cuts as well as budgets.
        plans.ClearAll();
        EXPECT_EQ(plans.Partial("Write", u"\\log.txt", 7, kFault).bytes, 7u);
    }
}

TEST(FaultPlanDeathTest, AskingForACallThePartDoesNotHaveAborts) {
#ifdef BATT_TEST_EMULATED
    GTEST_SKIP() << "death tests start the program again";
#endif
    FaultPlans plans{"LocalAlloc"};
    // The message must name the wrong call in quotes and then, further on, the call that does
    // exist. The second part of the pattern starts after the closing quote, so the name asked for
    // cannot satisfy it.
    EXPECT_DEATH(plans("LocalAllocate"), "no fault plan for the call \"LocalAllocate\".*LocalAlloc");
    // This set was made without a list of calls that move bytes, so a cut has nothing to count.
    EXPECT_DEATH(plans("LocalAlloc").CutAfter(1, WriteCut::Fail), "CutAfter is for a call that moves bytes");
}

}  // namespace
}  // namespace sim::ce::test
