// Driver frame: the exported stream entry points, the frame's module state and its
// lifecycle. The frame knows no hardware; it reaches the device policy only through
// the entry points of battpdd_entry.h.
#include <string.h>

#include "battfrm.h"
#include "regvalue.h"

CRITICAL_SECTION csBatteryLock;
CRITICAL_SECTION csStatusCopy;
PFN_BATTERY_PDD_IOCONTROL pfnPddIoControl = NULL;
DWORD dwPddBufferSize = BATT_STATUS_SIZE;
BYTE* pStatusWork = NULL;
BYTE* pStatusPublished = NULL;
HANDLE hPollWakeEvent = NULL;  // its existence marks the driver as initialised
HANDLE hPollThread = NULL;
volatile DWORD fExitPollThread = 0;

#define BATT_DEFAULT_POLL_INTERVAL 500
#define BATT_DEFAULT_POLL_PRIORITY 249

PollSettings g_PollSettings = {BATT_DEFAULT_POLL_INTERVAL, BATT_DEFAULT_POLL_PRIORITY, {0}};

static void FreeStatusBuffers(void)
{
    if (pStatusWork != NULL) {
        LocalFree(pStatusWork);
        pStatusWork = NULL;
    }
    if (pStatusPublished != NULL) {
        LocalFree(pStatusPublished);
        pStatusPublished = NULL;
    }
}

extern "C" DWORD Init(LPCWSTR pContext)
{
    // One instance per process: a second Init changes nothing.
    if (hPollWakeEvent != NULL) {
        return 0;
    }

    HANDLE hApisReady = OpenEventW(EVENT_ALL_ACCESS, FALSE, TEXT("SYSTEM/BatteryAPIsReady"));
    if (hApisReady == NULL) {
        return 0;
    }

    InitializeCriticalSection(&csStatusCopy);
    InitializeCriticalSection(&csBatteryLock);
    pfnPddIoControl = NULL;
    dwPddBufferSize = BATT_STATUS_SIZE;
    pStatusPublished = NULL;
    pStatusWork = NULL;
    fExitPollThread = 0;
    UsageReset();

    BOOL bPddStarted = FALSE;
    hPollWakeEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (hPollWakeEvent == NULL) {
        goto fail;
    }

    if (!BatteryPDDInitialize(pContext)) {
        goto fail;
    }
    bPddStarted = TRUE;

    g_PollSettings.dwPollInterval = BATT_DEFAULT_POLL_INTERVAL;
    g_PollSettings.dwPollPriority256 = BATT_DEFAULT_POLL_PRIORITY;
    memset(g_PollSettings.lastStatus, 0xFF, sizeof(g_PollSettings.lastStatus));

    {
        HKEY hKey = OpenDeviceKey(pContext);
        if (hKey != NULL) {
            // REG_DWORD values only; a missing value or one of another type keeps the default.
            BattRegReadDword(hKey, BATT_REG_POLL_PRIORITY, BATT_REG_DWORD_ONLY, &g_PollSettings.dwPollPriority256);
            BattRegReadDword(hKey, BATT_REG_POLL_INTERVAL, BATT_REG_DWORD_ONLY, &g_PollSettings.dwPollInterval);
            DWORD dwSize = BATT_STATUS_SIZE;
            BattRegReadDword(hKey, BATT_REG_PDD_BUFFER_SIZE, BATT_REG_DWORD_ONLY, &dwSize);
            if (dwSize > BATT_STATUS_SIZE) {
                dwPddBufferSize = dwSize;
            }
            RegCloseKey(hKey);
        }
    }

    pStatusWork = (BYTE*)LocalAlloc(LPTR, dwPddBufferSize);
    if (pStatusWork == NULL) {
        goto fail;
    }
    pStatusPublished = (BYTE*)LocalAlloc(LPTR, dwPddBufferSize);
    if (pStatusPublished == NULL) {
        goto fail;
    }

    // The first evaluation: fills both buffers and lastStatus.
    GetPowerStatus(g_PollSettings.lastStatus, BATT_STATUS_SIZE, TRUE);

    hPollThread = CreateThread(NULL, 0, BatteryPollThread, &g_PollSettings, 0, NULL);
    if (hPollThread == NULL) {
        goto fail;
    }

    EventModify(hApisReady, EVENT_SET);
    CloseHandle(hApisReady);
    return 1;

fail:
    // A policy that started is stopped again, so none of its workers outlives the
    // context (no poll thread runs on this path).
    if (bPddStarted) {
        BatteryPDDDeinitialize();
    }
    pfnPddIoControl = NULL;
    FreeStatusBuffers();
    if (hPollWakeEvent != NULL) {
        CloseHandle(hPollWakeEvent);
        hPollWakeEvent = NULL;
    }
    DeleteCriticalSection(&csBatteryLock);
    DeleteCriticalSection(&csStatusCopy);
    CloseHandle(hApisReady);
    return 0;
}

// The order matters: the thread uses the policy, the buffers and both locks, so it must have ended
// before any of them goes.
extern "C" BOOL Deinit(DWORD hDeviceContext)
{
    if (hPollWakeEvent == NULL) {
        return TRUE;  // not initialised: nothing to release
    }
    if (hPollThread != NULL) {
        // Set before the event; a thread that woke and found 0 here would take the signal for a
        // resume.
        fExitPollThread = 1;
        EventModify(hPollWakeEvent, EVENT_SET);
        // Waits for an evaluation in progress to finish. The caller must not hold csBatteryLock,
        // or the thread could never reach its exit.
        WaitForSingleObject(hPollThread, INFINITE);
        CloseHandle(hPollThread);
        hPollThread = NULL;
    }

    BatteryPDDDeinitialize();
    pfnPddIoControl = NULL;

    CloseHandle(hPollWakeEvent);
    // Clearing the handle marks the driver as stopped and lets a later Init run.
    hPollWakeEvent = NULL;
    FreeStatusBuffers();
    DeleteCriticalSection(&csBatteryLock);
    DeleteCriticalSection(&csStatusCopy);
    return TRUE;
}

extern "C" DWORD Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode)
{
    // An open handle is just the device context; there is no state per open, so Close has nothing
    // to free.
    return hDeviceContext;
}

extern "C" BOOL Close(DWORD hOpenContext)
{
    return TRUE;
}

extern "C" DWORD Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
}

extern "C" DWORD Write(DWORD hOpenContext, LPCVOID pBuffer, DWORD Count)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
}

extern "C" DWORD Seek(DWORD hOpenContext, LONG Amount, DWORD Type)
{
    return 0xFFFFFFFF;
}

extern "C" void PowerDown(DWORD hDeviceContext)
{
    BatteryPDDPowerTransition(TRUE);
}

extern "C" void PowerUp(DWORD hDeviceContext)
{
    BatteryPDDPowerTransition(FALSE);
    if (hPollWakeEvent != NULL) {
        // The thread then runs UsageResume and BatteryPDDResume under csBatteryLock, which keeps
        // that work out of the power handler.
        CeSetPowerOnEvent(hPollWakeEvent);
    }
}

extern "C" BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        // DllMain does nothing per thread, so the attach and detach calls for threads are turned
        // off.
        DisableThreadLibraryCalls((HMODULE)hInstance);
    }
    return TRUE;
}
