// The kernel's platform functions, as the driver calls them through the seam. Each
// forwards to the running Kernel.
#include <ceapi.h>

#include "ce/kernel.h"
#include "ce/kernel_impl.h"
#include "ce/thread_state.h"

using sim::ce::Kernel;

namespace {
Kernel& K() { return Kernel::Current(); }

// A preemption point at the return of a call (the last error the call left stays the
// caller's: each thread keeps its own across a switch).
// Returns the call's result.
template <typename T>
T PreemptAfter(Kernel& k, T result) {
    k.PreemptionPoint();
    return result;
}

// The critical-section calls that the seam cannot finish inline (out of line, so that
// the inline path needs no frame).
[[gnu::noinline]] void EnterThroughKernel(LPCRITICAL_SECTION lpcs) {
    Kernel& k = K();
    k.PreemptionPoint();
    k.EnterCriticalSection(lpcs);
}
[[gnu::noinline]] void LeaveThroughKernel(LPCRITICAL_SECTION lpcs) {
    Kernel& k = K();
    k.LeaveCriticalSection(lpcs);
    k.PreemptionPoint();
}
}  // namespace

extern "C" {

// The calling thread's last error: per simulated thread, and per host thread for the
// controller's host thread and other host threads.
DWORD GetLastError(void) { return sim::ce::t_lastError; }
void SetLastError(DWORD dwErrCode) { sim::ce::t_lastError = dwErrCode; }

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) { return K().LocalAlloc(uFlags, uBytes); }
HLOCAL LocalFree(HLOCAL hMem) { return K().LocalFree(hMem); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE lpStartAddr, LPVOID lpvThreadParam,
                    DWORD fdwCreate, LPDWORD lpIDThread) {
    Kernel& k = K();
    return PreemptAfter(k, k.CreateThread(lpStartAddr, lpvThreadParam, fdwCreate, lpIDThread));
}

BOOL CeSetThreadPriority(HANDLE hThread, int nPriority) {
    Kernel& k = K();
    return PreemptAfter(k, k.SetThreadPriority256(hThread, nPriority));
}
int CeGetThreadPriority(HANDLE hThread) { return K().GetThreadPriority256(hThread); }

// The eight Win32 levels map onto the lowest eight of the 256 (248 .. 255).
BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    if (nPriority < THREAD_PRIORITY_TIME_CRITICAL || nPriority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Kernel& k = K();
    return PreemptAfter(k, k.SetThreadPriority256(hThread, 248 + nPriority));
}

HANDLE GetCurrentThread(void) { return Kernel::kCurrentThreadPseudoHandle; }
DWORD GetCurrentThreadId(void) { return K().CurrentThreadId(); }
DWORD GetCurrentProcessId(void) { return 0x00000042; }
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) { return K().GetExitCodeThread(hThread, lpExitCode); }

// No thread attach/detach notifications are ever sent, so there is nothing to turn off.
BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return K().CreateEvent(bManualReset, bInitialState, lpName);
}
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return K().OpenEvent(lpName); }
BOOL EventModify(HANDLE hEvent, DWORD func) {
    Kernel& k = K();
    return PreemptAfter(k, k.EventModifyHandle(hEvent, func) ? TRUE : FALSE);
}
BOOL SetEventData(HANDLE hEvent, DWORD dwData) {
    Kernel& k = K();
    return PreemptAfter(k, k.SetEventData(hEvent, dwData));
}
DWORD GetEventData(HANDLE hEvent) { return K().GetEventData(hEvent); }

BOOL CloseHandle(HANDLE hObject) {
    if (!K().CloseHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpcs) { K().InitializeCriticalSection(lpcs); }
void DeleteCriticalSection(LPCRITICAL_SECTION lpcs) { K().DeleteCriticalSection(lpcs); }
void EnterCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (sim::ce::EnterUncontended(lpcs)) [[likely]] return;
    EnterThroughKernel(lpcs);
}
void LeaveCriticalSection(LPCRITICAL_SECTION lpcs) {
    if (sim::ce::LeaveUncontended(lpcs)) [[likely]] return;
    LeaveThroughKernel(lpcs);
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs) { return K().TryEnterCriticalSection(lpcs); }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Kernel& k = K();
    k.PreemptionPoint();
    return k.WaitForSingle(hHandle, dwMilliseconds);
}
DWORD WaitForMultipleObjects(DWORD nCount, CONST HANDLE* lpHandles, BOOL fWaitAll, DWORD dwMilliseconds) {
    Kernel& k = K();
    k.PreemptionPoint();
    return k.WaitForMultiple(nCount, lpHandles, fWaitAll, dwMilliseconds);
}
void Sleep(DWORD dwMilliseconds) {
    Kernel& k = K();
    k.PreemptionPoint();
    k.Sleep(dwMilliseconds);
}
DWORD GetTickCount(void) { return K().clock().TickCount(); }

}  // extern "C"
