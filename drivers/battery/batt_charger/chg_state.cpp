// Charger state detection: which source feeds the handheld and what the charger does.
#include "batt_charger.h"
#include "batt_pack.h"
#include "battdbg.h"
#include "bsp_shared.h"

CRITICAL_SECTION g_csCharger;

// A wall charger on the USB input is told by what a dedicated charging port shows on
// the data lines: D+ shorted to D-. A PC never shorts them, however long it takes to
// enumerate, so a host that is slow to talk is never taken for a charger; and a host
// that does talk (the function soft-connects) ends the question for good while VBUS
// stays. The charger chip's D+/D- detection is run once per VBUS presence (again when
// VBUS has gone and come back); a transfer that fails leaves the question open, and
// the detection is tried again at the next update.
BOOL CHGDetectUsbCharger(CHG_DEVICE* pChgDev)
{
    if (pChgDev->dwUsbChargerCheck == CHG_USB_CHARGER_UNCHECKED) {
        BYTE bVoltage = 0;
        BYTE bControl = 0;
        if (ChgBusRead(pChgDev, BQCHG_VOLTAGE, &bVoltage, 1) == 1) {
            BYTE bDetect = (BYTE)(bVoltage | BQCHG_VOLTAGE_DPDM_EN);
            if (ChgBusWrite(pChgDev, BQCHG_VOLTAGE, &bDetect, 1) == 1 &&
                ChgBusRead(pChgDev, BQCHG_CONTROL, &bControl, 1) == 1) {
                BOOL bFound = (bControl & BQCHG_CONTROL_IUSB_MASK) == BQCHG_CONTROL_IUSB_1500MA;
                pChgDev->dwUsbChargerCheck = bFound ? CHG_USB_CHARGER_FOUND : CHG_USB_CHARGER_NONE;
                NKDbgPrintfW(TEXT("[BATT] CHGDetectUsbCharger : %s\r\n"),
                             bFound ? TEXT("dedicated charger (D+/D- shorted)") : TEXT("no charger"));
            }
        }
    }
    return pChgDev->dwUsbChargerCheck == CHG_USB_CHARGER_FOUND;
}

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
        pChgDev->bWallCharger = FALSE;
        if (!bSoftConn) {
            // Looked at with a pack in only: without one the source is used the same
            // way whatever it is, and no charger register is read.
            pChgDev->bWallCharger =
                !pChgDev->bUsbHost && pChgDev->pPackDev->bBattDetected && CHGDetectUsbCharger(pChgDev);
            // A source seen on VBUS before is kept, unless VBUS is the handheld's own
            // host-port supply: then nothing feeds the pack (a charge done on the
            // adapter, kept, would show external power and a full pack while it drains).
            if (pChgDev->bUsbHost) {
                state = CHG_STATE_USB_HOST;
            } else if (pChgDev->chg_state == CHG_STATE_WALL_CHARGER || pChgDev->chg_state == CHG_STATE_USB ||
                       pChgDev->chg_state == CHG_STATE_EOC) {
                state = pChgDev->chg_state;
            } else if (pChgDev->bWallCharger) {
                state = CHG_STATE_WALL_CHARGER;
            } else {
                state = CHG_STATE_UNKNOWN_CHARGER;
            }
        } else {
            // The function is connected to a host: whatever the lines showed, this is no
            // charger.
            pChgDev->dwUsbChargerCheck = CHG_USB_CHARGER_NONE;
            if (pChgDev->dwUsbCurrent == 1500) {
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
        }
    } else {
        pChgDev->dwUsbCurrent = CHG_UNKNOWN;
        pChgDev->dwUsbChargerCheck = CHG_USB_CHARGER_UNCHECKED;
        // The cable is out: the next connection's charge gets a window of its own.
        pChgDev->dwKeptSafetyStartSec = 0;
        pChgDev->dwKeptSafetyHours = 0;
        state = pChgDev->bUsbHost ? CHG_STATE_USB_HOST : CHG_STATE_DISCHARGING;
    }

    BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGGetChargerState : bWall :%d, chg_state: %x\r\n"), pChgDev->bWallCharger, state));
    pChgDev->dwSourceState = state;
    return state;
}

// Losing sight of the pack is not the same as losing the pack. The gauge sits on a
// one-wire bus whose transactions can fail in runs, and a gauge that stops answering
// for a while says nothing about the cell the charger is charging. The safety window
// belongs to the charge, so it is kept while the charge plainly goes on: the source is
// still connected and the charger's STAT line still shows charging. The charge then
// stays in its source's mode, the window is supervised here (the status evaluation
// only checks it while a pack is seen) and a timeout stops the charger as usual.
//
// The pack counts as changed (and a new one gets a new window and a new charge, even
// after a safety stop) when, while the gauge was silent:
//  - the charger itself reported no battery (its battery status, read over I2C, does
//    not depend on the gauge's bus): the pack was out;
//  - the battery door was seen open: a pack cannot be changed with the door shut;
//  - or the gauge stayed silent longer than CHG_PACK_DROPOUT_MAX_MS.
// Otherwise the gauge that answers again is the same pack, and the window it had goes
// on. A real removal needs none of this: the charger stops charging when the cell goes,
// STAT rises and the window is released at once.
static DWORD HoldChargeWithoutGauge(BattDevice* pBattDev, DWORD dwSource)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    DWORD dwNow = GetTickCount();

    if (!pChgDev->bPackLost) {
        pChgDev->bPackLost = TRUE;
        pChgDev->dwPackLostTick = dwNow;
        pChgDev->bPackChanged = FALSE;
    }
    if (pChgDev->bDoorSeenOpen) {
        pChgDev->bPackChanged = TRUE;
    }
    if (dwNow - pChgDev->dwPackLostTick > CHG_PACK_DROPOUT_MAX_MS) {
        pChgDev->bPackChanged = TRUE;
    }
    // The charger's own view of the pack is asked for only when there is something to
    // keep or to end: a running window, or a charge the window stopped.
    BOOL bWindow = pChgDev->bCharging == 1 && pChgDev->dwSafetyHours != 0;
    if (!pChgDev->bPackChanged && (bWindow || pChgDev->bSafetyTimeout)) {
        BYTE bSupply = 0;
        if (ChgBusRead(pChgDev, BQCHG_STATUS2, &bSupply, 1) == 1 &&
            (bSupply & BQCHG_STATUS2_BAT_MASK) == BQCHG_STATUS2_BAT(BQCHG_BAT_ABSENT)) {
            pChgDev->bPackChanged = TRUE;
        }
    }

    if (!bWindow || pChgDev->bPackChanged || dwSource == CHG_STATE_DISCHARGING || dwSource == CHG_STATE_USB_HOST) {
        return 0;
    }
    DWORD dwStat = 0;
    if (GioReadLevelChecked(pChgDev->hGpio, GPIO_NUM_CHG_STAT, &dwStat) && dwStat != 0) {
        return 0;  // the charger has stopped
    }

    CheckSafetyTimer(pBattDev);
    if (pChgDev->bSafetyTimeout) {
        BYTE bControl = 0;
        ChgBusRead(pChgDev, BQCHG_CONTROL, &bControl, 1);
        bControl = (BYTE)((bControl & ~BQCHG_CONTROL_RESET) | BQCHG_CONTROL_CHARGE_DISABLE);
        NKDbgPrintfW(TEXT("[BATT] CHGSetSaftetyTimeout : Set charging charging stop due to safety timout\r\n"));
        ChgBusWrite(pChgDev, BQCHG_CONTROL, &bControl, 1);
        pChgDev->chg_state = CHG_STATE_EOC;
    } else {
        // The charge goes on in the mode of its source (the no-battery mode would stop
        // the charger).
        pChgDev->chg_state = dwSource;
    }
    return 1;
}

// The gauge answers again after a silence: a changed pack starts afresh (its window and
// a safety stop of the pack before it no longer apply).
static void PackFoundAgain(CHG_DEVICE* pChgDev)
{
    if (!pChgDev->bPackLost) {
        return;
    }
    pChgDev->bPackLost = FALSE;
    if (!pChgDev->bPackChanged && GetTickCount() - pChgDev->dwPackLostTick <= CHG_PACK_DROPOUT_MAX_MS) {
        return;
    }
    NKDbgPrintfW(TEXT("[BATT] CHGUpdateStatus: a new pack, a new charge\r\n"));
    pChgDev->bSafetyTimeout = FALSE;
    if (pChgDev->bCharging == 1) {
        SafetyTimerSet(pChgDev, 0);
        pChgDev->bCharging = 0;
    }
    // Nor does the window of the pack before, kept for a PC connection.
    pChgDev->dwKeptSafetyStartSec = 0;
    pChgDev->dwKeptSafetyHours = 0;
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
        // With no source at all nothing is left of a safety stop: the next plug charges.
        if (s == CHG_STATE_DISCHARGING || s == CHG_STATE_USB_HOST) {
            pChgDev->bSafetyTimeout = FALSE;
        }
        charging = HoldChargeWithoutGauge(pBattDev, s);
        // A charge the safety window ended stays ended while the gauge is silent: the
        // no-battery mode would otherwise enable the charger again.
        if (pChgDev->bSafetyTimeout && pChgDev->chg_state == CHG_STATE_AC_ONLY) {
            pChgDev->chg_state = CHG_STATE_EOC;
        }
        BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus: PackDetected failed (%x) \r\n"), pChgDev->chg_state));
    } else {
        PackFoundAgain(pChgDev);
        if (pChgDev->bDoorSeenOpen && GioReadLevel(pChgDev->hGpio, GPIO_NUM_BATT_DOOR) == 0) {
            InterlockedExchange(&pChgDev->bDoorSeenOpen, 0);
        }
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
            // A lost read is not a change of the charger's status: with the source
            // unchanged, what the last read found stands (a charge that is done stays
            // done instead of being taken up again at every lost read). Before any
            // read, and after a change of source, a failed read gives 0 as before.
            BYTE udata = 0;
            if (ChgBusRead(pChgDev, BQCHG_STATUS1, &udata, 1) == 1) {
                pChgDev->bLastStatus1 = udata;
                pChgDev->bLastStatus1Valid = TRUE;
                pChgDev->dwLastStatus1Source = pChgDev->chg_state;
            } else if (pChgDev->bLastStatus1Valid && pChgDev->dwLastStatus1Source == pChgDev->chg_state) {
                udata = pChgDev->bLastStatus1;
            }
            BATTMSG(ZONE_INFO, (TEXT("[BATT] CHGUpdateStatus : Other case : udata :%x\r\n"), udata));
            if (udata & BQCHG_STATUS1_FAULT_MASK) {
                CHGHandleFault(pChgDev, udata);
                pChgDev->chg_state = CHG_STATE_FAULT;
            } else if (!(pChgDev->chg_state == CHG_STATE_USB && pChgDev->dwUsbCurrent == 0) &&
                       CHGChargeDone(pChgDev, udata)) {
                // A PC that suspended its bus (0 mA) feeds nothing: a done charge left in the
                // charger's status from an earlier source is no charge complete on it.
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
