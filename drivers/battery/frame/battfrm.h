// The driver frame's module state and its internal operations: entry points and
// lifecycle, the request dispatch, the status poll loop and the usage stopwatch.
#pragma once

#include <ceapi.h>

#include "battapi.h"
#include "battpdd_entry.h"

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
