// Fault plans: the one shape every part of the simulated system injects failures in.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ce/fault.h"

namespace sim::ce::test {
namespace {

std::vector<bool> Calls(FaultPlans& plans, const char* call, std::u16string_view target, int n) {
    std::vector<bool> failed;
    for (int i = 0; i < n; ++i) failed.push_back(plans.Fails(call, target));
    return failed;
}

TEST(FaultPlanTest, NthNextAndRateInTheirOrder) {
    FaultPlans plans{"Open", "Write"};
    EXPECT_FALSE(plans.Armed("Open"));
    plans("Open").FailNth(3);
    EXPECT_TRUE(plans.Armed("Open"));
    EXPECT_FALSE(plans.Armed("Write"));
    EXPECT_EQ(Calls(plans, "Open", u"a", 4), (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(plans.Armed("Open")) << "a spent plan costs nothing";

    plans("Open").FailNext(2);
    plans("Open").FailNext(1);  // budgets add up
    EXPECT_EQ(Calls(plans, "Open", u"a", 4), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(Calls(plans, "Write", u"a", 2), (std::vector<bool>{false, false})) << "another call";

    // A rate draws only once the budget is spent, so the same seed gives the same
    // failures whatever budget came before.
    FaultPlans a{"Read"}, b{"Read"};
    a("Read").FailAtRate(0.5, 9);
    b("Read").FailAtRate(0.5, 9);
    b("Read").FailNext(3);
    EXPECT_EQ(Calls(b, "Read", u"", 3), (std::vector<bool>{true, true, true}));
    const std::vector<bool> first = Calls(a, "Read", u"", 64);
    EXPECT_EQ(Calls(b, "Read", u"", 64), first);
    EXPECT_GT(std::count(first.begin(), first.end(), true), 16);
    EXPECT_LT(std::count(first.begin(), first.end(), true), 48);
    a("Read").FailAtRate(0.0, 9);
    EXPECT_EQ(Calls(a, "Read", u"", 8), std::vector<bool>(8, false)) << "rate 0 turns it off";
    EXPECT_EQ(a("Read").Failures(), static_cast<uint64_t>(std::count(first.begin(), first.end(), true)));
}

TEST(FaultPlanTest, TargetsAndErrors) {
    FaultPlans plans{"CreateFileW"};
    plans("CreateFileW", u"\\Temp\\*.TXT").WithError(ERROR_DISK_FULL).FailNext(2);
    plans("CreateFileW", u"GIO?:").FailNext(1);
    DWORD error = 0;
    EXPECT_FALSE(plans.Fails("CreateFileW", u"\\Temp\\a.log", ERROR_GEN_FAILURE, &error));
    EXPECT_TRUE(plans.Fails("CreateFileW", u"\\temp\\a.txt", ERROR_GEN_FAILURE, &error)) << "without case";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_TRUE(plans.Fails("CreateFileW", u"GIO1:", ERROR_GEN_FAILURE, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE)) << "the call's usual error";
    EXPECT_FALSE(plans.Fails("CreateFileW", u"GIO1:"));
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

TEST(FaultPlanDeathTest, AskingForACallThePartDoesNotHaveAborts) {
#ifdef BATT_TEST_EMULATED
    GTEST_SKIP() << "death tests start the program again";
#endif
    FaultPlans plans{"LocalAlloc"};
    EXPECT_DEATH(plans("LocalAllocate"), "no fault plan for the call \"LocalAllocate\".*LocalAlloc");
}

}  // namespace
}  // namespace sim::ce::test
