// What a whole wall-adapter charge from 20 % to charge done costs in wall time on the
// simulated board, with the charger programmed the way the charger control's AC mode
// programs it:
//
//  - Unobserved: nobody reads the board until the end; the pack integrates the charge
//    lazily when the final reading asks for it (one-second steps while charging).
//  - DriverPolled: a simulated thread reads the STAT line through "GIO1:" and the
//    charger's status register over I2C every 500 ms, as the driver's status poll does,
//    until the charger reports charge done.
//
// Counters: virtual_h (hours of virtual time per charge), and for the polled run the
// bus transactions it made.
#include <benchmark/benchmark.h>

#include <ceapi.h>
#include <bsp.h>

#include <chrono>
#include <memory>

#include "board/bus.h"
#include "board/handheld.h"
#include "ce/kernel.h"
#include "ce/system.h"

namespace {

using sim::board::BoardConfig;
using sim::board::Handheld;

BoardConfig ChargeConfig() {
    BoardConfig cfg;
    cfg.pack.initialSocPercent = 20;
    cfg.adapterPlugged = true;
    return cfg;
}

HANDLE OpenCharger() {
    HANDLE h = I2COpen(I2CGetDeviceIdFromMembase(BQ2416X_I2C_BUS_BASE));
    I2CSetSlaveAddress(h, BQ2416X_I2C_ADDRESS);
    I2CSetSubAddressMode(h, I2C_SUBADDRESS_MODE_8);
    return h;
}

void ProgramAc(HANDLE h) {
    const std::pair<DWORD, BYTE> writes[] = {{2, 0x0C}, {1, 0x00}, {5, 0x52}, {6, 0x00}, {7, 0x08}, {3, 0x8E}};
    for (auto [reg, v] : writes) I2CWrite(h, reg, &v, 1);
}

bool Done(HANDLE h) {
    BYTE v = 0;
    return I2CRead(h, 0, &v, 1) == 1 && (v & 0x70) == 0x50;
}

void Unobserved(benchmark::State& state) {
    double hours = 0;
    for (auto _ : state) {
        sim::ce::System sys;
        Handheld hh(ChargeConfig());
        HANDLE h = OpenCharger();
        ProgramAc(h);
        const uint64_t start = sys.kernel().clock().NowMs();
        // Jump ahead in large steps; only the reading at each step integrates.
        while (!Done(h)) sys.kernel().Advance(std::chrono::minutes(30));
        hours = static_cast<double>(sys.kernel().clock().NowMs() - start) / 3.6e6;
        I2CClose(h);
    }
    state.counters["virtual_h"] = hours;
}
BENCHMARK(Unobserved)->Unit(benchmark::kMillisecond);

struct Poll {
    HANDLE charger = nullptr;
    HANDLE gpio = nullptr;
    bool done = false;
};

DWORD PollThread(LPVOID p) {
    auto* poll = static_cast<Poll*>(p);
    while (!poll->done) {
        DWORD line = GPIO_NUM_CHG_STAT, level = 0;
        DeviceIoControl(poll->gpio, GIO_IOCTL_READ_LEVEL, &line, sizeof line, &level, sizeof level, nullptr, nullptr);
        if (level != 0) poll->done = Done(poll->charger);
        Sleep(500);
    }
    return 0;
}

void DriverPolled(benchmark::State& state) {
    double hours = 0;
    uint64_t transactions = 0;
    for (auto _ : state) {
        sim::ce::System sys;
        Handheld hh(ChargeConfig());
        Poll poll;
        poll.charger = OpenCharger();
        poll.gpio = CreateFileW(u"GIO1:", 0, 0, nullptr, 0, 0, nullptr);
        ProgramAc(poll.charger);
        const uint64_t start = sys.kernel().clock().NowMs();
        HANDLE t = CreateThread(nullptr, 0, PollThread, &poll, 0, nullptr);
        sys.kernel().RunUntil([&] { return poll.done; }, std::chrono::hours(6));
        // Done or not, the thread ends before the record and handles it uses go away.
        poll.done = true;
        sys.kernel().Advance(std::chrono::seconds(1));
        hours = static_cast<double>(sys.kernel().clock().NowMs() - start) / 3.6e6;
        transactions = hh.bus(sim::board::BoardBus::I2c).Total() + hh.bus(sim::board::BoardBus::Gpio).Total();
        CloseHandle(t);
        CloseHandle(poll.gpio);
        I2CClose(poll.charger);
    }
    state.counters["virtual_h"] = hours;
    state.counters["transactions"] = static_cast<double>(transactions);
}
BENCHMARK(DriverPolled)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
