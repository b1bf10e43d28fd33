// Binding to the register-access library. The library is loaded on first use and
// released when the last mapping table is unmapped.
#include "regaccess.h"

// Entry points come back as FARPROC; the cast goes through the generic function
// pointer type so that the compiler accepts the change of signature.

HMODULE hDrvDll = NULL;
PFN_DRV_BEGIN_REGISTER_ACCESS pfnDrvBeginRegisterAccess = NULL;
PFN_DRV_END_REGISTER_ACCESS pfnDrvEndRegisterAccess = NULL;
DWORD dwRegisterAccessRefs = 0;

BOOL InitRegisterAccess(void)
{
    if (pfnDrvBeginRegisterAccess != NULL) {
        dwRegisterAccessRefs++;
        return TRUE;
    }

    hDrvDll = LoadLibraryW(DRVDLL_PATH);
    if (hDrvDll == NULL) {
        NKDbgPrintfW(TEXT("InitRegisterAccess: LoadLibrary(%s): Error %d\r\n"), DRVDLL_PATH, (int)GetLastError());
        DeinitRegisterAccess();
        return FALSE;
    }

    pfnDrvBeginRegisterAccess =
        (PFN_DRV_BEGIN_REGISTER_ACCESS)(void (*)(void))GetProcAddressW(hDrvDll, TEXT("DrvBeginRegisterAccess"));
    if (pfnDrvBeginRegisterAccess == NULL) {
        NKDbgPrintfW(TEXT("InitRegisterAccess: GetProcAddress(%s): Error %d\r\n"), TEXT("DrvBeginRegisterAccess"),
                     (int)GetLastError());
        DeinitRegisterAccess();
        return FALSE;
    }
    pfnDrvEndRegisterAccess = (PFN_DRV_END_REGISTER_ACCESS)(void (*)(void))GetProcAddressW(hDrvDll, TEXT("DrvEndRegisterAccess"));
    if (pfnDrvEndRegisterAccess == NULL) {
        NKDbgPrintfW(TEXT("InitRegisterAccess: GetProcAddress(%s): Error %d\r\n"), TEXT("DrvEndRegisterAccess"),
                     (int)GetLastError());
        DeinitRegisterAccess();
        return FALSE;
    }

    dwRegisterAccessRefs++;
    return TRUE;
}

BOOL BeginRegisterAccess(RegAccessEntry* pTable, DWORD dwRows, DWORD dwFlags)
{
    if (!InitRegisterAccess()) {
        return FALSE;
    }
    return pfnDrvBeginRegisterAccess(pTable, dwRows, dwFlags);
}

void EndRegisterAccess(RegAccessEntry* pTable, DWORD dwRows)
{
    // An end without an earlier begin binds the library for this call; the reference
    // taken here is the one released below.
    if (pfnDrvEndRegisterAccess == NULL) {
        if (!InitRegisterAccess()) {
            return;
        }
    }

    pfnDrvEndRegisterAccess(pTable, dwRows);

    if (dwRegisterAccessRefs != 0) {
        dwRegisterAccessRefs--;
        if (dwRegisterAccessRefs == 0) {
            DeinitRegisterAccess();
            NKDbgPrintfW(TEXT("Deinit DrvDll !!\r\n"));
        }
    }
}

void DeinitRegisterAccess(void)
{
    if (hDrvDll != NULL) {
        FreeLibrary(hDrvDll);
    }
    hDrvDll = NULL;
    pfnDrvBeginRegisterAccess = NULL;
    pfnDrvEndRegisterAccess = NULL;
}
