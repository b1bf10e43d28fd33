// The harder soak: days of random power events with every board bus failing 5 % of its
// transactions, bursts of a dead bus, the gauge and the pack dropping out, steps of the
// clock and of the real-time clock, and a daily drill (a charge on the adapter from a low
// pack too large to fill within the six-hour window), all written by the fleet's generator as one script and run through the
// simulator with every invariant checked on every reading (twice a simulated second).
//
// BATT_HARD_SOAK_HOURS (default 8: events around one drill) and BATT_HARD_SOAK_SEED
// (default 1) choose the length and the seed; seven days: BATT_HARD_SOAK_HOURS=168
// (scripts/soak hard). Every invariant broken is printed with the moment it broke, and
// every one is required; BATT_HARD_SOAK_SCRIPT=FILE keeps the script,
// BATT_HARD_SOAK_TIMELINE=FILE the timeline.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "board/board_config.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "driver_session.h"
#include "fleet.h"
#include "invariants.h"
#include "rig.h"
#include "scenario.h"

namespace battsim {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}


Profile HardProfile(double hours) {
    Profile p = Profile::Default();
    p.lengthHours = hours;
    p.busFaultDays = 1.0;
    p.busFaultPercent = {5, 5};
    p.weights["burst"] = 6;
    p.weights["gauge"] = 4;
    p.weights["pack"] = 4;
    p.weights["clock"] = 2;
    p.weights["rtc"] = 2;
    p.drillHour = 1;
    return p;
}

TEST(HardSoak, EveryBusFailingWithBurstsDropOutsStepsAndADailyDrill) {
    const uint64_t hours = EnvNumber("BATT_HARD_SOAK_HOURS", 8);
    const uint64_t seed = EnvNumber("BATT_HARD_SOAK_SEED", 1);
    const std::string script = GenerateDay(HardProfile(static_cast<double>(hours)), DaySeed(seed, 0), 0, seed);
    // BATT_HARD_SOAK_SCRIPT=FILE keeps the script, to replay with battsim --script FILE.
    if (const char* keep = std::getenv("BATT_HARD_SOAK_SCRIPT"); keep && *keep) std::ofstream(keep) << script;
    std::string error;
    auto scenario = Scenario::FromText(script, "hard-soak", error);
    ASSERT_TRUE(scenario) << error;

    sim::ce::System system;
    system.debug().EnableCapture(false);
    sim::board::BoardConfig config;
    config.registryFile = sim::board::Handheld::DefaultRegistryFile();
    config.pack.initialSocPercent = scenario->initialSocPercent;
    // A pack the adapter cannot fill within the six-hour window: each drill's charge
    // runs until the window ends it.
    config.pack.designCapacityMah = 12000.0;
    config.pack.fullChargeCapacityMah = 12000.0;
    auto board = std::make_unique<sim::board::Handheld>(config);
    auto session = std::make_unique<DriverSession>(*board);
    InvariantChecker checker(*board, *session, {});
    checker.BeforeLoad();
    ASSERT_TRUE(session->Start(error)) << error;
    RunOptions options;
    // BATT_HARD_SOAK_TIMELINE=FILE writes the run's timeline there.
    std::ofstream timeline;
    if (const char* path = std::getenv("BATT_HARD_SOAK_TIMELINE"); path && *path) {
        timeline.open(path);
        options.timeline = &timeline;
    }
    options.onReading = [&](const Reading& r) { checker.OnReading(r); };
    uint64_t faults = 0, transactions = 0;
    {
        Rig rig(*scenario, *board, *session, options);
        rig.Run();
        for (auto bus : {sim::board::BoardBus::I2c, sim::board::BoardBus::Hdq, sim::board::BoardBus::Twl,
                         sim::board::BoardBus::Adc, sim::board::BoardBus::Gpio}) {
            faults += board->bus(bus).Failures();
            transactions += board->bus(bus).Total();
        }
        session->Stop();
        system.kernel().Settle();
        checker.AfterUnload(system.kernel().clock().NowMs());
        std::printf("hard soak: seed %llu, %llu simulated hours, %zu script lines, %llu readings, %llu bus transactions, "
                    "%llu failed, %llu history records, longest charge %s\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(hours),
                    scenario->actions.size(), static_cast<unsigned long long>(rig.summary().readings),
                    static_cast<unsigned long long>(transactions), static_cast<unsigned long long>(faults),
                    static_cast<unsigned long long>(checker.figures().historyRecords),
                    FormatClock(checker.figures().longestChargeMs).c_str());
    }
    for (const auto& b : checker.breaches())
        std::printf("hard soak: invariant %s broke at %s: %s\n", b.name.c_str(), Stamp(b.atMs).c_str(), b.seen.c_str());
    EXPECT_GT(faults, transactions / 40) << "the buses did not fail at their rate";
    for (const auto& b : checker.breaches()) ADD_FAILURE() << b.name << " at " << Stamp(b.atMs) << ": " << b.seen;
    session.reset();
    board.reset();
}

}  // namespace
}  // namespace battsim
