// Driver frame: the battery usage stopwatch behind IOCTL_BATTERY_GETLIFETIMEINFO. It
// runs while the device is on battery power, restarts at every status change and keeps
// the time of that change; a clock change moves the change time with the clock. All of
// it runs under csBatteryLock. Durations are tick-count differences modulo 2^32, so a
// run shorter than about 49.7 days is measured correctly across a counter wrap.
#include <string.h>

#include "battfrm.h"

static BOOL fUsageRunning = FALSE;
static DWORD dwUsageStartTick = 0;
static DWORD dwUsageMs = 0;
static DWORD dwPreviousUsageMs = 0;
static ULONGLONG ftLastChange = 0;  // local FILETIME; 0 means never set
static BOOL fOnAC = FALSE;

void UsageReset(void)
{
    fUsageRunning = FALSE;
    dwUsageStartTick = 0;
    dwUsageMs = 0;
    dwPreviousUsageMs = 0;
    ftLastChange = 0;
    fOnAC = FALSE;
}

void UsageStopwatch(BOOL fStart, BOOL fReset)
{
    if (fReset) {
        DWORD dwOldPrevious = dwPreviousUsageMs;
        dwPreviousUsageMs = dwUsageMs;
        if (fUsageRunning) {
            dwPreviousUsageMs += GetTickCount() - dwUsageStartTick;
        }
        dwUsageMs = 0;
        // A change with no battery use in between keeps the previous figure.
        if (dwPreviousUsageMs == 0) {
            dwPreviousUsageMs = dwOldPrevious;
        }
    }
    if (fStart) {
        if (!fUsageRunning || fReset) {
            dwUsageStartTick = GetTickCount();
            fUsageRunning = TRUE;
        }
    } else if (fUsageRunning) {
        dwUsageMs += GetTickCount() - dwUsageStartTick;
        fUsageRunning = FALSE;
    }
}

void UsageAccountingStep(BYTE bACLineStatus, BOOL fChanged)
{
    BOOL fNowOnAC = bACLineStatus != 0;
    if (fNowOnAC && !fOnAC) {
        fOnAC = TRUE;
        UsageStopwatch(FALSE, FALSE);
    } else if (!fNowOnAC && fOnAC) {
        fOnAC = FALSE;
        if (!fUsageRunning) {
            dwUsageStartTick = GetTickCount();
            fUsageRunning = TRUE;
        }
    }
    if (fChanged || ftLastChange == 0) {
        SYSTEMTIME st;
        FILETIME ft;
        GetLocalTime(&st);
        SystemTimeToFileTime(&st, &ft);
        ftLastChange = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
        UsageStopwatch(!fOnAC, TRUE);
    }
}

void UsageResume(void)
{
    UsageStopwatch(FALSE, FALSE);
    UsageStopwatch(TRUE, FALSE);
}

void GetLifetimeInfo(SYSTEMTIME* pstLastChange, DWORD* pdwUsage, DWORD* pdwPreviousUsage)
{
    // The pointers name the request dispatch's locals, but each store
    // is still guarded so that a bad pointer reports 87 instead of faulting.
    BOOL fFault = FALSE;
    if (pstLastChange != NULL) {
        FILETIME ft;
        SYSTEMTIME st;
        memset(&st, 0, sizeof(st));
        ft.dwLowDateTime = (DWORD)(ftLastChange & 0xFFFFFFFF);
        ft.dwHighDateTime = (DWORD)(ftLastChange >> 32);
        FileTimeToSystemTime(&ft, &st);
        fFault |= !CeSafeCopyMemory(pstLastChange, &st, sizeof(st));
    }
    if (pdwUsage != NULL) {
        DWORD dwUsage = dwUsageMs;
        if (fUsageRunning) {
            dwUsage += GetTickCount() - dwUsageStartTick;
        }
        fFault |= !CeSafeCopyMemory(pdwUsage, &dwUsage, sizeof(dwUsage));
    }
    if (pdwPreviousUsage != NULL) {
        fFault |= !CeSafeCopyMemory(pdwPreviousUsage, &dwPreviousUsageMs, sizeof(dwPreviousUsageMs));
    }
    if (fFault) {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
}

void ApplyTimeChange(BOOL fForward, const ULONGLONG* pDelta)
{
    if (pDelta == NULL) {
        return;
    }
    ULONGLONG delta = 0;
    if (!CeSafeCopyMemory(&delta, pDelta, sizeof(delta))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    // Moving the change time with the clock keeps the span up to now unchanged; the
    // stopwatch itself runs on the tick counter and needs no adjustment.
    if (fForward) {
        ftLastChange += delta;
    } else {
        ftLastChange -= delta;
    }
}
