// Board clients: one way to open a board driver and take its direct-call table.
#include <string.h>

#include "bsp_client.h"

PVOID BspClientOpen(LPCWSTR pszDevice, const GUID* pGuid, DWORD cbRecord, DWORD cbTable, DWORD dwHandleOffset,
                    DWORD dwTableRule)
{
    HANDLE hDevice = CreateFileW(pszDevice, 0, 0, NULL, 0, 0, NULL);
    if (hDevice == INVALID_HANDLE_VALUE || hDevice == NULL) {
        return NULL;
    }

    BYTE* pRecord = (BYTE*)LocalAlloc(LPTR, cbRecord);
    if (pRecord == NULL) {
        CloseHandle(hDevice);
        return NULL;
    }

    GUID guid = *pGuid;
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hDevice, IOCTL_GET_DIRECT_TABLE, &guid, sizeof(guid), pRecord, cbTable, &dwReturned, NULL)) {
        if (dwTableRule == BSP_TABLE_REQUIRED) {
            CloseHandle(hDevice);
            LocalFree(pRecord);
            return NULL;
        }
        // Whatever a refusing driver wrote is dropped: every operation takes its request.
        memset(pRecord, 0, cbTable);
    }
    memcpy(pRecord + dwHandleOffset, &hDevice, sizeof(hDevice));
    return pRecord;
}
