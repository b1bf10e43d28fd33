// The processor speed floor, requested from the power proxy "PXY1:" at the level the
// driver's "SpeedFloor" value names (limited to 1..9) and released back to the lowest.
#include <bsp.h>

#include "battdbg.h"
#include "regvalue.h"
#include "speed_floor.h"

#define DVFS_FLOOR_MIN 1
#define DVFS_FLOOR_MAX 9

// Both variables hold the same "PXY1:" handle once a floor is requested, so it is closed once and
// both are cleared together.
static HANDLE hProxyDevice = NULL;
static HANDLE hFloorHandle = NULL;

void SetDvfsFloor(void)
{
    HKEY hKey = NULL;
    DWORD dwLevel = 0;
    BOOL bRead = FALSE;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        bRead = BattRegReadDword(hKey, BATT_REG_SPEED_FLOOR, BATT_REG_ANY_TYPE, &dwLevel);
        RegCloseKey(hKey);
    }
    if (!bRead) {
        NKDbgPrintfW(TEXT("battdrv: DVFS No Floor Set\r\n"));
        return;
    }
    // A stored 0 becomes 1 and a stored 12 becomes 9; a missing value has already returned without
    // opening the proxy.
    if (dwLevel < DVFS_FLOOR_MIN) {
        dwLevel = DVFS_FLOOR_MIN;
    } else if (dwLevel > DVFS_FLOOR_MAX) {
        dwLevel = DVFS_FLOOR_MAX;
    }

    if (hProxyDevice == NULL) {
        HANDLE h = CreateFileW(TEXT("PXY1:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        // A failed open is kept as NULL, so the next call tries again and ReleaseDvfsFloor returns
        // early.
        hProxyDevice = (h == INVALID_HANDLE_VALUE) ? NULL : h;
    }
    hFloorHandle = hProxyDevice;
    DeviceIoControl(hFloorHandle, PXY_IOCTL_SET_SPEED_FLOOR, &dwLevel, sizeof(dwLevel), NULL, 0, NULL, NULL);
    NKDbgPrintfW(TEXT("battdrv: DVFS Set Floor to %u\r\n"), dwLevel);
}

void ReleaseDvfsFloor(void)
{
    if (hFloorHandle == NULL) {
        return;
    }
    // The lowest level has to be requested before the close, while the handle is still valid;
    // clearing both variables makes a second release do nothing.
    DWORD dwLevel = DVFS_FLOOR_MIN;
    DeviceIoControl(hFloorHandle, PXY_IOCTL_SET_SPEED_FLOOR, &dwLevel, sizeof(dwLevel), NULL, 0, NULL, NULL);
    CloseHandle(hFloorHandle);
    hFloorHandle = NULL;
    hProxyDevice = NULL;
}
