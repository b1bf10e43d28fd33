// Charging safety-timer supervision: measure the open safety window against the
// real-time clock and raise the timeout once it has run out. A clock that went
// backwards, or a window reading longer than 20 hours (a clock jump), restarts it.
#include "batt_charger.h"
#include "battdbg.h"

// The longest elapsed time, in whole hours, accepted as a real charge.
#define SAFETY_MAX_HOURS 20

void CheckSafetyTimer(BattDevice* pBattDev)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    if (pChgDev == NULL || pChgDev->bCharging == 0 || pChgDev->dwSafetyStartSec == 0 || pChgDev->dwSafetyHours == 0) {
        return;
    }

    DWORD now = RtcGetSystemTimeSeconds();
    if (now < pChgDev->dwSafetyStartSec) {
        NKDbgPrintfW(TEXT("[BATT] RTC time is invalid!!, reset safety time!\r\n"));
        pChgDev->dwSafetyStartSec = CHGSafetyStartFromRtc(now);
    }

    DWORD elapsed = now - pChgDev->dwSafetyStartSec;
    if (now < pChgDev->dwSafetyStartSec) {
        elapsed = 0;  // restarted at 1 from a clock reading of 0
    }
    DWORD hours = elapsed / 3600;
    DWORD minutes = (elapsed % 3600) / 60;
    DWORD seconds = elapsed % 60;

    if (hours > SAFETY_MAX_HOURS) {
        NKDbgPrintfW(TEXT("[BATT] Safety hour is over than 20(%d)!!, reset safety time!\r\n"), hours);
        pChgDev->dwSafetyStartSec = CHGSafetyStartFromRtc(now);
    } else if (hours >= pChgDev->dwSafetyHours) {
        BATTMSG(ZONE_INFO, (TEXT("[BATT]The battery safety timeout occured! Set charging stop!\r\n")));
        if (!pChgDev->bSafetyTimeout) {
            NKDbgPrintfW(TEXT("[BATT] The safety timer for battery was detected!!( %d:%d:%d)\r\n"), hours, minutes,
                         seconds);
        }
        pChgDev->bSafetyTimeout = TRUE;
    }

    BATTMSG(ZONE_INFO, (TEXT("[BATT] Charging elapsed time : %d:%d:%d\r\n"), hours, minutes, seconds));
}
