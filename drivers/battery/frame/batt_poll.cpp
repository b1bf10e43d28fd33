// Driver frame: the single path to a status (GetPowerStatus) and the poll thread that
// re-evaluates it every poll interval and tells the power manager when it changed.
#include <string.h>

#include "battfrm.h"

DWORD GetPowerStatus(PVOID pBuffer, DWORD dwLength, BOOL fUpdate)
{
    if (pStatusPublished == NULL || pStatusWork == NULL || pBuffer == NULL) {
        return 0;
    }

    if (fUpdate) {
        EnterCriticalSection(&csBatteryLock);
        BOOL fChanged = FALSE;
        BatteryPDDGetStatus((PSYSTEM_POWER_STATUS_EX2)pStatusWork, &fChanged);
        UsageAccountingStep(pStatusWork[0], fChanged);
        EnterCriticalSection(&csStatusCopy);
        memcpy(pStatusPublished, pStatusWork, dwPddBufferSize);
        LeaveCriticalSection(&csStatusCopy);
        LeaveCriticalSection(&csBatteryLock);
    }

    // Readers without the update flag never wait for an evaluation in progress: they
    // take the published copy under csStatusCopy only.
    EnterCriticalSection(&csStatusCopy);
    DWORD dwCount = dwLength < dwPddBufferSize ? dwLength : dwPddBufferSize;
    BOOL fCopied = CeSafeCopyMemory(pBuffer, pStatusPublished, dwCount);
    LeaveCriticalSection(&csStatusCopy);
    if (!fCopied) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return dwCount;
}

BOOL GetPowerStatusEx(PVOID pBuffer, BOOL fUpdate)
{
    if (pBuffer == NULL) {
        return FALSE;
    }
    return GetPowerStatus(pBuffer, BATT_STATUS_EX_SIZE, fUpdate) == BATT_STATUS_EX_SIZE;
}

DWORD BatteryPollThread(LPVOID pParam)
{
    PollSettings* pSettings = (PollSettings*)pParam;
    CeSetThreadPriority(GetCurrentThread(), (int)pSettings->dwPollPriority256);

    // The power manager reads the status Init has just evaluated.
    PowerPolicyNotify(PPN_POWERCHANGE, 0);

    for (;;) {
        DWORD dwWait = WaitForSingleObject(hPollWakeEvent, pSettings->dwPollInterval);
        if (dwWait == WAIT_OBJECT_0) {
            if (fExitPollThread) {
                break;
            }
            // Woken after a resume: bank the usage so far and restart the stopwatch, then
            // the policy's resume work. The next time-out evaluates and notifies.
            EnterCriticalSection(&csBatteryLock);
            UsageResume();
            BatteryPDDResume();
            LeaveCriticalSection(&csBatteryLock);
        } else if (dwWait == WAIT_TIMEOUT) {
            BYTE status[BATT_STATUS_SIZE];
            if (GetPowerStatus(status, sizeof(status), TRUE) != 0 &&
                memcmp(status, pSettings->lastStatus, sizeof(status)) != 0) {
                memcpy(pSettings->lastStatus, status, sizeof(status));
                PowerPolicyNotify(PPN_POWERCHANGE, 0);
            }
        } else {
            break;  // the wait failed
        }
        if (fExitPollThread) {
            break;
        }
    }
    return 0;
}
