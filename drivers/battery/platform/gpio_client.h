// GPIO client: the one way the driver reaches the board's GPIO driver "GIO1:".
//
// The record holds the driver's direct-call table (a context and fourteen entries) and
// the device handle. Each operation calls the table entry when the driver handed out a
// table and the entry is present, and otherwise sends the matching device request.
// Every operation on a NULL record does nothing and returns 0.
#pragma once

#include <ceapi.h>
#include <bsp.h>

typedef struct _GioClient {
    DWORD_PTR context;                       // 0: the driver handed out no table
    PFN_GIO_ENTRY pfnEntry[GIO_TABLE_ENTRIES];  // table positions 1 to 14
    HANDLE hDevice;                          // the open "GIO1:"
} GioClient;
static_assert(sizeof(GioClient) == 16 * sizeof(void*), "context, fourteen entries, device handle");
static_assert(offsetof(GioClient, pfnEntry) == sizeof(void*));
static_assert(offsetof(GioClient, hDevice) == 15 * sizeof(void*));
static_assert(sizeof(void*) != 4 || offsetof(GioClient, hDevice) == 60, "the table is 60 bytes on the target");

// Input of GIO_IOCTL_BIND_EVENT: the line and the event handle (pointer-sized here).
typedef struct {
    DWORD dwLine;
    HANDLE hEvent;
} GIO_BIND_EVENT_IN;
static_assert(offsetof(GIO_BIND_EVENT_IN, hEvent) == sizeof(void*) && sizeof(GIO_BIND_EVENT_IN) == 2 * sizeof(void*),
              "line and handle: 8 bytes on the target");

GioClient* GioOpen(void);
// Closes the device handle and frees the record (teardown; NULL accepted).
void GioClose(GioClient* pGio);

BOOL GioDriveHigh(GioClient* pGio, DWORD dwLine);
BOOL GioDriveLow(GioClient* pGio, DWORD dwLine);
DWORD GioReadLevel(GioClient* pGio, DWORD dwLine);
// The level of a line, or FALSE when the read failed (pdwLevel then untouched). A direct
// entry that answers 0 is confirmed through the device request.
BOOL GioReadLevelChecked(GioClient* pGio, DWORD dwLine, DWORD* pdwLevel);
BOOL GioSetMode(GioClient* pGio, DWORD dwLine, DWORD dwMode);
BOOL GioBindEvent(GioClient* pGio, DWORD dwLine, HANDLE hEvent);
BOOL GioRearm(GioClient* pGio, DWORD dwLine);
BOOL GioSetWake(GioClient* pGio, DWORD dwLine, DWORD dwEnable);
