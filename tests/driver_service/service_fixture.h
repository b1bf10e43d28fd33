// Fixture for the history service and the vendor requests: the simulated handheld in
// virtual time, a device context with the battery interface started on it (as the
// charger tests make it), the events the policy creates for the service, and helpers
// to read the history file under the simulated root.
#pragma once

#include <string>
#include <vector>

#include "support/charger_fixture.h"
#include "support/no_access_page.h"
#include "batt_service.h"
#include "battapi.h"
#include "battpdd_entry.h"
#include "ce/files.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "history_file.h"

class ServiceFixture : public ChargerFixture {
protected:
    static constexpr const char16_t* kLogFile = u"\\Temp\\BatteryLogFile.txt";
    static constexpr const char16_t* kPowerKey = u"ControlPanel\\Power";
    static constexpr const char16_t* kDriverKey = BATT_DRIVER_KEY;

    // Boots the board, starts the battery interface and gives the context the events
    // and settings the policy gives it before the service starts.
    void StartPolicy(const sim::board::BoardConfig& config, DWORD debugZone = ZONE_ERROR | ZONE_SERVICE)
    {
        Start(config, debugZone);
        if (HasFatalFailure()) return;
        pBattDev = dev;
        dev->hPddExitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        dev->hACEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(GetBCDRegistryValues(dev));
    }
    void StartPolicy() { StartPolicy(DefaultConfig()); }

    // The settings watcher on the driver key, as the policy starts it.
    void StartWatcher()
    {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey), ERROR_SUCCESS);
        dev->hBCDRegistryChangeEvent = CeFindFirstRegChange(hKey, FALSE, REG_NOTIFY_CHANGE_LAST_SET);
        RegCloseKey(hKey);
        ASSERT_NE(dev->hBCDRegistryChangeEvent, INVALID_HANDLE_VALUE);
        dev->hBattPDDThread = CreateThread(nullptr, 0, BattPDDThread, dev, 0, nullptr);
        ASSERT_NE(dev->hBattPDDThread, nullptr);
        Settle();
    }

    // A service record without its thread, for driving the file writer directly.
    void AttachRecord()
    {
        auto* p = static_cast<BATT_SERVICE*>(LocalAlloc(LPTR, sizeof(BATT_SERVICE)));
        InitializeCriticalSection(&p->csService);
        dev->pBattService = p;
    }

    // Ends what the policy would end at teardown: the watcher, the service, the events.
    void StopPolicy()
    {
        if (dev == nullptr) {
            return;
        }
        SetEvent(dev->hPddExitEvent);
        if (dev->hBattPDDThread != nullptr) {
            WaitForSingleObject(dev->hBattPDDThread, INFINITE);
            CloseHandle(dev->hBattPDDThread);
            dev->hBattPDDThread = nullptr;
        }
        BattService_Stop(dev);
        if (dev->hBCDRegistryChangeEvent != nullptr && dev->hBCDRegistryChangeEvent != INVALID_HANDLE_VALUE) {
            CeFindCloseRegChange(dev->hBCDRegistryChangeEvent);
        }
        CloseHandle(dev->hACEvent);
        CloseHandle(dev->hPddExitEvent);
        pBattDev = nullptr;
        Stop();
    }

    void TearDown() override
    {
        StopPolicy();
        ChargerFixture::TearDown();
    }

    // One status evaluation of the policy: the status, the copy posted to the service,
    // the evaluation flag and a pulse of hACEvent when the line status changed.
    void EvaluateForService()
    {
        SYSTEM_POWER_STATUS_EX2 buffer{};
        BOOL changed = FALSE;
        ASSERT_TRUE(BatteryPDDGetStatus(&buffer, &changed));
    }

    // ---- The history file -------------------------------------------------------------
    std::string LogFile() { return sys().files().ReadAll(kLogFile).value_or(std::string()); }
    bool LogFileExists() { return sys().files().Exists(kLogFile); }

    // A status with a value in every logged column.
    static SYSTEM_POWER_STATUS_EX2 SampleStatus()
    {
        SYSTEM_POWER_STATUS_EX2 s{};
        s.ACLineStatus = 1;
        s.BatteryFlag = 8;
        s.BatteryLifePercent = 47;
        s.BatteryLifeTime = 0xFFFFFFFF;
        s.BatteryFullLifeTime = 0xFFFFFFFF;
        s.BackupBatteryFlag = 1;
        s.BatteryVoltage = 3900;
        s.BatteryCurrent = 250;
        s.BatteryAverageCurrent = 250;
        s.BatteryAverageInterval = 1000;
        s.BatterymAHourConsumed = 0;
        s.BatteryTemperature = (DWORD)-52;
        s.BackupBatteryVoltage = 3100;
        s.BatteryChemistry = 4;
        return s;
    }

    void SetClock(int year, int month, int day, int hour, int minute, int second)
    {
        SYSTEMTIME st{};
        st.wYear = (WORD)year;
        st.wMonth = (WORD)month;
        st.wDay = (WORD)day;
        st.wHour = (WORD)hour;
        st.wMinute = (WORD)minute;
        st.wSecond = (WORD)second;
        ASSERT_TRUE(SetLocalTime(&st));
    }

    void Write(DWORD event, SYSTEM_POWER_STATUS_EX2 status = SampleStatus())
    {
        UpdateBatteryLogFile(dev, dev->szBCDLogFileName, &status, event);
    }
};
