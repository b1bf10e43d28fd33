// Driver frame: the battery request dispatch. Six platform requests are served from
// the frame's own state; every other code goes, unchanged, to the device policy's
// handler. Callers' buffers are reached only through guarded copies, so a bad buffer
// fails the request instead of the driver, and no caller buffer is touched while
// csBatteryLock is held (GetPowerStatus traps its own copy faults).
#include <string.h>

#include "battfrm.h"

// Reads a 32-bit value from a caller's buffer; FALSE when the buffer faults.
static BOOL ReadCallerDword(const void* pSrc, DWORD* pdwValue)
{
    return CeSafeCopyMemory(pdwValue, pSrc, sizeof(DWORD));
}

static BOOL WriteCallerDword(void* pDst, DWORD dwValue)
{
    return CeSafeCopyMemory(pDst, &dwValue, sizeof(DWORD));
}

// The result of a status fetch that copied nothing: the last error it left, and never
// success (the buffers may be missing without a last error of their own).
static DWORD FailureCode(void)
{
    DWORD dwError = GetLastError();
    return dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
}

// Requests 4 and 5: one 32-bit answer of the policy, taken under csBatteryLock.
static DWORD AnswerPolicyDword(BOOL fLevels, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut)
{
    if (pBufOut == NULL || dwLenOut != sizeof(DWORD) || pdwActualOut == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    EnterCriticalSection(&csBatteryLock);
    DWORD dwValue = fLevels ? BatteryPDDGetLevelCount() : (DWORD)BatteryPDDQueryChangeNotification();
    LeaveCriticalSection(&csBatteryLock);
    if (!WriteCallerDword(pBufOut, dwValue) || !WriteCallerDword(pdwActualOut, sizeof(DWORD))) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

extern "C" BOOL IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                          DWORD dwLenOut, PDWORD pdwActualOut)
{
    DWORD dwResult = ERROR_INVALID_PARAMETER;
    DWORD dwUpdate = 0;

    switch (dwCode) {
    case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX:
        if (pBufOut == NULL || dwLenOut != BATT_STATUS_EX_SIZE || pBufIn == NULL || dwLenIn != sizeof(DWORD) ||
            pdwActualOut == NULL || !ReadCallerDword(pBufIn, &dwUpdate)) {
            break;
        }
        if (GetPowerStatusEx(pBufOut, dwUpdate)) {
            dwResult = WriteCallerDword(pdwActualOut, BATT_STATUS_EX_SIZE) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
        } else {
            dwResult = FailureCode();
            if (!WriteCallerDword(pdwActualOut, 0)) {
                dwResult = ERROR_INVALID_PARAMETER;
            }
        }
        break;

    case IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2: {
        if (pBufOut == NULL || dwLenOut < BATT_STATUS_SIZE || pBufIn == NULL || dwLenIn != sizeof(DWORD) ||
            pdwActualOut == NULL || !ReadCallerDword(pBufIn, &dwUpdate)) {
            break;
        }
        DWORD dwCopied = GetPowerStatus(pBufOut, dwLenOut, dwUpdate);
        // A count of 0 means the status fetch failed: its last error is the result.
        dwResult = (dwCopied == 0) ? FailureCode() : ERROR_SUCCESS;
        if (!WriteCallerDword(pdwActualOut, dwCopied)) {
            dwResult = ERROR_INVALID_PARAMETER;
        }
        break;
    }

    case IOCTL_BATTERY_GETLIFETIMEINFO: {
        if (pBufOut == NULL || dwLenOut != sizeof(BatteryLifetimeInfo)) {
            break;
        }
        BatteryLifetimeInfo info;
        memset(&info, 0, sizeof(info));
        SetLastError(ERROR_SUCCESS);
        EnterCriticalSection(&csBatteryLock);
        GetLifetimeInfo(&info.stLastChange, &info.dwUsageMs, &info.dwPreviousUsageMs);
        LeaveCriticalSection(&csBatteryLock);
        dwResult = GetLastError();
        if (!CeSafeCopyMemory(pBufOut, &info, sizeof(info)) ||
            (pdwActualOut != NULL && !WriteCallerDword(pdwActualOut, sizeof(info)))) {
            dwResult = ERROR_INVALID_PARAMETER;
        }
        break;
    }

    case IOCTL_BATTERY_GETLEVELS:
        dwResult = AnswerPolicyDword(TRUE, pBufOut, dwLenOut, pdwActualOut);
        break;

    case IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION:
        dwResult = AnswerPolicyDword(FALSE, pBufOut, dwLenOut, pdwActualOut);
        break;

    case IOCTL_BATTERY_NOTIFYOFTIMECHANGE: {
        ULONGLONG delta = 0;
        DWORD dwForward = 0;
        // The direction flag travels in the output buffer; it is read, never written.
        if (pBufIn == NULL || dwLenIn != sizeof(delta) || pBufOut == NULL || dwLenOut != sizeof(DWORD) ||
            !CeSafeCopyMemory(&delta, pBufIn, sizeof(delta)) || !ReadCallerDword(pBufOut, &dwForward)) {
            break;
        }
        SetLastError(ERROR_SUCCESS);
        EnterCriticalSection(&csBatteryLock);
        ApplyTimeChange(dwForward, &delta);
        LeaveCriticalSection(&csBatteryLock);
        dwResult = GetLastError();
        break;
    }

    default:
        if (pfnPddIoControl == NULL) {
            dwResult = ERROR_NOT_SUPPORTED;
        } else {
            dwResult = pfnPddIoControl(hOpenContext, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
        }
        break;
    }

    SetLastError(dwResult);
    return dwResult == ERROR_SUCCESS;
}
