// Charge mode setters: program the bq2416x for the mode the device policy chose, and
// the settings for system suspend and resume.
//
// The setters' log lines are written whatever the debug zones.
#include "batt_charger.h"
#include "battdbg.h"
#include "bsp_shared.h"

// The charger reports a finished charge, and it finished at the regulation voltage the
// driver programs. The chip powers up (and comes back from a register reset or a
// watchdog expiry) regulating at 3.60 V; "done" at that voltage is a pack near 3.6 V,
// not a full one, so it must lead to programming the charge, not to charge done.
BOOL CHGChargeDone(CHG_DEVICE* pChgDev, BYTE status1)
{
    if ((status1 & BQCHG_STATUS1_STAT_MASK) != BQCHG_STATUS1_STAT_DONE) {
        return FALSE;
    }
    // A lost read is not a register reset: the value last read stands (before any, the
    // failed read's 0 is "not programmed", as the register would be after a reset).
    BYTE bVoltage = 0;
    if (ChgBusRead(pChgDev, BQCHG_VOLTAGE, &bVoltage, 1) == 1) {
        pChgDev->bLastVoltage = bVoltage;
        pChgDev->bLastVoltageValid = TRUE;
    } else if (pChgDev->bLastVoltageValid) {
        bVoltage = pChgDev->bLastVoltage;
    }
    if ((bVoltage & BQCHG_VOLTAGE_VBREG_MASK) != BQCHG_VOLTAGE_VBREG_MV(4200)) {
        NKDbgPrintfW(TEXT("[BATT] CHGChargeDone: done at a regulation voltage not programmed (0x%x), charge again\r\n"),
                     bVoltage);
        return FALSE;
    }
    return TRUE;
}

BOOL CHGSetACCharging(CHG_DEVICE* pChgDev)
{
    BYTE status1 = ChgReadReg(pChgDev, BQCHG_STATUS1);
    // Fault and done are judged from the same status byte, fault first. Either one returns before
    // this setter writes a register.
    if (status1 & BQCHG_STATUS1_FAULT_MASK) {
        NKDbgPrintfW(TEXT("[BATT] CHGSetACCharging: Fault state detected!!\r\n"));
        CHGHandleFault(pChgDev, status1);
        return FALSE;
    }
    if (CHGChargeDone(pChgDev, status1)) {
        NKDbgPrintfW(TEXT("[BATT] CHGSetACCharging: End of charging!!\r\n"));
        return FALSE;
    }

    NKDbgPrintfW(TEXT("[BATT] CHGSetACCharging:  dwCurrentLimit : 2500 mA but charging current maximum 1000mA for "
                      "safety charging\r\n"));
    // The 100 mA here limits the USB input. The 2500 mA limit of the adapter input comes with the
    // voltage register below.
    ChgWriteReg(pChgDev, BQCHG_CONTROL, BQCHG_CTRL_100MA_STAT_TERM_ON);
    ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_CLEAR);
    ChgWriteReg(pChgDev, BQCHG_FC_CURRENT, BQCHG_FC_WALL);
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE_DDPM, BQCHG_DDPM_VALUE);
    ChgWriteReg(pChgDev, BQCHG_NTC_MONITOR, BQCHG_NTC_VALUE);
    // This one write sets both 4.20 V and the adapter's input limit. Without it a chip that was
    // reset stays at 3.60 V, and CHGChargeDone would not accept its "done".
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_420_IN_2500MA);
    return TRUE;
}

BOOL CHGSetUsbCharging(CHG_DEVICE* pChgDev, DWORD dwCurrentLimit)
{
    pChgDev->dwUsbCurrent = dwCurrentLimit;

    if (pChgDev->bOtgHost) {
        NKDbgPrintfW(TEXT("[BATT] CHGSetUsbCharging: OTG Host Attached\r\n"));
        return TRUE;
    }

    // A wall charger on the USB input is configured whatever the allowance and charges
    // at the 1500 mA input limit.
    BOOL bNoAllowance = (dwCurrentLimit == 0 || dwCurrentLimit == CHG_UNKNOWN);
    if (!bNoAllowance || pChgDev->bWallCharger) {
        BYTE status1 = ChgReadReg(pChgDev, BQCHG_STATUS1);
        if (status1 & BQCHG_STATUS1_FAULT_MASK) {
            CHGHandleFault(pChgDev, status1);
            return CHG_STATE_FAULT;
        }
        if (CHGChargeDone(pChgDev, status1)) {
            NKDbgPrintfW(TEXT("[BATT] CHGSetUsbCharging: End of charging!!\r\n"));
            return CHG_STATE_EOC;
        }
        ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_CLEAR);
        ChgWriteReg(pChgDev, BQCHG_FC_CURRENT, pChgDev->bWallCharger ? BQCHG_FC_WALL_CHARGER : BQCHG_FC_USB);
        ChgWriteReg(pChgDev, BQCHG_NTC_MONITOR, BQCHG_NTC_VALUE);
        ChgWriteReg(pChgDev, BQCHG_VOLTAGE_DDPM, BQCHG_DDPM_VALUE);
        ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_420_IN_1500MA);
    }
    if (pChgDev->bWallCharger) {
        dwCurrentLimit = 1500;
        pChgDev->dwUsbCurrent = 1500;
        bNoAllowance = FALSE;
    }

    if (bNoAllowance) {
        NKDbgPrintfW(TEXT("[BATT] CHGSetUsbCharging: 0 mV - OTG LOCK \r\n"));
        ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_OTG_LOCK);
    } else {
        ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_CLEAR);
    }

    NKDbgPrintfW(TEXT("[BATT] CHGSetUsbCharging:  dwCurrentLimit :%d "), dwCurrentLimit);
    if (dwCurrentLimit > 1000) {
        NKDbgPrintfW(TEXT("but charging current maximum 1000mA for safety charging\r\n"));
    } else {
        NKDbgPrintfW(TEXT("\r\n"));
    }

    BYTE bControl;
    if (dwCurrentLimit == USB_HIGH_POWER_MA && !(UsbPowerRegRead() & POWER_SOFTCONN) && !pChgDev->bSuspended) {
        NKDbgPrintfW(TEXT("[BATT] CHGSetUsbCharging: USB device does not ready!!\r\n"));
        bControl = BQCHG_CTRL_500MA_STAT_NOTERM_OFF;
    } else if (dwCurrentLimit == 0) {
        bControl = BQCHG_CTRL_100MA_STAT_NOTERM_OFF;
    } else if (dwCurrentLimit == USB_HIGH_POWER_MA) {
        bControl = BQCHG_CTRL_500MA_STAT_TERM_ON;
    } else if (dwCurrentLimit == 1500) {
        bControl = BQCHG_CTRL_1500MA_STAT_TERM_ON;
    } else {
        // 100 mA, 0xFF and any value not listed: input limited to 100 mA, charging off.
        bControl = BQCHG_CTRL_100MA_STAT_TERM_OFF;
    }
    // A charge the safety window ended stays ended while the source stays connected: a
    // new allowance from the same PC (a bus resume, a reset) does not start it again.
    if (pChgDev->bSafetyTimeout) {
        bControl |= BQCHG_CONTROL_CHARGE_DISABLE;
    }
    ChgWriteReg(pChgDev, BQCHG_CONTROL, bControl);
    return TRUE;
}

// CHGUpdateStatus reports the AC-only state when no pack is detected. The control values used here
// all have termination off.
BOOL CHGSetAcOnly(CHG_DEVICE* pChgDev)
{
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_420_IN_2500MA);
    if (!(UsbPowerRegRead() & POWER_SOFTCONN)) {
        // The setter changes the state itself here, so a caller must read chg_state again
        // afterwards.
        pChgDev->chg_state = CHG_STATE_UNKNOWN_CHARGER;
        NKDbgPrintfW(TEXT("[BATT] CHGSetAcOnly : Set unknown charger status1: %x, pChgDev->chg_state: %x\r\n"),
                     BQCHG_CTRL_1500MA_STAT_NOTERM_OFF, CHG_STATE_UNKNOWN_CHARGER);
        ChgWriteReg(pChgDev, BQCHG_CONTROL, BQCHG_CTRL_1500MA_STAT_NOTERM_OFF);
    } else {
        NKDbgPrintfW(TEXT("[BATT] CHGSetAcOnly : Set AC only status status1: %x, pChgDev->chg_state: %x\r\n"),
                     BQCHG_CTRL_500MA_STAT_NOTERM_ON, pChgDev->chg_state);
        ChgWriteReg(pChgDev, BQCHG_CONTROL,
                    pChgDev->bWallCharger ? BQCHG_CTRL_1500MA_STAT_NOTERM_ON : BQCHG_CTRL_500MA_STAT_NOTERM_ON);
    }
    return TRUE;
}

// The charge voltage back at its default; with an OTG host attached the battery feeds
// the host's bus and the caller's mode is not applied (TRUE).
static BOOL ChgDischargeToOtgHost(CHG_DEVICE* pChgDev, LPCWSTR pszCaller)
{
    ChgWriteReg(pChgDev, BQCHG_VOLTAGE, BQCHG_VOLT_420_IN_2500MA);
    if (!pChgDev->bOtgHost) {
        return FALSE;
    }
    CHGSetUSBHDischarging(pChgDev);
    NKDbgPrintfW(TEXT("[BATT] %s OTG Host Attached\r\n"), pszCaller);
    return TRUE;
}

BOOL CHGSetUnknownCharger(CHG_DEVICE* pChgDev)
{
    if (ChgDischargeToOtgHost(pChgDev, TEXT("CHGSetUnknownCharger"))) {
        return TRUE;
    }
    NKDbgPrintfW(TEXT("[BATT] CHGSetUnknownCharger : Set charging disabled ( bWall charger : %d)\r\n"),
                 pChgDev->bWallCharger);
    ChgWriteReg(pChgDev, BQCHG_CONTROL,
                ((UsbPowerRegRead() & POWER_SOFTCONN) && !pChgDev->bWallCharger) ? BQCHG_CTRL_500MA_STAT_NOTERM_OFF
                                                                                 : BQCHG_CTRL_1500MA_STAT_NOTERM_OFF);
    return TRUE;
}

BOOL CHGSetDischarging(CHG_DEVICE* pChgDev)
{
    if (ChgDischargeToOtgHost(pChgDev, TEXT("CHGSetDischarging"))) {
        return TRUE;
    }
    ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_CLEAR);
    NKDbgPrintfW(TEXT("[BATT] CHGSetDischarging \r\n"));
    ChgWriteReg(pChgDev, BQCHG_CONTROL,
                DrvGlbGetUsbHostVbusOn() ? BQCHG_CTRL_100MA_STAT_NOTERM_OFF : BQCHG_CTRL_1500MA_STAT_NOTERM_OFF);
    return TRUE;
}

BOOL CHGSetUSBHDischarging(CHG_DEVICE* pChgDev)
{
    if (pChgDev->bOtgHost) {
        ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_OTG_LOCK);
        NKDbgPrintfW(TEXT("[BATT] CHGSetUSBHDischarging : Set OTG_LOCK BQCHG_STATUS2 : 0x%x\r\n"),
                     BQCHG_STATUS2_OTG_LOCK);
    }
    NKDbgPrintfW(TEXT("[BATT] CHGSetUSBHDischarging : Set charging disabled ( bWallCharger: %d ) \r\n"),
                 pChgDev->bWallCharger);
    ChgWriteReg(pChgDev, BQCHG_CONTROL, BQCHG_CTRL_100MA_STAT_NOTERM_OFF);
    return TRUE;
}

BOOL CHGSetSuspend(BattDevice* pBattDev)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    // Set even without a host cable, since CHGSetUsbCharging tests it. Without host mode no
    // register is touched.
    pChgDev->bSuspended = TRUE;

    if (pChgDev->bOtgHost) {
        // A lock already in place means the host-mode settings were applied before, so both writes
        // are skipped.
        if (ChgReadReg(pChgDev, BQCHG_STATUS2) & BQCHG_STATUS2_OTG_LOCK) {
            return TRUE;
        }
        ChgWriteReg(pChgDev, BQCHG_STATUS2, BQCHG_STATUS2_OTG_LOCK);
        NKDbgPrintfW(TEXT("[BATT] CHGSetSuspend : Set OTG_LOCK BQCHG_STATUS2 : 0x%x\r\n"), BQCHG_STATUS2_OTG_LOCK);
        ChgWriteReg(pChgDev, BQCHG_CONTROL, BQCHG_CTRL_100MA_STAT_NOTERM_OFF);
        NKDbgPrintfW(TEXT("[BATT] CHGSetSuspend : Set charging disabled BQCHG_CONTROL : 0x%x\r\n"),
                     BQCHG_CTRL_100MA_STAT_NOTERM_OFF);
    }
    return TRUE;
}

BOOL CHGSetResume(BattDevice* pBattDev)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    pChgDev->bSuspended = FALSE;

    BYTE uHW_CONDITION = 0;
    // A failed read gives no evidence of a host cable, so the host port stays as it was.
    if (TwlRead(pChgDev->hTwl, TWL_HW_CONDITION, &uHW_CONDITION, 1) == 0) {
        return TRUE;
    }
    // Host mode starts only when the companion chip reports the cable, the detect line reads
    // non-zero and VBUS is not already on.
    if (!(uHW_CONDITION & TWL_HW_COND_HOST) || GioReadLevel(pChgDev->hGpio, GPIO_NUM_USBHOST_DET) == 0 ||
        DrvGlbGetUsbHostVbusOn() != 0) {
        return TRUE;
    }

    NKDbgPrintfW(TEXT("CHGSetResume VBUS_HOST_EN Enable\r\n"));
    DrvGlbSetUsbHostVbusOn(1);
    pChgDev->bOtgHost = TRUE;
    // bOtgHost must be TRUE by now, or this call would skip the OTG lock. The lock and the 100 mA
    // limit are written before the 5 V supply comes on, so the charger does not take it for a
    // source.
    CHGSetUSBHDischarging(pChgDev);
    // Low on VBUS_HOST_EN switches the host port's 5 V supply on.
    GioDriveLow(pChgDev->hGpio, VBUS_HOST_EN);
    return TRUE;
}
