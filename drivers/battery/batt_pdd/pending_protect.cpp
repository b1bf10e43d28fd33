// PLACEHOLDER until the low-battery, door and USB workers land: each worker only waits
// for the policy's exit event. Replaced (and this file removed) by the real workers.
#include "batt_charger.h"
#include "batt_pdd.h"

HANDLE hUsbHostDetEvent = NULL;

static DWORD WaitForExit(LPVOID pParam)
{
    BattDevice* pDev = (BattDevice*)pParam;
    WaitForSingleObject(pDev->hPddExitEvent, INFINITE);
    return 0;
}

BOOL IsLowBattery(CHG_DEVICE* pChgDev) { return FALSE; }
BOOL IsBattDoorOpen(CHG_DEVICE* pChgDev) { return FALSE; }
BOOL GotoCriticalSuspend(BattDevice* pBattDev) { return FALSE; }
DWORD BattPDDBattLowThread(LPVOID pParam) { return WaitForExit(pParam); }
DWORD BattDoorRemovalThreadProc(LPVOID pParam) { return WaitForExit(pParam); }
DWORD UsbConnThread(LPVOID pParam) { return WaitForExit(pParam); }
DWORD UsbHostDetectThread(LPVOID pParam) { return WaitForExit(pParam); }
DWORD ReleasePowerButtonLockThread(LPVOID pParam) { return 0; }
