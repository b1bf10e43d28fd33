// Target-shaped platform header for the compile-only build of the driver with the
// target's define set: the names the platform publishes in <windows.h> (with what it
// pulls in: base, kernel, registry, file, loader, locale and debug declarations), in the
// platform's own types. Only a compiler reads it; nothing links against it.
#pragma once

// Types as the platform's compiler sees them: a 32-bit processor, 16-bit wide characters
// (the compiler's wchar_t, built with -fshort-wchar), little-endian records.
#include <stddef.h>

typedef unsigned char BYTE;
typedef unsigned char UINT8;
typedef unsigned short WORD;
typedef unsigned short UINT16;
// The record layouts below count on DWORD being 32 bits. That holds for unsigned long on the
// 32-bit target, but a compiler with 64-bit long would change their sizes and offsets.
typedef unsigned long DWORD;
typedef unsigned int UINT32;
typedef unsigned int UINT;
typedef unsigned long ULONG;
typedef long LONG;
typedef int INT;
typedef int BOOL;
typedef unsigned long long ULONGLONG;
typedef long long LONGLONG;
typedef char CHAR;
// Being wchar_t itself, WCHAR accepts L"" literals without a cast. It is 16 bits wide only when
// -fshort-wchar is in effect, and byte counts such as those of the registry calls depend on that.
typedef wchar_t WCHAR;
typedef WCHAR TCHAR;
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
// DWORD_PTR and UINT_PTR have the same width on the target but are distinct types, so a pointer to
// one does not convert to a pointer to the other.
typedef unsigned long DWORD_PTR;
typedef unsigned int UINT_PTR;
typedef long LONG_PTR;
typedef unsigned long ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef DWORD LCID;
typedef DWORD REGSAM;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Pointing to an incomplete struct keeps registry keys apart from other handles: an HKEY converts
// to HANDLE silently, but the reverse needs a cast.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef HANDLE HLOCAL;
// In C++ the empty parentheses mean no parameters, so a looked-up address must be cast to the
// function's real signature before it is called with arguments.
typedef int (*FARPROC)();
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpParameter);
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
// <stddef.h> already defines NULL, so this fallback normally stays unused.
#define NULL 0
#endif
#define CONST const
#define WINAPI
#define APIENTRY
#define IN
#define OUT
#define OPTIONAL

// The ## operator pastes L onto the argument before any macro in it is expanded, so s has to be a
// literal: TEXT("a") gives L"a", while TEXT(NAME) gives the identifier LNAME.
#define TEXT(s) L##s
#define _T(s) L##s
// Carries a 16-bit number in a pointer, which must never be dereferenced. Higher bits are dropped,
// so 0x10005 becomes resource 5.
#define MAKEINTRESOURCE(i) ((LPCWSTR)(ULONG_PTR)((WORD)(i)))
#define LOBYTE(w) ((BYTE)((w)&0xFF))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xFF))
#define LOWORD(l) ((WORD)((l)&0xFFFF))
#define HIWORD(l) ((WORD)(((l) >> 16) & 0xFFFF))
// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234. Both arguments are cut to 8
// bits first, so excess bits of a cannot spill into b.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#define MAX_PATH 260
// All bits set, not null. CreateFileW reports failure with this value while CreateEventW and
// CreateThread return NULL, so each result needs the test that matches its function.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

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

// A count of 100 ns units split into two DWORDs. The record is only guaranteed 4-byte alignment,
// so do arithmetic by copying the halves through ULARGE_INTEGER instead of casting the pointer to
// a 64-bit one.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// LowPart comes first because the target is little-endian, which makes it overlay the low half of
// QuadPart: LowPart 0 with HighPart 1 reads as 0x100000000.
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

// Must go through InitializeCriticalSection before its first use and DeleteCriticalSection after
// its last. The owning thread may enter again, and then has to leave once for each entry.
typedef struct CRITICAL_SECTION {
    unsigned int LockCount;
    HANDLE OwnerThread;
    HANDLE hCrit;
    DWORD needtrap;
    DWORD dwContentions;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// ---------------------------------------------------------------------------------
// Power status records
// ---------------------------------------------------------------------------------
typedef struct _SYSTEM_POWER_STATUS_EX {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    // The reserved bytes fill each group of byte fields up to four, so the DWORDs that follow are
    // aligned without hidden padding and the whole record takes 24 bytes.
    BYTE Reserved1;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
    BYTE Reserved2;
    BYTE BackupBatteryFlag;
    BYTE BackupBatteryLifePercent;
    BYTE Reserved3;
    DWORD BackupBatteryLifeTime;
    DWORD BackupBatteryFullLifeTime;
} SYSTEM_POWER_STATUS_EX, *PSYSTEM_POWER_STATUS_EX;

// The first 24 bytes match SYSTEM_POWER_STATUS_EX field for field, so keep the two in step. The
// seven DWORDs and one byte added here end at 53, which alignment rounds up to a size of 56.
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
    DWORD BatteryVoltage;
    // The field is unsigned, so a negative current stored here reads as a huge number until it is
    // cast to LONG: -100 appears as 4294967196.
    DWORD BatteryCurrent;
    DWORD BatteryAverageCurrent;
    DWORD BatteryAverageInterval;
    DWORD BatterymAHourConsumed;
    DWORD BatteryTemperature;
    DWORD BackupBatteryVoltage;
    BYTE BatteryChemistry;
} SYSTEM_POWER_STATUS_EX2, *PSYSTEM_POWER_STATUS_EX2;

#define AC_LINE_OFFLINE 0x00
#define AC_LINE_ONLINE 0x01
#define AC_LINE_BACKUP_POWER 0x02
#define AC_LINE_UNKNOWN 0xFF
#define BATTERY_FLAG_HIGH 0x01
#define BATTERY_FLAG_LOW 0x02
#define BATTERY_FLAG_CRITICAL 0x04
#define BATTERY_FLAG_CHARGING 0x08
#define BATTERY_FLAG_NO_BATTERY 0x80
// Has every flag bit set, so compare for this value before testing single bits; otherwise an
// unknown battery also looks charging, critical and absent.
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
// Not what a short registry buffer gives: RegQueryValueExW answers ERROR_MORE_DATA in that case.
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
// Can accompany success: CreateEventW with the name of an existing event returns a usable handle
// to it and sets this as the last error.
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
// The normal end of a RegEnumValueW loop, not a failure.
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
// Fixed and zero-filled. For fixed memory the returned HLOCAL is the address itself, so it can be
// cast straight to a pointer.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define INFINITE 0xFFFFFFFF
// A wait on several objects returns this plus the index of the object that ended it, so index 2
// gives 2. Check for WAIT_TIMEOUT and WAIT_FAILED before using the result as an index.
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64

#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3
#define EVENT_ALL_ACCESS 0x001F0003
#define SYNCHRONIZE 0x00100000

// Smaller numbers are more urgent here, so priorities must not be compared as if higher meant
// sooner.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
#define CREATE_SUSPENDED 0x00000004
// Equals 259, so a thread that really exits with 259 cannot be told from a running one by its exit
// code; waiting on the handle settles it.
#define STILL_ACTIVE 0x00000103L

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

// Read it directly after the failing call, because later calls on the same thread may overwrite
// the value.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

// The returned handle must be closed with CloseHandle, which does not stop the thread. With
// CREATE_SUSPENDED the thread does not run until it is resumed.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddr,
                    LPVOID lpvThreadParam, DWORD fdwCreate, LPDWORD lpIDThread);
BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);  // 0 (highest) .. 255
int CeGetThreadPriority(HANDLE hThread);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);    // 0 .. 7, maps onto 248 .. 255
HANDLE GetCurrentThread(void);                              // pseudo-handle
DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// With bManualReset FALSE, a successful wait releases one thread and resets the event; with TRUE
// it stays signalled until ResetEvent, releasing everyone who waits.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL EventModify(HANDLE hEvent, DWORD func);
// Attaches a value to the event without signalling it, so store the data before SetEvent if the
// woken thread is going to read it.
BOOL SetEventData(HANDLE hEvent, DWORD dwData);
DWORD GetEventData(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs);
void DeleteCriticalSection(LPCRITICAL_SECTION lpcs);
void EnterCriticalSection(LPCRITICAL_SECTION lpcs);
void LeaveCriticalSection(LPCRITICAL_SECTION lpcs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs);

LONG InterlockedExchange(LONG volatile* Target, LONG Value);
// Returns the value found before the call. The exchange took place only if that equals Comperand,
// so compare the result to learn who won.
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, CONST HANDLE* lpHandles, BOOL fWaitAll, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);
// Wraps to 0 after about 49.7 days. Subtracting in DWORD stays right across one wrap: from
// 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms, whereas comparing two readings directly does not.
DWORD GetTickCount(void);

void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL SetLocalTime(CONST SYSTEMTIME* lpSystemTime);
BOOL SetSystemTime(CONST SYSTEMTIME* lpSystemTime);
// Changes only the representation and applies no time zone; the FileTimeToLocalFileTime pair does
// that.
BOOL SystemTimeToFileTime(CONST SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(CONST FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL FileTimeToLocalFileTime(CONST FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
BOOL LocalFileTimeToFileTime(CONST FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);

}  // extern "C"

inline BOOL SetEvent(HANDLE h) { return EventModify(h, EVENT_SET); }
inline BOOL ResetEvent(HANDLE h) { return EventModify(h, EVENT_RESET); }
// Releases only threads already waiting at that moment and leaves the event reset, so a thread
// that starts its wait just afterwards misses the pulse.
inline BOOL PulseEvent(HANDLE h) { return EventModify(h, EVENT_PULSE); }

// ---------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000)
// The root keys are constant handles that can be passed as hKey without being opened first.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003)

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
#define KEY_READ 0x00020019
// Includes KEY_SET_VALUE but not KEY_QUERY_VALUE, so a key opened with this alone is not opened
// for reading values back.
#define KEY_WRITE 0x00020006
#define KEY_ALL_ACCESS 0x000F003F

#define REG_NOTIFY_CHANGE_NAME 0x00000001
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008

extern "C" {
// The registry functions return the error number itself, with 0 for success, so testing the result
// like a BOOL inverts its meaning.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
// lpcbData counts bytes both ways: the buffer's size going in, the data's size coming out. Set it
// again before each call that reuses the variable.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
// cbData is in bytes and includes a string's terminator: L"on" as REG_SZ takes 6 bytes with 16-bit
// characters.
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, CONST BYTE* lpData,
                    DWORD cbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// The name length is in characters but the data length in bytes. Both are overwritten by the call,
// so restore them to the full buffer sizes before asking for the next index.
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG RegFlushKey(HKEY hKey);
LONG RegCloseKey(HKEY hKey);
// Fails with INVALID_HANDLE_VALUE. After the handle signals, CeFindNextRegChange re-arms it for
// the next change, and CeFindCloseRegChange releases it.
HANDLE CeFindFirstRegChange(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter);
BOOL CeFindNextRegChange(HANDLE hNotify);
BOOL CeFindCloseRegChange(HANDLE hNotify);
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
// Has the same bits as GENERIC_READ, but it goes in dwFlagsAndAttributes, not in dwDesiredAccess.
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// Also a possible low half of a real position when a high half is in use, so GetLastError has to
// confirm the failure.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
// Has every bit set, so rule it out before masking with FILE_ATTRIBUTE_DIRECTORY; otherwise a
// missing path looks like a directory.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
// Packs the device type from bit 16, access from 14, function from 2 and method in the lowest two.
// Device 0x29 with function 1, buffered and any access, gives 0x290004.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define FILE_DEVICE_BATTERY 0x00000029
#define FILE_DEVICE_UNKNOWN 0x00000022

extern "C" {
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// At the end of a file the call still succeeds with zero bytes read, so a read loop has to check
// the count as well as the result.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL FlushFileBuffers(HANDLE hFile);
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
BOOL FreeLibrary(HMODULE hLibModule);
// Takes the name as wide text, unlike the desktop function of this name, so callers pass L""
// literals.
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
}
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
#define TIME_NOSECONDS 0x00000002
#define TIME_FORCE24HOURFORMAT 0x00000008

extern "C" {
// With cchWideChar -1 the input runs to its terminator, which is then converted and counted too.
// With cbMultiByte 0 nothing is written and the return value is the size needed.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int GetDateFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                   int cchDate);
int GetTimeFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                   int cchTime);
// The variable arguments are not checked against the format, so each must match its specifier in
// size.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
void OutputDebugStringW(LPCWSTR lpOutputString);
}

// ---------------------------------------------------------------------------------
// Input (<winuser.h>)
// ---------------------------------------------------------------------------------
#define VK_RETURN 0x0D
#define KEYEVENTF_EXTENDEDKEY 0x0001
// A key press takes two keybd_event calls, one without this flag and one with it; without the
// second the key stays down.
#define KEYEVENTF_KEYUP 0x0002
#define KEYEVENTF_SILENT 0x0004

extern "C" {
void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, DWORD dwExtraInfo);
}
