// Charging safety window and external-power announcements, both run inside
// g_csCharger on the thread that called CHGUpdateStatus.
#include "batt_charger.h"
#include "batt_pack.h"
#include "battdbg.h"
#include "bsp_shared.h"
#include "minopm.h"

// SafetyTimerSet opens or closes the window in which a charge may run, and CHGNotifyAcPower tells
// the rest of the system when external power comes or goes. CHGUpdateStatus settles chg_state
// first, then calls the announcement, then the timer when the charging flag changed. Both
// functions therefore act on changes, not on every evaluation.
#define FILETIME_UNITS_PER_SECOND 10000000ULL

// A start time of 0 stands for no window, as the release path stores it. An RTC reading of 0 is
// therefore moved to 1, at the cost of one second.
DWORD CHGSafetyStartFromRtc(DWORD dwNow)
{
    return dwNow != 0 ? dwNow : 1;
}

BOOL SafetyTimerSet(CHG_DEVICE* pChgDev, DWORD charging)
{
    if (charging) {
        DWORD hours = (pChgDev->chg_state == CHG_STATE_AC || pChgDev->chg_state == CHG_STATE_WALL_CHARGER)
                          ? CHG_SAFETY_HOURS_AC
                          : CHG_SAFETY_HOURS_OTHER;

        SYSTEMTIME stNow;
        GetLocalTime(&stNow);
        NKDbgPrintfW(TEXT("[BATT] SafetyTimerSet: %d-%d %02d:%02d:%02d + %d hours=> "), stNow.wMonth, stNow.wDay,
                     stNow.wHour, stNow.wMinute, stNow.wSecond, hours);

        FILETIME ft;
        SystemTimeToFileTime(&stNow, &ft);
        ULARGE_INTEGER t;
        t.u.LowPart = ft.dwLowDateTime;
        t.u.HighPart = ft.dwHighDateTime;
        t.QuadPart -= t.QuadPart % FILETIME_UNITS_PER_SECOND;
        t.QuadPart += (ULONGLONG)hours * 3600ULL * FILETIME_UNITS_PER_SECOND;
        ft.dwLowDateTime = t.u.LowPart;
        ft.dwHighDateTime = t.u.HighPart;
        SYSTEMTIME stEnd = {};
        FileTimeToSystemTime(&ft, &stEnd);
        NKDbgPrintfW(TEXT(" %d-%d %02d:%02d:%02d\r\n"), stEnd.wMonth, stEnd.wDay, stEnd.wHour, stEnd.wMinute,
                     stEnd.wSecond);

        pChgDev->bSafetyTimeout = FALSE;

        // Marks the end of the window with the notification system; it names no
        // application and no user notification.
        CE_NOTIFICATION_TRIGGER trigger = {};
        trigger.dwSize = sizeof(trigger);
        trigger.dwType = CNT_TIME;
        trigger.dwEvent = 0;
        trigger.lpszApplication = NULL;
        trigger.lpszArguments = NULL;
        trigger.stStartTime = stEnd;
        pChgDev->hSafetyNotify = CeSetUserNotificationEx(pChgDev->hSafetyNotify, &trigger, NULL);

        DWORD now = RtcGetSystemTimeSeconds();
        pChgDev->dwChgStartSec = now;
        DWORD dwWindowStart = CHGSafetyStartFromRtc(now);
        // A PC that sleeps and wakes does not give the charge a new window: on the same
        // connection the charge continues the window it had (and a clock set back
        // since is handled by the window's supervision as for any window).
        if (pChgDev->dwKeptSafetyHours != 0 && pChgDev->dwSourceState == CHG_STATE_USB) {
            hours = pChgDev->dwKeptSafetyHours;
            dwWindowStart = pChgDev->dwKeptSafetyStartSec;
            NKDbgPrintfW(TEXT("[BATT] SafetyTimerSet: the charge on this USB connection continues its window\r\n"));
        }
        pChgDev->dwKeptSafetyStartSec = 0;
        pChgDev->dwKeptSafetyHours = 0;
        // A clock set back since the stop gives 0, as the window's own measure does.
        BattCeLogEvent(BATT_CELOG_CHARGE_START, now >= pChgDev->dwChgStopSec ? now - pChgDev->dwChgStopSec : 0);

        pChgDev->dwSafetyHours = hours;
        pChgDev->dwSafetyStartSec = dwWindowStart;
        return TRUE;
    }

    if (pChgDev->hSafetyNotify != NULL) {
        CeClearUserNotification(pChgDev->hSafetyNotify);
        pChgDev->hSafetyNotify = NULL;
    }
    DWORD now = RtcGetSystemTimeSeconds();
    pChgDev->dwChgStopSec = now;
    BattCeLogEvent(BATT_CELOG_CHARGE_STOP, now >= pChgDev->dwChgStartSec ? now - pChgDev->dwChgStartSec : 0);
    NKDbgPrintfW(TEXT("[BATT] SafetyTimerSet: Release safety timer!\r\n"));
    // A charge on a PC that stops while the PC stays connected (a bus suspend, or the
    // window's own end) keeps its window for the rest of the connection.
    if (pChgDev->dwSourceState == CHG_STATE_USB && pChgDev->dwSafetyHours != 0) {
        pChgDev->dwKeptSafetyStartSec = pChgDev->dwSafetyStartSec;
        pChgDev->dwKeptSafetyHours = pChgDev->dwSafetyHours;
    }
    pChgDev->dwSafetyStartSec = 0;
    pChgDev->dwSafetyHours = 0;
    return TRUE;
}

static BOOL ChgStateIsExternalPower(DWORD state)
{
    switch (state) {
    case CHG_STATE_AC:
    case CHG_STATE_USB:
    case CHG_STATE_AC_ONLY:
    case CHG_STATE_EOC:
    case CHG_STATE_WALL_CHARGER:
    case CHG_STATE_UNKNOWN_CHARGER:
        return TRUE;
    // Discharging, feeding a USB device and a charger fault all count as no external power.
    default:
        return FALSE;
    }
}

void CHGNotifyAcPower(CHG_DEVICE* pChgDev)
{
    DWORD online = ChgStateIsExternalPower(pChgDev->chg_state) ? 1 : 0;
    // Repeated evaluations in the same condition end here, so each change is announced once.
    if (online == pChgDev->bAcOnline) {
        return;
    }
    pChgDev->bAcOnline = online;

    if (online) {
        NKDbgPrintfW(TEXT("[BATT] NOTIFICATION_EVENT_ON_AC_POWER\r\n"));
        // The opposite event is reset first, so the two are not left signalled together.
        ResetEvent(pChgDev->hAcOffEvent);
        SetEvent(pChgDev->hAcOnEvent);
        SetMinOpm(MINOPM_USER_BATTERY, MINOPM_BATTERY_EXT_POWER);
        BspArgSetBootStatus(BspArgGetBootStatus() | BOOT_STATUS_EXT_POWER);
        // The notification is skipped while the window manager is not up, but the events, the
        // performance request and the boot flag are already set.
        if (IsAPIReady(SH_WMGR)) {
            CeEventHasOccurred(NOTIFICATION_EVENT_ON_AC_POWER, NULL);
        }
    } else {
        NKDbgPrintfW(TEXT("[BATT] NOTIFICATION_EVENT_OFF_AC_POWER\r\n"));
        ResetEvent(pChgDev->hAcOnEvent);
        SetEvent(pChgDev->hAcOffEvent);
        ReleaseMinOpm(MINOPM_USER_BATTERY);
        BspArgSetBootStatus(BspArgGetBootStatus() & ~(DWORD)BOOT_STATUS_EXT_POWER);
        if (IsAPIReady(SH_WMGR)) {
            CeEventHasOccurred(NOTIFICATION_EVENT_OFF_AC_POWER, NULL);
        }
    }

    WCHAR szState[32];
    DWORD dwFlags = 0;
    // When the system is not fully on, the change is passed to the power manager as a button
    // press, a user activity.
    if (GetSystemPowerState(szState, 32, &dwFlags) == ERROR_SUCCESS && !(dwFlags & POWER_STATE_ON)) {
        PowerPolicyNotify(PPN_APPBUTTONPRESSED, 0);
    }

    // Wakes the pack's polling so the battery status follows the new source without waiting for
    // the next period.
    if (pChgDev->pPackDev != NULL && pChgDev->pPackDev->hPollResetEvent != NULL) {
        SetEvent(pChgDev->pPackDev->hPollResetEvent);
    }
}
