// Battery history service: a ring file of comma-separated records of power events and
// status snapshots, written by the service thread, the low-battery and battery-door
// threads and the resume handler.
#pragma once

#include <ceapi.h>

#include "batt_device.h"
#include "battapi.h"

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
// Changes of the published line status waiting for their AC record.
#define BATT_SERVICE_AC_QUEUE_SIZE 32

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
    // Every change of the published line status gets one AC record. The evaluation
    // posts its status after every pass; a post whose ACLineStatus differs from the one
    // before is queued here with that status, and hACEvent is set (it stays set until
    // the service thread takes the queue, so no change is missed while the thread is
    // busy). Changes are queued once the service's first AC record, which names the
    // line status of that moment, has been taken. All under csService.
    BOOL bStatusPosted;                      // powerStatusCopy holds a posted status
    BOOL bLineTracked;                       // the first AC record was taken: changes queue
    DWORD dwAcChangeCount;
    SYSTEM_POWER_STATUS_EX2 acChanges[BATT_SERVICE_AC_QUEUE_SIZE];
    HANDLE hSettingsEvent;                   // set by the watcher after it re-read the settings
    BOOL bFolderReported;                    // the file name names a folder, reported once
} BATT_SERVICE;

// Record writes are serialised by one module-level lock, g_csBattLog: two records never
// take one slot, and the service record and the file-name setting change only under it,
// so a writer inside UpdateBatteryLogFile always finishes with the record it started
// with. The lock lives from the first GetBCDRegistryValues or BattService_Init of a
// driver instance until BattService_Stop runs after hPddExitEvent is set (the policy
// is ending and every worker has been waited for) or while the context has no exit
// event yet (no worker was ever started). Taken after csBatteryLock, before
// csService.
extern CRITICAL_SECTION g_csBattLog;
void BattLogLockInit(void);
void BattLogLockDeinit(void);

// Locations in the history file.
#define BATT_LOG_HEAD_SIZE 512      // header: next write offset, line number, titles
#define BATT_LOG_SLOT_SIZE 256      // one record, padded with spaces
#define BATT_LOG_OFFSET_DIGITS 10   // the header's first field: the next write offset
#define BATT_LOG_OFFSET_TEXT 24     // "%010d LINE:%07d ", rewritten after every record
#define BATT_LOG_LINE_DIGITS 7      // the header's second field: the next line number
static_assert(BATT_LOG_OFFSET_DIGITS + sizeof(" LINE:") - 1 + BATT_LOG_LINE_DIGITS + 1 == BATT_LOG_OFFSET_TEXT,
              "the header's offset text is 24 bytes");
static_assert(BATT_LOG_OFFSET_TEXT < BATT_LOG_HEAD_SIZE && BATT_LOG_HEAD_SIZE % BATT_LOG_SLOT_SIZE == 0,
              "the header fills whole slots: records start at slot boundaries");

// History settings under HKEY_LOCAL_MACHINE.
#define BATT_HISTORY_KEY TEXT("ControlPanel\\Power")
#define BCD_FILE_NAME_BYTES 260     // the file-name setting is read into this many bytes

BOOL GetBCDRegistryValues(BattDevice* pBattDev);
BATT_SERVICE* BattService_Init(BattDevice* pBattDev);
void BattService_Stop(BattDevice* pBattDev);
DWORD BattServiceThread(LPVOID pParam);
void BattServiceFlushQueue(BattDevice* pBattDev);
DWORD BattPDDThread(LPVOID pParam);

// Posts the status of an evaluation to the service: copies it into powerStatusCopy
// under csService and queues a change of its ACLineStatus for an AC record. Does
// nothing while the service is off; safe against a service being stopped meanwhile.
void BattService_PostStatus(BattDevice* pBattDev, const SYSTEM_POWER_STATUS_EX2* pStatus);

// Writes one record of dwEvent with the given status, or the held record for
// BATT_EVENT_WRITE_HELD. A NULL status (or the service's own powerStatusCopy) means the
// service's copy, taken under csService: callers outside the service thread should pass
// NULL rather than a pointer into a record that the watcher may stop at any time. The
// file name is copied under g_csBattLog.
void UpdateBatteryLogFile(BattDevice* pBattDev, LPCWSTR pszFileName, PSYSTEM_POWER_STATUS_EX2 pStatus,
                          DWORD dwEvent);
// Writes a fresh header at offset 0; FALSE when it could not be written whole.
BOOL WriteLogHead(BattDevice* pBattDev, HANDLE hFile);
void GetLogDateTime(BattDevice* pBattDev);
