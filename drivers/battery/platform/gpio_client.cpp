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

// What each operation is: its table position, its device request and the request's
// input (the line alone, the line and a 32-bit word, or the bind record of the line and
// the event handle); a read has the 32-bit level as its output.
#define GIO_IN_LINE 0
#define GIO_IN_LINE_WORD 1
#define GIO_IN_BIND 2

typedef struct {
    DWORD dwPosition;
    DWORD dwCode;
    DWORD dwInput;
    BOOL bRead;
} GIO_OPERATION;

static const GIO_OPERATION s_GioOperations[GIO_OP_COUNT] = {
    {GIO_ENTRY_DRIVE_HIGH, GIO_IOCTL_DRIVE_HIGH, GIO_IN_LINE, FALSE},       // GIO_OP_DRIVE_HIGH
    {GIO_ENTRY_DRIVE_LOW, GIO_IOCTL_DRIVE_LOW, GIO_IN_LINE, FALSE},         // GIO_OP_DRIVE_LOW
    {GIO_ENTRY_READ_LEVEL, GIO_IOCTL_READ_LEVEL, GIO_IN_LINE, TRUE},        // GIO_OP_READ_LEVEL
    {GIO_ENTRY_SET_MODE, GIO_IOCTL_SET_MODE, GIO_IN_LINE_WORD, FALSE},      // GIO_OP_SET_MODE
    {GIO_ENTRY_BIND_EVENT, GIO_IOCTL_BIND_EVENT, GIO_IN_BIND, FALSE},       // GIO_OP_BIND_EVENT
    {GIO_ENTRY_REARM, GIO_IOCTL_REARM, GIO_IN_LINE, FALSE},                 // GIO_OP_REARM
    {GIO_ENTRY_SET_WAKE, GIO_IOCTL_SET_WAKE, GIO_IN_LINE_WORD, FALSE},      // GIO_OP_SET_WAKE
};

// Sends the operation's device request. A read stores the level in *pdwLevel.
static BOOL GioRequest(GioClient* pGio, const GIO_OPERATION* pOp, DWORD dwLine, DWORD_PTR arg, DWORD* pdwLevel)
{
    if (pOp->dwInput == GIO_IN_BIND) {
        GIO_BIND_EVENT_IN in = {dwLine, (HANDLE)arg};
        return DeviceIoControl(pGio->hDevice, pOp->dwCode, &in, sizeof(in), NULL, 0, NULL, NULL);
    }
    DWORD in[2] = {dwLine, (DWORD)arg};
    DWORD cbIn = (pOp->dwInput == GIO_IN_LINE_WORD ? 2 : 1) * sizeof(DWORD);
    if (pOp->bRead) {
        return DeviceIoControl(pGio->hDevice, pOp->dwCode, in, cbIn, pdwLevel, sizeof(*pdwLevel), NULL, NULL);
    }
    return DeviceIoControl(pGio->hDevice, pOp->dwCode, in, cbIn, NULL, 0, NULL, NULL);
}

DWORD_PTR GioCall(GioClient* pGio, DWORD dwOp, DWORD dwLine, DWORD_PTR arg)
{
    if (pGio == NULL || dwOp >= GIO_OP_COUNT) {
        return 0;
    }
    const GIO_OPERATION* pOp = &s_GioOperations[dwOp];
    PFN_GIO_ENTRY pfn = GioEntry(pGio, pOp->dwPosition);
    if (pfn != NULL) {
        return pfn(pGio->context, dwLine, arg);
    }
    DWORD dwLevel = 0;
    if (!GioRequest(pGio, pOp, dwLine, arg, &dwLevel)) {
        return 0;
    }
    return pOp->bRead ? dwLevel : TRUE;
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
    DWORD dwLevel = 0;
    if (!GioRequest(pGio, &s_GioOperations[GIO_OP_READ_LEVEL], dwLine, 0, &dwLevel)) {
        return FALSE;
    }
    *pdwLevel = dwLevel;
    return TRUE;
}
