// Device policy: the status evaluation. One pass reads the charger state, puts the
// charger into the mode that state calls for, decides ACLineStatus, BatteryFlag and the
// LED, signals the named level events, fills the gauge and backup fields, and tells the
// caller whether anything changed. The frame serialises evaluations (csBatteryLock).
#include <string.h>

#include "batt_charger.h"
#include "batt_pdd.h"
#include "batt_service.h"
#include "battdbg.h"
#include "battif.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_pdd"));

#define BATT_LEVEL_VERY_LOW 1
#define BATT_LEVEL_LOW 2
#define BATT_LEVEL_HIGH 3

#define WALL_CHARGER_MA 1500

// The charge-mode row of the evaluation for one charger state: the setter to run, the
// line status it gives and what it shows on success.
static BYTE ApplyChargeMode(BattDevice* pDev, DWORD s)
{
    SYSTEM_POWER_STATUS_EX2* pStatus = &pDev->powerStatus;
    BYTE online = 0;

    switch (s) {
    case CHG_STATE_AC_ONLY:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] AC Only mode\r\n")));
        online = 1;
        // Right after a resume the charger is left alone for a few evaluations.
        if (pDev->dwSkipMeasCount == 0 && OEMSetACOnly(pDev) && pDev->prevBattStatus != BATT_STATUS_RESUMED) {
            SetLedIndicator(LED_GREEN_RED_TOGGLE);
            pStatus->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        }
        pStatus->BatteryChemistry = BATTERY_CHEMISTRY_UNKNOWN;
        break;

    case CHG_STATE_EOC:
        online = 1;
        SetLedIndicator(LED_GREEN);
        pStatus->BatteryFlag = BATTERY_FLAG_HIGH;
        break;

    case CHG_STATE_AC:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] AC mode\r\n")));
        online = 1;
        if (OEMSetACCharging(pDev)) {
            SetLedIndicator(LED_RED);
            pStatus->BatteryFlag = BATTERY_FLAG_CHARGING;
        }
        break;

    case CHG_STATE_USB:
        if (pDev->dwUsbHiPowerCurrent != 0) {
            BATTMSG(ZONE_INFO, (TEXT("[BATT] USB Charge mode\r\n")));
            DWORD dwAllowance = pDev->pChgDev->dwUsbCurrent;
            // The allowance is "none known" (0xFF) until the USB connection sets one.
            if (OEMSetUSBCharging(pDev, dwAllowance) && dwAllowance != CHG_UNKNOWN &&
                dwAllowance >= USB_HIGH_POWER_MA) {
                online = 1;
                SetLedIndicator(LED_RED);
                pStatus->BatteryFlag = BATTERY_FLAG_CHARGING;
            }
        } else if (OEMSetUSBCharging(pDev, 0)) {
            BATTMSG(ZONE_INFO, (TEXT("[BATT] USB cable connected but it set to charging disable\r\n")));
        }
        break;

    case CHG_STATE_WALL_CHARGER:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Wall charger mode\r\n")));
        online = 1;
        if (OEMSetUSBCharging(pDev, WALL_CHARGER_MA)) {
            SetLedIndicator(LED_RED);
            pStatus->BatteryFlag = BATTERY_FLAG_CHARGING;
        }
        break;

    case CHG_STATE_FAULT:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Fault\r\n")));
        online = 1;
        // Shown from the second fault evaluation in a row on.
        if (pDev->prevBattStatus == BATT_STATUS_FAULT) {
            SetLedIndicator(LED_GREEN_RED_TOGGLE);
            pStatus->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        }
        pDev->currBattStatus = BATT_STATUS_FAULT;
        break;

    case CHG_STATE_USB_HOST:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery usb host mode\r\n")));
        OEMSetUSBHDischarging(pDev);
        break;

    case CHG_STATE_UNKNOWN_CHARGER:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery charger unknown mode\r\n")));
        online = 1;
        if (OEMSetUnknownCharger(pDev)) {
            SetLedIndicator(LED_OFF);
        }
        break;

    case CHG_STATE_DISCHARGING:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery discharging mode\r\n")));
        OEMSetDischarging(pDev);
        break;

    default:
        BATTMSG(ZONE_INFO, (TEXT("[BATT] charger state : %x\r\n"), s));
        break;
    }
    return online;
}

BOOL BatteryPDDGetStatus(PSYSTEM_POWER_STATUS_EX2 pBuffer, LPBOOL pfChanged)
{
    BattDevice* pDev = pBattDev;
    if (pDev == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDGetStatus: Battery device does not allocated!\r\n")));
        return FALSE;
    }
    SYSTEM_POWER_STATUS_EX2* pStatus = &pDev->powerStatus;
    CHG_DEVICE* pChgDev = pDev->pChgDev;

    // A missed line interrupt is caught here: the workers debounce and act.
    if (IsLowBattery(pChgDev)) {
        SetEvent(pDev->hLowMainIntrEvent);
    }
    if (IsBattDoorOpen(pChgDev)) {
        SetEvent(pDev->hDoorIntrEvent);
    }

    DWORD s = OEMGetChargerState(pDev);
    pStatus->BatteryChemistry = BATTERY_CHEMISTRY_LION;
    BATTMSG(ZONE_INFO, (TEXT("[BATT]BatteryPDDGetStatus: chg_mode: %x\r\n"), s));

    BYTE online = ApplyChargeMode(pDev, s);
    UpdateBattStatus(pDev);

    if (online != pStatus->ACLineStatus) {
        BATTMSG(ZONE_INFO,
                (TEXT("[BATT]AC_LINE status change : %s\r\n"), online ? TEXT("ON-LINE") : TEXT("OFF-LINE")));
        pStatus->ACLineStatus = online;
        OEMBatteryUpdate(pDev);
    }

    if (!OEMIsBatteryDetected(pDev)) {
        // No pack answers: external power, no battery; the gauge fields keep their values.
        pStatus->ACLineStatus = AC_LINE_ONLINE;
        pStatus->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        if (s == CHG_STATE_DISCHARGING) {
            SetLedIndicator(LED_OFF);
        }
    } else {
        // A charge the charger ended is a full pack. One ended by the safety window is
        // not: the gauge's percentage stands. A gauge call that failed on a lost reading
        // may have written a fresh percentage before it failed; the pack is full all the
        // same, so the full percentage is kept then too (the published value would
        // otherwise drop from 100 to the gauge's figure and back at every lost read).
        BOOL bGauge = OEMGetBatteryStatusEx2(pDev, pStatus);
        if (s == CHG_STATE_EOC && !pChgDev->bSafetyTimeout) {
            pStatus->BatteryLifePercent = 100;
        }
        if (bGauge && pStatus->BatteryLifePercent != pBuffer->BatteryLifePercent && online == 0) {
            NKDbgPrintfW(TEXT(" Battery gage capacity remaining is %d \r\n"), pStatus->BatteryLifePercent);
        }

        if (online) {
            // An unknown charger keeps its mode while the pack stops answering and comes
            // back, so its setter does not run again and sets no flag: a "no battery" left
            // from such a pass gives way to the pack's level once the pack answers.
            if (s == CHG_STATE_UNKNOWN_CHARGER && pStatus->BatteryFlag == BATTERY_FLAG_NO_BATTERY) {
                if (pStatus->BatteryLifePercent <= pDev->dwBattCriticalThd) {
                    pStatus->BatteryFlag = BATTERY_FLAG_CRITICAL;
                } else if (pStatus->BatteryLifePercent <= pDev->dwBattLowThd) {
                    pStatus->BatteryFlag = BATTERY_FLAG_LOW;
                } else {
                    pStatus->BatteryFlag = BATTERY_FLAG_HIGH;
                }
            }
            SetBattLevelEvent(pDev, BATT_LEVEL_HIGH);
            CheckSafetyTimer(pDev);
        } else if (pStatus->BatteryLifePercent <= pDev->dwBattCriticalThd) {
            pStatus->BatteryFlag = BATTERY_FLAG_CRITICAL;
            SetBattLevelEvent(pDev, BATT_LEVEL_VERY_LOW);
            if (pDev->dwWarningLed == 1) {
                SetLedIndicator(LED_RED_BLINK);
            }
        } else if (pStatus->BatteryLifePercent <= pDev->dwBattLowThd) {
            pStatus->BatteryFlag = BATTERY_FLAG_LOW;
            SetBattLevelEvent(pDev, BATT_LEVEL_LOW);
            if (pDev->dwWarningLed == 1) {
                SetLedIndicator(LED_RED);
            }
        } else {
            SetBattLevelEvent(pDev, BATT_LEVEL_HIGH);
            pStatus->BatteryFlag = BATTERY_FLAG_HIGH;
            SetLedIndicator(LED_OFF);
        }
    }

    OEMSetBackupCharging(pDev, pDev->dwBackupBattChargingMode != 0 || online == 1);
    if (!OEMIsBackupBatteryPresent(pDev)) {
        pStatus->BackupBatteryFlag = BATTERY_FLAG_UNKNOWN;
        pStatus->BackupBatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
        pStatus->BackupBatteryVoltage = 0;
    } else if (OEMGetBackupBatteryStatus(pDev, pStatus) &&
               pStatus->BackupBatteryLifePercent != pBuffer->BackupBatteryLifePercent && online == 0) {
        NKDbgPrintfW(TEXT(" Backup battery gage capacity remaining is %d \r\n"), pStatus->BackupBatteryLifePercent);
    }

    if (memcmp(pStatus, pBuffer, sizeof(SYSTEM_POWER_STATUS_EX2)) != 0) {
        BATTMSG(ZONE_INFO, (TEXT("Some Battery parameters changed !!\r\n")));
        if (pfChanged != NULL) {
            *pfChanged = TRUE;
        }
        memcpy(pBuffer, pStatus, sizeof(SYSTEM_POWER_STATUS_EX2));
    } else if (pfChanged != NULL) {
        *pfChanged = FALSE;
    }
    // The history gets the status as published, after every pass: a service started
    // while the status stands still has it too, and each change of the published line
    // status (not the flips within a pass) is recorded once. The service may be
    // stopped by its settings watcher at any moment: the copy is made under the
    // history writer's lock, which also guards the service record.
    BattService_PostStatus(pDev, pStatus);

    BATTMSG(ZONE_INFO, (TEXT("[BATT] bf_thresholdcritical: %d\r\n"), pDev->dwBattCriticalThd));
    BATTMSG(ZONE_INFO, (TEXT("[BATT] bf_thresholdlow: %d\r\n"), pDev->dwBattLowThd));
    BATTMSG(ZONE_INFO, (TEXT("[BATT] ACLineStatus: %d\r\n"), pStatus->ACLineStatus));
    BATTMSG(ZONE_INFO, (TEXT("[BATT] BatteryLifePercent: %d\r\n"), pStatus->BatteryLifePercent));
    BATTMSG(ZONE_INFO, (TEXT("[BATT] BatteryFlag: %d\r\n"), pStatus->BatteryFlag));

    pDev->bMeasReady = TRUE;
    if (pDev->dwSkipMeasCount != 0) {
        pDev->dwSkipMeasCount--;
    }
    return TRUE;
}

// Prints a message chosen by the pair of previous and current status, then makes the current
// status the previous one. Pairs without a text of their own pass silently, but the status still
// moves on.
void UpdateBattStatus(BattDevice* pDev)
{
    DWORD prev = pDev->prevBattStatus;
    DWORD curr = pDev->currBattStatus;
    BATTMSG(ZONE_INFO, (TEXT("[BATT] UpdateBattStatus: prev: %x, current: %x\r\n"), prev, curr));
    if (prev == curr) {
        return;
    }

    LPCWSTR pszMessage = NULL;
    switch (prev) {
    case BATT_STATUS_AC_CHARGING:
        if (curr == BATT_STATUS_USB_CHARGING) {
            pszMessage = TEXT("AC out. Use USB charge\r\n");
        } else if (curr == BATT_STATUS_DISCHARGING) {
            pszMessage = TEXT("AC out. Use battery \r\n");
        }
        break;
    case BATT_STATUS_USB_CHARGING:
        if (curr == BATT_STATUS_AC_CHARGING) {
            pszMessage = TEXT("Stop battery supply power. AC in\r\n");
        } else if (curr == BATT_STATUS_DISCHARGING) {
            pszMessage = TEXT("USB out. Use battery \r\n");
        }
        break;
    case BATT_STATUS_RESUMED:
        if (curr == BATT_STATUS_AC_CHARGING) {
            pszMessage = TEXT("After resume, still AC in \r\n");
        } else if (curr == BATT_STATUS_USB_CHARGING) {
            pszMessage = TEXT("After resume, still USB in \r\n");
        } else if (curr == BATT_STATUS_DISCHARGING) {
            pszMessage = TEXT("After resume, still BATT supply power \r\n");
        }
        break;
    case BATT_STATUS_DISCHARGING:
    case BATT_STATUS_UNKNOWN_CHARGER:
        if (curr == BATT_STATUS_AC_CHARGING) {
            pszMessage = TEXT("Stop battery supply power. AC in\r\n");
        } else if (curr == BATT_STATUS_USB_CHARGING) {
            pszMessage = TEXT("Stop battery supply power. USB in\r\n");
        }
        break;
    // Reached for example when leaving a fault, as FAULT has no case above.
    default:
        pszMessage = TEXT("[BATT]UpdateBattStatus: Unknown previous status \r\n");
        break;
    }
    if (pszMessage != NULL) {
        NKDbgPrintfW(TEXT("%s"), pszMessage);
    }
    pDev->prevBattStatus = curr;
}

// Signals a level once, on the change to it; repeated calls with the same level return early. The
// level is stored before its name is looked up, so an unlisted value is remembered but signals
// nothing.
void SetBattLevelEvent(BattDevice* pDev, DWORD dwLevel)
{
    if (dwLevel == pDev->dwBattLevel) {
        return;
    }
    pDev->dwBattLevel = dwLevel;

    LPCWSTR pszName = NULL;
    switch (dwLevel) {
    case BATT_LEVEL_VERY_LOW: pszName = TEXT("Battery_Very_Low"); break;
    case BATT_LEVEL_LOW: pszName = TEXT("Battery_Low"); break;
    case BATT_LEVEL_HIGH: pszName = TEXT("Battery_High"); break;
    default: return;
    }
    // The very-low level signals two events; for the others the second slot is NULL and ends the
    // loop after one.
    LPCWSTR names[2] = {pszName, dwLevel == BATT_LEVEL_VERY_LOW ? TEXT("Battery_Very_Low_WorkAround") : NULL};
    for (DWORD i = 0; i < 2 && names[i] != NULL; i++) {
        // Opens the event if the name already exists, otherwise creates an auto-reset one. A named
        // event lasts only while some handle to it is open, so a listener must already hold its
        // own handle to see the signal after CloseHandle.
        HANDLE hEvent = CreateEventW(NULL, FALSE, FALSE, names[i]);
        if (hEvent != NULL) {
            SetEvent(hEvent);
            CloseHandle(hEvent);
        }
    }
}
