// Charger start-up, the two interrupt threads and teardown.
#include "batt_charger.h"
#include "batt_pack.h"
#include "battdbg.h"
#include "bsp_shared.h"
#include "minopm.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_charger"));

#define CHG_SETTLE_MS 100
#define TWL_PWR_INT_CONFIG_BITS 0x0C

// Ends both interrupt threads: raise the exit flag, wake both, wait until they are
// gone. Called before anything the threads use is released.
static void ChgStopThreads(CHG_DEVICE* pChgDev)
{
    pChgDev->bExitThreads = TRUE;
    if (pChgDev->hPwrIntrEvent != NULL) {
        SetEvent(pChgDev->hPwrIntrEvent);
    }
    if (pChgDev->hStatIntrEvent != NULL) {
        SetEvent(pChgDev->hStatIntrEvent);
    }
    if (pChgDev->hACThread != NULL) {
        WaitForSingleObject(pChgDev->hACThread, INFINITE);
        CloseHandle(pChgDev->hACThread);
        pChgDev->hACThread = NULL;
    }
    if (pChgDev->hChangedThread != NULL) {
        WaitForSingleObject(pChgDev->hChangedThread, INFINITE);
        CloseHandle(pChgDev->hChangedThread);
        pChgDev->hChangedThread = NULL;
    }
}

static void ChgCloseHandle(HANDLE* phObject)
{
    if (*phObject != NULL) {
        CloseHandle(*phObject);
        *phObject = NULL;
    }
}

// Releases everything the record holds, then the record. The threads are stopped
// first, so none of them can touch a released connection or the freed record.
static void ChgReleaseDevice(CHG_DEVICE* pChgDev)
{
    ChgStopThreads(pChgDev);

    if (pChgDev->hSafetyNotify != NULL) {
        CeClearUserNotification(pChgDev->hSafetyNotify);
        pChgDev->hSafetyNotify = NULL;
    }
    GioClose(pChgDev->hGpio);
    pChgDev->hGpio = NULL;
    TwlClose(pChgDev->hTwl);
    pChgDev->hTwl = NULL;
    if (pChgDev->hI2C != NULL) {
        I2CClose(pChgDev->hI2C);
        pChgDev->hI2C = NULL;
    }
    ChgCloseHandle(&pChgDev->hStatIntrEvent);
    ChgCloseHandle(&pChgDev->hPwrIntrEvent);
    ChgCloseHandle(&pChgDev->hAcOnEvent);
    ChgCloseHandle(&pChgDev->hAcOffEvent);
    DeleteCriticalSection(&g_csCharger);
    LocalFree(pChgDev);
}

// The power-interrupt requests to the TWL are tried again a few times: one lost on its
// bus at start (after a brown-out, say) would otherwise leave the driver unloaded and
// the pack without protection. Every failed try is logged.
#define TWL_REQUEST_TRIES 3
#define TWL_REQUEST_RETRY_MS 10

// Binds the power interrupt to its event (bBind) or enables it, each try logged.
static BOOL PowerInterruptRequest(CHG_DEVICE* pChgDev, BOOL bBind)
{
    for (DWORD dwTry = 1; dwTry <= TWL_REQUEST_TRIES; dwTry++) {
        BOOL bDone = bBind ? TwlBindEvent(pChgDev->hTwl, TWL_INTR_POWER, pChgDev->hPwrIntrEvent)
                           : TwlEnableIntr(pChgDev->hTwl, TWL_INTR_POWER, 0);
        if (bDone) {
            return TRUE;
        }
        NKDbgPrintfW(TEXT("[BATT] TWL POWER interrupt %s failed (try %d of %d)\r\n"),
                     bBind ? TEXT("binding") : TEXT("enable"), (int)dwTry, TWL_REQUEST_TRIES);
        if (dwTry < TWL_REQUEST_TRIES) {
            Sleep(TWL_REQUEST_RETRY_MS);
        }
    }
    return FALSE;
}

BOOL BulkADCInit(BattDevice* pBattDev)
{
    PACK_DEVICE* pPackDev = pBattDev->pPackDev;

    CHG_DEVICE* pChgDev = (CHG_DEVICE*)LocalAlloc(LPTR, sizeof(CHG_DEVICE));
    if (pChgDev == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Can't allocated bulk device context !!\r\n")));
        return FALSE;
    }
    pBattDev->pChgDev = pChgDev;
    InitializeCriticalSection(&g_csCharger);

    pChgDev->hStatIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pChgDev->hPwrIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pChgDev->hAcOnEvent = CreateEventW(NULL, TRUE, FALSE, TEXT("BackLightAcLineStatusOnEvent"));
    pChgDev->hAcOffEvent = CreateEventW(NULL, TRUE, FALSE, TEXT("BackLightAcLineStatusOffEvent"));
    pChgDev->chg_state = CHG_STATE_DISCHARGING;
    pChgDev->bCharging = CHG_UNKNOWN;
    pChgDev->bAcOnline = CHG_UNKNOWN;

    pChgDev->hGpio = GioOpen();
    if (pChgDev->hGpio == NULL) {
        BATTERR((TEXT("[BATT] Cannot open GPIO handle!\r\n")));
        goto fail;
    }

    // STAT line: input with an interrupt on the rising edge (charging stopped).
    GioSetMode(pChgDev->hGpio, GPIO_NUM_CHG_STAT, GIO_MODE_INPUT | GIO_MODE_INT_RISING);
    GioBindEvent(pChgDev->hGpio, GPIO_NUM_CHG_STAT, pChgDev->hStatIntrEvent);
    if (!pChgDev->bDMPortHost) {
        GioSetWake(pChgDev->hGpio, GPIO_NUM_CHG_STAT, 1);
    }
    GioRearm(pChgDev->hGpio, GPIO_NUM_CHG_STAT);
    GioSetMode(pChgDev->hGpio, GPIO_NUM_CHG_CTRL, GIO_MODE_OUTPUT);
    GioDriveLow(pChgDev->hGpio, GPIO_NUM_CHG_CTRL);

    pChgDev->hTwl = TwlOpen();
    if (pChgDev->hTwl == NULL) {
        BATTERR((TEXT("[BATT] Cannot open TWL handle!\r\n")));
        goto fail;
    }
    if (!PowerInterruptRequest(pChgDev, TRUE)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("ERROR: BATT: Failed associate event with TWL POWER interrupt\r\n")));
        goto fail;
    }
    if (!PowerInterruptRequest(pChgDev, FALSE)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("ERROR: BATT: Failed to enable TWL POWER interrupt\r\n")));
        goto fail;
    }
    {
        BYTE bConfig = 0;
        if (TwlRead(pChgDev->hTwl, TWL_PWR_INT_CONFIG, &bConfig, 1) != 0) {
            bConfig |= TWL_PWR_INT_CONFIG_BITS;
            TwlWrite(pChgDev->hTwl, TWL_PWR_INT_CONFIG, &bConfig, 1);
        }
    }
    TwlSetIntrFlag(pChgDev->hTwl, TWL_INTR_POWER, 1);

    pChgDev->hI2C = I2COpen(I2CGetDeviceIdFromMembase(BQ2416X_I2C_BUS_BASE));
    if (pChgDev->hI2C == NULL) {
        BATTERR((TEXT("[BATT] Cannot open I2C charger handle!\r\n")));
        goto fail;
    }
    pChgDev->pPackDev = pPackDev;
    I2CSetSlaveAddress(pChgDev->hI2C, BQ2416X_I2C_ADDRESS);
    I2CSetSubAddressMode(pChgDev->hI2C, I2C_SUBADDRESS_MODE_8);

    // The handles are kept (not closed at once) so that teardown can wait for the
    // threads to end.
    pChgDev->hACThread = CreateThread(NULL, 0, CHGACThread, pBattDev, 0, NULL);
    if (pChgDev->hACThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: Create CHGACThread failed!\r\n")));
        goto fail;
    }
    pChgDev->hChangedThread = CreateThread(NULL, 0, CHGChangedThread, pBattDev, 0, NULL);
    if (pChgDev->hChangedThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: Create CHGChangedThread failed!\r\n")));
        goto fail;
    }

    {
        DWORD s = CHGUpdateStatus(pBattDev);
        // Until the first announcement, only the wall adapter and USB count as external
        // power here. When the update above has already announced (the shell was
        // ready), the backlight events, the boot-status bit and the operating point
        // follow that announcement, which counts every external source: setting them
        // again by the narrower rule would leave the backlight told "on battery" while
        // an adapter without a battery or an unknown charger feeds the handheld, and no
        // later announcement would correct it until the source changes.
        if (pChgDev->bAcOnline != CHG_UNKNOWN) {
            // Announced: nothing to add.
        } else if (s & (CHG_STATE_AC | CHG_STATE_USB)) {
            ResetEvent(pChgDev->hAcOffEvent);
            SetEvent(pChgDev->hAcOnEvent);
            BspArgSetBootStatus(BspArgGetBootStatus() | BOOT_STATUS_EXT_POWER);
            SetMinOpm(MINOPM_USER_BATTERY, MINOPM_BATTERY_EXT_POWER);
        } else {
            ResetEvent(pChgDev->hAcOnEvent);
            SetEvent(pChgDev->hAcOffEvent);
        }
    }
    return TRUE;

fail:
    // A thread that was already started is stopped before the record goes away.
    ChgReleaseDevice(pChgDev);
    pBattDev->pChgDev = NULL;
    BATTMSG(ZONE_INFO, (TEXT("[BATT] --- BulkADCInit :ERROR ---\r\n")));
    return FALSE;
}

void BulkADCDeInit(CHG_DEVICE* pChgDev)
{
    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ BulkADCDeInit +++\r\n")));
    if (pChgDev != NULL) {
        ChgReleaseDevice(pChgDev);
    }
    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ BulkADCDeInit +++\r\n")));
}

DWORD CHGACThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;

    for (;;) {
        if (WaitForSingleObject(pChgDev->hPwrIntrEvent, INFINITE) != WAIT_OBJECT_0 || pChgDev->bExitThreads) {
            break;
        }
        // Let the source settle before acting.
        Sleep(CHG_SETTLE_MS);
        if (pChgDev->bExitThreads) {
            break;
        }
        NKDbgPrintfW(TEXT("CHGACThread : AC interrupt\r\n"));
        // The next status evaluation applies the charge mode again.
        pBattDev->currBattStatus = BATT_STATUS_NONE;
    }
    return 0;
}

DWORD CHGChangedThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;

    for (;;) {
        if (WaitForSingleObject(pChgDev->hStatIntrEvent, INFINITE) != WAIT_OBJECT_0 || pChgDev->bExitThreads) {
            break;
        }
        Sleep(CHG_SETTLE_MS);
        if (pChgDev->bExitThreads) {
            break;
        }

        BYTE udata = 0;
        ChgBusRead(pChgDev, BQCHG_STATUS1, &udata, 1);
        BATTMSG(ZONE_INFO, (TEXT("+++ CHGChangedThread: udata : 0x%x, pBattDev->currBattStatus : %d, "
                                 "pChgDev->dwUsbCurrent: %d\r\n"),
                            udata, pBattDev->currBattStatus, pChgDev->dwUsbCurrent));

        if (udata & BQCHG_STATUS1_FAULT_MASK) {
            CHGHandleFault(pChgDev, udata);
            pChgDev->chg_state = CHG_STATE_FAULT;
        }

        BOOL bDone = (udata & BQCHG_STATUS1_STAT_MASK) == BQCHG_STATUS1_STAT_DONE;
        switch (pBattDev->currBattStatus) {
        case BATT_STATUS_AC_CHARGING:
        case BATT_STATUS_USB_CHARGING:
        case BATT_STATUS_UNKNOWN_CHARGER:
            if (GioReadLevel(pChgDev->hGpio, GPIO_NUM_CHG_STAT) == 0) {
                break;  // still charging
            }
            if (pBattDev->currBattStatus == BATT_STATUS_UNKNOWN_CHARGER) {
                BATTMSG(ZONE_INFO, (TEXT("CHGChangedThread: BATT_STATUS_UNKNOWN_CHARGER : do nothing!\r\n")));
            } else if (pBattDev->currBattStatus == BATT_STATUS_USB_CHARGING) {
                // A USB charge that stopped short of "done" is treated as an unknown charger.
                if (pBattDev->dwUsbHiPowerCurrent != 0 && !bDone) {
                    pBattDev->currBattStatus = BATT_STATUS_UNKNOWN_CHARGER;
                }
            } else if (!bDone) {
                // A wall-adapter charge that stopped short of "done" is programmed again.
                pBattDev->currBattStatus = BATT_STATUS_NONE;
            }
            break;
        case BATT_STATUS_USBH_DISCHARGING:
        case BATT_STATUS_DISCHARGING:
            break;
        default:
            pBattDev->currBattStatus = BATT_STATUS_NONE;
            break;
        }

        GioRearm(pChgDev->hGpio, GPIO_NUM_CHG_STAT);
    }
    return 0;
}
