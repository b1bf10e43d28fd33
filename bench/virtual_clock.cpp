// What one step of virtual time costs in wall time: a simulated thread wakes from a
// timed wait, runs a little, blocks again, and the clock moves to the next deadline.
//
//  - LonePoller: one thread, no context switch per step (the blocking thread is the
//    next to run).
//  - PingPong: two threads whose deadlines alternate, so every step hands the run
//    token to the other thread.
//  - SimulatedDay: one 500 ms poller for 24 virtual hours; the counter
//    virtual_h_per_wall_s tells how many virtual hours one wall second simulates.
#include <benchmark/benchmark.h>

#include <ceapi.h>

#include <chrono>

#include "ce/kernel.h"

namespace {

using sim::ce::Kernel;
using sim::ce::SystemOptions;
using std::chrono::milliseconds;

constexpr DWORD kPeriodMs = 500;

struct Poller {
    HANDLE stop = nullptr;
    DWORD startDelayMs = 0;
    uint64_t wakes = 0;
};

DWORD PollLoop(LPVOID p) {
    auto* s = static_cast<Poller*>(p);
    if (s->startDelayMs) Sleep(s->startDelayMs);
    while (WaitForSingleObject(s->stop, kPeriodMs) == WAIT_TIMEOUT) ++s->wakes;
    return 0;
}

// Runs `threads` pollers, the k-th offset by k * 500 / threads ms, for `span` of
// virtual time per benchmark iteration; reports the wall time per wake-up.
void RunPollers(benchmark::State& state, int threads, milliseconds span) {
    Kernel kernel{SystemOptions{}};
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Poller pollers[2];
    HANDLE handles[2] = {};
    for (int i = 0; i < threads; ++i) {
        pollers[i].stop = stop;
        pollers[i].startDelayMs = static_cast<DWORD>(i * kPeriodMs / threads);
        handles[i] = CreateThread(nullptr, 0, PollLoop, &pollers[i], 0, nullptr);
    }
    kernel.Settle();
    uint64_t steps = 0;
    for (auto _ : state) {
        uint64_t before = pollers[0].wakes + pollers[1].wakes;
        kernel.Advance(span);
        steps += pollers[0].wakes + pollers[1].wakes - before;
    }
    SetEvent(stop);
    kernel.Advance(milliseconds{kPeriodMs});
    for (int i = 0; i < threads; ++i) CloseHandle(handles[i]);
    CloseHandle(stop);

    state.counters["steps"] = benchmark::Counter(static_cast<double>(steps));
    state.counters["wall_per_step"] = benchmark::Counter(static_cast<double>(steps),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    double virtualHours = static_cast<double>(span.count()) * static_cast<double>(state.iterations()) / 3.6e6;
    state.counters["virtual_h_per_wall_s"] = benchmark::Counter(virtualHours, benchmark::Counter::kIsRate);
}

void BM_LonePoller(benchmark::State& state) { RunPollers(state, 1, milliseconds{1000 * kPeriodMs}); }
void BM_PingPong(benchmark::State& state) { RunPollers(state, 2, milliseconds{1000 * kPeriodMs}); }
void BM_SimulatedDay(benchmark::State& state) { RunPollers(state, 1, milliseconds{24 * 3600 * 1000}); }

BENCHMARK(BM_LonePoller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SimulatedDay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
