// Test fixture for the loaded driver: the simulated handheld of booted_handheld.h booted
// in virtual time with the default registry, BATTDRVR.dll loaded by the simulated device manager from
// its registry key (as at boot), and an open of "BAT1:" through which the test talks
// to it exactly as an application does.
//
//   class MyTest : public ModuleFixture {};
//   TEST_F(MyTest, Something) {
//       Boot();                         // or Boot(config) / Boot(config, options)
//       ASSERT_TRUE(Load());
//       Advance(1s);
//       EXPECT_EQ(Status().ACLineStatus, 0);
//   }
//
// TearDown unloads the driver and checks that it left no simulated thread and no
// handle behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/board_config.h"
#include "board/board_memory.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"

#include "battapi.h"
#include "support/booted_handheld.h"

using namespace std::chrono_literals;

class ModuleFixture : public HandheldFixture {
protected:
    static constexpr DWORD kGetStatusEx = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX;
    static constexpr DWORD kGetStatusEx2 = IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2;
    static constexpr DWORD kGetLifetime = IOCTL_BATTERY_GETLIFETIMEINFO;
    static constexpr DWORD kGetLevels = IOCTL_BATTERY_GETLEVELS;
    static constexpr DWORD kQueryChangeNotification = IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION;
    static constexpr DWORD kNotifyTimeChange = IOCTL_BATTERY_NOTIFYOFTIMECHANGE;

    static const std::u16string& DriverKey() {
        static const std::u16string key = BATT_DRIVER_KEY;
        return key;
    }

    void Boot() { Boot(DefaultConfig()); }
    void Boot(const sim::board::BoardConfig& config, sim::ce::SystemOptions options = {}) {
        BootHandheld(config, options);
    }

    // Loads the driver through the device manager and opens "BAT1:". False (with the
    // device manager's reason in the test output) when the load fails.
    bool Load() {
        auto result = sys().deviceManager().LoadFromRegistry(DriverKey());
        if (!result) {
            ADD_FAILURE() << result.error;
            return false;
        }
        device_ = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return device_ != INVALID_HANDLE_VALUE && device_ != nullptr;
    }

    // Closes "BAT1:" and unloads the driver; the simulated OS must then report no
    // thread and no handle of the driver.
    void Unload() {
        if (device_ != nullptr && device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        device_ = nullptr;
        if (sys().deviceManager().IsLoaded(u"BAT1:")) sys().deviceManager().UnloadDriver(u"BAT1:");
        kernel().Settle();
        EXPECT_EQ(kernel().LiveThreadCount(), BaseThreads()) << "a driver thread outlived Deinit";
        EXPECT_EQ(kernel().HandleCount(), BaseHandles()) << "a driver handle outlived Deinit";
    }

    void TearDown() override {
        // A handheld left suspended is woken first: Deinit cannot run on a frozen system.
        if (Booted() && power().IsSuspended()) {
            power().Wake();
            Settle();
        }
        if (Booted()) Unload();
        ShutdownHandheld();
    }

    // ---- Requests, as an application makes them -----------------------------------
    BOOL Ioctl(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned = nullptr) {
        return DeviceIoControl(device_, code, const_cast<void*>(in), inLen, out, outLen, returned, nullptr);
    }
    // IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2; a failed request fails the test.
    SYSTEM_POWER_STATUS_EX2 Status(bool update = true) {
        SYSTEM_POWER_STATUS_EX2 status;
        std::memset(&status, 0xCC, sizeof status);
        DWORD flag = update ? 1 : 0, returned = 0;
        EXPECT_TRUE(Ioctl(kGetStatusEx2, &flag, sizeof flag, &status, sizeof status, &returned));
        EXPECT_EQ(returned, sizeof status);
        return status;
    }
    // Copy of the status the poll thread published last (no evaluation).
    SYSTEM_POWER_STATUS_EX2 Published() { return Status(false); }

    HANDLE device() const { return device_; }

private:
    HANDLE device_ = nullptr;
};
