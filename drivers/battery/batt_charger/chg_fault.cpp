// Charger fault handling: keep a snapshot of the registers, make the charger safe,
// decode and log every fault kind, clear a battery over-voltage latch.
//
// All lines are written whatever the debug zones.
#include "batt_charger.h"
#include "battdbg.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_charger"));


// The decoding. Each row is one fault kind's value under its mask in one register; a
// kind logs its first part, then the completion of the row that matches, and sets its
// flag. The kinds run in the order of the table and each at most once (no two rows of
// a kind share a value). BQCHG_STATUS1 rows look at the caller's value, the others at
// the snapshot.
#define CHG_FAULT_ACTION_NONE 0
#define CHG_FAULT_ACTION_CLEAR_LATCH 1  // pulse high-impedance mode

typedef struct _CHG_FAULT_ROW {
    DWORD dwReg;
    BYTE bMask;
    BYTE bValue;
    DWORD dwFlag;
    const WCHAR* pszFirst;       // first part, or the whole line
    const WCHAR* pszCompletion;  // NULL: none
    DWORD dwAction;
} CHG_FAULT_ROW;

#define CHG_FAULT_TEXT_TEMPERATURE TEXT("[BATT] *** Charger fault condition by temperature ")
#define CHG_FAULT_TEXT_IN TEXT("[BATT] *** Charger fault by IN supply ")
#define CHG_FAULT_TEXT_USB TEXT("[BATT] *** Charger fault by USB supply ")
#define CHG_FAULT_TEXT_BATTERY TEXT("[BATT] *** Charger fault by battery ")

static const CHG_FAULT_ROW s_FaultRows[] = {
    {BQCHG_STATUS1, BQCHG_STATUS1_FAULT_MASK, BQCHG_STATUS1_FAULT_THERMAL, CHG_FAULT_THERMAL,
     TEXT("[BATT] *** Charger fault condition by thermal shutdown!! ****\r\n"), NULL, CHG_FAULT_ACTION_NONE},

    {BQCHG_NTC_MONITOR, BQCHG_NTC_TS_MASK, BQCHG_NTC_TS(BQCHG_TS_COLD_HOT), CHG_FAULT_TEMPERATURE,
     CHG_FAULT_TEXT_TEMPERATURE, TEXT("(TS temp < TCOLD or TS temp > THOT(Charging suspended))!! ****\r\n"),
     CHG_FAULT_ACTION_NONE},
    {BQCHG_NTC_MONITOR, BQCHG_NTC_TS_MASK, BQCHG_NTC_TS(BQCHG_TS_COOL), CHG_FAULT_TEMPERATURE,
     CHG_FAULT_TEXT_TEMPERATURE,
     TEXT("(TCOOL > TS temp > TCOLD (Charge current reduced by half, bq24160 only))!! ****\r\n"),
     CHG_FAULT_ACTION_NONE},
    {BQCHG_NTC_MONITOR, BQCHG_NTC_TS_MASK, BQCHG_NTC_TS(BQCHG_TS_WARM), CHG_FAULT_TEMPERATURE,
     CHG_FAULT_TEXT_TEMPERATURE,
     TEXT("(TWARM < TS temp < THOT (Charge voltage reduced by 140mV, bq24160 only))!! ****\r\n"),
     CHG_FAULT_ACTION_NONE},

    {BQCHG_STATUS2, BQCHG_STATUS2_IN_MASK, BQCHG_STATUS2_IN(BQCHG_SUPPLY_OVP), CHG_FAULT_IN_SUPPLY,
     CHG_FAULT_TEXT_IN, TEXT("over voltage protection!! ****\r\n"), CHG_FAULT_ACTION_NONE},
    {BQCHG_STATUS2, BQCHG_STATUS2_IN_MASK, BQCHG_STATUS2_IN(BQCHG_SUPPLY_WEAK), CHG_FAULT_IN_SUPPLY,
     CHG_FAULT_TEXT_IN, TEXT("week source connected!! ****\r\n"), CHG_FAULT_ACTION_NONE},
    {BQCHG_STATUS2, BQCHG_STATUS2_IN_MASK, BQCHG_STATUS2_IN(BQCHG_SUPPLY_UVLO), CHG_FAULT_IN_SUPPLY,
     CHG_FAULT_TEXT_IN, TEXT("VIN < VUVLO!! ****\r\n"), CHG_FAULT_ACTION_NONE},

    {BQCHG_STATUS2, BQCHG_STATUS2_USB_MASK, BQCHG_STATUS2_USB(BQCHG_SUPPLY_OVP), CHG_FAULT_USB_SUPPLY,
     CHG_FAULT_TEXT_USB, TEXT("over voltage protection!! ****\r\n"), CHG_FAULT_ACTION_NONE},
    {BQCHG_STATUS2, BQCHG_STATUS2_USB_MASK, BQCHG_STATUS2_USB(BQCHG_SUPPLY_WEAK), CHG_FAULT_USB_SUPPLY,
     CHG_FAULT_TEXT_USB, TEXT("week source connected!! ****\r\n"), CHG_FAULT_ACTION_NONE},
    {BQCHG_STATUS2, BQCHG_STATUS2_USB_MASK, BQCHG_STATUS2_USB(BQCHG_SUPPLY_UVLO), CHG_FAULT_USB_SUPPLY,
     CHG_FAULT_TEXT_USB, TEXT("VUSB<VUVLO!! ****\r\n"), CHG_FAULT_ACTION_NONE},

    {BQCHG_STATUS2, BQCHG_STATUS2_BAT_MASK, BQCHG_STATUS2_BAT(BQCHG_BAT_OVP), CHG_FAULT_BATTERY,
     CHG_FAULT_TEXT_BATTERY, TEXT("over voltage protection!! ****\r\n"), CHG_FAULT_ACTION_CLEAR_LATCH},
    {BQCHG_STATUS2, BQCHG_STATUS2_BAT_MASK, BQCHG_STATUS2_BAT(BQCHG_BAT_ABSENT), CHG_FAULT_BATTERY,
     CHG_FAULT_TEXT_BATTERY, TEXT("does not exist!! ****\r\n"), CHG_FAULT_ACTION_NONE},
    {BQCHG_STATUS2, BQCHG_STATUS2_BAT_MASK, BQCHG_STATUS2_BAT(BQCHG_BAT_NA), CHG_FAULT_BATTERY,
     CHG_FAULT_TEXT_BATTERY, NULL, CHG_FAULT_ACTION_NONE},
};

void CHGSaveFaultToRegistry(const BYTE* pRegs)
{
    NKDbgPrintfW(TEXT("+++ CHGSaveFaultToRegistry +++\r\n"));
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        BATTERR((TEXT("[batt] CHGSaveFaultToRegistry: Error open battery reigistry key!\r\n")));
        return;
    }
    if (RegSetValueExW(hKey, BATT_REG_FAULT_REASON, 0, REG_BINARY, pRegs, BQCHG_REGISTER_COUNT) != ERROR_SUCCESS) {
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
    } else if (pChgDev->dwUsbCurrent == USB_HIGH_POWER_MA) {
        bControl = BQCHG_CTRL_SAFE_500MA;
    } else {
        bControl = BQCHG_CTRL_SAFE_100MA;
    }
    ChgWriteReg(pChgDev, BQCHG_CONTROL, bControl);
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_420_IN_1500MA);

    for (DWORD i = 0; i < sizeof(s_FaultRows) / sizeof(s_FaultRows[0]); i++) {
        const CHG_FAULT_ROW* pRow = &s_FaultRows[i];
        BYTE bReg = (pRow->dwReg == BQCHG_STATUS1) ? status1 : regs[pRow->dwReg];
        if ((bReg & pRow->bMask) != pRow->bValue) {
            continue;
        }
        NKDbgPrintfW(TEXT("%s"), pRow->pszFirst);
        if (pRow->pszCompletion != NULL) {
            NKDbgPrintfW(TEXT("%s"), pRow->pszCompletion);
        }
        if (pRow->dwAction == CHG_FAULT_ACTION_CLEAR_LATCH) {
            // A short pulse of high-impedance mode clears the over-voltage latch.
            NKDbgPrintfW(TEXT("[BATT] FAULT CLEAR\r\n"));
            Sleep(10);
            ChgWriteReg(pChgDev, BQCHG_CONTROL, (BYTE)(bControl | BQCHG_CONTROL_HZ_MODE));
            Sleep(10);
            ChgWriteReg(pChgDev, BQCHG_CONTROL, (BYTE)(bControl & ~BQCHG_CONTROL_HZ_MODE));
        }
        pChgDev->dwFaultFlags |= pRow->dwFlag;
    }

    pChgDev->chg_state = CHG_STATE_FAULT;
}
