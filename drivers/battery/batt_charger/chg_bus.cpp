// Charger register access over I2C, behind the low-battery gate, and the register dump.
#include "batt_charger.h"
#include "battdbg.h"
#include "bsp_shared.h"

DWORD CHGReadLowBatteryLine(CHG_DEVICE* pChgDev)
{
    // A failed read is not a change of the line: on the inverted boards it would read as
    // a low battery. The last level read stays until a read succeeds again.
    DWORD dwLevel = 0;
    if (GioReadLevelChecked(pChgDev->hGpio, GPIO_NUM_VBAT_nLOW1, &dwLevel)) {
        InterlockedExchange(&pChgDev->lLowLineLevel, (LONG)dwLevel);
        return dwLevel;
    }
    return (DWORD)InterlockedCompareExchange(&pChgDev->lLowLineLevel, 0, 0);
}

BOOL CHGBatteryLineAllowsTransfers(CHG_DEVICE* pChgDev)
{
    DWORD dwLevel = CHGReadLowBatteryLine(pChgDev);
    // The low-main-battery line reads 0 for a battery that is not low on revisions 0 to
    // 2; from revision 3 on its polarity is inverted.
    BOOL bBatteryFine = (DrvGlbGetBoardRevision() < 3) ? (dwLevel == 0) : (dwLevel != 0);
    if (bBatteryFine) {
        return TRUE;
    }
    // A low pack keeps the charger's bus quiet, so that no transfer runs while the
    // supply may brown out. With an adapter or VBUS present the system runs from that
    // source instead, and the charger must be reachable: the charge it is programmed for
    // is what ends the low battery (the driver left charging disabled on battery).
    BYTE bConditions = 0;
    return TwlRead(pChgDev->hTwl, TWL_HW_CONDITION, &bConditions, 1) != 0 &&
           (bConditions & CHG_HW_CONDITION_SOURCES) != 0;
}

DWORD ChgBusRead(CHG_DEVICE* pChgDev, DWORD dwReg, BYTE* pBuffer, DWORD dwCount)
{
    if (!CHGBatteryLineAllowsTransfers(pChgDev)) {
        pBuffer[0] = 0;
        return 0;
    }
    DWORD dwRead = I2CRead(pChgDev->hI2C, dwReg, pBuffer, dwCount);
    if (dwRead == 0) {
        pBuffer[0] = 0;
    }
    return dwRead;
}

DWORD ChgBusWrite(CHG_DEVICE* pChgDev, DWORD dwReg, const BYTE* pBuffer, DWORD dwCount)
{
    if (!CHGBatteryLineAllowsTransfers(pChgDev)) {
        return 0;
    }
    return I2CWrite(pChgDev->hI2C, dwReg, pBuffer, dwCount);
}

BYTE ChgReadReg(CHG_DEVICE* pChgDev, DWORD dwReg)
{
    BYTE bValue = 0;
    ChgBusRead(pChgDev, dwReg, &bValue, 1);
    return bValue;
}

void ChgWriteReg(CHG_DEVICE* pChgDev, DWORD dwReg, BYTE bValue)
{
    ChgBusWrite(pChgDev, dwReg, &bValue, 1);
}

void CHGDumpRegisters(CHG_DEVICE* pChgDev)
{
    static const WCHAR* const s_szRegFormat[BQCHG_REGISTER_COUNT] = {
        TEXT("BQCHG_STATUS1: 0x%x\r\n"),    TEXT("BQCHG_STATUS2: 0x%x\r\n"),
        TEXT("BQCHG_CONTROL: 0x%x\r\n"),    TEXT("BQCHG_VOLTAGE: 0x%x\r\n"),
        TEXT("BQCHG_REVISION: 0x%x\r\n"),   TEXT("BQCHG_FC_CURRENT: 0x%x\r\n"),
        TEXT("BQCHG_VOLTAGE_DDPM: 0x%x\r\n"), TEXT("BQCHG_NTC_MONITOR: 0x%x\r\n"),
    };

    NKDbgPrintfW(TEXT("************* DUMP BQ2416x registers ************\r\n"));
    for (DWORD dwReg = 0; dwReg < BQCHG_REGISTER_COUNT; dwReg++) {
        BYTE bValue = 0;
        ChgBusRead(pChgDev, dwReg, &bValue, 1);
        NKDbgPrintfW(s_szRegFormat[dwReg], bValue);
    }
}
