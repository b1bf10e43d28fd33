// Device policy: the vendor request handler.
//
// Applications read and change the battery policy through these requests: thresholds,
// the warning-LED switch, USB high-power and backup charging, battery information,
// the serial number and the gauging parameters. Callers' buffers are reached only
// through guarded copies, within the lengths the caller gave: a buffer that cannot be
// read or written is answered like a missing one (ERROR_INVALID_PARAMETER), and the
// gauge operations work on local copies of bounded size. The handler takes no lock;
// its stores to the context are single 32-bit stores.
#include <string.h>

#include "batt_charger.h"
#include "batt_pack.h"
#include "batt_pdd.h"
#include "battdbg.h"
#include "battif.h"
#include "gpio_client.h"
#include "battapi.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_pdd"));

#define BATTERY_INFO_TAG 0x4E  // 'N'
// A serial number is at most 31 characters (block B) or 9 bytes (a date code and its
// terminator): this much of a caller's buffer is ever read or written.
#define SERIAL_BUFFER_SIZE 32

// The error header alone, on a line of its own.
#define BATTERR_HEADER_ONLY()             \
    do {                                  \
        BATT_ERROR_PREFIX();              \
        NKDbgPrintfW(TEXT("\r\n"));       \
    } while (0)

static BOOL ReadCaller(void* pLocal, const void* pCaller, DWORD cb)
{
    return pCaller != NULL && CeSafeCopyMemory(pLocal, pCaller, cb);
}

static BOOL WriteCaller(void* pCaller, const void* pLocal, DWORD cb)
{
    return pCaller != NULL && CeSafeCopyMemory(pCaller, pLocal, cb);
}

// A setting the vendor requests persist, and the message printed (after the error
// header) when its write fails.
typedef struct {
    LPCWSTR pszName;
    DWORD dwValue;
    LPCWSTR pszFailure;
} PERSIST_VALUE;

// Writes REG_DWORD values under the driver key in order and flushes them together. The
// key is opened, never created; the first failed write ends it (nothing is flushed).
static DWORD PersistDwords(const PERSIST_VALUE* pValues, DWORD dwCount)
{
    HKEY hKey = NULL;

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        BATTERRMSG(ZONE_ERROR, (TEXT("BatteryPddIOControl: RegOpenKeyEx failed\r\n")));
        return ERROR_FUNCTION_FAILED;
    }
    for (DWORD i = 0; i < dwCount; i++) {
        DWORD dwValue = pValues[i].dwValue;
        if (RegSetValueExW(hKey, pValues[i].pszName, 0, REG_DWORD, (const BYTE*)&dwValue, sizeof(dwValue)) !=
            ERROR_SUCCESS) {
            BATTERR((TEXT("%s"), pValues[i].pszFailure));
            RegCloseKey(hKey);
            return ERROR_FUNCTION_FAILED;
        }
    }
    RegFlushKey(hKey);
    RegCloseKey(hKey);
    return ERROR_SUCCESS;
}

static DWORD SetThresholds(BattDevice* pDev, PBYTE pInBuf, DWORD dwInBufSize)
{
    WORD wThd[2];

    if (dwInBufSize != sizeof(wThd) || !ReadCaller(wThd, pInBuf, sizeof(wThd))) {
        BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD : INVALID_PARAMETER\r\n")));
        return ERROR_INVALID_PARAMETER;
    }
    // In effect at once, whatever happens to the registry below.
    pDev->dwBattLowThd = wThd[0];
    pDev->dwBattCriticalThd = wThd[1];

    const PERSIST_VALUE thresholds[2] = {
        {BATT_REG_LOW_THRESHOLD, pDev->dwBattLowThd, TEXT("[BATT] MedState :  seting error\r\n")},
        {BATT_REG_CRITICAL_THRESHOLD, pDev->dwBattCriticalThd, TEXT("[BATT] LowState : setting error\r\n")},
    };
    return PersistDwords(thresholds, 2);
}

// Fills the caller's 72- or 104-byte buffer with the battery information record. The
// extended record carries the policy's own fields also when the gauge failed.
static DWORD GetBatteryInfo(BattDevice* pDev, PBYTE pOutBuf, DWORD dwOutBufSize)
{
    DWORD dwResult = ERROR_SUCCESS;

    if (pOutBuf == NULL || dwOutBufSize == 0) {
        BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : INVALID_PARAMETER\r\n")));
        return ERROR_INVALID_PARAMETER;
    }
    if (dwOutBufSize == sizeof(BATTERY_INFO)) {
        BATTERY_INFO info;
        memset(&info, 0, sizeof(info));
        if (!OEMGetBatteryInfo(pDev->pPackDev, &info)) {
            BATTERR((TEXT("[BATT] OEMGetBatteryInfo() return failed!\r\n")));
            dwResult = ERROR_FUNCTION_FAILED;
        }
        if (!WriteCaller(pOutBuf, &info, sizeof(info))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        return dwResult;
    }
    if (dwOutBufSize == sizeof(BATTERY_INFO_EX)) {
        BATTERY_INFO_EX infoEx;
        memset(&infoEx, 0, sizeof(infoEx));
        if (!OEMGetBatteryInfoEx(pDev->pPackDev, &infoEx)) {
            BATTERR((TEXT("[BATT] OEMGetBatteryInfo() return failed!\r\n")));
            dwResult = ERROR_FUNCTION_FAILED;
        }
        infoEx.bACLineStatus = pDev->powerStatus.ACLineStatus;
        infoEx.bBatteryFlag = pDev->powerStatus.BatteryFlag;
        infoEx.dwFaultReason = pDev->pChgDev != NULL ? pDev->pChgDev->dwFaultFlags : 0;
        infoEx.bBackupBatteryFlag = pDev->powerStatus.BackupBatteryFlag;
        infoEx.cInfoTag = BATTERY_INFO_TAG;
        infoEx.wBackupBatteryVoltage = (WORD)(pDev->powerStatus.BackupBatteryVoltage & 0xFFFF);
        if (!WriteCaller(pOutBuf, &infoEx, sizeof(infoEx))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        return dwResult;
    }
    BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : OutBufLen : INVALID_PARAMETER\r\n")));
    return ERROR_INVALID_PARAMETER;
}

// The serial number is read into a bounded local copy of the caller's buffer, so that
// the bytes the gauge leaves alone come back as the caller had them.
static DWORD GetSerialNumber(BattDevice* pDev, PBYTE pOutBuf, DWORD dwOutBufSize)
{
    BYTE bSerial[SERIAL_BUFFER_SIZE];
    DWORD cb = dwOutBufSize < sizeof(bSerial) ? dwOutBufSize : (DWORD)sizeof(bSerial);

    if (dwOutBufSize == 0 || !ReadCaller(bSerial, pOutBuf, cb)) {
        BATTERR_HEADER_ONLY();
        return ERROR_INVALID_PARAMETER;
    }
    if (!OEMGetSerialNumber(pDev->pPackDev, bSerial, cb)) {
        return ERROR_FUNCTION_FAILED;
    }
    if (!WriteCaller(pOutBuf, bSerial, cb)) {
        BATTERR_HEADER_ONLY();
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Only the bytes a serial number can use are read from the caller; the caller's length
// still goes to the gauge, which refuses a length it cannot store.
static DWORD SetSerialNumber(BattDevice* pDev, PBYTE pInBuf, DWORD dwInBufSize)
{
    BYTE bSerial[SERIAL_BUFFER_SIZE];
    DWORD cb = dwInBufSize < sizeof(bSerial) ? dwInBufSize : (DWORD)sizeof(bSerial);

    memset(bSerial, 0, sizeof(bSerial));
    if (dwInBufSize == 0 || !ReadCaller(bSerial, pInBuf, cb)) {
        BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER : INVALID_PARAMETER\r\n")));
        return ERROR_INVALID_PARAMETER;
    }
    if (!OEMSetSerialNumber(pDev->pPackDev, bSerial, dwInBufSize)) {
        return ERROR_FUNCTION_FAILED;
    }
    return ERROR_SUCCESS;
}

DWORD BatteryPddIOControl(DWORD hOpenContext, DWORD dwIoControlCode, PBYTE pInBuf, DWORD dwInBufSize,
                          PBYTE pOutBuf, DWORD dwOutBufSize, PDWORD pdwBytesTransferred)
{
    BattDevice* pDev = pBattDev;
    DWORD dwValue = 0;
    WORD wValue = 0;

    (void)hOpenContext;
    (void)pdwBytesTransferred;  // never written

    if (pDev == NULL) {
        return ERROR_FUNCTION_FAILED;
    }

    switch (dwIoControlCode) {
    case BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED:
        if (dwInBufSize != sizeof(DWORD) || !ReadCaller(&dwValue, pInBuf, sizeof(dwValue))) {
            BATTERR_HEADER_ONLY();
            return ERROR_INVALID_PARAMETER;
        }
        pDev->dwBackupBattChargingMode = dwValue != 0 ? 1 : 0;
        BATTMSG_ALWAYS((TEXT("[BATT] BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED : Backup battery charging %s\r\n"),
                        pDev->dwBackupBattChargingMode ? TEXT("Enabled") : TEXT("Disabled")));
        OEMSetBackupCharging(pDev, pDev->dwBackupBattChargingMode);
        return ERROR_SUCCESS;

    case BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED:
        if (dwInBufSize != sizeof(DWORD) || !ReadCaller(&dwValue, pInBuf, sizeof(dwValue))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        if (dwValue == 0) {
            pDev->dwUsbHiPowerCurrent = 0;
        } else if (dwValue == 1) {
            pDev->dwUsbHiPowerCurrent = USB_HIGH_POWER_MA;
        } else {
            BATTERR((TEXT("[BATT] USB hipower mode registry value failed :%x\r\n"), dwValue));
            return ERROR_FUNCTION_FAILED;
        }
        // A PC that suspended its bus allows no current: high-power charging switched on
        // meanwhile takes effect when the bus resumes, not before (the handheld would
        // draw 500 mA from a bus that gives nothing and take itself for powered).
        if (pDev->dwUsbHiPowerCurrent != 0 && UsbPcBusSuspended()) {
            BATTMSG(ZONE_INFO, (TEXT("[BATT] USB bus suspended: high-power charging waits for the resume\r\n")));
            return ERROR_SUCCESS;
        }
        OEMSetUSBCharging(pDev, pDev->dwUsbHiPowerCurrent);
        return ERROR_SUCCESS;

    case BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD: {
        WORD wThd[2];
        wThd[0] = (WORD)pDev->dwBattLowThd;
        wThd[1] = (WORD)pDev->dwBattCriticalThd;
        if (dwOutBufSize != sizeof(wThd) || !WriteCaller(pOutBuf, wThd, sizeof(wThd))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        return ERROR_SUCCESS;
    }

    case BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD:
        return SetThresholds(pDev, pInBuf, dwInBufSize);

    case BATTERY_PDD_IOCTL_GET_BATTERY_INFO:
        return GetBatteryInfo(pDev, pOutBuf, dwOutBufSize);

    case BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR:
        dwValue = pDev->dwWarningLed;
        if (dwOutBufSize != sizeof(DWORD) || !WriteCaller(pOutBuf, &dwValue, sizeof(dwValue))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        BATTMSG_ALWAYS((TEXT("[BATT] Battery get Led Indicator : %d\r\n"), (int)dwValue));
        return ERROR_SUCCESS;

    case BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR:
        if (dwInBufSize != sizeof(DWORD) || !ReadCaller(&dwValue, pInBuf, sizeof(dwValue))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        pDev->dwWarningLed = dwValue;
        BATTMSG_ALWAYS((TEXT("[BATT] Battery set Led Indicator : %d\r\n"), (int)dwValue));
        {
            const PERSIST_VALUE led = {BATT_REG_WARNING_LED, dwValue, TEXT("[BATT] WarningLed :  seting error\r\n")};
            return PersistDwords(&led, 1);
        }

    case BATTERY_PDD_IOCTL_SET_LINE172_HIGH:
        GioDriveHigh(pDev->pChgDev != NULL ? pDev->pChgDev->hGpio : NULL, GPIO_NUM_LINE172);
        return ERROR_SUCCESS;

    case BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER:
        return GetSerialNumber(pDev, pOutBuf, dwOutBufSize);

    case BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER:
        return SetSerialNumber(pDev, pInBuf, dwInBufSize);

    case BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM:
        // The new value travels in the output buffer; nothing is written back.
        if (dwInBufSize < sizeof(DWORD) || dwOutBufSize < sizeof(WORD) ||
            !ReadCaller(&dwValue, pInBuf, sizeof(dwValue)) || !ReadCaller(&wValue, pOutBuf, sizeof(wValue))) {
            BATTERR((TEXT("[BATT] BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM : INVALID_PARAMETER\r\n")));
            return ERROR_INVALID_PARAMETER;
        }
        if (!OEMModifyGaugingParam(pDev->pPackDev, dwValue & 0xFF, wValue)) {
            return ERROR_FUNCTION_FAILED;
        }
        return ERROR_SUCCESS;

    case IOCTL_PSL_NOTIFY:
        return ERROR_SUCCESS;

    default:
        BATTMSG_ALWAYS((TEXT("[BATT] BatteryPddIOControl: INVALID_IOCTL : %x\r\n"), dwIoControlCode));
        return ERROR_NOT_SUPPORTED;
    }
}
