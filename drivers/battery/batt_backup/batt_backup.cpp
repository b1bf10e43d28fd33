// Backup battery monitor.
#include <string.h>

#include "batt_backup.h"
#include "batt_charger.h"
#include "batt_pack.h"
#include "battdbg.h"
#include "bsp_client.h"

// Measures the backup cell through the ADC, turns the voltage into a percentage and switches the
// cell's charging over GPIO lines. BackupInit has to run first, since it opens the converter and
// GPIO clients that the other calls take from the pack and charger records. A measurement runs
// from raw count to millivolts to a range check, and its result then goes through a smoothing
// filter and a level table. The filter state is global, while the validity flag and the switch
// state live in the pack record.
BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_backup"));

// The board divides the cell voltage by 3 in front of the ADC.
#define BACKUP_DIVIDER 3
// Accepted window for the cell after scaling. With the divider of 3, it corresponds to about 1000
// to 1499 mV at the converter.
#define BACKUP_MIN_MV 3000
#define BACKUP_MAX_MV 4499
#define BACKUP_CLAMP_MV 5
#define BACKUP_MEASURE_TRIES 3
#define BACKUP_PRESENT_SETTLE_MS 10

// Cell voltage in mV at 0, 10, 20 up to 100 per cent. Entries must rise strictly, because
// BackupVoltToPercent divides by the difference between neighbours.
const DWORD g_BackupLevelTable[BACKUP_LEVEL_POINTS] = {3320, 3610, 3680, 3710, 3740, 3760,
                                                        3820, 3880, 3950, 4020, 4100};

BACKUP_FILTER BackupFilter;

AdcClient* AdcOpen(void)
{
    // The converter is reached through the table only.
    return (AdcClient*)BspClientOpen(TEXT("ADC1:"), &BSP_ADC_GUID, sizeof(AdcClient),
                                     (DWORD)offsetof(AdcClient, hDevice), (DWORD)offsetof(AdcClient, hDevice),
                                     BSP_TABLE_REQUIRED);
}

void AdcClose(AdcClient* pAdc)
{
    if (pAdc == NULL) {
        return;
    }
    // The handle is stored inside the record, so it has to be closed before the record is freed.
    if (pAdc->hDevice != NULL) {
        CloseHandle(pAdc->hDevice);
    }
    LocalFree(pAdc);
}

BOOL BackupInit(BattDevice* pBattDev)
{
    if (pBattDev->pPackDev == NULL || pBattDev->pChgDev == NULL) {
        BATTERR((TEXT("[BATT] BackupInit : Can't initialize backup battery device!!\r\n")));
        return FALSE;
    }
    PACK_DEVICE* pPackDev = pBattDev->pPackDev;
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;

    // A failed open is not reported: every later measurement then fails as a read.
    if (pPackDev->pAdc == NULL) {
        pPackDev->pAdc = AdcOpen();
    }
    if (pChgDev->hGpio == NULL) {
        pChgDev->hGpio = GioOpen();
    }
    // 0xFF equals neither 0 nor 1, so the first BackupSetChargeEnable call drives the line
    // whichever state it asks for.
    pPackDev->dwBackupChargeEnable = 0xFF;

    GioSetMode(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN, GIO_MODE_OUTPUT);
    GioDriveLow(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN);
    GioSetMode(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_STAT, GIO_MODE_INPUT);
    return TRUE;
}

void BackupDeinit(BattDevice* pBattDev)
{
    if (pBattDev == NULL || pBattDev->pPackDev == NULL) {
        return;
    }
    AdcClose((AdcClient*)pBattDev->pPackDev->pAdc);
    pBattDev->pPackDev->pAdc = NULL;
}

DWORD BackupGetBatteryVoltage(PACK_DEVICE* pPackDev)
{
    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ BackupGetBatteryVoltage +++\r\n")));

    AdcClient* pAdc = (AdcClient*)pPackDev->pAdc;
    DWORD raw = 0;
    if (pAdc == NULL || pAdc->pfnMADCReadValue == NULL ||
        !pAdc->pfnMADCReadValue(pAdc->context, MADC_CHANNEL_BACKUP_BATTERY, &raw, 1)) {
        BATTERRMSG(ZONE_ERROR, (TEXT(" [BATT] BackupGetBatteryVoltage : MADCReadValue return 0!\r\n")));
        return 0;
    }

    // Starts at 0 so that without a conversion entry the range check below fails, which clears the
    // valid flag and returns 0.
    DWORD mv = 0;
    if (pAdc->pfnMADCConvertToVolts == NULL ||
        !pAdc->pfnMADCConvertToVolts(pAdc->context, MADC_CHANNEL_BACKUP_BATTERY, &raw, &mv, 1)) {
        BATTERRMSG(ZONE_ERROR, (TEXT(" [BATT] BackupGetBatteryVoltage : MADCConvertToVolts return 0!\r\n")));
    }

    mv *= BACKUP_DIVIDER;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BakupBattery : ADC: %d, Voltage: %d ---\r\n"), raw, mv));

    if (mv >= BACKUP_MIN_MV && mv <= BACKUP_MAX_MV) {
        pPackDev->bBackupValid = TRUE;
    } else {
        pPackDev->bBackupValid = FALSE;
        mv = 0;
    }
    BATTMSG(ZONE_INFO, (TEXT("[BATT] --- BackupGetBatteryVoltage: %d ---\r\n"), mv));
    return mv;
}

DWORD BackupGetBatteryLifepercent(PACK_DEVICE* pPackDev, DWORD dwSample)
{
    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ BackupGetBatteryVoltage +++\r\n")));

    // A non-zero dwSample from the caller is used as it is; 0 asks for a measurement here,
    // repeated while it yields 0.
    for (DWORD dwTries = 0; dwSample == 0 && dwTries < BACKUP_MEASURE_TRIES; dwTries++) {
        dwSample = BackupGetBatteryVoltage(pPackDev);
    }
    if (dwSample == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] ERROR : BackupGetBatteryLifepercent : The backup battery samples are out "
                                  "of range!!\r\n")));
        // Returns before the filter, so a failed measurement does not pull the smoothed voltage
        // down. 0xFF lies outside 0 to 100 and stands for an unknown level.
        return 0xFF;
    }

    DWORD v = BackupFilterSample(dwSample, &BackupFilter);
    DWORD pct = BackupVoltToPercent(v, g_BackupLevelTable);
    BATTMSG(ZONE_GAUGE, (TEXT(" BackupGetBatteryLifepercent: sample: %d volt %d (%d%%)\r\n"), dwSample, v, pct));
    return pct;
}

// Smooths in stages: clamp, trimmed mean of a ring, then mean of the recent trimmed means. The
// result changes only when the ring fills; calls in between return the previous value.
DWORD BackupFilterSample(DWORD dwSample, BACKUP_FILTER* pFilter)
{
    // A zero value means no sample has been taken yet, so the first one becomes the starting point
    // for the clamp.
    if (pFilter->dwCurrent == 0) {
        pFilter->dwCurrent = dwSample;
        return dwSample;
    }

    // Right after a reset the first samples pass through unfiltered.
    if (pFilter->dwStartup & BACKUP_STARTUP_PASS) {
        // The bits below the flag count the samples still to pass. When only the flag is left, the
        // whole field is cleared and filtering begins.
        pFilter->dwStartup--;
        if (pFilter->dwStartup == BACKUP_STARTUP_PASS) {
            pFilter->dwStartup = 0;
        }
        return dwSample;
    }

    // Each sample may move the value by at most 5 mV.
    if (dwSample + BACKUP_CLAMP_MV < pFilter->dwCurrent) {
        dwSample = pFilter->dwCurrent - BACKUP_CLAMP_MV;
    } else if (dwSample > pFilter->dwCurrent + BACKUP_CLAMP_MV) {
        dwSample = pFilter->dwCurrent + BACKUP_CLAMP_MV;
    }

    pFilter->dwRing[pFilter->dwRingIndex++] = dwSample;
    if (pFilter->dwRingIndex < BACKUP_RING_SIZE) {
        return pFilter->dwCurrent;
    }
    pFilter->dwRingIndex = 0;

    // Mean of the four samples without the smallest and the largest.
    DWORD dwSum = 0;
    // Above any voltage the range check accepts, so the first ring entry replaces it.
    DWORD dwMin = 5000;
    DWORD dwMax = 0;
    for (DWORD i = 0; i < BACKUP_RING_SIZE; i++) {
        DWORD s = pFilter->dwRing[i];
        dwSum += s;
        if (s < dwMin) dwMin = s;
        if (s > dwMax) dwMax = s;
    }
    // Dividing by 2 fits a ring of four only. From 3800, samples 3900, 3802, 3790 and 3801 are
    // clamped to 3805, 3802, 3795 and 3801; without 3795 and 3805 the mean is 7603 / 2 = 3801.
    WORD wTrimmed = (WORD)((dwSum - dwMin - dwMax) / 2);

    pFilter->dwHistory[pFilter->dwHistoryIndex++] = wTrimmed;
    if (pFilter->dwHistoryIndex >= BACKUP_HISTORY_SIZE) {
        pFilter->bHistoryFull = TRUE;
        pFilter->dwHistoryIndex = 0;
    }

    DWORD dwCount = pFilter->bHistoryFull ? BACKUP_HISTORY_SIZE : pFilter->dwHistoryIndex;
    DWORD dwHistorySum = 0;
    for (DWORD i = 0; i < dwCount; i++) {
        dwHistorySum += pFilter->dwHistory[i];
    }
    // The shift divides by 16, so BACKUP_HISTORY_SIZE must stay 16. Before the history is full,
    // dwCount is at least 1 because an entry was just stored.
    pFilter->dwCurrent = (WORD)(pFilter->bHistoryFull ? (dwHistorySum >> 4) : (dwHistorySum / dwCount));
    return pFilter->dwCurrent;
}

BYTE BackupVoltToPercent(DWORD dwMv, const DWORD* pTable)
{
    if (dwMv >= pTable[BACKUP_LEVEL_POINTS - 1]) {
        return 100;
    }
    int i;
    // The index must be signed: it reaches -1 when the voltage is below the first entry.
    for (i = BACKUP_LEVEL_POINTS - 2; i >= 0; i--) {
        if (dwMv >= pTable[i]) {
            break;
        }
    }
    if (i < 0) {
        return 0;
    }
    DWORD dwStep = pTable[i + 1] - pTable[i];
    // Interpolates within a 10 per cent segment; adding half a step rounds to nearest. For 3700
    // mV, i is 2 and the step is 30, giving 20 + (200 + 15) / 30 = 27.
    return (BYTE)(10 * i + (10 * (dwMv - pTable[i]) + dwStep / 2) / dwStep);
}

BOOL BackupCheckPresent(BattDevice* pBattDev)
{
    PACK_DEVICE* pPackDev = pBattDev->pPackDev;
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    // A cell already marked valid is reported without a new measurement, which also avoids the
    // sleep and the switching of the charge line.
    if (pPackDev->bBackupValid) {
        return TRUE;
    }
    if (pPackDev->dwBackupChargeEnable != 0) {
        // The charge switch is opened around the measurement so that the charger does
        // not lift the cell's reading.
        GioDriveLow(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN);
        Sleep(BACKUP_PRESENT_SETTLE_MS);
        BackupGetBatteryVoltage(pPackDev);
        GioDriveHigh(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN);
    } else {
        BackupGetBatteryVoltage(pPackDev);
    }
    return pPackDev->bBackupValid;
}

BOOL BackupSetChargeEnable(BattDevice* pBattDev, DWORD dwEnable)
{
    PACK_DEVICE* pPackDev = pBattDev->pPackDev;
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    // The switch state is kept as 1 or 0: a caller's non-zero value other than 1 (the
    // registry's charging mode is passed as it is) must neither read as "not yet
    // switched" (0xFF) nor switch the line a second time.
    dwEnable = dwEnable ? 1 : 0;
    if (dwEnable == pPackDev->dwBackupChargeEnable) {
        return TRUE;
    }
    if (dwEnable) {
        NKDbgPrintfW(TEXT("[BATT] BackupSetChargeEnable : The backup battery charge started!\r\n"));
        GioDriveHigh(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN);
    } else {
        NKDbgPrintfW(TEXT("[BATT] BackupSetChargeEnable : The backup battery stop charing !\r\n"));
        GioDriveLow(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_EN);
    }
    pPackDev->dwBackupChargeEnable = dwEnable;
    return TRUE;
}

BOOL BackupIsCharging(CHG_DEVICE* pChgDev)
{
    return GioReadLevel(pChgDev->hGpio, GPIO_NUM_BKBAT_CHG_STAT) != 0;
}

void BackupResetFilter(void)
{
    memset(&BackupFilter, 0, sizeof(BackupFilter));
    // Must follow the memset, which would otherwise wipe it. The zeroed dwCurrent makes the next
    // sample the new starting point.
    BackupFilter.dwStartup = BACKUP_STARTUP_RESET;
}
