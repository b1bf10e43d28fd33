// Target-shaped platform header: kernel functions for drivers (<pkfuncs.h>).
#pragma once

#include <windows.h>

#define SH_WIN32 0
#define SH_GDI 16
#define SH_WMGR 17
#define SH_SHELL 21

extern "C" {
// Copies between the driver and a caller's buffer; returns FALSE (last error
// ERROR_NOACCESS) instead of faulting when either side is not accessible.
BOOL CeSafeCopyMemory(LPVOID pDst, LPCVOID pSrc, DWORD cbSize);
BOOL IsAPIReady(DWORD hAPI);
}
