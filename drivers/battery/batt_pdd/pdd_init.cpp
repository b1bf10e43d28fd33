// Device policy: the device context's lifecycle. BatteryPDDInitialize brings up the
// board areas, the settings, the battery interface (gauge, charger, backup cell), the
// history service, the low-battery and door lines and the policy's workers;
// BatteryPDDDeinitialize takes all of it down again, workers first. Resume and power
// transitions are here too.
#include <string.h>

#include "batt_charger.h"
#include "batt_pdd.h"
#include "batt_service.h"
#include "battdbg.h"
#include "battif.h"
#include "bsp_shared.h"
#include "regaccess.h"
#include "regvalue.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_pdd"));

BattDevice* pBattDev = NULL;

#define BATT_POWER_STATUS_KEY TEXT("SOFTWARE\\Tarn\\PowerStatus")
#define BATT_DEFAULT_SKIP_MEAS 2

// Returns NULL on failure. The caller stores the handle in the context, where StopWorkers finds,
// waits for and closes it.
static HANDLE StartWorker(LPTHREAD_START_ROUTINE pfnThread, BattDevice* pDev)
{
    return CreateThread(NULL, 0, pfnThread, pDev, 0, NULL);
}

// Ends every worker the policy started, in the reverse order of their start, then the
// history service. Each worker waits on hPddExitEvent beside its own events, so setting
// it ends them wherever they are (a debounce, a wait for the shell, a retry loop).
static void StopWorkers(BattDevice* pDev)
{
    // The array holds the addresses of the handle fields, so the loop can clear each one. That
    // makes a second call harmless to the handles: it finds them NULL and skips them.
    HANDLE* workers[] = {&pDev->hUsbHostThread, &pDev->hBattPDDThread, &pDev->hUsbConnThread, &pDev->hDoorThread,
                         &pDev->hBattLowThread};
    // The event is missing when initialisation failed before creating it. No worker has been
    // started by then, so there is nothing to signal.
    if (pDev->hPddExitEvent != NULL) {
        // The event is manual-reset, so one SetEvent releases all the workers and stays set for a
        // worker that reaches its wait later. An auto-reset event would release just one.
        SetEvent(pDev->hPddExitEvent);
    }
    for (DWORD i = 0; i < sizeof(workers) / sizeof(workers[0]); i++) {
        if (*workers[i] != NULL) {
            // The wait has no time limit, so this must not run on one of the workers: it would
            // wait for itself for ever.
            WaitForSingleObject(*workers[i], INFINITE);
            CloseHandle(*workers[i]);
            *workers[i] = NULL;
        }
    }
    BattService_Stop(pDev);
}

// Releases everything the context holds: workers, events, the change notification,
// the battery interface (when it started) and the context itself.
static void ReleaseContext(BattDevice* pDev, BOOL bOemStarted)
{
    StopWorkers(pDev);
    // The battery interface goes down only after the workers have ended, because they are handed
    // the same context.
    if (bOemStarted) {
        OEMBatteryDeinit(pDev);
    }
    // The workers wait on these events, so the handles may be closed only once StopWorkers has
    // returned.
    HANDLE* events[] = {&pDev->hLowMainIntrEvent, &pDev->hDoorIntrEvent, &pDev->hACEvent, &pDev->hPddExitEvent};
    for (DWORD i = 0; i < sizeof(events) / sizeof(events[0]); i++) {
        if (*events[i] != NULL) {
            CloseHandle(*events[i]);
            *events[i] = NULL;
        }
    }
    // A registry change notification is closed with its own call and not with CloseHandle, which
    // is why it is not in the list above.
    if (pDev->hBCDRegistryChangeEvent != NULL) {
        CeFindCloseRegChange(pDev->hBCDRegistryChangeEvent);
        pDev->hBCDRegistryChangeEvent = NULL;
    }
    // pDev is invalid from here on. Both callers clear pBattDev before calling, so no later entry
    // point picks up the freed context.
    LocalFree(pDev);
}

// The context's values before the registry is read.
static void SetDefaults(BattDevice* pDev)
{
    memset(&pDev->powerStatus, 0, sizeof(pDev->powerStatus));
    pDev->powerStatus.BackupBatteryFlag = BATTERY_FLAG_UNKNOWN;
    pDev->powerStatus.BatteryChemistry = BATTERY_CHEMISTRY_LION;
    pDev->powerStatus.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    pDev->powerStatus.ACLineStatus = AC_LINE_OFFLINE;
    pDev->dwUsbHiPowerCurrent = USB_HIGH_POWER_MA;
    pDev->dwBattLowThd = 20;
    pDev->dwBattCriticalThd = 10;
    pDev->dwBackupBattChargingMode = 1;
    pDev->prevBattStatus = BATT_STATUS_NONE;
    pDev->currBattStatus = BATT_STATUS_NONE;
    pDev->dwCriticalSuspend = 0;
    pDev->bCriticalSuspend = FALSE;
}

// The policy's settings from the driver key and the power-status key, and the change
// notification on the driver key. FALSE when the notification cannot be set up.
static BOOL ReadSettings(BattDevice* pDev)
{
    HKEY hKey = NULL;

    // The policy's settings are taken whatever their type: any value of four bytes or less,
    // as it is stored; one that cannot be read keeps its default.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        BattRegReadDword(hKey, BATT_REG_DEBUG_ZONE, BATT_REG_ANY_TYPE, &g_dwDebugZone);
        BattRegReadDword(hKey, BATT_REG_CRITICAL_SUSPEND, BATT_REG_ANY_TYPE, &pDev->dwCriticalSuspend);
        RegCloseKey(hKey);
    }

    GetBCDRegistryValues(pDev);

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        BattRegReadDword(hKey, BATT_REG_LOW_THRESHOLD, BATT_REG_ANY_TYPE, &pDev->dwBattLowThd);
        BattRegReadDword(hKey, BATT_REG_CRITICAL_THRESHOLD, BATT_REG_ANY_TYPE, &pDev->dwBattCriticalThd);
        BattRegReadDword(hKey, BATT_REG_WARNING_LED, BATT_REG_ANY_TYPE, &pDev->dwWarningLed);
        pDev->hBCDRegistryChangeEvent = CeFindFirstRegChange(hKey, FALSE, REG_NOTIFY_CHANGE_LAST_SET);
        if (pDev->hBCDRegistryChangeEvent == NULL || pDev->hBCDRegistryChangeEvent == INVALID_HANDLE_VALUE) {
            pDev->hBCDRegistryChangeEvent = NULL;
            BATTERRMSG(ZONE_ERROR, (TEXT("BatteryPDDInitialize: CeFindFirstRegChange failed, GetLastError=0x%x\r\n"),
                                    GetLastError()));
            RegCloseKey(hKey);
            return FALSE;
        }
        RegCloseKey(hKey);
    }

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_POWER_STATUS_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        DWORD dwHiPower = 1;
        BattRegReadDword(hKey, BATT_REG_USB_HIPOWER, BATT_REG_ANY_TYPE, &dwHiPower);
        pDev->dwUsbHiPowerCurrent = dwHiPower != 0 ? USB_HIGH_POWER_MA : 0;
        BattRegReadDword(hKey, BATT_REG_BACKUP_CHARGING, BATT_REG_ANY_TYPE, &pDev->dwBackupBattChargingMode);
        RegCloseKey(hKey);
    }
    return TRUE;
}

// A line's interrupt mode set and its event bound, each request tried again a few
// times: a request lost on the GPIO bus at start (after a brown-out, say) would
// otherwise leave the driver unloaded and the pack without its low-battery and door
// protection. Every failed try is logged. FALSE when the binding never succeeded.
#define LINE_BIND_TRIES 3
#define LINE_BIND_RETRY_MS 10

static BOOL BindLineEvent(GioClient* pGio, DWORD dwLine, DWORD dwMode, HANDLE hEvent)
{
    for (DWORD dwTry = 1;; dwTry++) {
        BOOL bMode = GioSetMode(pGio, dwLine, dwMode);
        BOOL bBound = GioBindEvent(pGio, dwLine, hEvent);
        if (bMode && bBound) {
            return TRUE;
        }
        NKDbgPrintfW(TEXT("[BATT] BatteryPDDInitialize: GPIO %d %s failed (try %d of %d)\r\n"), (int)dwLine,
                     bBound ? TEXT("mode") : TEXT("event binding"), (int)dwTry, LINE_BIND_TRIES);
        if (dwTry == LINE_BIND_TRIES) {
            return bBound;
        }
        Sleep(LINE_BIND_RETRY_MS);
    }
}

// The low-main and door lines bound to their events, and the policy's worker threads.
// FALSE at the first that cannot be set up (what was started is ended by the caller).
static BOOL StartPolicyWorkers(BattDevice* pDev)
{
    pDev->pChgDev->bOtgHost = FALSE;
    NKDbgPrintfW(TEXT("[BATT] Set GPIO_NUM_VBAT_nLOW1 to HIGH!\r\n"));
    pDev->hLowMainIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pDev->hLowMainIntrEvent == NULL) {
        return FALSE;
    }
    // The low-main line falls on board revision 3 and later, and rises on earlier ones.
    if (!BindLineEvent(pDev->pChgDev->hGpio, GPIO_NUM_VBAT_nLOW1,
                       DrvGlbGetBoardRevision() >= 3 ? GIO_MODE_INPUT | GIO_MODE_INT_FALLING
                                                     : GIO_MODE_INPUT | GIO_MODE_INT_RISING,
                       pDev->hLowMainIntrEvent)) {
        NKDbgPrintfW(TEXT("BatteryPDDInitialize: Failed associate hLowMainIntrEvent with low main interrupt\r\n"));
        return FALSE;
    }
    GioRearm(pDev->pChgDev->hGpio, GPIO_NUM_VBAT_nLOW1);
    pDev->hBattLowThread = StartWorker(BattPDDBattLowThread, pDev);
    if (pDev->hBattLowThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Create BattPDDBattLowThread failed!\r\n")));
        return FALSE;
    }

    pDev->hDoorIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pDev->hDoorIntrEvent == NULL) {
        return FALSE;
    }
    if (!BindLineEvent(pDev->pChgDev->hGpio, GPIO_NUM_BATT_DOOR,
                       GIO_MODE_INPUT | GIO_MODE_INT_RISING | GIO_MODE_INT_FALLING, pDev->hDoorIntrEvent)) {
        return FALSE;
    }
    GioRearm(pDev->pChgDev->hGpio, GPIO_NUM_BATT_DOOR);
    GioSetWake(pDev->pChgDev->hGpio, GPIO_NUM_BATT_DOOR, 1);
    pDev->hDoorThread = StartWorker(BattDoorRemovalThreadProc, pDev);
    if (pDev->hDoorThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Create BattDoorRemovalThreadProc failed!\r\n")));
        return FALSE;
    }

    pDev->hUsbConnThread = StartWorker(UsbConnThread, pDev);
    if (pDev->hUsbConnThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Create UsbConnThread failed!\r\n")));
        return FALSE;
    }
    pDev->hBattPDDThread = StartWorker(BattPDDThread, pDev);
    if (pDev->hBattPDDThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Create BattPDDThread failed!\r\n")));
        return FALSE;
    }
    pDev->hUsbHostThread = StartWorker(UsbHostDetectThread, pDev);
    if (pDev->hUsbHostThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Create UsbHostDetectThread failed!\r\n")));
        return FALSE;
    }
    return TRUE;
}

// The power source found at start, as the state before the first change, and the
// backup cell's charging as configured.
static void SetInitialSource(BattDevice* pDev)
{
    DWORD s = OEMGetChargerState(pDev);
    if (s & (CHG_STATE_AC | CHG_STATE_WALL_CHARGER)) {
        pDev->prevBattStatus = BATT_STATUS_AC_CHARGING;
    } else if (s & CHG_STATE_USB) {
        pDev->prevBattStatus = BATT_STATUS_USB_CHARGING;
    } else {
        pDev->prevBattStatus = BATT_STATUS_DISCHARGING;
    }
    OEMSetBackupCharging(pDev, pDev->dwBackupBattChargingMode);
}

BOOL BatteryPDDInitialize(LPCWSTR pszContext)
{
    BOOL bMapped = FALSE;
    BOOL bOemStarted = FALSE;
    BattDevice* pDev;

    NKDbgPrintfW(TEXT("[BATT] +%S\r\n"), "BatteryPDDInitialize");

    pDev = (BattDevice*)LocalAlloc(LPTR, sizeof(BattDevice));
    if (pDev == NULL) {
        BATTERR((TEXT("[BATT] Can't create context memory!!\r\n")));
        return FALSE;
    }
    pBattDev = pDev;

    DeviceApiInit();

    if (!BeginRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS, 1)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: allocate Driver Globals failed!\r\n")));
        goto fail;
    }
    bMapped = TRUE;

    pDev->pDriverGlobals = (BYTE*)v_pDriver_Globals;
    DrvGlbSetCritSuspendLatched(0);
    DrvGlbSetCritSuspendPending(0);

    pfnPddIoControl = BatteryPddIOControl;

    SetDefaults(pDev);
    if (!ReadSettings(pDev)) {
        goto fail;
    }

    DeviceApiInit();
    if (!OEMBatteryInit(pDev)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: OEMBatteryInit failed!\r\n")));
        // What the battery interface started before it failed is taken down with it.
        bOemStarted = TRUE;
        goto fail;
    }
    bOemStarted = TRUE;

    // The workers' exit signal exists before the first of them starts.
    pDev->hPddExitEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    pDev->hACEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (pDev->hPddExitEvent == NULL || pDev->hACEvent == NULL) {
        goto fail;
    }
    if (pDev->dwBCDEnable != 0) {
        BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery service enabled\r\n")));
        pDev->pBattService = BattService_Init(pDev);
        if (pDev->pBattService == NULL) {
            BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] BatteryPDDInitialize: Battery service init failed!\r\n")));
        }
    }

    if (!StartPolicyWorkers(pDev)) {
        goto fail;
    }
    SetInitialSource(pDev);

    NKDbgPrintfW(TEXT("[BATT] -%S\r\n"), "BatteryPDDInitialize");
    return TRUE;

fail:
    // Nothing started here outlives the context: workers and the service are ended,
    // the battery interface is stopped and the areas are unmapped.
    pfnPddIoControl = NULL;
    pBattDev = NULL;
    ReleaseContext(pDev, bOemStarted);
    if (bMapped) {
        EndRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS);
    }
    DeviceApiDeinit();
    return FALSE;
}

void BatteryPDDDeinitialize(void)
{
    NKDbgPrintfW(TEXT("++[BATT] BatteryPDDDeinitialize++\r\n"));
    BattDevice* pDev = pBattDev;
    if (pDev != NULL) {
        // The workers and the service go first: none of them may run on what follows.
        StopWorkers(pDev);
    }
    EndRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS);
    if (pDev != NULL) {
        pBattDev = NULL;
        // ReleaseContext calls StopWorkers again. The handles are already NULL, so its loop does
        // nothing this time. TRUE is right because pBattDev is non-NULL only after a successful
        // initialisation or while one is running.
        ReleaseContext(pDev, TRUE);
    }
    DeviceApiDeinit();
    NKDbgPrintfW(TEXT("--[BATT] BatteryPDDDeinitialize--\r\n"));
}

void BatteryPDDResume(void)
{
    BattDevice* pDev = pBattDev;
    NKDbgPrintfW(TEXT("++[BATT] BatteryPDDResume++\r\n"));
    NKDbgPrintfW(TEXT("[BATT] Set GPIO_NUM_VBAT_nLOW1 to HIGH!\r\n"));
    if (pDev == NULL) {
        return;
    }

    // The settings watcher may stop the service meanwhile: the record is looked at
    // under the history writer's lock, which the stop takes before freeing it (the lock
    // is recursive, so the write below takes it again).
    EnterCriticalSection(&g_csBattLog);
    BATT_SERVICE* pService = pDev->pBattService;
    if (pDev->dwBCDEnable != 0 && pService != NULL && pService->bHeldRecord == 1) {
        pService->bForceWrite = 1;
        UpdateBatteryLogFile(pDev, pDev->szBCDLogFileName, NULL, BATT_EVENT_WRITE_HELD);
    }
    LeaveCriticalSection(&g_csBattLog);
    // The system is up again: a critical suspend requested before it is over. Without
    // this the flag would stay set whenever the history service did not see the
    // unattended state on the way (service off, or a resume straight to "on"), and the
    // gauge would keep skipping its bus reads and every history record would be held.
    DrvGlbSetCritSuspendPending(0);

    pDev->prevBattStatus = BATT_STATUS_RESUMED;
    pDev->currBattStatus = BATT_STATUS_RESUMED;
    pDev->dwSkipMeasCount = BATT_DEFAULT_SKIP_MEAS;
    pDev->dwBattLevel = 0;
    pDev->bCriticalSuspend = FALSE;
    wLedState = 0xFF;

    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        BattRegReadDword(hKey, BATT_REG_SKIP_MEAS_AFTER_RESUME, BATT_REG_ANY_TYPE, &pDev->dwSkipMeasCount);
        RegCloseKey(hKey);
    }

    OEMBatteryUpdate(pDev);
    OEMResetBackupBattery(pDev);
    NKDbgPrintfW(TEXT("--[BATT] BatteryPDDResume--\r\n"));
}

void BatteryPDDPowerTransition(BOOL bOff)
{
    BattDevice* pDev = pBattDev;
    if (pDev == NULL) {
        return;
    }
    // Power going off only passes the suspend on. Power coming back marks just the previous state
    // as resumed; BatteryPDDResume resets the current one.
    if (bOff) {
        OEMSetSuspend(pDev);
    } else {
        pDev->prevBattStatus = BATT_STATUS_RESUMED;
        // The event exists only while UsbHostDetectThread runs, so a power-up outside that time
        // has nothing to register.
        if (hUsbHostDetEvent != NULL) {
            CeSetPowerOnEvent(hUsbHostDetEvent);
        }
        OEMSetResume(pDev);
    }
}

// This and the next function return constants and do not touch the context, so they may be called
// before initialisation.
DWORD BatteryPDDGetLevelCount(void)
{
    return 1;
}

BOOL BatteryPDDQueryChangeNotification(void)
{
    return FALSE;
}
