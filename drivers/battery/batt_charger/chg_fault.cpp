// Charger fault handling: keep a snapshot of the registers, make the charger safe,
// decode and log every fault kind, clear a battery over-voltage latch.
//
// All lines are written whatever the debug zones.
#include "batt_charger.h"
#include "battdbg.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_charger"));


// Safe control values: STAT off, termination on, charging off, input limit 100 mA,
// 500 mA, or 1500 mA for a wall charger on the USB input.
#define BQCHG_CTRL_SAFE_100MA 0x06
#define BQCHG_CTRL_SAFE_500MA 0x26
#define BQCHG_CTRL_SAFE_1500MA 0x56
#define BQCHG_VOLT_SAFE 0x8C

void CHGSaveFaultToRegistry(const BYTE* pRegs)
{
    NKDbgPrintfW(TEXT("+++ CHGSaveFaultToRegistry +++\r\n"));
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        BATTERR((TEXT("[batt] CHGSaveFaultToRegistry: Error open battery reigistry key!\r\n")));
        return;
    }
    if (RegSetValueExW(hKey, TEXT("FaultReason"), 0, REG_BINARY, pRegs, BQCHG_REGISTER_COUNT) != ERROR_SUCCESS) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[batt] CHGSaveFaultToRegistry: RegSetValueEx failed, GetLastError=%d\r\n"),
                                GetLastError()));
    }
    RegFlushKey(hKey);
    RegCloseKey(hKey);
    NKDbgPrintfW(TEXT("--- CHGSaveFaultToRegistry ---\r\n"));
}

void CHGHandleFault(CHG_DEVICE* pChgDev, BYTE status1)
{
    BYTE regs[BQCHG_REGISTER_COUNT];
    for (DWORD dwReg = 0; dwReg < BQCHG_REGISTER_COUNT; dwReg++) {
        regs[dwReg] = 0;
        ChgBusRead(pChgDev, dwReg, &regs[dwReg], 1);
        NKDbgPrintfW(TEXT(" 0x%02x : 0x%02x\r\n"), dwReg, regs[dwReg]);
    }

    CHGSaveFaultToRegistry(regs);

    BYTE bControl;
    if (pChgDev->bWallCharger) {
        bControl = BQCHG_CTRL_SAFE_1500MA;
    } else if (pChgDev->dwUsbCurrent == 500) {
        bControl = BQCHG_CTRL_SAFE_500MA;
    } else {
        bControl = BQCHG_CTRL_SAFE_100MA;
    }
    ChgWriteReg(pChgDev, BQCHG_CONTROL, bControl);
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_SAFE);

    if ((status1 & BQCHG_STATUS1_FAULT_MASK) == BQCHG_STATUS1_FAULT_THERMAL) {
        pChgDev->dwFaultFlags |= CHG_FAULT_THERMAL;
        NKDbgPrintfW(TEXT("[BATT] *** Charger fault condition by thermal shutdown!! ****\r\n"));
    }

    BYTE bTs = regs[BQCHG_NTC_MONITOR] & BQCHG_NTC_TS_MASK;
    if (bTs != 0) {
        NKDbgPrintfW(TEXT("[BATT] *** Charger fault condition by temperature "));
        if (bTs == 0x02) {
            NKDbgPrintfW(TEXT("(TS temp < TCOLD or TS temp > THOT(Charging suspended))!! ****\r\n"));
        } else if (bTs == 0x04) {
            NKDbgPrintfW(TEXT("(TCOOL > TS temp > TCOLD (Charge current reduced by half, bq24160 only))!! ****\r\n"));
        } else {
            NKDbgPrintfW(TEXT("(TWARM < TS temp < THOT (Charge voltage reduced by 140mV, bq24160 only))!! ****\r\n"));
        }
        pChgDev->dwFaultFlags |= CHG_FAULT_TEMPERATURE;
    }

    BYTE bIn = regs[BQCHG_STATUS2] & BQCHG_STATUS2_IN_MASK;
    if (bIn != 0) {
        NKDbgPrintfW(TEXT("[BATT] *** Charger fault by IN supply "));
        if (bIn == 0x40) {
            NKDbgPrintfW(TEXT("over voltage protection!! ****\r\n"));
        } else if (bIn == 0x80) {
            NKDbgPrintfW(TEXT("week source connected!! ****\r\n"));
        } else {
            NKDbgPrintfW(TEXT("VIN < VUVLO!! ****\r\n"));
        }
        pChgDev->dwFaultFlags |= CHG_FAULT_IN_SUPPLY;
    }

    BYTE bUsb = regs[BQCHG_STATUS2] & BQCHG_STATUS2_USB_MASK;
    if (bUsb != 0) {
        NKDbgPrintfW(TEXT("[BATT] *** Charger fault by USB supply "));
        if (bUsb == 0x10) {
            NKDbgPrintfW(TEXT("over voltage protection!! ****\r\n"));
        } else if (bUsb == 0x20) {
            NKDbgPrintfW(TEXT("week source connected!! ****\r\n"));
        } else {
            NKDbgPrintfW(TEXT("VUSB<VUVLO!! ****\r\n"));
        }
        pChgDev->dwFaultFlags |= CHG_FAULT_USB_SUPPLY;
    }

    BYTE bBat = regs[BQCHG_STATUS2] & BQCHG_STATUS2_BAT_MASK;
    if (bBat != 0) {
        NKDbgPrintfW(TEXT("[BATT] *** Charger fault by battery "));
        if (bBat == 0x02) {
            NKDbgPrintfW(TEXT("over voltage protection!! ****\r\n"));
            NKDbgPrintfW(TEXT("[BATT] FAULT CLEAR\r\n"));
            // A short pulse of high-impedance mode clears the over-voltage latch.
            Sleep(10);
            ChgWriteReg(pChgDev, BQCHG_CONTROL, (BYTE)(bControl | BQCHG_CONTROL_HZ_MODE));
            Sleep(10);
            ChgWriteReg(pChgDev, BQCHG_CONTROL, (BYTE)(bControl & ~BQCHG_CONTROL_HZ_MODE));
        } else if (bBat == 0x04) {
            NKDbgPrintfW(TEXT("does not exist!! ****\r\n"));
        }
        pChgDev->dwFaultFlags |= CHG_FAULT_BATTERY;
    }

    pChgDev->chg_state = CHG_STATE_FAULT;
}
