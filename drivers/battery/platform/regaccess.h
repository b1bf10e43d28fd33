// Binding to the board's register-access library "\Windows\DrvDll.dll".
//
// The library creates and removes the virtual mappings of the board areas and register
// blocks. It is bound at run time (not linked), kept loaded with a reference count, and
// handed the driver's mapping table (rows of RegAccessEntry, see bsp.h and
// bsp_shared.h). Called only from driver initialisation and teardown, which the
// platform serialises, so no lock is taken.
#pragma once

#include "ceapi.h"
#include "bsp.h"

#define DRVDLL_PATH TEXT("\\Windows\\DrvDll.dll")

// Loads and binds the library when needed and takes one reference.
BOOL InitRegisterAccess(void);
// Binds the library (taking a reference) and maps the table's rows; returns the
// library's result, or FALSE when the library cannot be bound.
BOOL BeginRegisterAccess(RegAccessEntry* pTable, DWORD dwRows, DWORD dwFlags);
// Unmaps the table's rows and releases one reference; the library is released when the
// count returns to 0.
void EndRegisterAccess(RegAccessEntry* pTable, DWORD dwRows);
// Releases the library unconditionally; the reference count is left unchanged.
void DeinitRegisterAccess(void);

// Module state, visible for diagnostics.
extern HMODULE hDrvDll;
extern PFN_DRV_BEGIN_REGISTER_ACCESS pfnDrvBeginRegisterAccess;
extern PFN_DRV_END_REGISTER_ACCESS pfnDrvEndRegisterAccess;
extern DWORD dwRegisterAccessRefs;
