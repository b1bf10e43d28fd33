// The driver frame's module state and its internal operations: entry points and
// lifecycle, the request dispatch, the status poll loop and the usage stopwatch.
#pragma once

#include <ceapi.h>

#include "battpdd_entry.h"

#define BATT_STATUS_SIZE 56  // SYSTEM_POWER_STATUS_EX2
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == BATT_STATUS_SIZE, "the status record is 56 bytes");
#define BATT_STATUS_EX_SIZE 24  // SYSTEM_POWER_STATUS_EX, the first 24 bytes of the record
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == BATT_STATUS_EX_SIZE &&
              offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFullLifeTime) ==
                  offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFullLifeTime),
              "the short record is the long one's first 24 bytes");

// Battery requests of the platform (device type 0x29, functions 0x100-0x105).
#define IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX 0x00290400
#define IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2 0x00290404
#define IOCTL_BATTERY_GETLIFETIMEINFO 0x00290408
#define IOCTL_BATTERY_GETLEVELS 0x0029040C
#define IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION 0x00290410
#define IOCTL_BATTERY_NOTIFYOFTIMECHANGE 0x00290414

// Reply of IOCTL_BATTERY_GETLIFETIMEINFO.
typedef struct _BatteryLifetimeInfo {
    SYSTEMTIME stLastChange;   // time of the last status change, local time
    DWORD dwUsageMs;           // on battery since the last change, run in progress included
    DWORD dwPreviousUsageMs;   // on battery before the last change
} BatteryLifetimeInfo;
static_assert(sizeof(BatteryLifetimeInfo) == 24, "BatteryLifetimeInfo is 24 bytes");
static_assert(offsetof(BatteryLifetimeInfo, stLastChange) == 0);
static_assert(offsetof(BatteryLifetimeInfo, dwUsageMs) == 16);
static_assert(offsetof(BatteryLifetimeInfo, dwPreviousUsageMs) == 20);

// The poll thread's parameter.
typedef struct _PollSettings {
    DWORD dwPollInterval;                    // ms between evaluations
    DWORD dwPollPriority256;                 // 0-255
    BYTE lastStatus[BATT_STATUS_SIZE];       // status last reported to the power manager
} PollSettings;

extern CRITICAL_SECTION csBatteryLock;
extern CRITICAL_SECTION csStatusCopy;
extern DWORD dwPddBufferSize;
extern BYTE* pStatusWork;
extern BYTE* pStatusPublished;
extern HANDLE hPollWakeEvent;
extern HANDLE hPollThread;
extern volatile DWORD fExitPollThread;
extern PollSettings g_PollSettings;

// Status poll loop.
DWORD GetPowerStatus(PVOID pBuffer, DWORD dwLength, BOOL fUpdate);
BOOL GetPowerStatusEx(PVOID pBuffer, BOOL fUpdate);
DWORD BatteryPollThread(LPVOID pParam);

// Usage stopwatch (all under csBatteryLock).
void UsageStopwatch(BOOL fStart, BOOL fReset);
void UsageAccountingStep(BYTE bACLineStatus, BOOL fChanged);
void UsageResume(void);
void UsageReset(void);  // back to the load-time state, for a new instance
void GetLifetimeInfo(SYSTEMTIME* pstLastChange, DWORD* pdwUsage, DWORD* pdwPreviousUsage);
void ApplyTimeChange(BOOL fForward, const ULONGLONG* pDelta);

// Stream entry points (exported by name).
extern "C" {
DWORD Init(LPCWSTR pContext);
BOOL Deinit(DWORD hDeviceContext);
DWORD Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode);
BOOL Close(DWORD hOpenContext);
DWORD Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count);
DWORD Write(DWORD hOpenContext, LPCVOID pBuffer, DWORD Count);
DWORD Seek(DWORD hOpenContext, LONG Amount, DWORD Type);
BOOL IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
               PDWORD pdwActualOut);
void PowerDown(DWORD hDeviceContext);
void PowerUp(DWORD hDeviceContext);
BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
}
