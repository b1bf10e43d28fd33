// A small stream driver for the device manager and power manager tests. It is built
// as a loadable module and reached only through the platform, like the battery driver:
//  - every entry point writes a line "testdrv: ..." to the debug output, which the
//    tests read back in order;
//  - Init reads "FailInit" (REG_DWORD) from its device key and fails when it is set,
//    and "KeepWorker": when set, Deinit leaves the instance's worker thread running
//    (a faulty driver whose thread outlives it);
//    the library entry refuses to attach when HKLM\Tests\TestDriver "RefuseAttach" is set;
//  - each instance has a worker thread that waits for a wake event which PowerUp
//    registers with CeSetPowerOnEvent, and writes "testdrv: resumed <device>" when the
//    platform sets it;
//  - IOControl answers IOCTL_TESTDRV_ECHO (output = input) and IOCTL_TESTDRV_CONTEXTS
//    (output = device context and open context), waits inside the driver for the event
//    given to IOCTL_TESTDRV_WAIT (and writes "testdrv: waited" once it is set), and writes "testdrv: time change
//    <direction flag> <step>" for the platform's IOCTL_BATTERY_NOTIFYOFTIMECHANGE.
// Up to TESTDRV_MAX_INSTANCES instances may be loaded at once (the library is loaded
// once and shared by them, as on the target).
#include <ceapi.h>

#include "test_driver.h"

namespace {

// One loaded instance ("BAT1:", "BAT2:", ...): the device context is
// TESTDRV_DEVICE_CONTEXT + the slot.
struct Instance {
    BOOL used;
    HANDLE wakeEvent;
    HANDLE worker;
    volatile BOOL exit;
    BOOL keepWorker;
    DWORD openCount;
};
Instance g_instances[TESTDRV_MAX_INSTANCES];

Instance* FromContext(DWORD device) {
    DWORD slot = device - TESTDRV_DEVICE_CONTEXT;
    return slot < TESTDRV_MAX_INSTANCES && g_instances[slot].used ? &g_instances[slot] : NULL;
}

DWORD ReadDword(HKEY key, LPCWSTR name) {
    DWORD value = 0, type = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name, NULL, &type, (LPBYTE)&value, &size) != ERROR_SUCCESS || type != REG_DWORD)
        return 0;
    return value;
}

DWORD WorkerThread(LPVOID param) {
    Instance* instance = (Instance*)param;
    DWORD device = TESTDRV_DEVICE_CONTEXT + (DWORD)(instance - g_instances);
    for (;;) {
        if (WaitForSingleObject(instance->wakeEvent, INFINITE) != WAIT_OBJECT_0 || instance->exit) return 0;
        NKDbgPrintfW(u"testdrv: resumed %x\r\n", device);
    }
}

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    NKDbgPrintfW(u"testdrv: DllMain %u\r\n", reason);
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    DisableThreadLibraryCalls((HMODULE)instance);
    HKEY key = NULL;
    BOOL refuse = FALSE;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tests\\TestDriver", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        refuse = ReadDword(key, u"RefuseAttach") != 0;
        RegCloseKey(key);
    }
    return !refuse;
}

DWORD Init(LPCWSTR context) {
    NKDbgPrintfW(u"testdrv: Init %s\r\n", context);
    HKEY key = OpenDeviceKey(context);
    if (!key) {
        NKDbgPrintfW(u"testdrv: no device key\r\n");
        return 0;
    }
    DWORD fail = ReadDword(key, u"FailInit");
    BOOL keepWorker = ReadDword(key, u"KeepWorker") != 0;
    RegCloseKey(key);
    if (fail) return 0;
    for (DWORD slot = 0; slot < TESTDRV_MAX_INSTANCES; ++slot) {
        Instance* instance = &g_instances[slot];
        if (instance->used) continue;
        instance->used = TRUE;
        instance->exit = FALSE;
        instance->keepWorker = keepWorker;
        instance->openCount = 0;
        instance->wakeEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        instance->worker = CreateThread(NULL, 0, WorkerThread, instance, 0, NULL);
        return TESTDRV_DEVICE_CONTEXT + slot;
    }
    return 0;
}

BOOL Deinit(DWORD device) {
    NKDbgPrintfW(u"testdrv: Deinit %x\r\n", device);
    Instance* instance = FromContext(device);
    if (!instance) return FALSE;
    instance->exit = TRUE;
    if (instance->keepWorker) {
        instance->used = FALSE;
        return TRUE;  // the worker is left waiting
    }
    SetEvent(instance->wakeEvent);
    WaitForSingleObject(instance->worker, INFINITE);
    CloseHandle(instance->worker);
    CloseHandle(instance->wakeEvent);
    instance->used = FALSE;
    return TRUE;
}

DWORD Open(DWORD device, DWORD access, DWORD share) {
    NKDbgPrintfW(u"testdrv: Open %x %x %x\r\n", device, access, share);
    if (access == TESTDRV_REFUSED_ACCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    Instance* instance = FromContext(device);
    if (!instance) return 0;
    return TESTDRV_FIRST_OPEN_CONTEXT * (device - TESTDRV_DEVICE_CONTEXT + 1) + instance->openCount++;
}

BOOL Close(DWORD open) {
    NKDbgPrintfW(u"testdrv: Close %x\r\n", open);
    return TRUE;
}

DWORD Read(DWORD open, LPVOID buffer, DWORD count) {
    NKDbgPrintfW(u"testdrv: Read %x %u\r\n", open, count);
    for (DWORD i = 0; i < count; ++i) ((BYTE*)buffer)[i] = (BYTE)(open + i);
    return count;
}

DWORD Write(DWORD open, LPCVOID, DWORD count) {
    NKDbgPrintfW(u"testdrv: Write %x %u\r\n", open, count);
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return (DWORD)-1;
    }
    return count;
}

DWORD Seek(DWORD open, LONG distance, DWORD method) {
    NKDbgPrintfW(u"testdrv: Seek %x %d %u\r\n", open, distance, method);
    return (DWORD)distance;
}

BOOL IOControl(DWORD open, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen, PDWORD returned) {
    NKDbgPrintfW(u"testdrv: IOControl %x %x\r\n", open, code);
    if (code == IOCTL_TESTDRV_ECHO) {
        if (outLen < inLen) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        for (DWORD i = 0; i < inLen; ++i) out[i] = in[i];
        if (returned) *returned = inLen;
        return TRUE;
    }
    if (code == IOCTL_TESTDRV_CONTEXTS && outLen >= 2 * sizeof(DWORD)) {
        DWORD contexts[2] = {TESTDRV_DEVICE_CONTEXT + open / TESTDRV_FIRST_OPEN_CONTEXT - 1, open};
        for (DWORD i = 0; i < sizeof(contexts); ++i) out[i] = ((BYTE*)contexts)[i];
        if (returned) *returned = sizeof(contexts);
        return TRUE;
    }
    if (code == IOCTL_TESTDRV_WAIT && inLen == sizeof(HANDLE)) {
        HANDLE event = NULL;
        for (DWORD i = 0; i < sizeof(event); ++i) ((BYTE*)&event)[i] = in[i];
        if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return FALSE;
        NKDbgPrintfW(u"testdrv: waited\r\n");
        return TRUE;
    }
    if (code == IOCTL_TESTDRV_NOTIFYOFTIMECHANGE && inLen == 8 && outLen == 4) {
        ULONGLONG step = 0;
        DWORD forward = 0;
        for (DWORD i = 0; i < 8; ++i) ((BYTE*)&step)[i] = in[i];
        for (DWORD i = 0; i < 4; ++i) ((BYTE*)&forward)[i] = out[i];
        NKDbgPrintfW(u"testdrv: time change %u %I64u\r\n", forward, step);
        return TRUE;
    }
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

void PowerDown(DWORD device) { NKDbgPrintfW(u"testdrv: PowerDown %x\r\n", device); }

void PowerUp(DWORD device) {
    NKDbgPrintfW(u"testdrv: PowerUp %x\r\n", device);
    if (Instance* instance = FromContext(device)) CeSetPowerOnEvent(instance->wakeEvent);
}

}  // extern "C"
