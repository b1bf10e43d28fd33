// PLACEHOLDER until the history service and the vendor requests land. Replaced (and
// this file removed) by the real service.
#include "batt_pdd.h"
#include "batt_service.h"

// Stands in for the battery service with fixed results: BCD is switched off without a registry
// read, the service calls do nothing, and only the PDD thread waits, until its exit event is set.
BOOL GetBCDRegistryValues(BattDevice* pBattDev)
{
    pBattDev->dwBCDEnable = 0;
    return TRUE;
}
BATT_SERVICE* BattService_Init(BattDevice* pBattDev) { return NULL; }
void BattService_Stop(BattDevice* pBattDev) {}
DWORD BattServiceThread(LPVOID pParam) { return 0; }
void BattServiceFlushQueue(BattDevice* pBattDev) {}
DWORD BattPDDThread(LPVOID pParam)
{
    BattDevice* pDev = (BattDevice*)pParam;
    // Waits without a timeout, so whoever joins this thread must signal hPddExitEvent first.
    WaitForSingleObject(pDev->hPddExitEvent, INFINITE);
    return 0;
}
void UpdateBatteryLogFile(BattDevice* pBattDev, LPCWSTR pszFileName, PSYSTEM_POWER_STATUS_EX2 pStatus,
                          DWORD dwEvent)
{
}
void WriteLogHead(BattDevice* pBattDev, HANDLE hFile) {}
void GetLogDateTime(BattDevice* pBattDev) {}
DWORD BatteryPddIOControl(DWORD hOpenContext, DWORD dwIoControlCode, PBYTE pInBuf, DWORD dwInBufSize,
                          PBYTE pOutBuf, DWORD dwOutBufSize, PDWORD pdwBytesTransferred)
{
    // Neither pOutBuf nor pdwBytesTransferred is written, so only the return code carries meaning.
    return ERROR_NOT_SUPPORTED;
}
