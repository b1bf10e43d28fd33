// What a guarded copy of a caller's buffer costs (CeSafeCopyMemory), by size, on the
// path this build uses (BATT_GUARDED_COPY: a plain copy under a fault handler, or
// process_vm_readv). Board drivers make one or two on every register transfer.
#include <benchmark/benchmark.h>

#include <ceapi.h>

#include <vector>

namespace {

void BM_SafeCopy(benchmark::State& state) {
    const auto size = static_cast<DWORD>(state.range(0));
    std::vector<char> from(size, 'x'), to(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CeSafeCopyMemory(to.data(), from.data(), size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BM_SafeCopy)->Arg(4)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
