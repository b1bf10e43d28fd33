// Charger state detection: which source feeds the handheld and what the charger does.
#include "batt_charger.h"
#include "batt_pack.h"
#include "battdbg.h"
#include "bsp_shared.h"

CRITICAL_SECTION g_csCharger;

DWORD CHGGetChargerState(BattDevice* pBattDev)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;

    if (BATT_ZONE_ON(ZONE_INFO)) {
        CHGDumpRegisters(pChgDev);
    }

    BYTE uHW_CONDITION = 0;
    if (TwlRead(pChgDev->hTwl, TWL_HW_CONDITION, &uHW_CONDITION, 1) == 0) {
        // A failed read is not a change of the sources: the state found at the last
        // successful read stays (no source before the first one).
        return pChgDev->dwSourceState;
    }

    // The host mode the resume handling started for a host cable ends when the cable is
    // gone: its 5 V path is switched off again. Otherwise the charge setters would refuse
    // every source until the driver is started again.
    if (pChgDev->bOtgHost && !(uHW_CONDITION & TWL_HW_COND_HOST)) {
        NKDbgPrintfW(TEXT("CHGGetChargerState VBUS_HOST_EN Disable\r\n"));
        GioDriveHigh(pChgDev->hGpio, VBUS_HOST_EN);
        DrvGlbSetUsbHostVbusOn(0);
        pChgDev->bOtgHost = FALSE;
    }

    pChgDev->bUsbHost = DrvGlbGetUsbHostVbusOn();

    DWORD hw = uHW_CONDITION & CHG_HW_CONDITION_SOURCES;
    BYTE bSoftConn = UsbPowerRegRead() & POWER_SOFTCONN;
    BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGGetChargerState : uHW_CONDITION: %x, dwUsbCurrent: %d,POWER_SOFTCONN: %x, "
                             "chg_state: %x\r\n"),
                        hw, pChgDev->dwUsbCurrent, bSoftConn, pChgDev->chg_state));

    DWORD state;
    if (hw & TWL_HW_COND_CHARGER) {
        // The wall adapter on IN wins, also when VBUS is present.
        state = CHG_STATE_AC;
    } else if (hw & TWL_HW_COND_VBUS) {
        // Nothing in this system detects a wall charger on the USB input: bWallCharger is
        // only ever cleared here, and CHG_STATE_WALL_CHARGER is never produced. The state
        // is still honoured wherever it appears, so that a detection would only have to
        // set it.
        pChgDev->bWallCharger = FALSE;
        if (!bSoftConn) {
            if (pChgDev->chg_state == CHG_STATE_WALL_CHARGER || pChgDev->chg_state == CHG_STATE_USB ||
                pChgDev->chg_state == CHG_STATE_EOC) {
                state = pChgDev->chg_state;
            } else if (pChgDev->bUsbHost) {
                state = CHG_STATE_USB_HOST;
            } else {
                state = CHG_STATE_UNKNOWN_CHARGER;
            }
        } else if (pChgDev->dwUsbCurrent == 1500) {
            state = CHG_STATE_UNKNOWN_CHARGER;
        } else if (pChgDev->dwUsbCurrent != CHG_UNKNOWN) {
            state = CHG_STATE_USB;
        } else if (pChgDev->bUsbHost) {
            state = CHG_STATE_USB_HOST;
        } else if (pBattDev->dwUsbHiPowerCurrent != 0) {
            state = CHG_STATE_UNKNOWN_CHARGER;
        } else {
            state = CHG_STATE_USB;
        }
    } else {
        pChgDev->dwUsbCurrent = CHG_UNKNOWN;
        state = pChgDev->bUsbHost ? CHG_STATE_USB_HOST : CHG_STATE_DISCHARGING;
    }

    BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGGetChargerState : bWall :%d, chg_state: %x\r\n"), pChgDev->bWallCharger, state));
    pChgDev->dwSourceState = state;
    return state;
}

DWORD CHGUpdateStatus(BattDevice* pBattDev)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    PACK_DEVICE* pPackDev = pChgDev->pPackDev;

    EnterCriticalSection(&g_csCharger);
    BATTMSG(ZONE_INFO, (TEXT("CHGUpdateStatus: pPackDev->bBattDetected: %d\r\n"), pPackDev->bBattDetected));
    DWORD charging = 0;

    if (!PackDetectBattery(pPackDev)) {
        DWORD s = CHGGetChargerState(pBattDev);
        if (s == CHG_STATE_UNKNOWN_CHARGER) {
            pChgDev->chg_state = s;
            DrvGlbSetBattPresentOrAc(0);
        } else {
            DrvGlbSetBattPresentOrAc(
                (s == CHG_STATE_AC || s == CHG_STATE_WALL_CHARGER || s == CHG_STATE_DISCHARGING) ? 1 : 0);
            if (s == CHG_STATE_DISCHARGING) {
                pChgDev->chg_state = CHG_STATE_DISCHARGING;
            } else if (s != CHG_STATE_AC && pChgDev->bUsbHost) {
                pChgDev->chg_state = CHG_STATE_USB_HOST;
            } else {
                pChgDev->chg_state = CHG_STATE_AC_ONLY;
            }
        }
        BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: PackDetected failed (%x) \r\n"), pChgDev->chg_state));
    } else {
        DrvGlbSetBattPresentOrAc(1);
        pChgDev->chg_state = CHGGetChargerState(pBattDev);
        // STAT low means charging. A failed read keeps what the last read found; before
        // any, it counts as low, as the failed read's level 0 did.
        DWORD dwStat = 0;
        if (GioReadLevelChecked(pChgDev->hGpio, GPIO_NUM_CHG_STAT, &dwStat)) {
            charging = (dwStat == 0) ? 1 : 0;
        } else {
            charging = (pChgDev->bCharging == CHG_UNKNOWN) ? 1 : pChgDev->bCharging;
        }

        if (pChgDev->chg_state == CHG_STATE_DISCHARGING || pChgDev->chg_state == CHG_STATE_USB_HOST) {
            pChgDev->bSafetyTimeout = FALSE;
        }

        if (pChgDev->chg_state == CHG_STATE_EOC) {
            // Kept from before (VBUS without soft-connect): no charger reads.
        } else if (charging && pChgDev->bSafetyTimeout) {
            pChgDev->chg_state = CHG_STATE_EOC;
            BYTE bControl = 0;
            ChgBusRead(pChgDev, BQCHG_CONTROL, &bControl, 1);
            // Charging off; the register-reset bit is never written as 1.
            bControl = (BYTE)((bControl & ~BQCHG_CONTROL_RESET) | BQCHG_CONTROL_CHARGE_DISABLE);
            NKDbgPrintfW(TEXT("[BATT] CHGSetSaftetyTimeout : Set charging charging stop due to safety timout\r\n"));
            ChgBusWrite(pChgDev, BQCHG_CONTROL, &bControl, 1);
            BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: Safety timeout!!\r\n")));
        } else if (charging) {
            BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: Charging\r\n")));
        } else {
            BYTE udata = 0;
            ChgBusRead(pChgDev, BQCHG_STATUS1, &udata, 1);
            BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus : Other case : udata :%x\r\n"), udata));
            if (udata & BQCHG_STATUS1_FAULT_MASK) {
                CHGHandleFault(pChgDev, udata);
                pChgDev->chg_state = CHG_STATE_FAULT;
            } else if (CHGChargeDone(pChgDev, udata)) {
                pChgDev->chg_state = CHG_STATE_EOC;
                BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: Detect EOC!\r\n")));
            } else if ((udata & BQCHG_STATUS1_STAT_MASK) == BQCHG_STATUS1_STAT_DONE) {
                // Done at a regulation voltage the driver did not program: the charge
                // mode is applied again at this evaluation.
                pBattDev->currBattStatus = BATT_STATUS_NONE;
            } else if (pChgDev->bSafetyTimeout) {
                pChgDev->chg_state = CHG_STATE_EOC;
                BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: Detect EOC by safety timeout!\r\n")));
            } else {
                BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: Check status again!\r\n")));
                if (!(pChgDev->chg_state == CHG_STATE_USB && pChgDev->dwUsbCurrent == 0)) {
                    SetEvent(pChgDev->hStatIntrEvent);
                }
            }
        }
    }

    if (IsAPIReady(SH_GDI) && IsAPIReady(SH_SHELL)) {
        CHGNotifyAcPower(pChgDev);
    }
    if (charging != pChgDev->bCharging) {
        SafetyTimerSet(pChgDev, charging);
        pChgDev->bCharging = charging;
    }
    if (pChgDev->chg_state != CHG_STATE_FAULT) {
        pChgDev->dwFaultFlags = 0;
    }
    BATTMSG(ZONE_INFO, (TEXT(",pChgDev->chg_state : %x\r\n"), pChgDev->chg_state));

    DWORD dwState = pChgDev->chg_state;
    LeaveCriticalSection(&g_csCharger);
    return dwState;
}
