// Battery history service: a ring file of comma-separated records of power events and
// status snapshots, written by the service thread, the low-battery and battery-door
// threads and the resume handler.
#pragma once

#include <ceapi.h>

#include "batt_pdd.h"

// History event codes; 0x01-0x40 are also the bits of the event mask dwBCDEnable.
#define BATT_EVENT_TIME_LOG 0x01
#define BATT_EVENT_AC_PRESENT 0x02
#define BATT_EVENT_AC_REMOVAL 0x04
#define BATT_EVENT_LOW_MAIN 0x08
#define BATT_EVENT_DOOR_REMOVAL 0x10
#define BATT_EVENT_BATT_CHANGE 0x20
#define BATT_EVENT_TEMPERATURE 0x40
#define BATT_EVENT_WRITE_HELD 0x80000000  // no record of its own: write the held one

#define BATT_SERVICE_QUEUE_SIZE 256

typedef struct _BATT_SERVICE {
    CRITICAL_SECTION csService;              // guards powerStatusCopy
    SYSTEM_POWER_STATUS_EX2 powerStatusCopy; // last status posted to the service
    BOOL bHeldRecord;                        // a record formatted while suspending waits
    BOOL bForceWrite;                        // write the held record even while suspending
    HANDLE hTerminateEvent;
    HANDLE hServiceThread;
    SYSTEMTIME stNow;
    WCHAR szDate[MAX_PATH];
    WCHAR szTime[MAX_PATH];
    WCHAR szHeldRecord[512];
    DWORD dwEventCount;
    DWORD dwEventQueue[BATT_SERVICE_QUEUE_SIZE];
} BATT_SERVICE;

BOOL GetBCDRegistryValues(BattDevice* pBattDev);
BATT_SERVICE* BattService_Init(BattDevice* pBattDev);
void BattService_Stop(BattDevice* pBattDev);
DWORD BattServiceThread(LPVOID pParam);
void BattServiceFlushQueue(BattDevice* pBattDev);
DWORD BattPDDThread(LPVOID pParam);

void UpdateBatteryLogFile(BattDevice* pBattDev, LPCWSTR pszFileName, PSYSTEM_POWER_STATUS_EX2 pStatus,
                          DWORD dwEvent);
void WriteLogHead(BattDevice* pBattDev, HANDLE hFile);
void GetLogDateTime(BattDevice* pBattDev);
