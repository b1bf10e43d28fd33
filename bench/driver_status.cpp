// The loaded battery driver as an application and the board see it: BATTDRVR.dll
// loaded by the simulated device manager from its registry key, on battery, driven in
// virtual time.
//
//  - CachedStatusRequest: DeviceIoControl(BAT1:, GETSYSTEMPOWERSTATUSEX2) with the
//    update flag 0 (the published status, no evaluation) on one thread.
//  - CachedStatusDuringEvaluation: the same while an evaluation is held inside the
//    driver on purpose (every charger register read over I2C takes 200 virtual ms, so
//    an evaluation lasts over a virtual second). Counters: reader_switches (thread
//    hand-overs during the reader's requests) and reader_virtual_ms (virtual time that
//    passed during them); both 0 when a reader never waits for the evaluation.
//  - EvaluationOnBattery/zones: steady state on battery, one poll interval (500 ms,
//    one status evaluation by the driver's poll thread) per iteration, with the
//    driver's debug zones given as the argument. Counters: the transactions per
//    evaluation on each board bus (the gauge poll thread's share included: a pass of
//    18 HDQ transactions every 10.8 s). EvaluationsFixed: the same with fixed
//    iteration counts, to count instructions per evaluation with callgrind.
#include <benchmark/benchmark.h>

#include <ceapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "battapi.h"
#include "board/board_config.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/libraries.h"
#include "ce/registry.h"
#include "ce/system.h"

namespace {

using namespace std::chrono_literals;
using sim::board::BoardBus;

constexpr const char16_t* kDriverKey = BATT_DRIVER_KEY;
constexpr DWORD kGetStatusEx2 = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;
constexpr DWORD kPollIntervalMs = 500;

// The handheld booted on battery with the driver loaded and BAT1: open.
class LoadedDriver {
public:
    explicit LoadedDriver(DWORD zones) {
        system_ = std::make_unique<sim::ce::System>();
        system_->debug().EnableCapture(false);
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        config.pack.initialSocPercent = 80;
        board_ = std::make_unique<sim::board::Handheld>(config);
        system_->registry().SetDword(kDriverKey, BATT_REG_DEBUG_ZONE, zones);
        ok_ = static_cast<bool>(system_->deviceManager().LoadFromRegistry(kDriverKey));
        device_ = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ok_ = ok_ && device_ != INVALID_HANDLE_VALUE && device_ != nullptr;
        kernel().Advance(60s);  // past boot: detection, the first gauge pass, the first evaluations
    }
    ~LoadedDriver() {
        if (device_ && device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        system_->deviceManager().UnloadDriver(u"BAT1:");
    }

    bool ok() const { return ok_; }
    sim::ce::System& system() { return *system_; }
    sim::ce::Kernel& kernel() { return system_->kernel(); }
    sim::board::Handheld& board() { return *board_; }

    bool Status(DWORD update, SYSTEM_POWER_STATUS_EX2& status) {
        DWORD returned = 0;
        return DeviceIoControl(device_, kGetStatusEx2, &update, sizeof update, &status, sizeof status, &returned,
                               nullptr) != FALSE;
    }

private:
    std::unique_ptr<sim::ce::System> system_;
    std::unique_ptr<sim::board::Handheld> board_;
    HANDLE device_ = nullptr;
    bool ok_ = false;
};

void BM_CachedStatusRequest(benchmark::State& state) {
    LoadedDriver driver(0x1);
    if (!driver.ok()) {
        state.SkipWithError("the driver did not load");
        return;
    }
    SYSTEM_POWER_STATUS_EX2 status{};
    for (auto _ : state) {
        driver.Status(0, status);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations());
}

// An I2C read that takes virtual time before it goes to the board's own.
DWORD g_holdMs = 0;
FARPROC g_boardI2CRead = nullptr;
std::atomic<int> g_readsHeld{0};

DWORD SlowI2CRead(HANDLE context, DWORD subAddr, VOID* buffer, DWORD count) {
    ++g_readsHeld;
    Sleep(g_holdMs);
    --g_readsHeld;
    return reinterpret_cast<decltype(&I2CRead)>(reinterpret_cast<void (*)()>(g_boardI2CRead))(context, subAddr, buffer,
                                                                                             count);
}

// Registers "ceddk.dll" again with the board's entries and the slow read.
void SlowDownI2CReads(sim::ce::Libraries& libraries, DWORD holdMs) {
    using sim::ce::Export;
    const WORD ordinals[] = {CEDDK_ORD_I2C_OPEN,
                             CEDDK_ORD_I2C_CLOSE,
                             CEDDK_ORD_I2C_WRITE,
                             CEDDK_ORD_I2C_SET_SUBADDRESS_MODE,
                             CEDDK_ORD_I2C_SET_SLAVE_ADDRESS,
                             CEDDK_ORD_I2C_GET_DEVICE_ID_FROM_MEMBASE};
    std::vector<Export> exports;
    for (WORD ordinal : ordinals) exports.push_back(Export{{}, ordinal, libraries.ResolveImport(u"ceddk.dll", ordinal)});
    g_boardI2CRead = libraries.ResolveImport(u"ceddk.dll", CEDDK_ORD_I2C_READ);
    g_holdMs = holdMs;
    exports.push_back(Export::Ordinal(CEDDK_ORD_I2C_READ, &SlowI2CRead));
    libraries.Register(u"ceddk.dll", std::move(exports));
}

void BM_CachedStatusDuringEvaluation(benchmark::State& state) {
    LoadedDriver driver(0x1);
    if (!driver.ok()) {
        state.SkipWithError("the driver did not load");
        return;
    }
    SlowDownI2CReads(driver.system().libraries(), 200);
    // The poll thread's next evaluation starts and stops at its first charger read.
    while (g_readsHeld.load() == 0) driver.kernel().Advance(10ms);

    uint64_t switches = 0;
    driver.kernel().SetSwitchObserver([](void* n, uint64_t, DWORD) { ++*static_cast<uint64_t*>(n); }, &switches);
    const uint64_t startMs = driver.kernel().clock().NowMs();
    SYSTEM_POWER_STATUS_EX2 status{};
    bool heldThroughout = true;
    for (auto _ : state) {
        driver.Status(0, status);
        benchmark::DoNotOptimize(status);
        heldThroughout = heldThroughout && g_readsHeld.load() != 0;
    }
    const uint64_t virtualMs = driver.kernel().clock().NowMs() - startMs;
    driver.kernel().SetSwitchObserver(nullptr, nullptr);
    if (!heldThroughout) state.SkipWithError("the evaluation did not stay in progress");
    state.SetItemsProcessed(state.iterations());
    state.counters["reader_switches"] = benchmark::Counter(static_cast<double>(switches));
    state.counters["reader_virtual_ms"] = benchmark::Counter(static_cast<double>(virtualMs));
    g_holdMs = 0;  // lets the held evaluation finish quickly at the unload
}

void BM_EvaluationOnBattery(benchmark::State& state) {
    LoadedDriver driver(static_cast<DWORD>(state.range(0)));
    if (!driver.ok()) {
        state.SkipWithError("the driver did not load");
        return;
    }
    const BoardBus buses[] = {BoardBus::Hdq, BoardBus::I2c, BoardBus::Twl, BoardBus::Gpio, BoardBus::Adc};
    const char* names[] = {"hdq_per_eval", "i2c_per_eval", "twl_per_eval", "gpio_per_eval", "adc_per_eval"};
    uint64_t before[5];
    for (int i = 0; i < 5; ++i) before[i] = driver.board().bus(buses[i]).Total();
    for (auto _ : state) driver.kernel().Advance(std::chrono::milliseconds{kPollIntervalMs});
    const double evaluations = static_cast<double>(state.iterations());
    for (int i = 0; i < 5; ++i) {
        state.counters[names[i]] =
            benchmark::Counter(static_cast<double>(driver.board().bus(buses[i]).Total() - before[i]) / evaluations);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CachedStatusRequest)->UseRealTime();
BENCHMARK(BM_CachedStatusDuringEvaluation)->UseRealTime();
BENCHMARK(BM_EvaluationOnBattery)->Arg(0x0)->Arg(0x1)->Arg(0x7)->UseRealTime();
// The same with fixed counts of evaluations, for instruction counts from outside the
// process: the difference between the two runs of one zone mask is what 2000
// evaluations cost (README: callgrind instructions per evaluation).
BENCHMARK(BM_EvaluationOnBattery)->Name("BM_EvaluationsFixed")->Arg(0x0)->Arg(0x7)->Iterations(1000);
BENCHMARK(BM_EvaluationOnBattery)->Name("BM_EvaluationsFixed")->Arg(0x0)->Arg(0x7)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
