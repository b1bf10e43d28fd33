// The battery driver's own power cost over the built-in day, with the default registry
// and with three settings changed before boot: a slower poll loop, a history record
// every minute, and the history service off (which also drops its speed floor).
// Counters: the driver's cost in mAh a day and its share of the pack's drain on
// battery (per cent), the cost by cause (mAh over the day) and the wake-ups per hour.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/system.h"
#include "driver_session.h"
#include "power.h"
#include "rig.h"
#include "scenario.h"
#include "settings.h"

namespace {

struct Setting {
    const char* label;
    std::vector<std::string> words;  // empty: the default registry
};

const Setting kSettings[] = {
    {"default", {}},
    {"PollInterval=2000", {"Drivers\\BuiltIn\\Battery", "PollInterval", "2000"}},
    {"BCDIntervalTime=1", {"ControlPanel\\Power", "BCDIntervalTime", "1"}},
    {"BCDEnable=0", {"ControlPanel\\Power", "BCDEnable", "0"}},
};

void DayCost(benchmark::State& state) {
    const Setting& setting = kSettings[state.range(0)];
    state.SetLabel(setting.label);
    auto scenario = battsim::Scenario::BuiltIn("day");
    for (auto _ : state) {
        sim::ce::System system;
        system.debug().EnableCapture(false);
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        config.pack.initialSocPercent = scenario->initialSocPercent;
        sim::board::Handheld board(config);
        std::string error;
        if (!setting.words.empty()) {
            auto s = battsim::ParseRegistrySetting(setting.words, error);
            if (!s) {
                state.SkipWithError(error.c_str());
                return;
            }
            battsim::ApplyRegistrySetting(system.registry(), *s);
        }
        battsim::PowerMeter meter(board);
        battsim::DriverSession session(board);
        if (!session.Start(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        battsim::RunOptions options;
        options.onReading = [&meter](const battsim::Reading& r) { meter.Sample(r); };
        battsim::Rig rig(*scenario, board, session, options);
        rig.Run();
        const battsim::PowerCost cost = meter.Cost();
        state.counters["mAh_day"] = cost.mAhPerDay();
        state.counters["share_pct"] = cost.sharePercent();
        state.counters["wake_mAh"] = cost.mAh[size_t(battsim::Cause::WakeUps)];
        state.counters["bus_mAh"] = cost.mAh[size_t(battsim::Cause::Bus)];
        state.counters["floor_mAh"] = cost.mAh[size_t(battsim::Cause::SpeedFloor)];
        state.counters["led_mAh"] = cost.mAh[size_t(battsim::Cause::Leds)];
        state.counters["wakeups_h"] = cost.hours() > 0 ? cost.wakeUps() / cost.hours() : 0.0;
        session.Stop();
    }
}

}  // namespace

BENCHMARK(DayCost)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->ArgName("setting");
BENCHMARK_MAIN();
