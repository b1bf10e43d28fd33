// TWL client: the companion chip's registers and power interrupt through "TWL1:".
//
// The direct-call table is used when the driver hands it out; otherwise registers are
// reached through the file interface (position, then read or write) and the interrupt
// through device requests.
#include "batt_charger.h"
#include "bsp_client.h"

TwlClient* TwlOpen(void)
{
    // A refused request leaves the table zero-filled: every operation takes the fallback.
    TwlClient* pTwl = (TwlClient*)BspClientOpen(TEXT("TWL1:"), &BSP_TWL_GUID, sizeof(TwlClient),
                                                (DWORD)offsetof(TwlClient, hDevice),
                                                (DWORD)offsetof(TwlClient, hDevice), BSP_TABLE_OPTIONAL);
    if (pTwl == NULL) {
        return NULL;
    }
    pTwl->dwLastSeekAddr = 0;
    InitializeCriticalSection(&pTwl->csAccess);
    return pTwl;
}

void TwlClose(TwlClient* pTwl)
{
    if (pTwl == NULL) {
        return;
    }
    if (pTwl->hDevice != NULL) {
        CloseHandle(pTwl->hDevice);
    }
    DeleteCriticalSection(&pTwl->csAccess);
    LocalFree(pTwl);
}

// Positions the device at a register unless it is there already. Called with csAccess
// held. The address is remembered only when the positioning succeeded, so that a failed
// positioning is retried instead of leaving the next transfer on another register.
static BOOL TwlSeek(TwlClient* pTwl, DWORD dwAddress)
{
    if (dwAddress == pTwl->dwLastSeekAddr) {
        return TRUE;
    }
    if (SetFilePointer(pTwl->hDevice, (LONG)dwAddress, NULL, FILE_CURRENT) == INVALID_SET_FILE_POINTER) {
        return FALSE;
    }
    pTwl->dwLastSeekAddr = dwAddress;
    return TRUE;
}

DWORD TwlRead(TwlClient* pTwl, DWORD dwAddress, void* pBuffer, DWORD dwSize)
{
    if (pTwl == NULL) {
        return 0;
    }
    if (pTwl->pfnRead != NULL) {
        return pTwl->pfnRead(pTwl->context, dwAddress, pBuffer, dwSize);
    }

    DWORD dwRead = 0;
    EnterCriticalSection(&pTwl->csAccess);
    if (TwlSeek(pTwl, dwAddress)) {
        if (!ReadFile(pTwl->hDevice, pBuffer, dwSize, &dwRead, NULL)) {
            dwRead = 0;
        }
    }
    LeaveCriticalSection(&pTwl->csAccess);
    return dwRead;
}

BOOL TwlWrite(TwlClient* pTwl, DWORD dwAddress, const void* pBuffer, DWORD dwSize)
{
    if (pTwl == NULL) {
        return FALSE;
    }
    if (pTwl->pfnWrite != NULL) {
        return pTwl->pfnWrite(pTwl->context, dwAddress, pBuffer, dwSize);
    }

    BOOL bResult = FALSE;
    EnterCriticalSection(&pTwl->csAccess);
    if (TwlSeek(pTwl, dwAddress)) {
        DWORD dwWritten = 0;
        bResult = WriteFile(pTwl->hDevice, pBuffer, dwSize, &dwWritten, NULL);
    }
    LeaveCriticalSection(&pTwl->csAccess);
    return bResult;
}

BOOL TwlBindEvent(TwlClient* pTwl, DWORD dwIntrId, HANDLE hEvent)
{
    if (pTwl == NULL) {
        return FALSE;
    }
    if (pTwl->pfnBindEvent != NULL) {
        return pTwl->pfnBindEvent(pTwl->context, dwIntrId, hEvent);
    }
    TWL_BIND_EVENT_IN in;
    in.dwProcessId = GetCurrentProcessId();
    in.dwIntrId = dwIntrId;
    in.hEvent = hEvent;
    return DeviceIoControl(pTwl->hDevice, TWL_IOCTL_BIND_EVENT, &in, sizeof(in), NULL, 0, NULL, NULL);
}

BOOL TwlEnableIntr(TwlClient* pTwl, DWORD dwIntrId, DWORD dwValue)
{
    if (pTwl == NULL) {
        return FALSE;
    }
    if (pTwl->pfnEnableIntr != NULL) {
        return pTwl->pfnEnableIntr(pTwl->context, dwIntrId, dwValue);
    }
    TWL_ENABLE_INTR_IN in = {dwIntrId, dwValue, 0};
    return DeviceIoControl(pTwl->hDevice, TWL_IOCTL_ENABLE_INTR, &in, sizeof(in), NULL, 0, NULL, NULL);
}

BOOL TwlSetIntrFlag(TwlClient* pTwl, DWORD dwIntrId, DWORD dwValue)
{
    if (pTwl == NULL) {
        return FALSE;
    }
    if (pTwl->pfnSetIntrFlag != NULL) {
        return pTwl->pfnSetIntrFlag(pTwl->context, dwIntrId, dwValue);
    }
    TWL_SET_INTR_FLAG_IN in = {dwIntrId, dwValue};
    return DeviceIoControl(pTwl->hDevice, TWL_IOCTL_SET_INTR_FLAG, &in, sizeof(in), NULL, 0, NULL, NULL);
}
