// Gauge status derivation: the battery fields of the power status and the two battery
// information records.
#include "batt_pack.h"

#include <string.h>

#include "battdbg.h"
#include "pack_internal.h"

// Turns raw gauge words into the fields of the power status and of two battery information
// records. Readings come one by one through PackGetBQData, and the first missing one that is
// needed ends the call with FALSE, so callers may use the output only after TRUE. The sealed state
// is the exception: it is read straight from the gauge while g_csPack is held. Both current fields
// share one helper that splits the signed reading into magnitude and direction.
BATT_SOURCE_PATH(TEXT("drivers\\battery\\bq27000\\batt_pack"));

// The gauge's state of charge reaches 0 % of usable charge at this value; the reported
// percentage is rescaled from it.
#define PACK_SOC_COMPENSATION 5
// The gauge reports temperatures in 0.1 K; the power status wants 0.1 degrees C.
#define PACK_KELVIN_OFFSET 2730

// Magnitude of an AverageCurrent reading; *pbDischarging tells the sign.
static DWORD PackCurrentMagnitude(WORD wAI, BOOL* pbDischarging)
{
    // The word is a 16-bit two's complement value, negative while discharging. 0xFF38 gives
    // 0x10000 - 0xFF38 = 200 with the flag set. The subtraction is done in 32 bits, so even 0x8000
    // yields 32768 without overflow. Zero counts as not discharging.
    if (wAI & 0x8000) {
        *pbDischarging = TRUE;
        return 0x10000 - (DWORD)wAI;
    }
    *pbDischarging = FALSE;
    return wAI;
}

// Fills the battery fields in sequence and stops at the first reading it cannot get. The structure
// is not cleared first: after a FALSE return the fields before the failure are new and the later
// ones still hold what the caller passed in. Fields not assigned here, such as the AC line state,
// are left to the caller.
BOOL PackGetBatteryStatusEx2(PACK_DEVICE* pPackDev, PSYSTEM_POWER_STATUS_EX2 pStatus)
{
    WORD wValue;
    DWORD dwSoc;
    DWORD dwPercent;
    DWORD dwCurrent;
    BOOL bDischarging;
    WORD wRemaining;
    WORD wFull;
    LONG lTemperature;

    if (pPackDev == NULL || pStatus == NULL || !pPackDev->bBattDetected) {
        BATTMSG(ZONE_ERROR,
                (TEXT("[BATT] PackGetBatteryInfoEx2: Battery detection failed! or battery data does not filled!\r\n")));
        return FALSE;
    }

    // A missing reading (BQ_NO_READING) never enters the formulas: the call fails as it
    // does for a missing current. Remaining and full-charge capacity are needed (and so
    // checked) only while discharging, where the life times use them.
    wValue = PackGetBQData(pPackDev, BQIDX_SOC);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_SOC!\r\n")));
        return FALSE;
    }
    dwSoc = LOBYTE(wValue);
    // The subtraction below is unsigned, so a charge under 5 would wrap to a huge number; this
    // branch pins it to 0.
    if (dwSoc < PACK_SOC_COMPENSATION) {
        dwPercent = 0;
        BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryLifePercent: set from %d%% to 0%% due to compansation value is 5\r\n"),
                             (int)dwSoc));
    } else {
        // Maps 5..100 onto 0..100, multiplying before dividing to keep precision; the result
        // rounds down. A charge of 50 gives 45 * 100 / 95 = 47, and 100 gives 100.
        dwPercent = (dwSoc - PACK_SOC_COMPENSATION) * 100 / (100 - PACK_SOC_COMPENSATION);
        BATTMSG(ZONE_GAUGE,
                (TEXT("[BATT] BatteryLifePercent: set from %d%% to %d%% due to compansation value is 5\r\n"),
                 (int)dwSoc, (int)dwPercent));
    }
    pStatus->BatteryLifePercent = (BYTE)dwPercent;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryLifePercent: %d%%\r\n"), (int)pStatus->BatteryLifePercent));

    wValue = PackGetBQData(pPackDev, BQIDX_AI);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_AI!\r\n")));
        return FALSE;
    }
    dwCurrent = PackCurrentMagnitude(wValue, &bDischarging);
    pStatus->BatteryCurrent = dwCurrent;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryCurrent: %d mA\r\n"), (int)dwCurrent));

    // Life times make sense only while the pack is being drained, and the magnitude is their
    // divisor, so it must not be zero here.
    if (bDischarging && dwCurrent > 0) {
        wRemaining = PackGetBQData(pPackDev, BQIDX_RM);
        if (wRemaining == BQ_NO_READING) {
            BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_RM!\r\n")));
            return FALSE;
        }
        wFull = PackGetBQData(pPackDev, BQIDX_FCC);
        if (wFull == BQ_NO_READING) {
            BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_FCC!\r\n")));
            return FALSE;
        }
        // Capacity divided by current gives hours, and 3600 turns them into seconds: 1200
        // remaining at 200 mA is 21600 seconds. The largest 16-bit capacity times 3600 still fits
        // a DWORD.
        pStatus->BatteryLifeTime = (DWORD)wRemaining * 3600 / dwCurrent;
        pStatus->BatteryFullLifeTime = (DWORD)wFull * 3600 / dwCurrent;
        BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryLifeTime: %d seconds\r\n"), (int)pStatus->BatteryLifeTime));
        BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryFullLifeTime:  %d seconds\r\n"), (int)pStatus->BatteryFullLifeTime));
    } else {
        // Charging or idle: there is no drain to extrapolate from, so both times are reported as
        // unknown.
        pStatus->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
        pStatus->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    }

    wValue = PackGetBQData(pPackDev, BQIDX_VOLT);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_VOLT!\r\n")));
        return FALSE;
    }
    pStatus->BatteryVoltage = wValue;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryVoltage: %d mV\r\n"), (int)pStatus->BatteryVoltage));

    // No separate average exists: this repeats the magnitude stored above, so it carries no sign
    // either.
    pStatus->BatteryAverageCurrent = pStatus->BatteryCurrent;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryAverageCurrent: %d mA\r\n"), (int)pStatus->BatteryAverageCurrent));
    pStatus->BatteryAverageInterval = 1000;

    wValue = PackGetBQData(pPackDev, BQIDX_TEMP);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryStatusEx2: can't get BQIDX_TEMP!\r\n")));
        return FALSE;
    }
    // Signed arithmetic is needed because readings under 2730 are below freezing. 2981 gives 251,
    // which is 25.1 degrees C; 2630 gives -100, and the DWORD cast keeps that bit pattern for a
    // reader that treats the field as signed.
    lTemperature = (LONG)wValue - PACK_KELVIN_OFFSET;
    pStatus->BatteryTemperature = (DWORD)lTemperature;
    BATTMSG(ZONE_GAUGE, (TEXT("[BATT] BatteryTemperature: %d C\r\n"), (int)(lTemperature / 10)));

    return TRUE;
}

BOOL PackGetBatteryInfo(PACK_DEVICE* pPackDev, BATTERY_INFO* pInfo)
{
    WORD wFac;

    NKDbgPrintfW(TEXT("[BATT] +++ PackGetBatteryInfo +++\r\n"));

    if (pPackDev == NULL || pInfo == NULL) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfo pInfoEx is invalid parameter!!\r\n")));
        return FALSE;
    }

    // Cleared before the reading is fetched, so a failed call leaves a zeroed record rather than
    // old contents.
    memset(pInfo, 0, sizeof(*pInfo));
    wFac = PackGetBQData(pPackDev, BQIDX_FAC);
    if (wFac == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfo:  can't get BQIDX_FAC!\r\n")));
        return FALSE;
    }
    pInfo->dwFullAvailableCapacity = wFac;
    return TRUE;
}

// Collects the extended record field by field. After the initial clear, a failure leaves the
// fields not yet reached at zero. The serial number comes last and decides the result, so FALSE
// can also come with all the other readings filled in.
BOOL PackGetBatteryInfoEx(PACK_DEVICE* pPackDev, BATTERY_INFO_EX* pInfoEx)
{
    WORD wValue;
    WORD wCtrl = 0;
    DWORD dwRead;
    BOOL bDischarging;
    WORD wTte;
    WORD wTtf;

    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ PackGetBatteryInfoEx +++\r\n")));

    if (pPackDev == NULL || pInfoEx == NULL) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx pInfoEx is invalid parameter!!\r\n")));
        return FALSE;
    }

    memset(pInfoEx, 0, sizeof(*pInfoEx));

    wValue = PackGetBQData(pPackDev, BQIDX_ID);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get ID\r\n")));
        return FALSE;
    }
    // Any other device type is not an error; the name then stays empty from the clear above. The
    // copied size includes the terminator.
    if (wValue == BQ27541_DEVICE_TYPE) {
        memcpy(pInfoEx->szBattName, "BQ27541", sizeof("BQ27541"));
    }

    // The sealed state comes fresh from the gauge; the subcommand and the read of its
    // answer are one sequence under the bus lock.
    EnterCriticalSection(&g_csPack);
    dwRead = PackReadControlStatus(pPackDev->pHdqClient, &wCtrl);
    LeaveCriticalSection(&g_csPack);
    // Tested only after the lock is released, so the early return cannot leave g_csPack held.
    if (dwRead == 0) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get sealed info!\r\n")));
        return FALSE;
    }
    BATTMSG(ZONE_INFO, (TEXT("Sealed :** BQ_CTRL = 0x%04X\r\n"), (unsigned)wCtrl));
    pInfoEx->bSealed = (wCtrl & BQ_CTRL_STATUS_SS) ? 1 : 0;

    wValue = PackGetBQData(pPackDev, BQIDX_VOLT);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get BQIDX_VOLT!\r\n")));
        return FALSE;
    }
    pInfoEx->wVoltage = wValue;

    wValue = PackGetBQData(pPackDev, BQIDX_AI);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get BQIDX_AI!\r\n")));
        return FALSE;
    }
    // The magnitude never exceeds 32768, so it fits the WORD. The direction is dropped: this
    // record does not tell charging from discharging.
    pInfoEx->wCurrent = (WORD)PackCurrentMagnitude(wValue, &bDischarging);

    wValue = PackGetBQData(pPackDev, BQIDX_DCAP);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get BQIDX_DCAP!\r\n")));
        return FALSE;
    }
    // This is the design capacity, not the full-charge capacity used for the life times above. It
    // must be stored before the remaining capacity, which is limited by it.
    pInfoEx->wBatteryFullCapacity = wValue;

    wValue = PackGetBQData(pPackDev, BQIDX_RM);
    if (wValue == BQ_NO_READING) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get BQIDX_RM!\r\n")));
        return FALSE;
    }
    // A fresh pack can hold more than its design value; the cap keeps remaining from exceeding
    // full. With a design of 2000, a reading of 2100 is stored as 2000.
    pInfoEx->wRemainingCapacity = (wValue < pInfoEx->wBatteryFullCapacity) ? wValue : pInfoEx->wBatteryFullCapacity;

    // Only one of the two times is reported, and 0xFFFF marks the other as not applicable. Time to
    // empty takes precedence; time to full is asked for only when the first is missing, and the
    // call fails if both are.
    wTte = PackGetBQData(pPackDev, BQIDX_TTE);
    if (wTte != BQ_NO_READING) {
        pInfoEx->dwEstimatedTime = wTte;
        pInfoEx->dwEstimatedChargingTime = 0xFFFF;
    } else {
        wTtf = PackGetBQData(pPackDev, BQIDX_TTF);
        if (wTtf == BQ_NO_READING) {
            BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get BQIDX_TTF!\r\n")));
            return FALSE;
        }
        pInfoEx->dwEstimatedChargingTime = wTtf;
        pInfoEx->dwEstimatedTime = 0xFFFF;
    }

    // The dump runs before the serial number is fetched, so it does not show that field.
    if (BATT_ZONE_ON(ZONE_INFO)) {
        NKDbgPrintfW(TEXT("***** DUMP PackGetBatteryInfoEx ****\r\n"));
        NKDbgPrintfW(TEXT("szBattName : %a\r\n"), pInfoEx->szBattName);
        NKDbgPrintfW(TEXT("bSealed : %d\r\n"), (int)pInfoEx->bSealed);
        NKDbgPrintfW(TEXT("wVoltage : %d\r\n"), (int)pInfoEx->wVoltage);
        NKDbgPrintfW(TEXT("wCurrent : %d\r\n"), (int)pInfoEx->wCurrent);
        NKDbgPrintfW(TEXT("wRemainingCapacity : %d\r\n"), (int)pInfoEx->wRemainingCapacity);
        NKDbgPrintfW(TEXT("wBatteryFullCapacity : %d\r\n"), (int)pInfoEx->wBatteryFullCapacity);
        NKDbgPrintfW(TEXT("dwEstimatedTime : %d\r\n"), (int)pInfoEx->dwEstimatedTime);
        NKDbgPrintfW(TEXT("dwEstimatedChargingTime : %d\r\n"), (int)pInfoEx->dwEstimatedChargingTime);
    }

    return Battery_GetSerialNumber(pPackDev, (BYTE*)pInfoEx->szSerialNumber, sizeof(pInfoEx->szSerialNumber));
}
