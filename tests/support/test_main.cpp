// The main of every test program.
//
// With BATT_PREEMPT_SEEDS in the environment (seeds separated by commas or spaces, for
// example "1,2,3") the program runs its tests under seeded preemption once for each
// seed, in this one process, and fails when any run fails. A seed changes a run only
// through the draws the scheduler makes from its generator, and every seed's run is the
// same up to the first draw; so a test that made no draw under the first seed goes the
// same way under every seed, and only the tests that drew are run again under the
// others. Each pass names its seed and the command that replays it alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ce/kernel.h"

namespace {

std::vector<std::string> ParseSeeds(const char* list) {
    std::vector<std::string> seeds;
    std::string current;
    for (const char* p = list;; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ') {
            if (!current.empty()) seeds.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return seeds;
}

// Records, for every test that ran, how many preemption draws it made.
class DrawRecorder : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { before_ = sim::ce::Kernel::PreemptionDrawsInProcess(); }
    void OnTestEnd(const testing::TestInfo& info) override {
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        draws_[name] = sim::ce::Kernel::PreemptionDrawsInProcess() - before_;
        if (info.result()->Failed()) failed_ += (failed_.empty() ? "" : ":") + name;
    }
    // The tests that failed since the last call.
    std::string TakeFailed() { return std::exchange(failed_, {}); }
    const std::map<std::string, uint64_t>& draws() const { return draws_; }

private:
    uint64_t before_ = 0;
    std::map<std::string, uint64_t> draws_;
    std::string failed_;
};

int RunUnderSeeds(const std::vector<std::string>& seeds, const char* program) {
    auto* recorder = new DrawRecorder;  // owned by gtest's listener list
    testing::UnitTest::GetInstance()->listeners().Append(recorder);
    std::string drew;  // the filter for the later seeds: the tests that drew under the first
    std::vector<std::string> failed;
    for (size_t i = 0; i < seeds.size(); ++i) {
        setenv("BATT_SIM_PREEMPT_SEED", seeds[i].c_str(), 1);
        if (i > 0) {
            size_t count = 0;
            drew.clear();
            for (const auto& [name, draws] : recorder->draws()) {
                if (draws == 0) continue;
                drew += (drew.empty() ? "" : ":") + name;
                ++count;
            }
            std::printf("[ preempt  ] seed %s: %zu of %zu tests made preemption draws under seed %s; the others "
                        "run as they did there\n",
                        seeds[i].c_str(), count, recorder->draws().size(), seeds[0].c_str());
            if (count == 0) continue;
            GTEST_FLAG_SET(filter, drew);
        } else {
            std::printf("[ preempt  ] seed %s\n", seeds[i].c_str());
        }
        std::fflush(stdout);
        const int status = RUN_ALL_TESTS();
        const std::string failedTests = recorder->TakeFailed();
        if (status != 0) {
            failed.push_back(seeds[i]);
            std::printf("[ preempt  ] seed %s failed; replay with:\n  BATT_SIM_PREEMPT_SEED=%s %s --gtest_filter=%s\n",
                        seeds[i].c_str(), seeds[i].c_str(), program, failedTests.empty() ? "*" : failedTests.c_str());
        }
    }
    if (failed.empty()) return 0;
    std::printf("[ preempt  ] failed under seed(s):");
    for (const auto& seed : failed) std::printf(" %s", seed.c_str());
    std::printf("\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* list = std::getenv("BATT_PREEMPT_SEEDS");
    // A death test's child runs its one test under the seed its parent set.
    if (list == nullptr || !GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();
    const std::vector<std::string> seeds = ParseSeeds(list);
    if (seeds.empty()) return RUN_ALL_TESTS();
    return RunUnderSeeds(seeds, argv[0]);
}
