// Memory of a long simulator run: the loaded driver on the board for a simulated day
// and week (with BATTSIM_BENCH_YEAR=1 also a month, and a year, which takes an hour and
// a half of wall time or more) of daily life:
// a busy morning on the pack, the adapter at noon, a PC in the afternoon, the night on
// the adapter. The timeline and the CSV go to a stream that throws them away, as a
// terminal or a file would take them; what the run keeps (chart points, kept rows,
// expectations) is bounded, so the resident memory at the end should not grow with
// the length. Counters: resident memory before and after the run and its peak (MB),
// and the growth per simulated hour (KB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "driver_session.h"
#include "rig.h"
#include "scenario.h"

namespace {

double ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double PeakMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string Days(int days) {
    std::string s = "0 soc 60\n0 boot done\n";
    for (int d = 0; d < days; ++d) {
        const std::string day = std::to_string(d * 24);
        auto at = [&](int hour, const char* what) { s += std::to_string(d * 24 + hour) + "h " + what + "\n"; };
        at(0, "load busy");
        at(4, "adapter on");
        at(5, "adapter off");
        at(6, "usb pc");
        at(8, "usb off");
        at(8, "load idle");
        at(12, "adapter on");
        at(12, "expect ACLineStatus == 1");
        at(23, "expect BatteryLifePercent >= 90");
    }
    s += std::to_string(days * 24) + "h end\n";
    return s;
}

void RunDays(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    std::string error;
    auto scenario = battsim::Scenario::FromText(Days(days), "bench", error);
    if (!scenario) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        const double before = ResidentMb();
        NullBuffer sink;
        std::ostream discard(&sink);
        {
            sim::ce::System system;
            system.debug().EnableCapture(false);
            sim::board::BoardConfig config;
            config.registryFile = sim::board::Handheld::DefaultRegistryFile();
            config.pack.initialSocPercent = scenario->initialSocPercent;
            sim::board::Handheld board(config);
            battsim::DriverSession session(board);
            if (!session.Start(error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            battsim::RunOptions options;
            options.timeline = &discard;
            options.csv = &discard;
            battsim::Rig rig(*scenario, board, session, options);
            rig.Run();
            const double after = ResidentMb();
            state.counters["rss_before_MB"] = before;
            state.counters["rss_after_MB"] = after;
            state.counters["peak_MB"] = PeakMb();
            state.counters["growth_KB_per_h"] = (after - before) * 1024.0 / (days * 24.0);
            state.counters["chart_points"] = static_cast<double>(rig.chart().size());
            state.counters["held"] = rig.AllHeld() ? 1 : 0;
            session.Stop();
        }
    }
}

}  // namespace

BENCHMARK(RunDays)->Arg(1)->Arg(7)->Iterations(1)->Unit(benchmark::kSecond)->ArgName("days");

int main(int argc, char** argv) {
    if (const char* year = std::getenv("BATTSIM_BENCH_YEAR"); year && std::string(year) == "1")
        benchmark::RegisterBenchmark("RunDays", RunDays)
            ->Arg(30)
            ->Arg(365)
            ->ArgName("days")
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
