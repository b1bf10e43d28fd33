// Minimum operating point requests: record this driver's request, republish the
// combined minimum and tell the power management when it changed.
#include "minopm.h"
#include "bsp_shared.h"

#define MINOPM_EVENT_NAME TEXT("SetMinOpm")
#define MINOPM_NONE 1

static DWORD MinOpmCombined(void)
{
    DWORD dwMax = MINOPM_NONE;
    for (DWORD dwUser = 0; dwUser < BSPARG_MIN_OPM_USERS; dwUser++) {
        DWORD dwRequest = BspArgGetMinOpmRequest(dwUser);
        if (dwRequest > dwMax) {
            dwMax = dwRequest;
        }
    }
    return dwMax;
}

// Stores the new minimum and signals "SetMinOpm". The published value stays updated
// when the event cannot be signalled.
static BOOL MinOpmPublish(DWORD dwOpm)
{
    BspArgSetMinOpm(dwOpm);
    HANDLE hEvent = CreateEventW(NULL, FALSE, FALSE, MINOPM_EVENT_NAME);
    if (hEvent == NULL) {
        NKDbgPrintfW(TEXT("CreateEvent(SETMINOPM) FAILED!!!\r\n"));
        return FALSE;
    }
    if (!SetEvent(hEvent)) {
        NKDbgPrintfW(TEXT("SetEvent(SETMINOPM) FAILED!!!\r\n"));
        CloseHandle(hEvent);
        return FALSE;
    }
    CloseHandle(hEvent);
    return TRUE;
}

// User ids outside the eight-entry table are refused: a store there would land in
// whatever follows the table in the board's area.
BOOL SetMinOpm(DWORD dwUser, BYTE bOpm)
{
    NKDbgPrintfW(TEXT("SetMinOpm(User = %d, Opm = %d)\r\n"), dwUser, bOpm);
    if (dwUser >= BSPARG_MIN_OPM_USERS) {
        return FALSE;
    }
    BspArgSetMinOpmRequest(dwUser, bOpm);
    DWORD dwOpm = MinOpmCombined();
    if (dwOpm == BspArgGetMinOpm()) {
        return TRUE;
    }
    return MinOpmPublish(dwOpm);
}

BOOL ReleaseMinOpm(DWORD dwUser)
{
    NKDbgPrintfW(TEXT("ReleaseMinOpm(User = %d)\r\n"), dwUser);
    if (dwUser >= BSPARG_MIN_OPM_USERS) {
        return FALSE;
    }
    BspArgSetMinOpmRequest(dwUser, MINOPM_NONE);
    DWORD dwOpm = MinOpmCombined();
    // A release only ever lowers the published value; a higher combined request is
    // left for the driver that raised it to publish.
    if (dwOpm >= BspArgGetMinOpm()) {
        return TRUE;
    }
    return MinOpmPublish(dwOpm);
}
