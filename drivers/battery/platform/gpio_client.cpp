// GPIO client: direct-call table first, device request as the fallback.
#include "bsp_client.h"
#include "gpio_client.h"

static PFN_GIO_ENTRY GioEntry(GioClient* pGio, DWORD dwPosition)
{
    if (pGio->context == 0) {
        return NULL;
    }
    return pGio->pfnEntry[dwPosition - 1];
}

GioClient* GioOpen(void)
{
    // The table is the context followed by the fourteen entries; without it every
    // operation sends its device request.
    return (GioClient*)BspClientOpen(TEXT("GIO1:"), &BSP_GPIO_GUID, sizeof(GioClient),
                                     (DWORD)offsetof(GioClient, hDevice), (DWORD)offsetof(GioClient, hDevice),
                                     BSP_TABLE_OPTIONAL);
}

void GioClose(GioClient* pGio)
{
    if (pGio == NULL) {
        return;
    }
    if (pGio->hDevice != NULL) {
        CloseHandle(pGio->hDevice);
    }
    LocalFree(pGio);
}

// Sends a request whose input is a list of 32-bit words and which has no output.
static BOOL GioRequest(GioClient* pGio, DWORD dwCode, DWORD* pWords, DWORD dwCount)
{
    return DeviceIoControl(pGio->hDevice, dwCode, pWords, dwCount * sizeof(DWORD), NULL, 0, NULL, NULL);
}

BOOL GioDriveHigh(GioClient* pGio, DWORD dwLine)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_DRIVE_HIGH);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, 0);
    }
    DWORD in[1] = {dwLine};
    return GioRequest(pGio, GIO_IOCTL_DRIVE_HIGH, in, 1);
}

BOOL GioDriveLow(GioClient* pGio, DWORD dwLine)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_DRIVE_LOW);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, 0);
    }
    DWORD in[1] = {dwLine};
    return GioRequest(pGio, GIO_IOCTL_DRIVE_LOW, in, 1);
}

DWORD GioReadLevel(GioClient* pGio, DWORD dwLine)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_READ_LEVEL);
    if (pfn != NULL) {
        return (DWORD)pfn(pGio->context, dwLine, 0);
    }
    DWORD in[1] = {dwLine};
    DWORD dwLevel = 0;
    if (!DeviceIoControl(pGio->hDevice, GIO_IOCTL_READ_LEVEL, in, sizeof(in), &dwLevel, sizeof(dwLevel), NULL,
                         NULL)) {
        return 0;
    }
    return dwLevel;
}

BOOL GioReadLevelChecked(GioClient* pGio, DWORD dwLine, DWORD* pdwLevel)
{
    if (pGio == NULL) {
        return FALSE;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_READ_LEVEL);
    if (pfn != NULL) {
        DWORD dwLevel = (DWORD)pfn(pGio->context, dwLine, 0);
        if (dwLevel != 0) {
            *pdwLevel = dwLevel;
            return TRUE;
        }
        // The entry answers 0 for a failed read as well as for a low line: the request,
        // whose result tells the two apart, decides.
    }
    DWORD in[1] = {dwLine};
    DWORD dwLevel = 0;
    if (!DeviceIoControl(pGio->hDevice, GIO_IOCTL_READ_LEVEL, in, sizeof(in), &dwLevel, sizeof(dwLevel), NULL,
                         NULL)) {
        return FALSE;
    }
    *pdwLevel = dwLevel;
    return TRUE;
}

BOOL GioSetMode(GioClient* pGio, DWORD dwLine, DWORD dwMode)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_SET_MODE);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, dwMode);
    }
    DWORD in[2] = {dwLine, dwMode};
    return GioRequest(pGio, GIO_IOCTL_SET_MODE, in, 2);
}

BOOL GioBindEvent(GioClient* pGio, DWORD dwLine, HANDLE hEvent)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_BIND_EVENT);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, (DWORD_PTR)hEvent);
    }
    GIO_BIND_EVENT_IN in = {dwLine, hEvent};
    return DeviceIoControl(pGio->hDevice, GIO_IOCTL_BIND_EVENT, &in, sizeof(in), NULL, 0, NULL, NULL);
}

BOOL GioRearm(GioClient* pGio, DWORD dwLine)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_REARM);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, 0);
    }
    DWORD in[1] = {dwLine};
    return GioRequest(pGio, GIO_IOCTL_REARM, in, 1);
}

BOOL GioSetWake(GioClient* pGio, DWORD dwLine, DWORD dwEnable)
{
    if (pGio == NULL) {
        return 0;
    }
    PFN_GIO_ENTRY pfn = GioEntry(pGio, GIO_ENTRY_SET_WAKE);
    if (pfn != NULL) {
        return (BOOL)pfn(pGio->context, dwLine, dwEnable);
    }
    DWORD in[2] = {dwLine, dwEnable};
    return GioRequest(pGio, GIO_IOCTL_SET_WAKE, in, 2);
}
