// The device policy's entry points as the driver frame calls them. The frame knows no
// hardware: everything device-specific is behind these calls and the request handler
// the policy installs in pfnPddIoControl.
#pragma once

#include <ceapi.h>

// The device policy's request handler: the seven IOControl arguments unchanged; the
// result is a platform error number (0 success), not a BOOL.
typedef DWORD (*PFN_BATTERY_PDD_IOCONTROL)(DWORD hOpenContext, DWORD dwIoControlCode, PBYTE pInBuf,
                                           DWORD dwInBufSize, PBYTE pOutBuf, DWORD dwOutBufSize,
                                           PDWORD pdwBytesTransferred);

// NULL until BatteryPDDInitialize installs the policy's handler.
extern PFN_BATTERY_PDD_IOCONTROL pfnPddIoControl;

BOOL BatteryPDDInitialize(LPCWSTR pszContext);
void BatteryPDDDeinitialize(void);
// Fills the first 56 bytes of pStatus; *pfChanged (when not NULL) says whether they
// differ from what the buffer held on entry.
BOOL BatteryPDDGetStatus(PSYSTEM_POWER_STATUS_EX2 pStatus, LPBOOL pfChanged);
void BatteryPDDResume(void);
void BatteryPDDPowerTransition(BOOL bOff);
DWORD BatteryPDDGetLevelCount(void);
BOOL BatteryPDDQueryChangeNotification(void);
