// The "charger started" layer: the driver fixture's handheld with a device context like
// the device policy makes it and the battery interface started on it (gauge, charger,
// backup battery). For the charger, backup battery, battery interface and device
// policy tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/driver_fixture.h"
#include "batt_backup.h"
#include "batt_charger.h"
#include "batt_pack.h"
#include "batt_pdd.h"
#include "battif.h"
#include "board/bq24160.h"
#include "board/gpio.h"
#include "board/handheld.h"
#include "ce/shell.h"

class ChargerFixture : public DriverFixture {
protected:
    // A context with the device policy's defaults.
    static BattDevice* NewDevice()
    {
        BattDevice* dev = static_cast<BattDevice*>(LocalAlloc(LPTR, sizeof(BattDevice)));
        dev->dwUsbHiPowerCurrent = 500;
        dev->dwBattLowThd = 20;
        dev->dwBattCriticalThd = 10;
        dev->dwBackupBattChargingMode = 1;
        dev->powerStatus.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        dev->powerStatus.BackupBatteryFlag = BATTERY_FLAG_UNKNOWN;
        dev->powerStatus.BatteryChemistry = BATTERY_CHEMISTRY_LION;
        dev->pDriverGlobals = static_cast<BYTE*>(v_pDriver_Globals);
        return dev;
    }

    // Boots the board and starts the battery interface on a new context; `beforeStart`
    // (registry, devices, libraries) runs on the booted board before the context exists.
    void Start(const sim::board::BoardConfig& config, DWORD debugZone = ZONE_ERROR,
               const std::function<void()>& beforeStart = {})
    {
        BootOptions options;
        options.debugZone = debugZone;
        Boot(config, options);
        if (beforeStart) beforeStart();
        dev = NewDevice();
        ASSERT_TRUE(OEMBatteryInit(dev));
        ASSERT_NE(dev->pChgDev, nullptr);
        Settle();
    }
    void Start() { Start(DefaultConfig()); }

    void Stop()
    {
        if (dev != nullptr) {
            OEMBatteryDeinit(dev);
            LocalFree(dev);
            dev = nullptr;
        }
    }

    void TearDown() override
    {
        Stop();
        DriverFixture::TearDown();
    }

    CHG_DEVICE* chg() { return dev->pChgDev; }

    sim::board::Bq24160& charger() { return board().charger(); }
    uint8_t Reg(uint8_t reg) { return board().ChargerRegister(reg); }

    // The charger register writes since the last call, as {register, value}.
    std::vector<std::pair<int, int>> TakeWrites()
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& w : charger().Writes()) {
            out.emplace_back(w.reg, w.value);
        }
        charger().ClearWrites();
        return out;
    }

    BattDevice* dev = nullptr;
};
