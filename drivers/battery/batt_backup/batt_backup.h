// Backup battery monitor: the backup cell's voltage through the companion chip's ADC
// ("ADC1:"), its presence and level, and its charging switch and status line.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include "batt_device.h"

// The ADC driver's direct-call table, then the device handle. The entries are only
// ever called directly; the driver has no request fallback.
typedef struct _AdcClient {
    DWORD_PTR context;
    PFN_MADC_READ_VALUE pfnMADCReadValue;
    PFN_MADC_CONVERT_TO_VOLTS pfnMADCConvertToVolts;
    HANDLE hDevice;
} AdcClient;
static_assert(sizeof(AdcClient) == 4 * sizeof(void*), "three table words and the device handle");
static_assert(offsetof(AdcClient, pfnMADCReadValue) == sizeof(void*) &&
              offsetof(AdcClient, pfnMADCConvertToVolts) == 2 * sizeof(void*));
static_assert(offsetof(AdcClient, hDevice) == 3 * sizeof(void*));
static_assert(sizeof(void*) != 4 || offsetof(AdcClient, hDevice) == 12, "the table is 12 bytes on the target");

// Smoothing filter of the backup voltage.
#define BACKUP_RING_SIZE 4
#define BACKUP_HISTORY_SIZE 16
#define BACKUP_STARTUP_PASS 0x8000  // set while the first samples after a reset pass through
#define BACKUP_STARTUP_RESET (BACKUP_STARTUP_PASS | 3)

typedef struct _BACKUP_FILTER {
    DWORD dwRingIndex;
    DWORD dwRing[BACKUP_RING_SIZE];
    BOOL bHistoryFull;
    DWORD dwHistoryIndex;
    DWORD dwHistory[BACKUP_HISTORY_SIZE];
    DWORD dwCurrent;   // filtered voltage in mV; 0: none yet
    DWORD dwStartup;   // BACKUP_STARTUP_PASS | samples still to pass through
} BACKUP_FILTER;

#define BACKUP_LEVEL_POINTS 11
// Backup cell millivolts at 0 %, 10 %, ... 100 %.
extern const DWORD g_BackupLevelTable[BACKUP_LEVEL_POINTS];
// The module-wide filter.
extern BACKUP_FILTER BackupFilter;

AdcClient* AdcOpen(void);
void AdcClose(AdcClient* pAdc);

BOOL BackupInit(BattDevice* pBattDev);
// Releases the ADC client (teardown, before the gauge record goes away).
void BackupDeinit(BattDevice* pBattDev);
DWORD BackupGetBatteryVoltage(PACK_DEVICE* pPackDev);
DWORD BackupGetBatteryLifepercent(PACK_DEVICE* pPackDev, DWORD dwSample);
BOOL BackupCheckPresent(BattDevice* pBattDev);
BOOL BackupSetChargeEnable(BattDevice* pBattDev, DWORD dwEnable);
BOOL BackupIsCharging(CHG_DEVICE* pChgDev);
void BackupResetFilter(void);
DWORD BackupFilterSample(DWORD dwSample, BACKUP_FILTER* pFilter);
BYTE BackupVoltToPercent(DWORD dwMv, const DWORD* pTable);
