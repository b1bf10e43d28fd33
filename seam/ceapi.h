// The platform seam: the one header through which driver code reaches the operating
// system (the board support package's interfaces are in bsp.h).
//
// On the target this header only pulls in the platform's own headers. On this host it
// declares the same names with the target's widths, implemented by the simulated
// operating system (sim/ce). Driver code includes nothing else from the platform.
#pragma once

#if defined(UNDER_CE)
#include <windows.h>
#include <pkfuncs.h>
#include <devload.h>
#include <pm.h>
#include <nled.h>
#include <notify.h>
#include <celog.h>
#else

#include <bit>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Types (target widths: DWORD/LONG/BOOL 32 bits, WCHAR 16 bits, HANDLE a pointer)
// ---------------------------------------------------------------------------------
typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t WORD;
typedef uint16_t UINT16;
// Fixed-width types are used because a host's long may be 64 bits wide; a DWORD or LONG built on
// it would move every later field in the records below.
typedef uint32_t DWORD;
typedef uint32_t UINT32;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t BOOL;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef char CHAR;
// WCHAR and TCHAR are both char16_t, so u"..." literals match them directly. The host's wchar_t
// and L"..." literals are different types and do not convert.
typedef char16_t WCHAR;
typedef char16_t TCHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPTSTR;
typedef const WCHAR* LPCTSTR;
// The *_PTR integers follow the pointer width. A handle or address kept in a plain DWORD would
// lose its upper half on a 64-bit host.
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef DWORD LCID;
typedef DWORD REGSAM;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// HKEY and HINSTANCE point to separate incomplete structs, so the compiler refuses to mix them.
// Both still convert silently to HANDLE, which is void*, so passing a key to CloseHandle compiles.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HANDLE HLOCAL;
// This type carries no parameter list, so a looked-up entry must be cast to its real signature
// before it is called.
typedef intptr_t (*FARPROC)();
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpParameter);
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

// The widths every record below is built from, the same on the 32-bit target and on a
// 64-bit host: only pointer-sized types (handles, DWORD_PTR, SIZE_T) follow the build.
// Records are little-endian on the target; the simulator's hosts are too.
static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 &&
              sizeof(BOOL) == 4 && sizeof(INT) == 4 && sizeof(ULONGLONG) == 8);
static_assert(sizeof(WCHAR) == 2, "WCHAR is a 16-bit code unit, not the host's wchar_t");
static_assert(sizeof(DWORD_PTR) == sizeof(void*) && sizeof(HANDLE) == sizeof(void*) &&
              sizeof(SIZE_T) == sizeof(void*));
// ULARGE_INTEGER takes its alignment from ULONGLONG, while FILETIME, made of two DWORDs, only has
// 4-byte alignment.
static_assert(alignof(ULONGLONG) == 8, "64-bit fields are 8-byte aligned (ARM EABI and x86-64 alike)");
static_assert(std::endian::native == std::endian::little, "records are little-endian");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
// This is a fallback only: <cstddef>, included above, already defines NULL, and the guard keeps
// that definition.
#define NULL nullptr
#endif
#define CONST const
#define WINAPI
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL

// Token pasting turns TEXT("a") into u"a". The argument is not macro-expanded first, so TEXT(NAME)
// becomes the identifier uNAME even when NAME is a macro for a string.
#define TEXT(s) u##s
#define _T(s) u##s
// Carries a 16-bit number in a string pointer. The cast to WORD keeps the value below 0x10000,
// which is how a lookup can tell an ordinal from a real name: 141 becomes the pointer value 0x8D.
#define MAKEINTRESOURCE(i) ((LPCWSTR)(uintptr_t)((WORD)(i)))
#define LOBYTE(w) ((BYTE)((w)&0xFF))
// The mask after the shift drops higher bits and any sign extension: HIBYTE(0x1234) is 0x12 and
// LOBYTE(0x1234) is 0x34.
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xFF))
#define LOWORD(l) ((WORD)((l)&0xFFFF))
#define HIWORD(l) ((WORD)(((l) >> 16) & 0xFFFF))
// The low byte comes first: MAKEWORD(0x34, 0x12) is 0x1234. Both arguments are cut to a byte
// before they are joined, so stray high bits cannot leak into the other half.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#define MAX_PATH 260
// The cast through intptr_t sets all bits at either pointer width. CreateFileW reports failure
// with this value, whereas CreateEventW and CreateThread return null, so the two checks are not
// interchangeable.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Months count from 1 and wDayOfWeek counts from 0 for Sunday. The record carries no time zone, so
// the code holding it must know whether it is local time or UTC.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is eight 16-bit fields");
static_assert(offsetof(SYSTEMTIME, wMonth) == 2 && offsetof(SYSTEMTIME, wDayOfWeek) == 4 &&
              offsetof(SYSTEMTIME, wDay) == 6 && offsetof(SYSTEMTIME, wHour) == 8 &&
              offsetof(SYSTEMTIME, wMinute) == 10 && offsetof(SYSTEMTIME, wSecond) == 12 &&
              offsetof(SYSTEMTIME, wMilliseconds) == 14);

// A count of 100-nanosecond units since the start of 1601, so one second is 10,000,000. For
// arithmetic, copy the halves into a ULARGE_INTEGER; casting the pointer to ULONGLONG* would
// assume 8-byte alignment that this record does not have.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
static_assert(sizeof(FILETIME) == 8, "FILETIME is two 32-bit halves");
static_assert(offsetof(FILETIME, dwHighDateTime) == 4, "FILETIME: low half first");

// Joins two 32-bit halves without shifts, relying on the little-endian check above: LowPart 1 and
// HighPart 2 read back as QuadPart 0x0000000200000001.
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;
static_assert(sizeof(ULARGE_INTEGER) == 8 && offsetof(ULARGE_INTEGER, u.HighPart) == 4,
              "ULARGE_INTEGER: low half first");

// The first three fields are integers and so lie low byte first in memory, while Data4 keeps its
// written order. An identifier starting A0272611 therefore begins with the bytes 11 26 27 A0. The
// fields leave no padding, so two GUIDs can be compared byte by byte.
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);

// Critical sections are records the caller owns (they sit in module state and in
// zero-filled device records); the kernel object behind one is created by
// InitializeCriticalSection and released by DeleteCriticalSection.
typedef struct _CRITICAL_SECTION {
    // The pointer makes the record 20 bytes on a 32-bit build and 24 on a 64-bit one, so fields
    // placed after an embedded critical section have different offsets on target and host.
    void* impl;
    DWORD reserved[4];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// ---------------------------------------------------------------------------------
// Power status records
// ---------------------------------------------------------------------------------
typedef struct _SYSTEM_POWER_STATUS_EX {
    BYTE ACLineStatus;
    // A combination of BATTERY_FLAG_* bits, for example 0x09 for high and charging, except that
    // BATTERY_FLAG_UNKNOWN is a whole-byte value.
    BYTE BatteryFlag;
    // Runs from 0 to 100, or is BATTERY_PERCENTAGE_UNKNOWN (255), which must be ruled out before
    // any comparison or arithmetic.
    BYTE BatteryLifePercent;
    // The reserved bytes fill each group up to four, so the DWORDs that follow are aligned without
    // hidden padding.
    BYTE Reserved1;
    // Measured in seconds, with BATTERY_LIFE_UNKNOWN when there is no estimate.
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
} SYSTEM_POWER_STATUS_EX, *PSYSTEM_POWER_STATUS_EX;
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == 24, "SYSTEM_POWER_STATUS_EX is 24 bytes");
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryFlag) == 1);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryLifePercent) == 2);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryLifeTime) == 4);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BatteryFullLifeTime) == 8);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, Reserved2) == 12);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFlag) == 13);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryLifePercent) == 14);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryLifeTime) == 16);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFullLifeTime) == 20);

// The first 24 bytes repeat SYSTEM_POWER_STATUS_EX field for field, as the matching offset checks
// show. Change a shared field in one record and the other must follow.
typedef struct _SYSTEM_POWER_STATUS_EX2 {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
    // Voltages in this record are in millivolts and currents in milliamperes.
    DWORD BatteryVoltage;
    // The field is unsigned, so a negative current is stored as its two's complement: -150 becomes
    // 0xFFFFFF6A. Cast it back to LONG before comparing or averaging.
    DWORD BatteryCurrent;
    DWORD BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    DWORD BatterymAHourConsumed;
    // Counted in tenths of a degree Celsius, so 250 means 25.0; a value below zero needs the same
    // cast to LONG as the currents.
    DWORD BatteryTemperature;
    DWORD BackupBatteryVoltage;
    // This byte sits at offset 52, and three bytes of tail padding bring the record to 56. Zero
    // the whole record before filling it, or a copy of it carries whatever those bytes held.
    BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2;
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56, "SYSTEM_POWER_STATUS_EX2 is 56 bytes");
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryFlag) == 1);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryLifePercent) == 2);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryLifeTime) == 4);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryFullLifeTime) == 8);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, Reserved2) == 12);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFlag) == 13);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifePercent) == 14);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryLifeTime) == 16);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFullLifeTime) == 20);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == 24);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryCurrent) == 28);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryAverageCurrent) == 32);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryAverageInterval) == 36);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatterymAHourConsumed) == 40);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryTemperature) == 44);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryVoltage) == 48);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryChemistry) == 52);

#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF
#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
// Test for this value by equality before testing single bits. With 0xFF every bit test succeeds,
// so an unknown state would read as charging and as having no battery at once.
#define BATTERY_FLAG_UNKNOWN 0xFF
#define BATTERY_PERCENTAGE_UNKNOWN 0xFF
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFF
#define BATTERY_CHEMISTRY_LION 0x04
#define BATTERY_CHEMISTRY_UNKNOWN 0xFF

// ---------------------------------------------------------------------------------
// Error numbers
// ---------------------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
// Ends a RegEnumValueW loop normally rather than reporting a fault. Its value, 259, is also that
// of STILL_ACTIVE, which matters if a thread returns an error number as its exit code.
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOACCESS 998L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_TIMEOUT 1460L
#define ERROR_FUNCTION_FAILED 1627L

// ---------------------------------------------------------------------------------
// Kernel: memory, threads, events, critical sections, waits, time
// ---------------------------------------------------------------------------------
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
// Evaluates to 0x0040: a fixed block filled with zeros. For a fixed block the returned handle is
// the address itself, so it can be cast straight to a record pointer.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Has the same bits as WAIT_FAILED. One is a timeout argument and the other a wait result, so
// mixing them up compiles without complaint.
#define INFINITE 0xFFFFFFFF
// WaitForMultipleObjects adds the index of the signalled handle to this base. With at most 64
// handles the results run from 0 to 63 and stay clear of WAIT_ABANDONED at 128.
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64

// Operation codes for EventModify. A pulse releases only threads already waiting and leaves the
// event reset, so a thread that starts its wait a moment later misses it.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3
#define EVENT_ALL_ACCESS 0x001F0003
#define SYNCHRONIZE 0x00100000

// Smaller numbers are more urgent. These eight levels belong to SetThreadPriority and are not
// values on the 0 to 255 scale of CeSetThreadPriority.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define CREATE_SUSPENDED 0x00000004
// GetExitCodeThread reports 259 while the thread runs, so a thread that returns 259 itself looks
// alive forever. Waiting on the handle gives a clear answer.
#define STILL_ACTIVE 0x00000103L

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {

// Returns null when memory runs out. The block must go back through LocalFree, not delete or free.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns null on success and the handle itself on failure, the reverse of the BOOL calls around
// it.
HLOCAL LocalFree(HLOCAL hMem);

// The value belongs to the calling thread and later calls may overwrite it, so read it straight
// after the call that failed.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

// The returned handle must be closed with CloseHandle, which does not stop the thread. Whatever
// lpvThreadParam points to must stay alive until the thread has finished with it.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddr,
                    LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread);
// Uses the full scale. THREAD_PRIORITY_NORMAL is 3, which SetThreadPriority maps to 251; passed
// here by mistake it would mean real priority 3, ahead of nearly everything else.
BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);  // 0 (highest) .. 255
int CeGetThreadPriority(HANDLE hThread);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);    // 0 .. 7, maps onto 248 .. 255
// The pseudo-handle means whichever thread uses it. Handed to another thread it names that thread,
// not the one that fetched it.
HANDLE GetCurrentThread(void);                              // pseudo-handle
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// When a named event already exists, the call returns a handle to it, sets ERROR_ALREADY_EXISTS
// and ignores the manual-reset and initial-state arguments. An auto-reset event releases one
// waiter for each set.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL EventModify(HANDLE hEvent, DWORD func);
// Store the data before setting the event, or the woken thread may read the previous value. An
// event holds one DWORD, so a second post made before the reader runs replaces the first.
BOOL SetEventData(HANDLE hEvent, DWORD dwData);
// Zero is also what comes back when no data was set or the call failed. It cannot be told apart
// from a real code of 0, such as BATTERY_USBHOST_DISCONNECT.
DWORD GetEventData(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs);
void DeleteCriticalSection(LPCRITICAL_SECTION lpcs);
// The owning thread may enter again without blocking, but each entry needs its own
// LeaveCriticalSection before another thread can get in.
void EnterCriticalSection(LPCRITICAL_SECTION lpcs);
void LeaveCriticalSection(LPCRITICAL_SECTION lpcs);
// Returns FALSE at once when another thread owns the section. Call LeaveCriticalSection only after
// TRUE.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs);

// Atomic exchanges on a 32-bit value shared between threads; each returns the value it
// found. The host's compiler provides them as sequentially consistent operations.
inline LONG InterlockedExchange(volatile LONG* target, LONG value)
{
    // Reading and writing are one step: if two threads both exchange 1 into a target holding 0,
    // just one of them gets 0 back and so knows it was first.
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Stores exchange only if the target equals comparand. The caller detects success by comparing the
// result with the comparand it passed: with 0 in the target, (1, 0) stores 1 and returns 0; with 5
// there, nothing is stored and 5 is returned.
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the value it found into the local comparand; on a match
    // comparand already equals it, so returning it is right either way. The false argument asks
    // for the strong form: a weak exchange may fail on equal values, and the result would then
    // look like success.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// A timeout of 0 polls without blocking. Check for WAIT_FAILED as well as WAIT_TIMEOUT, since a
// loop that treats both as "not yet" would spin on a bad handle.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// When several handles are signalled the lowest index is reported, so the order of the array sets
// their priority. The platform's kernel accepts only FALSE for fWaitAll.
DWORD WaitForMultipleObjects(DWORD nCount, CONST HANDLE* lpHandles, BOOL fWaitAll, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);
// Wraps to 0 after about 49.7 days. Subtract as DWORDs and compare the difference: from 0xFFFFFFF0
// to 0x10 gives 0x20, or 32 ms, while comparing the two readings directly would go wrong.
DWORD GetTickCount(void);

void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL SetLocalTime(CONST SYSTEMTIME* lpSystemTime);
BOOL SetSystemTime(CONST SYSTEMTIME* lpSystemTime);
// Changes the format only and applies no time zone. Check the result, because impossible dates
// such as month 13 are refused.
BOOL SystemTimeToFileTime(CONST SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(CONST FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToLocalFileTime(CONST FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(CONST FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

// Copies between the driver and a caller's buffer; returns FALSE (last error
// ERROR_NOACCESS) instead of faulting when either side is not accessible.
BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize);

}  // extern "C"

// All three wrappers go through EventModify, so that is the single entry an implementation of this
// header has to supply for changing an event's state.
inline BOOL SetEvent(HANDLE h) { return EventModify(h, EVENT_SET); }
inline BOOL ResetEvent(HANDLE h) { return EventModify(h, EVENT_RESET); }
inline BOOL PulseEvent(HANDLE h) { return EventModify(h, EVENT_PULSE); }

// ---------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000)
// The cast through uintptr_t zero-extends the constant on a 64-bit host. Sign extension would give
// a different pointer value that no longer matches the predefined key.
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define REG_OPTION_NON_VOLATILE 0
#define REG_OPTION_VOLATILE 1
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_NOTIFY 0x0010
// Includes the query and notify bits (0x0001 and 0x0010) but not KEY_SET_VALUE, so writing through
// a key opened with it needs KEY_WRITE as well.
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_ALL_ACCESS 0x000F003F

#define REG_NOTIFY_CHANGE_NAME 0x00000001
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008

extern "C" {
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, CONST BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegFlushKey(HKEY hKey);
LONG RegCloseKey(HKEY hKey);
HANDLE CeFindFirstRegChange(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter);
BOOL CeFindNextRegChange(HANDLE hNotify);
BOOL CeFindCloseRegChange(HANDLE hNotify);
// Opens the driver key named by the "Key" value of a device manager active key.
HKEY OpenDeviceKey(LPCWSTR ActiveKey);
}

// ---------------------------------------------------------------------------------
// Files and devices
// ---------------------------------------------------------------------------------
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define FILE_DEVICE_BATTERY 0x00000029
#define FILE_DEVICE_UNKNOWN 0x00000022

extern "C" {
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL FlushFileBuffers(HANDLE hFile);
// Ends the file at its current position (cuts it there, or extends it with zeros).
BOOL SetEndOfFile(HANDLE hFile);
BOOL DeleteFileW(LPCWSTR lpFileName);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
}

// ---------------------------------------------------------------------------------
// Run-time libraries
// ---------------------------------------------------------------------------------
extern "C" {
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// Loads are counted, and each needs one release. Entry pointers fetched from a module must not be
// called after its last release.
BOOL FreeLibrary(HMODULE hLibModule);
// Looks an entry up by name, or by ordinal when lpProcName is MAKEINTRESOURCE(n).
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
}
// Here the plain name takes a wide string, so entry names need TEXT("..."); a narrow literal, as
// on desktop Windows, does not compile.
#define GetProcAddress GetProcAddressW
#define LoadLibrary LoadLibraryW

// ---------------------------------------------------------------------------------
// Text, locale and debug output
// ---------------------------------------------------------------------------------
#define CP_ACP 0
#define CP_UTF8 65001
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002
// Shares the value 2 with DATE_LONGDATE; the flag's meaning depends on which format function
// receives it.
#define TIME_NOSECONDS 0x00000002
#define TIME_FORCE24HOURFORMAT 0x00000008

extern "C" {
// A length of -1 means null-terminated input and makes the returned count include the terminator;
// with an explicit length none is added. An output size of 0 only asks for the space needed, and a
// result of 0 is a failure. In UTF-8 one WCHAR can take three bytes.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int GetDateFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                   int cchDate);
int GetTimeFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                   int cchTime);
// Kernel debug output with the platform's wide format rules: %s wide string, %S and %a
// narrow string, %c %d %i %u %x %X %p %%, widths, zero padding, l and h size prefixes.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
// Writes the text as it stands. Use it for strings that may contain %, which NKDbgPrintfW would
// read as a format.
void OutputDebugStringW(LPCWSTR lpOutputString);
}

// ---------------------------------------------------------------------------------
// Power manager
// ---------------------------------------------------------------------------------
#define POWER_STATE_ON 0x00010000
// The state flags are single bits and are tested with &, because several can be reported together.
#define POWER_STATE_OFF 0x00020000
#define POWER_STATE_CRITICAL 0x00040000
#define POWER_STATE_BOOT 0x00080000
#define POWER_STATE_IDLE 0x00100000
#define POWER_STATE_SUSPEND 0x00200000
#define POWER_STATE_UNATTENDED 0x00400000
#define POWER_STATE_RESET 0x00800000
#define POWER_STATE_USERIDLE 0x01000000
#define POWER_STATE_BACKLIGHTON 0x02000000
#define POWER_STATE_PASSWORD 0x10000000
#define POWER_NAME 0x00000001
#define POWER_FORCE 0x00001000

// These messages are plain numbers, not bits: 3 is PPN_UNATTENDEDMODE and not a combination of 1
// and 2.
#define PPN_REEVALUATESTATE 0x0001
#define PPN_POWERCHANGE 0x0002
#define PPN_UNATTENDEDMODE 0x0003
#define PPN_SUSPENDKEYPRESSED 0x0004
#define PPN_POWERBUTTONPRESSED 0x0005
#define PPN_APPBUTTONPRESSED 0x0006

extern "C" {
BOOL PowerPolicyNotify(DWORD dwMessage, DWORD dwData);
// dwBufChars counts characters, not bytes, so sizeof on a WCHAR array would claim twice the real
// room.
DWORD GetSystemPowerState(LPWSTR pBuffer, DWORD dwBufChars, PDWORD pdwFlags);
DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options);
BOOL CeSetPowerOnEvent(HANDLE hEvt);
}

// ---------------------------------------------------------------------------------
// Shell, notifications, input, LEDs, event log
// ---------------------------------------------------------------------------------
#define SH_WIN32 0
// Numbers of system interfaces for IsAPIReady. A driver can be loaded before the shell or window
// manager runs, so it asks before calling into them.
#define SH_GDI 16
#define SH_WMGR 17
#define SH_SHELL 21

#define NOTIFICATION_EVENT_NONE 0
#define NOTIFICATION_EVENT_TIME_CHANGE 1
#define NOTIFICATION_EVENT_SYNC_END 2
#define NOTIFICATION_EVENT_ON_AC_POWER 3
#define NOTIFICATION_EVENT_OFF_AC_POWER 4

#define CNT_EVENT 1
// Selects which trigger fields count: CNT_EVENT uses dwEvent, while the time-based kinds use the
// start time, and a period the end time too.
#define CNT_TIME 2
#define CNT_PERIOD 3
#define CNT_CLASSICTIME 4

// Trigger record of a user notification; 52 bytes on the 32-bit target, where the two
// string pointers are 4 bytes each (it grows with the pointer width on this host).
typedef struct UserNotificationTrigger {
    // Set this to sizeof the record rather than a literal: it is 52 with 4-byte pointers and 64
    // with 8-byte ones.
    DWORD dwSize;
    DWORD dwType;
    DWORD dwEvent;
    // On a 64-bit build the three DWORDs end at 12 and the pointer must start at 16; this gap is
    // the extra 4 in the size checks below. The type is not const, so a string literal does not
    // convert to it.
    WCHAR* lpszApplication;
    WCHAR* lpszArguments;
    SYSTEMTIME stStartTime;
    SYSTEMTIME stEndTime;
} CE_NOTIFICATION_TRIGGER, *PCE_NOTIFICATION_TRIGGER;
static_assert(sizeof(CE_NOTIFICATION_TRIGGER) == 12 + 2 * sizeof(void*) + 32 +
                                                     (sizeof(void*) == 8 ? 4 : 0),
              "CE_NOTIFICATION_TRIGGER is 52 bytes with 32-bit pointers");
static_assert(offsetof(CE_NOTIFICATION_TRIGGER, stStartTime) == 12 + 2 * sizeof(void*) +
                                                                    (sizeof(void*) == 8 ? 4 : 0));
static_assert(offsetof(CE_NOTIFICATION_TRIGGER, dwType) == 4 && offsetof(CE_NOTIFICATION_TRIGGER, dwEvent) == 8);
static_assert(offsetof(CE_NOTIFICATION_TRIGGER, stEndTime) == offsetof(CE_NOTIFICATION_TRIGGER, stStartTime) + 16);
static_assert(sizeof(void*) != 4 || (sizeof(CE_NOTIFICATION_TRIGGER) == 52 &&
                                     offsetof(CE_NOTIFICATION_TRIGGER, lpszApplication) == 12 &&
                                     offsetof(CE_NOTIFICATION_TRIGGER, lpszArguments) == 16 &&
                                     offsetof(CE_NOTIFICATION_TRIGGER, stStartTime) == 20),
              "the target's 52-byte trigger record");
// Left incomplete, so code can pass a pointer to it, such as null, but cannot build one.
typedef struct UserNotificationType CE_USER_NOTIFICATION, *PCE_USER_NOTIFICATION;

#define VK_RETURN 0x0D
#define KEYEVENTF_EXTENDEDKEY 0x0001
// Without this flag keybd_event presses the key. A full keystroke takes two calls, and leaving out
// the second leaves the key held down.
#define KEYEVENTF_KEYUP 0x0002
#define KEYEVENTF_SILENT 0x0004

#define NLED_COUNT_INFO_ID 0
#define NLED_SUPPORTS_INFO_ID 1
#define NLED_SETTINGS_INFO_ID 2
typedef struct _NLED_SETTINGS_INFO {
    UINT LedNum;
    // 0 is off, 1 is on and 2 blinks; the timing fields matter only for blinking.
    INT OffOnBlink;
    // Times are in microseconds: a one-second blink lit for a fifth of it has 1000000 here, 200000
    // in OnTime and 800000 in OffTime.
    LONG TotalCycleTime;
    LONG OnTime;
    LONG OffTime;
    INT MetaCycleOn;
    INT MetaCycleOff;
} NLED_SETTINGS_INFO, *PNLED_SETTINGS_INFO;
static_assert(sizeof(NLED_SETTINGS_INFO) == 28, "NLED_SETTINGS_INFO is seven 32-bit fields");
static_assert(offsetof(NLED_SETTINGS_INFO, OffOnBlink) == 4 && offsetof(NLED_SETTINGS_INFO, TotalCycleTime) == 8 &&
              offsetof(NLED_SETTINGS_INFO, OnTime) == 12 && offsetof(NLED_SETTINGS_INFO, OffTime) == 16 &&
              offsetof(NLED_SETTINGS_INFO, MetaCycleOn) == 20 && offsetof(NLED_SETTINGS_INFO, MetaCycleOff) == 24);

extern "C" {
BOOL IsAPIReady(DWORD hAPI);
BOOL CeEventHasOccurred(LONG lWhichEvent, LPWSTR pwszEndOfCommandLine);
HANDLE CeSetUserNotificationEx(HANDLE hNotification, CE_NOTIFICATION_TRIGGER* pcnt, CE_USER_NOTIFICATION* pceun);
BOOL CeClearUserNotification(HANDLE hNotification);
void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, DWORD dwExtraInfo);
BOOL NLedSetDevice(UINT nDeviceId, void* pInput);
void CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser, DWORD dwZoneCE, WORD wFlag,
               BOOL bFlagged);
}

#endif  // UNDER_CE
