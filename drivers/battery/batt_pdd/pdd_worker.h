// Waiting inside the device policy's worker threads.
//
// Every worker runs until BatteryPDDDeinitialize sets the context's hPddExitEvent
// (manual reset). A worker waits on that event beside its own, and pauses through
// PddPause instead of Sleep, so that it ends promptly wherever it is.
#pragma once

#include <ceapi.h>

#include "batt_pdd.h"

// TRUE once the policy has been told to stop.
inline BOOL PddStopping(BattDevice* pBattDev)
{
    return pBattDev->hPddExitEvent != NULL && WaitForSingleObject(pBattDev->hPddExitEvent, 0) == WAIT_OBJECT_0;
}

// Pauses for dwMs, less when the policy stops meanwhile. TRUE: the policy is stopping
// (or its exit event can no longer be waited on) and the caller gives up. A context
// without an exit event (a caller outside the workers) pauses plainly.
inline BOOL PddPause(BattDevice* pBattDev, DWORD dwMs)
{
    if (pBattDev->hPddExitEvent == NULL) {
        Sleep(dwMs);
        return FALSE;
    }
    return WaitForSingleObject(pBattDev->hPddExitEvent, dwMs) != WAIT_TIMEOUT;
}

// Waits for a worker's own event. FALSE when the policy stops or the wait fails, so a
// worker never spins on a wait that cannot block. The exit comes first so that it wins
// when both are signalled.
inline BOOL PddWaitForWork(BattDevice* pBattDev, HANDLE hEvent)
{
    HANDLE handles[2] = {pBattDev->hPddExitEvent, hEvent};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}
