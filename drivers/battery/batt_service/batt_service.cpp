// Battery history: settings, the service thread and the settings watcher.
//
// The service thread writes a TIME LOG record every interval and one AC record for
// every change of the published line status: the evaluation queues each change with
// its status and sets hACEvent (BattService_PostStatus). An AC record's name follows
// the line status it carries: AC PRESENT on-line, AC REMOVAL off-line. Until the first
// evaluation has posted its status the thread polls every 200 ms and queues its start
// event; the first AC record, written then with the status of that moment, stands for
// the line status as it is, so a change posted before it is not recorded again. The
// watcher follows changes under the driver's registry key: it re-reads the history
// settings and the battery thresholds, switches the service on or off and wakes a
// running service, so that its wait follows the new settings. It ends when the policy
// sets hPddExitEvent.
#include <string.h>

#include "batt_charger.h"
#include "batt_service.h"
#include "battdbg.h"
#include "regvalue.h"
#include "speed_floor.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_service"));

#define BCD_INTERVAL_DEFAULT 5   // minutes, for a setting of 0
#define BCD_INTERVAL_MAX 60
#define BCD_BUFFER_MIN 1         // KB
#define BCD_BUFFER_MAX 768
#define SERVICE_SHELL_WAIT_MS 30000
#define SERVICE_POLL_MS 200      // until the first status evaluation, or while events are queued

// The charger states taken for external power when the start event is queued (its
// record is named after the line status it is written with).
#define SERVICE_START_POWER_BITS (CHG_STATE_AC | CHG_STATE_USB | CHG_STATE_WALL_CHARGER)
#define SERVICE_AC_EVENTS (BATT_EVENT_AC_PRESENT | BATT_EVENT_AC_REMOVAL)

// Reads one REG_DWORD history setting; only its low 16 bits are used. A missing value
// or one of another type leaves the field as it was.
static void ReadWordSetting(HKEY hKey, LPCWSTR pszName, DWORD* pdwField)
{
    DWORD dwValue = 0;
    if (BattRegReadDword(hKey, pszName, BATT_REG_DWORD_ONLY, &dwValue)) {
        *pdwField = dwValue & 0xFFFF;
    }
    BATTMSG(ZONE_INFO, (TEXT("battdrvr: %s = %d\r\n"), pszName, (int)*pdwField));
}

// Stores the file-name setting under the write lock, so that no writer copies half of
// an old name and half of a new one.
static void SetLogFileName(BattDevice* pBattDev, LPCWSTR pszName)
{
    DWORD i;

    EnterCriticalSection(&g_csBattLog);
    for (i = 0; i + 1 < MAX_PATH && pszName[i] != 0; i++) {
        pBattDev->szBCDLogFileName[i] = pszName[i];
    }
    pBattDev->szBCDLogFileName[i] = 0;
    LeaveCriticalSection(&g_csBattLog);
}

BOOL GetBCDRegistryValues(BattDevice* pBattDev)
{
    HKEY hKey = NULL;
    // The setting is read into 260 bytes; one more character keeps any stored text,
    // terminated or not, terminated here.
    WCHAR szName[BCD_FILE_NAME_BYTES / sizeof(WCHAR) + 1];
    DWORD dwType = REG_NONE;
    DWORD cb = BCD_FILE_NAME_BYTES;

    BATTMSG(ZONE_INFO, (TEXT("+GetBCDRegistryValues\r\n")));
    BattLogLockInit();

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_HISTORY_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        ReadWordSetting(hKey, BATT_REG_BCD_ENABLE, &pBattDev->dwBCDEnable);
        ReadWordSetting(hKey, BATT_REG_BCD_INTERVAL, &pBattDev->dwBCDIntervalTime);
        ReadWordSetting(hKey, BATT_REG_BCD_BUFFER_SIZE, &pBattDev->dwBCDBufferSize);

        memset(szName, 0, sizeof(szName));
        if (RegQueryValueExW(hKey, BATT_REG_BCD_LOG_FILE_NAME, NULL, &dwType, (LPBYTE)szName, &cb) == ERROR_SUCCESS &&
            dwType == REG_SZ && szName[0] != 0) {
            szName[(cb <= BCD_FILE_NAME_BYTES ? cb : BCD_FILE_NAME_BYTES) / sizeof(WCHAR)] = 0;
            SetLogFileName(pBattDev, szName);
            BATTMSG(ZONE_INFO, (TEXT("battdrvr::%s = %s, %s \r\n"), BATT_REG_BCD_LOG_FILE_NAME, pBattDev->szBCDLogFileName,
                                szName));
        } else {
            // Missing, too long for the setting, not a string, or empty: the default.
            BATTMSG(ZONE_INFO, (TEXT("battdrvr::Fail read registry string:%s\r\n"), BATT_REG_BCD_LOG_FILE_NAME));
            SetLogFileName(pBattDev, BATT_LOG_DEFAULT_FILE);
        }
        BATTMSG(ZONE_INFO, (TEXT("battdrvr: %s = %s\r\n"), BATT_REG_BCD_LOG_FILE_NAME, pBattDev->szBCDLogFileName));
        RegCloseKey(hKey);
    }

    if (pBattDev->dwBCDIntervalTime == 0) {
        pBattDev->dwBCDIntervalTime = BCD_INTERVAL_DEFAULT;
    } else if (pBattDev->dwBCDIntervalTime > BCD_INTERVAL_MAX) {
        pBattDev->dwBCDIntervalTime = BCD_INTERVAL_MAX;
    }
    if (pBattDev->dwBCDBufferSize < BCD_BUFFER_MIN) {
        pBattDev->dwBCDBufferSize = BCD_BUFFER_MIN;
    } else if (pBattDev->dwBCDBufferSize > BCD_BUFFER_MAX) {
        pBattDev->dwBCDBufferSize = BCD_BUFFER_MAX;
    }
    // Without the settings key the name was never set: records still need a file.
    if (pBattDev->szBCDLogFileName[0] == 0) {
        SetLogFileName(pBattDev, BATT_LOG_DEFAULT_FILE);
    }

    BATTMSG(ZONE_INFO, (TEXT("-GetBCDRegistryValues\r\n")));
    return TRUE;
}

BATT_SERVICE* BattService_Init(BattDevice* pBattDev)
{
    BATT_SERVICE* pService;

    if (pBattDev->pBattService != NULL) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] BattService_Init : already init !\r\n")));
        return pBattDev->pBattService;
    }
    BattLogLockInit();

    pService = (BATT_SERVICE*)LocalAlloc(LPTR, sizeof(BATT_SERVICE));
    if (pService == NULL) {
        BATTERR((TEXT("[BATT] BattService_Init : BATT_SERVICE allock failed!\r\n")));
        return NULL;
    }
    InitializeCriticalSection(&pService->csService);
    pService->hTerminateEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pService->hSettingsEvent = CreateEventW(NULL, FALSE, FALSE, NULL);

    // The thread finds its record through the context.
    EnterCriticalSection(&g_csBattLog);
    pBattDev->pBattService = pService;
    LeaveCriticalSection(&g_csBattLog);

    // Without its terminate event the thread could never be stopped, without the
    // settings event it could not follow the settings: it is not started.
    if (pService->hTerminateEvent != NULL && pService->hSettingsEvent != NULL) {
        pService->hServiceThread = CreateThread(NULL, 0, BattServiceThread, pBattDev, 0, NULL);
    }
    if (pService->hServiceThread == NULL) {
        BATTERR((TEXT("[BATT] Cannot create BattServiceThread!\r\n")));
        BattService_Stop(pBattDev);
        return NULL;
    }
    BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] Battery service started!!\r\n")));
    return pService;
}

// TRUE once no writer can come any more: the policy has set its exit event (every
// worker has ended), or it never made one (it failed before starting any worker).
static BOOL PolicyEnding(BattDevice* pBattDev)
{
    return pBattDev->hPddExitEvent == NULL || WaitForSingleObject(pBattDev->hPddExitEvent, 0) == WAIT_OBJECT_0;
}

void BattService_Stop(BattDevice* pBattDev)
{
    BATT_SERVICE* pService = pBattDev->pBattService;

    if (pService != NULL) {
        if (pService->hServiceThread != NULL) {
            SetEvent(pService->hTerminateEvent);
            WaitForSingleObject(pService->hServiceThread, INFINITE);
            CloseHandle(pService->hServiceThread);
        }
        // A low-battery, door or resume writer inside UpdateBatteryLogFile finishes
        // with this record before it goes; later ones find the service off.
        EnterCriticalSection(&g_csBattLog);
        pBattDev->pBattService = NULL;
        LeaveCriticalSection(&g_csBattLog);

        if (pService->hTerminateEvent != NULL) {
            CloseHandle(pService->hTerminateEvent);
        }
        if (pService->hSettingsEvent != NULL) {
            CloseHandle(pService->hSettingsEvent);
        }
        DeleteCriticalSection(&pService->csService);
        LocalFree(pService);
    }
    BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] Battery service stopped!!\r\n")));

    if (PolicyEnding(pBattDev)) {
        BattLogLockDeinit();
    }
}

// The status the evaluation published last, taken under csService. (The context's own
// powerStatus may be half-way through an evaluation.)
static void CopyStatus(BATT_SERVICE* pService, SYSTEM_POWER_STATUS_EX2* pCopy)
{
    EnterCriticalSection(&pService->csService);
    *pCopy = pService->powerStatusCopy;
    LeaveCriticalSection(&pService->csService);
}

// The status for the service's first AC record, and from here on every change of its
// line status is queued: a change posted before is the line status this record names.
static void TakeLineStatus(BATT_SERVICE* pService, SYSTEM_POWER_STATUS_EX2* pCopy)
{
    EnterCriticalSection(&pService->csService);
    *pCopy = pService->powerStatusCopy;
    pService->dwAcChangeCount = 0;
    pService->bLineTracked = TRUE;
    LeaveCriticalSection(&pService->csService);
}

// TRUE once records can be written: an evaluation has completed and posted its status.
static BOOL StatusReady(BattDevice* pBattDev, BATT_SERVICE* pService)
{
    BOOL bPosted;

    EnterCriticalSection(&pService->csService);
    bPosted = pService->bStatusPosted;
    LeaveCriticalSection(&pService->csService);
    return pBattDev->bMeasReady && bPosted;
}

// The AC record's name for a status: AC PRESENT on external power, else AC REMOVAL.
static DWORD AcEvent(const SYSTEM_POWER_STATUS_EX2* pStatus)
{
    return pStatus->ACLineStatus == AC_LINE_ONLINE ? BATT_EVENT_AC_PRESENT : BATT_EVENT_AC_REMOVAL;
}

// Writes the queued line-status changes in order, each with the status posted with it.
// A change posted while a record is being written is taken by the same loop. Returns
// how many changes there were.
static DWORD WriteAcChanges(BattDevice* pBattDev, BATT_SERVICE* pService)
{
    SYSTEM_POWER_STATUS_EX2 status;
    DWORD dwCount = 0;
    DWORD dwEvent;

    for (;;) {
        EnterCriticalSection(&pService->csService);
        if (pService->dwAcChangeCount == 0) {
            LeaveCriticalSection(&pService->csService);
            break;
        }
        status = pService->acChanges[0];
        pService->dwAcChangeCount--;
        memmove(&pService->acChanges[0], &pService->acChanges[1],
                pService->dwAcChangeCount * sizeof(pService->acChanges[0]));
        LeaveCriticalSection(&pService->csService);

        dwCount++;
        dwEvent = AcEvent(&status);
        if (pBattDev->dwBCDEnable & dwEvent) {
            UpdateBatteryLogFile(pBattDev, pBattDev->szBCDLogFileName, &status, dwEvent);
        }
    }
    return dwCount;
}

static DWORD ChargerState(BattDevice* pBattDev)
{
    return pBattDev->pChgDev != NULL ? pBattDev->pChgDev->chg_state : CHG_STATE_DISCHARGING;
}

static void QueueEvent(BATT_SERVICE* pService, DWORD dwEvent)
{
    if (pService->dwEventCount < BATT_SERVICE_QUEUE_SIZE) {
        pService->dwEventQueue[pService->dwEventCount++] = dwEvent;
    }
}

void BattServiceFlushQueue(BattDevice* pBattDev)
{
    BATT_SERVICE* pService = pBattDev->pBattService;
    SYSTEM_POWER_STATUS_EX2 status;
    DWORD dwEvent;
    DWORD i;

    if (pService == NULL) {
        return;
    }
    // Queued records carry the status published at the flush. An AC event is named
    // after the line status it carries and takes any change posted before it.
    for (i = 0; i < BATT_SERVICE_QUEUE_SIZE && i < pService->dwEventCount; i++) {
        dwEvent = pService->dwEventQueue[i];
        pService->dwEventQueue[i] = 0;
        if (dwEvent == BATT_EVENT_AC_PRESENT || dwEvent == BATT_EVENT_AC_REMOVAL) {
            TakeLineStatus(pService, &status);
            dwEvent = AcEvent(&status);
            if (pBattDev->dwBCDEnable & dwEvent) {
                UpdateBatteryLogFile(pBattDev, pBattDev->szBCDLogFileName, &status, dwEvent);
            }
        } else if (dwEvent == BATT_EVENT_TIME_LOG || dwEvent == BATT_EVENT_BATT_CHANGE) {
            CopyStatus(pService, &status);
            UpdateBatteryLogFile(pBattDev, pBattDev->szBCDLogFileName, &status, dwEvent);
        }
    }
    pService->dwEventCount = 0;
}

// The wait until the next TIME LOG record: the interval from the start of the quiet
// period, or what is left of it when the thread was woken for new settings.
static DWORD TimeLogWait(BattDevice* pBattDev, DWORD dwPeriodStart)
{
    DWORD dwInterval = (pBattDev->dwBCDIntervalTime != 0 ? pBattDev->dwBCDIntervalTime : BCD_INTERVAL_DEFAULT) * 60000;
    DWORD dwElapsed = GetTickCount() - dwPeriodStart;

    return dwElapsed >= dwInterval ? 0 : dwInterval - dwElapsed;
}

DWORD BattServiceThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    // BattService_Init stores the record before it starts the thread; the record stays
    // until BattService_Stop has seen this thread end.
    BATT_SERVICE* pService = pBattDev->pBattService;
    SYSTEM_POWER_STATUS_EX2 status;
    HANDLE hWait[3];
    HANDLE hShellReady;
    DWORD dwWaitMs = SERVICE_POLL_MS;
    DWORD dwPeriodStart = GetTickCount();
    DWORD dwEvent;
    DWORD dwResult;
    BOOL bReady;
    BOOL bNewPeriod;

    if (pService == NULL) {
        return 0;
    }

    // Records wait for the shell (at most 30 s); a stop meanwhile ends the thread.
    hShellReady = CreateEventW(NULL, FALSE, FALSE, TEXT("SYSTEM/ShellAPIReady"));
    if (hShellReady == NULL) {
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]BattServiceThread: CreateEvent failed for hShellAPIRead!\r\n")));
    } else {
        hWait[0] = hShellReady;
        hWait[1] = pService->hTerminateEvent;
        dwResult = WaitForMultipleObjects(2, hWait, FALSE, SERVICE_SHELL_WAIT_MS);
        CloseHandle(hShellReady);
        if (dwResult == WAIT_OBJECT_0 + 1) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]Terminate thread event!\r\n")));
            return 0;
        }
    }

    SetDvfsFloor();

    // The start event: the first AC record, named when it is written.
    dwEvent = (ChargerState(pBattDev) & SERVICE_START_POWER_BITS) ? BATT_EVENT_AC_PRESENT : BATT_EVENT_AC_REMOVAL;
    if (pBattDev->dwBCDEnable & SERVICE_AC_EVENTS) {
        QueueEvent(pService, dwEvent);
    }

    for (;;) {
        hWait[0] = pBattDev->hACEvent;
        hWait[1] = pService->hTerminateEvent;
        hWait[2] = pService->hSettingsEvent;
        dwResult = WaitForMultipleObjects(3, hWait, FALSE, dwWaitMs);
        bReady = StatusReady(pBattDev, pService);
        bNewPeriod = TRUE;

        if (dwResult == WAIT_OBJECT_0) {
            // Reset before the queue is taken: a change queued from here on sets it again.
            ResetEvent(pBattDev->hACEvent);
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] hACEvent : dwBCDEnable: 0x%x, chg_state: %d, bMeasReady: %d\r\n"),
                                   pBattDev->dwBCDEnable, (int)ChargerState(pBattDev), (int)pBattDev->bMeasReady));
            if (bReady && pService->dwEventCount != 0) {
                BattServiceFlushQueue(pBattDev);
            }
            // Without a change (the event was left set for a service stopped before it
            // took it) the interval goes on.
            bNewPeriod = WriteAcChanges(pBattDev, pService) != 0;
        } else if (dwResult == WAIT_OBJECT_0 + 1) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]Terminate thread event!\r\n")));
            break;
        } else if (dwResult == WAIT_OBJECT_0 + 2) {
            // New settings: the wait is computed again below. A TIME LOG interval that
            // was running goes on; one that was off starts now.
            bNewPeriod = dwWaitMs == INFINITE;
        } else if (dwResult == WAIT_TIMEOUT) {
            if (bReady) {
                if (pService->dwEventCount != 0) {
                    BattServiceFlushQueue(pBattDev);
                } else {
                    CopyStatus(pService, &status);
                    if (pBattDev->dwBCDEnable & BATT_EVENT_TIME_LOG) {
                        UpdateBatteryLogFile(pBattDev, pBattDev->szBCDLogFileName, &status, BATT_EVENT_TIME_LOG);
                    }
                }
            }
        } else {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]BattServiceThread: WaitForSingleObject failed, errno=%d\r\n"),
                                   (int)GetLastError()));
            break;
        }
        if (bReady && !pService->bLineTracked) {
            // No AC record was asked for at the start: changes are tracked from here.
            TakeLineStatus(pService, &status);
        }

        // An AC event restarts the TIME LOG interval: the wait is computed after every
        // wake-up.
        if (bNewPeriod) {
            dwPeriodStart = GetTickCount();
        }
        if (!bReady || pService->dwEventCount != 0) {
            dwWaitMs = SERVICE_POLL_MS;
        } else if (pBattDev->dwBCDEnable & BATT_EVENT_TIME_LOG) {
            dwWaitMs = TimeLogWait(pBattDev, dwPeriodStart);
        } else {
            dwWaitMs = INFINITE;
        }
    }

    ReleaseDvfsFloor();
    return 0;
}

DWORD BattPDDThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    HANDLE hWait[2];
    DWORD dwCount;
    DWORD dwResult;
    HKEY hKey;

    if (pBattDev->hBCDRegistryChangeEvent == NULL || pBattDev->hBCDRegistryChangeEvent == INVALID_HANDLE_VALUE) {
        BATTERR((TEXT("[BATT] Event list does not initialize !. hBCDRegistryChangeEvent is NULL!\r\n")));
        return (DWORD)-1;
    }

    hWait[0] = pBattDev->hBCDRegistryChangeEvent;
    hWait[1] = pBattDev->hPddExitEvent;
    dwCount = hWait[1] != NULL ? 2 : 1;
    for (;;) {
        dwResult = WaitForMultipleObjects(dwCount, hWait, FALSE, INFINITE);
        if (dwResult == WAIT_OBJECT_0 + 1) {
            break;  // the policy is ending
        }
        if (dwResult == WAIT_FAILED) {
            // A wait that fails once fails every time: waiting again would only spin.
            BATTERR((TEXT("[BATT] BattPDDThread: wait failed, errno=%d\r\n"), (int)GetLastError()));
            break;
        }
        if (dwResult != WAIT_OBJECT_0) {
            continue;
        }

        BATTMSG(ZONE_SERVICE, (TEXT("****  REGISTRY CHANGE EVENT ************* \r\n")));
        CeFindNextRegChange(pBattDev->hBCDRegistryChangeEvent);

        GetBCDRegistryValues(pBattDev);
        if (pBattDev->dwBCDEnable != 0) {
            // Starts the service, or wakes the running one so that its wait follows the
            // settings just read (TIME LOG switched on, another interval).
            if (BattService_Init(pBattDev) != NULL) {
                SetEvent(pBattDev->pBattService->hSettingsEvent);
            }
        } else {
            BattService_Stop(pBattDev);
        }

        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
            BATTERR((TEXT("BatteryPDDInitialize: RegOpenKeyEx failed\r\n")));
            continue;
        }
        // The thresholds are re-read whatever their type; one that cannot be read is kept.
        if (BattRegReadDword(hKey, BATT_REG_LOW_THRESHOLD, BATT_REG_ANY_TYPE, &pBattDev->dwBattLowThd)) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT] Low Threshold : %d\r\n"), (int)pBattDev->dwBattLowThd));
        }
        if (BattRegReadDword(hKey, BATT_REG_CRITICAL_THRESHOLD, BATT_REG_ANY_TYPE, &pBattDev->dwBattCriticalThd)) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT] Critical Threshold : %d\r\n"), (int)pBattDev->dwBattCriticalThd));
        }
        RegCloseKey(hKey);
    }
    return 0;
}
