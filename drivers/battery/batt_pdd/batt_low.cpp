// Low main battery, battery door removal and the forced critical suspend they lead to.
//
// Two hardware signals mean the main battery is about to go away: the low-main-battery
// comparator on GPIO_NUM_VBAT_nLOW1 (line 140) and the battery door switch on
// GPIO_NUM_BATT_DOOR (line 107). Each has a worker thread that wakes on its line's
// interrupt, or when the status evaluation finds the line active, debounces the line
// for about 100 ms and, unless external power is present, logs the event and forces a
// critical suspend of the whole system through GotoCriticalSuspend.
//
// Both workers end when the policy stops (pdd_worker.h): every wait of theirs, the
// debounce and the pauses inside GotoCriticalSuspend included, also waits for the
// exit. A suspend that has not been issued yet when the policy stops is abandoned.
#include "batt_charger.h"
#include "batt_pdd.h"
#include "batt_service.h"
#include "battdbg.h"
#include "battif.h"
#include "bsp_shared.h"
#include "pdd_worker.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_pdd"));

// The first board revision whose low-battery comparator output is inverted.
#define BATT_LOW_LINE_INVERTED_REVISION 3

// Debounce: this many consecutive active readings, each followed by a pause.
#define BATT_DEBOUNCE_READINGS 10
#define BATT_DEBOUNCE_PAUSE_MS 10

// The door thread first gives the shell this long to come up, then, for each event,
// waits for the platform's boot completion, polling at this period.
#define BATT_SHELL_READY_TIMEOUT_MS 30000
#define BATT_BOOT_DONE_POLL_MS 10

// After the synthesised Enter key the foreground application gets this long.
#define BATT_ENTER_KEY_PAUSE_MS 1500

// The power-button lock is polled this many times at this period (5 s in all), with a
// message every BATT_LOCK_POLLS_PER_MESSAGE polls (every second).
#define BATT_LOCK_POLLS 50
#define BATT_LOCK_POLL_MS 100
#define BATT_LOCK_POLLS_PER_MESSAGE 10

// Device-API items used before the suspend; what they mean belongs to the device-API
// library. The first is a flag word read; when it has any bit of the mask set, the
// second item is set (no data).
#define DEVAPI_FLAGS_ITEM 0x03EA000C
#define DEVAPI_FLAGS_MASK 0x6003E400
#define DEVAPI_ACTION_ITEM 0x03EA000A

#define BATT_LOW_MAIN_EVENT_NAME TEXT("VeltBatteryLowMain")
#define BATT_SHELL_READY_EVENT_NAME TEXT("SYSTEM/ShellAPIReady")

// Outcome of a debounce.
typedef enum {
    LINE_INACTIVE = 0,  // a reading was inactive: the episode ends without action
    LINE_ACTIVE,        // every reading was active
    LINE_STOPPING       // the policy is stopping
} LINE_DEBOUNCE;

typedef BOOL (*PFN_LINE_TEST)(CHG_DEVICE* pChgDev);

// ---------------------------------------------------------------------------------
// The line tests
// ---------------------------------------------------------------------------------

BOOL IsLowBattery(CHG_DEVICE* pChgDev)
{
    if (pChgDev == NULL) {
        return FALSE;
    }
    DWORD dwLevel = CHGReadLowBatteryLine(pChgDev);
    // Revisions 0 to 2 drive the line high for a low battery; from revision 3 on the
    // comparator output is inverted.
    BOOL bLow = (DrvGlbGetBoardRevision() < BATT_LOW_LINE_INVERTED_REVISION) ? (dwLevel != 0) : (dwLevel == 0);
    if (bLow) {
        NKDbgPrintfW(TEXT("LOW BATTERY DETECTED\r\n"));
    } else if (DrvGlbGetCritSuspendLatched() != 0) {
        // The latch keeps a line that stays active from suspending the handheld again
        // and again. Once the line reads inactive the pack has recovered (charged, or
        // its voltage back above the comparator's threshold), and a later low battery
        // is a new episode that must be caught.
        NKDbgPrintfW(TEXT("[BATT] Low battery line inactive: critical suspend latch released\r\n"));
        DrvGlbSetCritSuspendLatched(0);
    }
    return bLow;
}

BOOL IsBattDoorOpen(CHG_DEVICE* pChgDev)
{
    if (pChgDev == NULL) {
        return FALSE;
    }
    BOOL bOpen = GioReadLevel(pChgDev->hGpio, GPIO_NUM_BATT_DOOR) != 0;
    if (bOpen) {
        // The charger control takes an opened door as a sign that the pack may change.
        InterlockedExchange(&pChgDev->bDoorSeenOpen, 1);
        BATTMSG(ZONE_INFO, (TEXT("Battery cover opend DETECTED\r\n")));
    }
    return bOpen;
}

// Repeats a line test until it has read active BATT_DEBOUNCE_READINGS times in a row,
// pausing after each active reading.
static LINE_DEBOUNCE DebounceLine(BattDevice* pBattDev, PFN_LINE_TEST pfnLineTest)
{
    for (DWORD dwReading = 0; dwReading < BATT_DEBOUNCE_READINGS; dwReading++) {
        if (!pfnLineTest(pBattDev->pChgDev)) {
            return LINE_INACTIVE;
        }
        if (PddPause(pBattDev, BATT_DEBOUNCE_PAUSE_MS)) {
            return LINE_STOPPING;
        }
    }
    return LINE_ACTIVE;
}

static void RearmLine(BattDevice* pBattDev, DWORD dwLine)
{
    if (pBattDev->pChgDev != NULL) {
        GioRearm(pBattDev->pChgDev->hGpio, dwLine);
    }
}

// External power is present when the charger reports any source. A USB device on the
// host port does not count: the handheld then feeds the bus from its own battery. Nor
// does a PC whose USB allowance is 0 mA (it suspended its bus): the handheld runs on
// its battery then too, whatever state the charger is in (a fault such as a hot pack,
// or a pack the gauge no longer answers for, does not make the PC's bus feed it).
static BOOL ExternalPowerPresent(BattDevice* pBattDev)
{
    DWORD dwState = OEMGetChargerState(pBattDev);
    BOOL bPcGivesNothing = pBattDev->pChgDev->dwUsbCurrent == 0;
    if (bPcGivesNothing && (dwState == CHG_STATE_USB || pBattDev->pChgDev->dwSourceState == CHG_STATE_USB)) {
        return FALSE;
    }
    return dwState != CHG_STATE_DISCHARGING && dwState != CHG_STATE_USB_HOST;
}

// Writes a history record of the event when the service runs and logs events of this
// kind. The record carries the status last posted to the service: a NULL status makes
// the writer copy it under the service's lock, and the writer's own lock keeps the
// service record alive meanwhile, even if the settings watcher stops the service.
//
// While a critical suspend is latched (the low-battery line was still active when the
// handheld went down, and has not read inactive since) every later event is refused, and the status evaluation raises
// the event again at every poll: a record each time would fill the ring with copies
// within minutes and overwrite the history it exists to keep. The event that led to
// the suspend was recorded; the refused repeats are not.
static void LogHistoryEvent(BattDevice* pBattDev, DWORD dwEvent)
{
    if (!(pBattDev->dwBCDEnable & dwEvent) || pBattDev->pBattService == NULL || DrvGlbGetCritSuspendLatched() != 0) {
        return;
    }
    UpdateBatteryLogFile(pBattDev, pBattDev->szBCDLogFileName, NULL, dwEvent);
}

// ---------------------------------------------------------------------------------
// The critical suspend
// ---------------------------------------------------------------------------------

// Counts the critical suspend in the registry, flushed at once: a battery taken out
// during the suspend would otherwise lose the count.
static void CountCriticalSuspend(BattDevice* pBattDev)
{
    pBattDev->dwCriticalSuspend++;
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        return;
    }
    DWORD dwCount = pBattDev->dwCriticalSuspend;
    LONG lResult = RegSetValueExW(hKey, BATT_REG_CRITICAL_SUSPEND, 0, REG_DWORD, (const BYTE*)&dwCount,
                                  sizeof(dwCount));
    if (lResult == ERROR_SUCCESS) {
        RegFlushKey(hKey);
    } else {
        // The call's own result is the reason; the thread's last error may be older.
        BATTERRMSG(ZONE_ERROR, (TEXT("RegSetValueEx 'CriticalSuspend' failed %d\r\n"), (int)lResult));
    }
    RegCloseKey(hKey);
}

// Gives a component holding the power-button lock up to 5 s to release it; the suspend
// then goes ahead in any case. FALSE when the policy stops meanwhile.
static BOOL WaitForPowerButtonLock(BattDevice* pBattDev)
{
    for (DWORD dwPoll = 0; dwPoll < BATT_LOCK_POLLS; dwPoll++) {
        DWORD dwLock = BspArgGetSkipPowerButton();
        if (dwLock == 0) {
            break;
        }
        if (dwPoll % BATT_LOCK_POLLS_PER_MESSAGE == 0) {
            NKDbgPrintfW(TEXT("skipPowerButton flag is not 0 ( 0x%x )! wait for %d seconds"), dwLock,
                         (int)(dwPoll / BATT_LOCK_POLLS_PER_MESSAGE));
        }
        if (PddPause(pBattDev, BATT_LOCK_POLL_MS)) {
            return FALSE;
        }
    }
    return TRUE;
}

// FALSE when refused (latched), and when the policy stops before the state change is
// issued: the suspend is then abandoned.
BOOL GotoCriticalSuspend(BattDevice* pBattDev)
{
    // A suspend taken while the low-battery line stayed active refuses every later one
    // until the line has read inactive again (IsLowBattery).
    if (DrvGlbGetCritSuspendLatched() != 0) {
        BATTMSG(ZONE_INFO,
                (TEXT("**** GotoCriticalSuspend : Ciritical suspend detected alread! skip this time ************\r\n")));
        return FALSE;
    }

    // Tell the shell side that the main battery is going.
    HANDLE hLowMainEvent = CreateEventW(NULL, FALSE, FALSE, BATT_LOW_MAIN_EVENT_NAME);
    if (hLowMainEvent != NULL) {
        SetEvent(hLowMainEvent);
        CloseHandle(hLowMainEvent);
    }

    // On boards that ask for it, the foreground application gets an Enter key and a
    // moment to act on it before the system goes down.
    if (DrvGlbGetPressEnterBeforeSuspend() == 1) {
        keybd_event(VK_RETURN, 0, KEYEVENTF_SILENT, 0);
        keybd_event(VK_RETURN, 0, KEYEVENTF_KEYUP, 0);
        if (PddPause(pBattDev, BATT_ENTER_KEY_PAUSE_MS)) {
            return FALSE;
        }
    }

    DWORD dwFlags = 0;
    if (DeviceApiGet(DEVAPI_FLAGS_ITEM, 0, 0, 0, &dwFlags) && (dwFlags & DEVAPI_FLAGS_MASK) != 0) {
        DeviceApiSet(DEVAPI_ACTION_ITEM, 0, 0, 0);
    }

    CountCriticalSuspend(pBattDev);

    if (!WaitForPowerButtonLock(pBattDev)) {
        return FALSE;
    }

    if (IsLowBattery(pBattDev->pChgDev)) {
        DrvGlbSetCritSuspendLatched(1);
    }
    DrvGlbSetCritSuspendPending(1);

    // One system state change per wake period: the flag is cleared at every resume.
    if (!pBattDev->bCriticalSuspend) {
        pBattDev->bCriticalSuspend = TRUE;
        NKDbgPrintfW(TEXT("**** System will be entered critical suspend!************\r\n"));
        // Returns once the system has resumed.
        SetSystemPowerState(NULL, POWER_STATE_CRITICAL, POWER_FORCE);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------
// The workers
// ---------------------------------------------------------------------------------

DWORD BattPDDBattLowThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;

    while (pBattDev->hLowMainIntrEvent != NULL) {
        if (!PddWaitForWork(pBattDev, pBattDev->hLowMainIntrEvent)) {
            break;
        }
        LINE_DEBOUNCE debounce = DebounceLine(pBattDev, IsLowBattery);
        if (debounce == LINE_STOPPING) {
            break;
        }
        if (debounce == LINE_ACTIVE) {
            if (ExternalPowerPresent(pBattDev)) {
                BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery low detect ! But AC line detected and skip go to low "
                                         "battery processing!\r\n")));
            } else {
                LogHistoryEvent(pBattDev, BATT_EVENT_LOW_MAIN);
                NKDbgPrintfW(TEXT("**** Battery low detected!\r\n"));
                if (!GotoCriticalSuspend(pBattDev)) {
                    if (PddStopping(pBattDev)) {
                        break;
                    }
                    NKDbgPrintfW(TEXT("[BATT] Set GPIO_NUM_VBAT_nLOW1 to HIGH!\r\n"));
                }
            }
        }
        RearmLine(pBattDev, GPIO_NUM_VBAT_nLOW1);
    }
    return 0;
}

DWORD BattDoorRemovalThreadProc(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    BOOL bStopping = FALSE;

    BATTMSG(ZONE_INFO, (TEXT("+BattDoorRemovalThreadProc\r\n")));

    // Give the shell time to come up; a door event meanwhile stays pending in its event.
    HANDLE hShellReady = CreateEventW(NULL, FALSE, FALSE, BATT_SHELL_READY_EVENT_NAME);
    if (hShellReady == NULL) {
        NKDbgPrintfW(TEXT("BattDoorRemovalThreadProc: CreateEvent failed for hShellAPIRead!\r\n"));
    } else {
        HANDLE handles[2] = {pBattDev->hPddExitEvent, hShellReady};
        bStopping = WaitForMultipleObjects(2, handles, FALSE, BATT_SHELL_READY_TIMEOUT_MS) == WAIT_OBJECT_0;
        CloseHandle(hShellReady);
    }

    while (!bStopping && pBattDev->hDoorIntrEvent != NULL) {
        if (!PddWaitForWork(pBattDev, pBattDev->hDoorIntrEvent)) {
            break;
        }
        // Nothing is done before the platform has finished booting.
        while (!(BspArgGetBootStatus() & BOOT_STATUS_BOOT_DONE)) {
            if (PddPause(pBattDev, BATT_BOOT_DONE_POLL_MS)) {
                bStopping = TRUE;
                break;
            }
        }
        if (bStopping) {
            break;
        }
        LINE_DEBOUNCE debounce = DebounceLine(pBattDev, IsBattDoorOpen);
        if (debounce == LINE_STOPPING) {
            break;
        }
        if (debounce == LINE_ACTIVE) {
            if (ExternalPowerPresent(pBattDev)) {
                BATTMSG(ZONE_INFO, (TEXT("[BATT] Battery door removal! But AC line detected and skip go to low "
                                         "battery processing!\r\n")));
            } else {
                LogHistoryEvent(pBattDev, BATT_EVENT_DOOR_REMOVAL);
                DrvGlbSetBattDoorRemoved(1);
                NKDbgPrintfW(TEXT("**** Battery door removal detected!\r\n"));
                GotoCriticalSuspend(pBattDev);
                if (PddStopping(pBattDev)) {
                    break;
                }
            }
        }
        BATTMSG(ZONE_INFO, (TEXT("[BATT] BattDoorRemovalThreadProc: Battery door opened!\r\n")));
        RearmLine(pBattDev, GPIO_NUM_BATT_DOOR);
    }

    BATTMSG(ZONE_INFO, (TEXT("-BattDoorRemovalThreadProc\r\n")));
    return 0;
}
