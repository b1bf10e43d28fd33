// Battery interface.
#include "battif.h"
#include "batt_backup.h"
#include "batt_charger.h"
#include "battdbg.h"
#include "bsp_shared.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\bq27000\\battif"));

// Fixed backup-battery thresholds, percent (the registry thresholds are for the main pack).
#define BACKUP_CRITICAL_PCT 10
#define BACKUP_LOW_PCT 20

CRITICAL_SECTION g_csBattIf;
static BOOL s_bBattIfLock = FALSE;

BOOL OEMBatteryInit(BattDevice* pBattDev)
{
    if (!s_bBattIfLock) {
        InitializeCriticalSection(&g_csBattIf);
        s_bBattIfLock = TRUE;
    }

    // The charger uses the gauge record, the backup monitor both.
    pBattDev->pPackDev = PackInit(pBattDev);
    if (pBattDev->pPackDev == NULL) {
        BATTERR((TEXT("[BATT] OEMBatteryInit() error : pDevice->pPackDev is NULL\r\n")));
        return FALSE;
    }
    if (!BulkADCInit(pBattDev)) {
        BATTERR((TEXT("[BATT] OEMBatteryInit() error : pDevice->pChgDev is NULL\r\n")));
        return FALSE;
    }
    if (!BackupInit(pBattDev)) {
        BATTERR((TEXT("[BATT] OEMBatteryInit() error : OEMBatteryInit returns false!\r\n")));
        return FALSE;
    }
    return TRUE;
}

void OEMBatteryDeinit(BattDevice* pBattDev)
{
    if (pBattDev->pPackDev != NULL) {
        // The ADC client lives in the gauge record: release it before the record goes.
        BackupDeinit(pBattDev);
        PackDeinit(pBattDev->pPackDev);
        pBattDev->pPackDev = NULL;
    }
    if (pBattDev->pChgDev != NULL) {
        BulkADCDeInit(pBattDev->pChgDev);
        pBattDev->pChgDev = NULL;
    }
    if (s_bBattIfLock) {
        DeleteCriticalSection(&g_csBattIf);
        s_bBattIfLock = FALSE;
    }
}

DWORD OEMGetChargerState(BattDevice* pBattDev)
{
    return CHGUpdateStatus(pBattDev);
}

BOOL OEMIsBatteryDetected(BattDevice* pBattDev)
{
    return PackDetectBattery(pBattDev->pPackDev);
}

BOOL OEMGetBatteryStatusEx2(BattDevice* pBattDev, PSYSTEM_POWER_STATUS_EX2 pStatus)
{
    return PackGetBatteryStatusEx2(pBattDev->pPackDev, pStatus);
}

BOOL OEMGetBatteryInfo(PACK_DEVICE* pPackDev, BATTERY_INFO* pInfo)
{
    return PackGetBatteryInfo(pPackDev, pInfo);
}

BOOL OEMGetBatteryInfoEx(PACK_DEVICE* pPackDev, BATTERY_INFO_EX* pInfoEx)
{
    return PackGetBatteryInfoEx(pPackDev, pInfoEx);
}

BOOL OEMGetSerialNumber(PACK_DEVICE* pPackDev, BYTE* pBuffer, DWORD dwLength)
{
    return Battery_GetSerialNumber(pPackDev, pBuffer, dwLength);
}

BOOL OEMSetSerialNumber(PACK_DEVICE* pPackDev, const BYTE* pBuffer, DWORD dwLength)
{
    return PackWriteSerialNumber(pPackDev, pBuffer, dwLength);
}

BOOL OEMModifyGaugingParam(PACK_DEVICE* pPackDev, DWORD dwParam, WORD wValue)
{
    return PackModifyGaugingParam(pPackDev, (BYTE)(dwParam & 0xFF), wValue);
}

BOOL OEMBatteryUpdate(BattDevice* pBattDev)
{
    return TRUE;
}

BOOL OEMIsBackupBatteryPresent(BattDevice* pBattDev)
{
    return BackupCheckPresent(pBattDev);
}

BOOL OEMSetBackupCharging(BattDevice* pBattDev, BOOL bOn)
{
    return BackupSetChargeEnable(pBattDev, bOn);
}

BOOL OEMGetBackupBatteryStatus(BattDevice* pBattDev, PSYSTEM_POWER_STATUS_EX2 pStatus)
{
    DWORD v = BackupGetBatteryVoltage(pBattDev->pPackDev);
    if (v == 0) {
        return FALSE;
    }

    if (pStatus->ACLineStatus == AC_LINE_ONLINE || pBattDev->dwBackupBattChargingMode != 0) {
        // The cell is being charged: report the charge-status line, not the voltage.
        if (BackupIsCharging(pBattDev->pChgDev)) {
            pStatus->BackupBatteryFlag = BATTERY_FLAG_CHARGING;
            pStatus->BackupBatteryLifePercent = 80;
        } else {
            pStatus->BackupBatteryFlag = BATTERY_FLAG_HIGH;
            pStatus->BackupBatteryLifePercent = 100;
        }
    } else {
        DWORD p = BackupGetBatteryLifepercent(pBattDev->pPackDev, v);
        if (p > 100) {
            return FALSE;
        }
        pStatus->BackupBatteryLifePercent = (BYTE)p;
        if (p <= BACKUP_CRITICAL_PCT) {
            pStatus->BackupBatteryFlag = BATTERY_FLAG_CRITICAL;
        } else if (p <= BACKUP_LOW_PCT) {
            pStatus->BackupBatteryFlag = BATTERY_FLAG_LOW;
        } else {
            pStatus->BackupBatteryFlag = BATTERY_FLAG_HIGH;
        }
    }
    pStatus->BackupBatteryVoltage = v;
    return TRUE;
}

BOOL OEMResetBackupBattery(BattDevice* pBattDev)
{
    BackupResetFilter();
    return TRUE;
}

typedef BOOL (*PFN_CHG_SETTER)(CHG_DEVICE* pChgDev);

// The common rule of the mode setters: the charger is programmed only when the mode
// changes. currBattStatus takes the new mode whether or not programming succeeds, so a
// failed setter is not retried while the requested mode stays the same.
static BOOL OEMApplyMode(BattDevice* pBattDev, DWORD dwStatus, PFN_CHG_SETTER pfnSetter, BOOL* pbFailed)
{
    *pbFailed = FALSE;
    EnterCriticalSection(&g_csBattIf);
    if (pBattDev->currBattStatus != dwStatus) {
        pBattDev->currBattStatus = dwStatus;
        *pbFailed = !pfnSetter(pBattDev->pChgDev);
    }
    LeaveCriticalSection(&g_csBattIf);
    return !*pbFailed;
}

BOOL OEMSetACOnly(BattDevice* pBattDev)
{
    BOOL bFailed;
    if (!OEMApplyMode(pBattDev, BATT_STATUS_AC_ONLY, CHGSetAcOnly, &bFailed)) {
        BATTERR((TEXT("[BATT] OEMSetACOnly: CHGSetAcOnly() returns fail!!\r\n")));
        return FALSE;
    }
    return TRUE;
}

BOOL OEMSetACCharging(BattDevice* pBattDev)
{
    BOOL bFailed;
    if (!OEMApplyMode(pBattDev, BATT_STATUS_AC_CHARGING, CHGSetACCharging, &bFailed)) {
        BATTERR((TEXT("[BATT] OEMSetACCharging: CHGSetACCharging() returns fail!!\r\n")));
        return FALSE;
    }
    return TRUE;
}

BOOL OEMSetDischarging(BattDevice* pBattDev)
{
    BOOL bFailed;
    if (!OEMApplyMode(pBattDev, BATT_STATUS_DISCHARGING, CHGSetDischarging, &bFailed)) {
        BATTERR((TEXT("[BATT] OEMSetDischarging: CHGSetDischarging() returns fail!!\r\n")));
        return FALSE;
    }
    return TRUE;
}

BOOL OEMSetUSBHDischarging(BattDevice* pBattDev)
{
    BOOL bFailed;
    if (!OEMApplyMode(pBattDev, BATT_STATUS_USBH_DISCHARGING, CHGSetUSBHDischarging, &bFailed)) {
        BATTERR((TEXT("[BATT] OEMSetUSBHDischarging: CHGSetUSBHDischarging() returns fail!!\r\n")));
        return FALSE;
    }
    return TRUE;
}

BOOL OEMSetUnknownCharger(BattDevice* pBattDev)
{
    BOOL bFailed;
    return OEMApplyMode(pBattDev, BATT_STATUS_UNKNOWN_CHARGER, CHGSetUnknownCharger, &bFailed);
}

BOOL OEMSetUSBCharging(BattDevice* pBattDev, DWORD dwCurrent)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    BOOL bResult = TRUE;
    BOOL bSetterFailed = FALSE;

    EnterCriticalSection(&g_csBattIf);
    if (!(BspArgGetBootStatus() & BOOT_STATUS_BOOT_DONE)) {
        // Not booted yet: leave the charger alone, remember the allowance and make the
        // next evaluation try again.
        BATTMSG(ZONE_INFO, (TEXT("[BATT] OEMSetUSBCharging: The device is not completed boot!!\r\n")));
        pBattDev->currBattStatus = BATT_STATUS_NONE;
        pChgDev->dwUsbCurrent = dwCurrent;
        bResult = FALSE;
    } else if (pBattDev->currBattStatus != BATT_STATUS_USB_CHARGING || pChgDev->dwUsbCurrent != dwCurrent) {
        pBattDev->currBattStatus = BATT_STATUS_USB_CHARGING;
        // A fault or a finished charge comes back as the state code (0x80, 0x10) and
        // counts as success.
        bSetterFailed = !CHGSetUsbCharging(pChgDev, dwCurrent);
        bResult = !bSetterFailed;
    }
    LeaveCriticalSection(&g_csBattIf);

    if (bSetterFailed) {
        BATTERR((TEXT("[BATT] OEMSetUSBCharging: CHGSetUsbCharging() returns fail!!\r\n")));
    }
    return bResult;
}

BOOL OEMSetSuspend(BattDevice* pBattDev)
{
    return CHGSetSuspend(pBattDev);
}

BOOL OEMSetResume(BattDevice* pBattDev)
{
    return CHGSetResume(pBattDev);
}
