// Fixture for the low-battery, battery-door and USB workers of the device policy: the
// simulated handheld booted in virtual time, the battery interface started on a context
// as in the charger tests, and the context completed as the policy's initialisation
// completes it before it starts its workers (the device-API library initialised, the
// exit event, the low-battery and door lines bound to their events). A test starts the workers it needs; they are ended as
// the policy's deinitialisation ends them: the exit event, then a wait for each.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/charger_fixture.h"
#include "batt_service.h"
#include "battapi.h"
#include "board/libraries_board.h"
#include "board/power_sources.h"
#include "board/usb_host.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"

class ProtectFixture : public ChargerFixture {
protected:
    static constexpr const char16_t* kBatteryKey = BATT_DRIVER_KEY;

    // Boots the board; `prepare` (registry, devices) runs before the battery interface
    // starts.
    void StartPolicy(const sim::board::BoardConfig& config, DWORD debugZone = ZONE_ERROR,
                     const std::function<void()>& prepare = {})
    {
        Start(config, debugZone, [&] {
            if (prepare) prepare();
            DeviceApiInit();
        });
        if (HasFatalFailure()) return;
        dev->hPddExitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        dev->hLowMainIntrEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        dev->hDoorIntrEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        GioClient* gio = chg()->hGpio;
        GioSetMode(gio, GPIO_NUM_VBAT_nLOW1, memory().BoardRevision() >= 3 ? 5 : 3);
        ASSERT_TRUE(GioBindEvent(gio, GPIO_NUM_VBAT_nLOW1, dev->hLowMainIntrEvent));
        GioRearm(gio, GPIO_NUM_VBAT_nLOW1);
        GioSetMode(gio, GPIO_NUM_BATT_DOOR, 7);
        ASSERT_TRUE(GioBindEvent(gio, GPIO_NUM_BATT_DOOR, dev->hDoorIntrEvent));
        GioRearm(gio, GPIO_NUM_BATT_DOOR);
        GioSetWake(gio, GPIO_NUM_BATT_DOOR, 1);
    }
    void StartPolicy(const std::function<void()>& prepare = {}) { StartPolicy(DefaultConfig(), ZONE_ERROR, prepare); }

    HANDLE StartWorker(LPTHREAD_START_ROUTINE routine)
    {
        HANDLE h = CreateThread(nullptr, 0, routine, dev, 0, nullptr);
        EXPECT_NE(h, nullptr);
        workers_.push_back(h);
        return h;
    }

    // Ends the workers (a suspended handheld is woken first: a worker may be in
    // SetSystemPowerState) and then the battery interface.
    void StopPolicy()
    {
        if (dev == nullptr) return;
        OnStop();
        if (power().IsSuspended()) power().Wake();
        SetEvent(dev->hPddExitEvent);
        for (HANDLE h : workers_) {
            EXPECT_EQ(WaitForSingleObject(h, INFINITE), (DWORD)WAIT_OBJECT_0);
            CloseHandle(h);
        }
        workers_.clear();
        EXPECT_EQ(hUsbHostDetEvent, nullptr) << "the host detection closes its event";
        for (HANDLE* h : {&dev->hPddExitEvent, &dev->hLowMainIntrEvent, &dev->hDoorIntrEvent}) {
            CloseHandle(*h);
            *h = nullptr;
        }
        Stop();
        DeviceApiDeinit();
    }

    // What a test's fixture holds open for the run, released first when it stops.
    virtual void OnStop() {}

    void TearDown() override
    {
        StopPolicy();
        ChargerFixture::TearDown();
    }

    bool Suspended() { return power().IsSuspended(); }
    std::vector<sim::ce::PowerStateRequest> StateRequests() { return power().StateRequests(); }
    std::optional<DWORD> RegistryCount() { return registry().GetDword(kBatteryKey, u"CriticalSuspend"); }

    // Runs until the handheld suspends (at most `limit`); the virtual time it took.
    std::optional<uint64_t> TimeToSuspend(std::chrono::milliseconds limit)
    {
        const uint64_t start = NowMs();
        if (!RunUntil([&] { return Suspended(); }, limit)) return std::nullopt;
        return NowMs() - start;
    }

    std::vector<HANDLE> workers_;
};
