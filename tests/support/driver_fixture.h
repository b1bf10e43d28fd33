// Test fixture for driver tests against the simulated handheld: the driver's functions
// called directly, on the booted handheld of booted_handheld.h.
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
#include "support/booted_handheld.h"
#include "bsp_shared.h"
#include "regaccess.h"

class DriverFixture : public HandheldFixture {
protected:
    struct BootOptions {
        // Map the board areas through BeginRegisterAccess (the driver's binding) before
        // the test runs; off for tests of the binding itself.
        bool mapAreas = true;
        // The module's debug-zone mask for the test (the library's load value is 1).
        DWORD debugZone = ZONE_ERROR;
    };

    void Boot() { Boot(DefaultConfig(), BootOptions{}); }
    void Boot(const sim::board::BoardConfig& config) { Boot(config, BootOptions{}); }
    void Boot(const sim::board::BoardConfig& config, const BootOptions& options) {
        BootHandheld(config);
        g_dwDebugZone = options.debugZone;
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
        if (Booted()) {
            kernel().Settle();
            EXPECT_EQ(kernel().LiveThreadCount(), BaseThreads()) << "a driver thread outlived the test";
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
        ShutdownHandheld();
    }

    // ---- The board's parts the driver reaches -----------------------------------------
    sim::ce::Libraries& libraries() { return sys().libraries(); }
    sim::board::Bq27541& gauge() { return board().gauge(); }
    sim::board::BusMonitor& bus(sim::board::BoardBus which) { return board().bus(which); }
    sim::board::BusMonitor& hdqBus() { return board().bus(sim::board::BoardBus::Hdq); }
    sim::board::HdqDriver& hdq() { return board().hdqDriver(); }
    sim::board::BoardLibraries& boardLibraries() { return board().libraries(); }

private:
    bool mapped_ = false;
};
