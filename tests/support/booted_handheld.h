// The one way the tests boot the simulated handheld: the simulated operating system on
// its virtual clock, then the board on it (the board goes first at the end, the system
// after it). Layers build on it:
//
//   BootedHandheld          an object: the system and the board (the board tests)
//   HandheldFixture         the same as a test fixture, with the thread and handle
//                           counts at boot kept for the leak checks of the layers above
//     DriverFixture         + the board's areas mapped into the driver (driver_fixture.h)
//       PackTest            + the gauge started (pack_fixture.h)
//       ChargerFixture      + the battery interface started: gauge, charger, backup
//                             battery (charger_fixture.h)
//     ModuleFixture         + BATTDRVR.dll loaded by the device manager, "BAT1:" open
//                             (module_fixture.h)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "board/board_config.h"
#include "board/board_memory.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"

using namespace std::chrono_literals;

class BootedHandheld {
public:
    explicit BootedHandheld(sim::board::BoardConfig config = {}, sim::ce::SystemOptions options = {})
        : system_(std::make_unique<sim::ce::System>(options)),
          handheld_(std::make_unique<sim::board::Handheld>(std::move(config))) {}
    ~BootedHandheld() {
        handheld_.reset();
        system_.reset();
    }
    BootedHandheld(const BootedHandheld&) = delete;
    BootedHandheld& operator=(const BootedHandheld&) = delete;

    // The shipped board with the default registry.
    static sim::board::BoardConfig DefaultConfig() {
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        return config;
    }

    sim::ce::System& sys() { return *system_; }
    sim::ce::Kernel& kernel() { return system_->kernel(); }
    sim::board::Handheld& board() { return *handheld_; }
    // Destroys the board, keeping the system (for tests of what outlives the board).
    void DestroyHandheld() { handheld_.reset(); }

    // ---- Virtual time --------------------------------------------------------------
    uint64_t NowMs() { return kernel().clock().NowMs(); }
    void Advance(std::chrono::milliseconds d) { kernel().Advance(d); }
    void Settle() { kernel().Settle(); }
    // Runs the simulated threads until pred() holds, at most `limit` of virtual time.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        return kernel().RunUntil(pred, limit);
    }
    // Advances in steps of `step` until pred() holds or `limit` has passed; with no
    // simulated thread running, the clock would otherwise jump straight to the limit.
    bool AdvanceUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::seconds(10)) {
        const uint64_t end = NowMs() + static_cast<uint64_t>(limit.count());
        while (!pred()) {
            if (NowMs() >= end) return false;
            Advance(step);
        }
        return true;
    }

private:
    std::unique_ptr<sim::ce::System> system_;
    std::unique_ptr<sim::board::Handheld> handheld_;
};

class HandheldFixture : public ::testing::Test {
protected:
    static sim::board::BoardConfig DefaultConfig() { return BootedHandheld::DefaultConfig(); }

    // Boots a fresh handheld (ending one booted before) and notes the thread and handle
    // counts of the booted system.
    void BootHandheld(const sim::board::BoardConfig& config, sim::ce::SystemOptions options = {}) {
        booted_.reset();
        booted_ = std::make_unique<BootedHandheld>(config, options);
        baseThreads_ = kernel().LiveThreadCount();
        baseHandles_ = kernel().HandleCount();
    }
    void ShutdownHandheld() { booted_.reset(); }
    bool Booted() const { return booted_ != nullptr; }

    // The counts at boot: what a driver leaves behind shows above them.
    size_t BaseThreads() const { return baseThreads_; }
    size_t BaseHandles() const { return baseHandles_; }

    // ---- The system and the board ----------------------------------------------------
    BootedHandheld& handheld() { return *booted_; }
    sim::ce::System& sys() { return booted_->sys(); }
    sim::ce::Kernel& kernel() { return booted_->kernel(); }
    sim::ce::Registry& registry() { return sys().registry(); }
    sim::ce::PowerManager& power() { return sys().power(); }
    sim::ce::Shell& shell() { return sys().shell(); }
    sim::board::Handheld& board() { return booted_->board(); }
    sim::board::BoardMemory& memory() { return board().memory(); }

    // ---- Virtual time --------------------------------------------------------------
    void Advance(std::chrono::milliseconds d) { booted_->Advance(d); }
    void Settle() { booted_->Settle(); }
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        return booted_->RunUntil(pred, limit);
    }
    uint64_t NowMs() { return booted_->NowMs(); }

    // ---- Debug output --------------------------------------------------------------
    sim::ce::DebugOutput& log() { return sys().debug(); }
    bool LogContains(std::string_view text) { return log().Contains(text); }
    size_t LogCount(std::string_view text) { return log().Count(text); }
    void ClearLog() { log().Clear(); }
    std::string LogText() {
        std::string all;
        for (const auto& line : log().Lines()) {
            all += line;
            all += '\n';
        }
        return all;
    }

private:
    std::unique_ptr<BootedHandheld> booted_;
    size_t baseThreads_ = 0;
    size_t baseHandles_ = 0;
};
