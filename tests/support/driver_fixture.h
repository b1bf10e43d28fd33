// Test fixture for driver tests against the simulated handheld.
//
// Boot() brings up a simulated operating system in virtual time and the board in the
// given state, loads the default registry, maps the board's shared areas into the
// driver's globals (v_pDriver_Globals, g_pBspArgs, ...) through the driver's own
// register-access binding, and captures the debug output. TearDown() unmaps the areas
// and shuts the board and the system down; a test ends every driver record it started
// before that (the fixture checks that no simulated thread is left behind).
//
//   class MyTest : public DriverFixture {};
//   TEST_F(MyTest, Something) {
//       Boot();                       // or Boot(config) / Boot(config, options)
//       PACK_DEVICE* p = PackInit(nullptr);
//       Advance(100ms);
//       EXPECT_TRUE(LogContains("[BATT] battery is detected"));
//       PackDeinit(p);
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/board_config.h"
#include "board/board_memory.h"
#include "board/bq27541.h"
#include "board/bus.h"
#include "board/handheld.h"
#include "board/hdq_driver.h"
#include "board/libraries_board.h"
#include "board/pack.h"
#include "board/trace.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/libraries.h"
#include "ce/registry.h"
#include "ce/system.h"

#include "battdbg.h"
#include "bsp_shared.h"
#include "regaccess.h"

using namespace std::chrono_literals;

class DriverFixture : public ::testing::Test {
protected:
    struct BootOptions {
        // Map the board areas through BeginRegisterAccess (the driver's binding) before
        // the test runs; off for tests of the binding itself.
        bool mapAreas = true;
        // The module's debug-zone mask for the test (the library's load value is 1).
        DWORD debugZone = ZONE_ERROR;
    };

    // The board the tests boot by default: the shipped board with the default registry.
    static sim::board::BoardConfig DefaultConfig() {
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        return config;
    }

    void Boot() { Boot(DefaultConfig(), BootOptions{}); }
    void Boot(const sim::board::BoardConfig& config) { Boot(config, BootOptions{}); }
    void Boot(const sim::board::BoardConfig& config, const BootOptions& options) {
        system_ = std::make_unique<sim::ce::System>();
        handheld_ = std::make_unique<sim::board::Handheld>(config);
        g_dwDebugZone = options.debugZone;
        baseThreads_ = kernel().LiveThreadCount();
        if (options.mapAreas) {
            ASSERT_TRUE(BeginRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS, 1));
            mapped_ = true;
            ASSERT_NE(v_pDriver_Globals, nullptr);
            ASSERT_NE(g_pBspArgs, nullptr);
        }
    }

    void TearDown() override { Shutdown(); }

    // Unmaps the areas and shuts the board and the system down; Boot() may follow.
    void Shutdown() {
        if (system_) {
            kernel().Settle();
            EXPECT_EQ(kernel().LiveThreadCount(), baseThreads_) << "a driver thread outlived the test";
        }
        if (mapped_) {
            EndRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS);
            mapped_ = false;
        }
        // The binding's module state outlives a test; start every test unbound.
        DeinitRegisterAccess();
        dwRegisterAccessRefs = 0;
        for (auto& row : g_BattRegAccessTable) {
            *row.ppVirtAddr = nullptr;
        }
        g_dwDebugZone = BATT_DEFAULT_DEBUG_ZONE;
        handheld_.reset();
        system_.reset();
    }

    // ---- The system and the board ----------------------------------------------------
    sim::ce::System& sys() { return *system_; }
    sim::ce::Kernel& kernel() { return system_->kernel(); }
    sim::ce::Registry& registry() { return system_->registry(); }
    sim::ce::Libraries& libraries() { return system_->libraries(); }
    sim::board::Handheld& board() { return *handheld_; }
    sim::board::Bq27541& gauge() { return handheld_->gauge(); }
    sim::board::BusMonitor& bus(sim::board::BoardBus which) { return handheld_->bus(which); }
    sim::board::BusMonitor& hdqBus() { return handheld_->bus(sim::board::BoardBus::Hdq); }
    sim::board::HdqDriver& hdq() { return handheld_->hdqDriver(); }
    sim::board::BoardMemory& memory() { return handheld_->memory(); }
    sim::board::BoardLibraries& boardLibraries() { return handheld_->libraries(); }

    // ---- Virtual time --------------------------------------------------------------
    void Advance(std::chrono::milliseconds d) { kernel().Advance(d); }
    void Settle() { kernel().Settle(); }
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        return kernel().RunUntil(pred, limit);
    }
    uint64_t NowMs() { return kernel().clock().NowMs(); }

    // ---- Debug output --------------------------------------------------------------
    sim::ce::DebugOutput& log() { return system_->debug(); }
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
    std::unique_ptr<sim::ce::System> system_;
    std::unique_ptr<sim::board::Handheld> handheld_;
    size_t baseThreads_ = 0;
    bool mapped_ = false;
};
