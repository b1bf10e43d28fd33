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

// The operations on a line, one call: GioCall(pGio, GIO_OP_..., line, argument), where
// the argument is the mode, the event handle (as a word), the wake enable, or 0. The
// result is the entry's or the request's: TRUE/FALSE, or a read's level (0 when it failed).
#define GIO_OP_DRIVE_HIGH 0
#define GIO_OP_DRIVE_LOW 1
#define GIO_OP_READ_LEVEL 2
#define GIO_OP_SET_MODE 3
#define GIO_OP_BIND_EVENT 4
#define GIO_OP_REARM 5
#define GIO_OP_SET_WAKE 6
#define GIO_OP_COUNT 7
DWORD_PTR GioCall(GioClient* pGio, DWORD dwOp, DWORD dwLine, DWORD_PTR arg);

inline BOOL GioDriveHigh(GioClient* pGio, DWORD dwLine) { return (BOOL)GioCall(pGio, GIO_OP_DRIVE_HIGH, dwLine, 0); }
inline BOOL GioDriveLow(GioClient* pGio, DWORD dwLine) { return (BOOL)GioCall(pGio, GIO_OP_DRIVE_LOW, dwLine, 0); }
inline DWORD GioReadLevel(GioClient* pGio, DWORD dwLine) { return (DWORD)GioCall(pGio, GIO_OP_READ_LEVEL, dwLine, 0); }
inline BOOL GioSetMode(GioClient* pGio, DWORD dwLine, DWORD dwMode)
{
    return (BOOL)GioCall(pGio, GIO_OP_SET_MODE, dwLine, dwMode);
}
inline BOOL GioBindEvent(GioClient* pGio, DWORD dwLine, HANDLE hEvent)
{
    return (BOOL)GioCall(pGio, GIO_OP_BIND_EVENT, dwLine, (DWORD_PTR)hEvent);
}
inline BOOL GioRearm(GioClient* pGio, DWORD dwLine) { return (BOOL)GioCall(pGio, GIO_OP_REARM, dwLine, 0); }
inline BOOL GioSetWake(GioClient* pGio, DWORD dwLine, DWORD dwEnable)
{
    return (BOOL)GioCall(pGio, GIO_OP_SET_WAKE, dwLine, dwEnable);
}

// The level of a line, or FALSE when the read failed (pdwLevel then untouched). A direct
// entry that answers 0 is confirmed through the device request.
BOOL GioReadLevelChecked(GioClient* pGio, DWORD dwLine, DWORD* pdwLevel);
