// Gauge device record, HDQ bus access, the reading table and cache, battery detection,
// and the record's creation and teardown.
#include "batt_pack.h"

#include "battdbg.h"
#include "bsp_client.h"
#include "bsp_shared.h"
#include "pack_internal.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\bq27000\\batt_pack"));

CRITICAL_SECTION g_csPack;

// The poll thread's handle, kept so that teardown can wait for the thread to end
// before the record is freed.
static HANDLE s_hPackPollThread = NULL;

// The reading table: each index with its gauge command (the low register of its 16-bit
// pair) and the Control subcommand written before the read, if any. The Control pair
// serves BQIDX_CTRL and BQIDX_ID after their subcommands, and BQIDX_CTRL_PLAIN without
// one.
typedef struct _BQ_READING {
    DWORD dwIndex;
    BYTE bCommand;
    BOOL bSubCmd;   // write wSubCmd to the Control pair before the read
    WORD wSubCmd;
} BQ_READING;

static constexpr BQ_READING s_BQReadings[BQIDX_MAX] = {
    {BQIDX_SOC, 0x2C, FALSE, 0},
    {BQIDX_TEMP, 0x06, FALSE, 0},
    {BQIDX_VOLT, 0x08, FALSE, 0},
    {BQIDX_TTE, 0x16, FALSE, 0},
    {BQIDX_AI, 0x14, FALSE, 0},
    {BQIDX_FAC, 0x0E, FALSE, 0},
    {BQIDX_FLAGS, 0x0A, FALSE, 0},
    {BQIDX_FCC, 0x12, FALSE, 0},
    {BQIDX_RM, 0x10, FALSE, 0},
    {BQIDX_CTRL, BQ_CTRL, TRUE, BQ_SUBCMD_CONTROL_STATUS},
    {BQIDX_ID, BQ_CTRL, TRUE, BQ_SUBCMD_DEVICE_TYPE},
    {BQIDX_AR, 0x02, FALSE, 0},
    {BQIDX_ARTTE, 0x04, FALSE, 0},
    {BQIDX_NAC, 0x0C, FALSE, 0},
    {BQIDX_TTF, 0x18, FALSE, 0},
    {BQIDX_SI, 0x1A, FALSE, 0},
    {BQIDX_STTE, 0x1C, FALSE, 0},
    {BQIDX_MLI, 0x1E, FALSE, 0},
    {BQIDX_MLTTE, 0x20, FALSE, 0},
    {BQIDX_AE, 0x22, FALSE, 0},
    {BQIDX_AP, 0x24, FALSE, 0},
    {BQIDX_TTECP, 0x26, FALSE, 0},
    {BQIDX_CC, 0x2A, FALSE, 0},
    {BQIDX_CTRL_PLAIN, BQ_CTRL, FALSE, 0},
    {BQIDX_DCAP, 0x3C, FALSE, 0},
};

// Every row sits at its own index, so a missing or misplaced row (whose place would be
// left zero-filled: index 0, command 0x00) does not build.
static constexpr BOOL PackReadingTableInOrder(void)
{
    for (DWORD i = 0; i < BQIDX_MAX; i++) {
        if (s_BQReadings[i].dwIndex != i) {
            return FALSE;
        }
    }
    return TRUE;
}
static_assert(PackReadingTableInOrder(), "the reading table has one row per BQIDX, in order");

// ---------------------------------------------------------------------------------
// Bus primitives
// ---------------------------------------------------------------------------------
BOOL GetData8(HdqClient* pClient, BYTE bAddr, BYTE* pbValue)
{
    BYTE buf[2];
    BOOL bResult = FALSE;

    buf[0] = bAddr;
    buf[1] = 0;
    if (pClient != NULL && pClient->pfnRead != NULL) {
        bResult = pClient->pfnRead(pClient->context, buf, 2) ? TRUE : FALSE;
    }
    *pbValue = buf[1];
    return bResult;
}

DWORD ReadHDQRegisters(HdqClient* pClient, BYTE bAddr, WORD* pwValue)
{
    BYTE bLow = 0;
    BYTE bHigh = 0;

    if (!GetData8(pClient, bAddr, &bLow)) {
        return 0;
    }
    if (!GetData8(pClient, (BYTE)(bAddr + 1), &bHigh)) {
        return 0;
    }
    *pwValue = (WORD)(bLow | (bHigh << 8));
    return 2;
}

BOOL WriteHDQRegisterList(HdqClient* pClient, BYTE bAddr, BYTE bValue)
{
    BYTE buf[2];

    if (pClient == NULL || pClient->pfnWrite == NULL) {
        return FALSE;
    }
    buf[0] = bAddr;
    buf[1] = bValue;
    return pClient->pfnWrite(pClient->context, buf, 2) ? TRUE : FALSE;
}

DWORD WriteData16(HdqClient* pClient, BYTE bAddr, WORD wValue)
{
    if (!WriteHDQRegisterList(pClient, bAddr, LOBYTE(wValue))) {
        return 0;
    }
    if (!WriteHDQRegisterList(pClient, (BYTE)(bAddr + 1), HIBYTE(wValue))) {
        return 0;
    }
    return 2;
}

DWORD PackReadControlStatus(HdqClient* pClient, WORD* pwStatus)
{
    WriteData16(pClient, BQ_CTRL, BQ_SUBCMD_CONTROL_STATUS);
    return ReadHDQRegisters(pClient, BQ_CTRL, pwStatus);
}

// ---------------------------------------------------------------------------------
// Readings
// ---------------------------------------------------------------------------------
// A transaction lost on the bus is not a pack taken out: detection is given up only
// after PACK_DETECT_LOSS_READS failed readings in a row (a removed pack fails every
// one, so a real removal is still seen within the same poll pass). g_csPack held.
static void PackCountFailedRead(PACK_DEVICE* pPackDev)
{
    if (pPackDev->dwFailedReads < PACK_DETECT_LOSS_READS) {
        pPackDev->dwFailedReads++;
    }
    if (pPackDev->dwFailedReads >= PACK_DETECT_LOSS_READS) {
        pPackDev->bBattDetected = FALSE;
    }
}

// The Control pair answers the subcommand written just before its read and has no
// rate limit (PackReadGauge).
static_assert(PACK_GAUGE_READS_PER_WINDOW == 2, "dwTryTick keeps the last two attempts");
WORD PackReadGauge(PACK_DEVICE* pPackDev, DWORD dwIndex, BOOL bLimited, BOOL* pbRefused)
{
    WORD wResult = BQ_NO_READING;
    WORD wValue = 0;
    BYTE bAddr = BQ_CTRL;

    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ PackGetRawData(%d) : +++\r\n"), (int)dwIndex));

    if (pPackDev == NULL) {
        return BQ_NO_READING;
    }

    // While a critical suspend is under way the bus is left alone: the caller gets the
    // last cached value. Indices outside the cache have none.
    if (DrvGlbGetCritSuspendPending() != 0) {
        NKDbgPrintfW(TEXT("[BATT] skip read battery during suspending\r\n"));
        return (dwIndex < BQIDX_MAX) ? pPackDev->wBQData[dwIndex] : (WORD)BQ_NO_READING;
    }

    EnterCriticalSection(&g_csPack);

    // Indices outside the table read the Control pair without a subcommand.
    const BQ_READING* pReading = (dwIndex < BQIDX_MAX) ? &s_BQReadings[dwIndex] : NULL;
    if (pReading != NULL) {
        bAddr = pReading->bCommand;
        DWORD dwNow = GetTickCount();
        if (bLimited && bAddr != BQ_CTRL && pPackDev->dwTries[dwIndex] >= PACK_GAUGE_READS_PER_WINDOW &&
            dwNow - pPackDev->dwTryTick[dwIndex][PACK_GAUGE_READS_PER_WINDOW - 1] < PACK_GAUGE_WINDOW_MS) {
            LeaveCriticalSection(&g_csPack);
            if (pbRefused != NULL) {
                *pbRefused = TRUE;
            }
            return BQ_NO_READING;
        }
        pPackDev->dwTryTick[dwIndex][1] = pPackDev->dwTryTick[dwIndex][0];
        pPackDev->dwTryTick[dwIndex][0] = dwNow;
        if (pPackDev->dwTries[dwIndex] < PACK_GAUGE_READS_PER_WINDOW) {
            pPackDev->dwTries[dwIndex]++;
        }
    }

    if (pReading != NULL && pReading->bSubCmd) {
        if (WriteData16(pPackDev->pHdqClient, BQ_CTRL, pReading->wSubCmd) == 0) {
            if (pPackDev->bBattDetected) {
                BATTMSG(ZONE_ERROR, (TEXT("[BATT] PackGetRawData: WriteData16 returns fail!\r\n")));
            }
            PackCountFailedRead(pPackDev);
            LeaveCriticalSection(&g_csPack);
            return BQ_NO_READING;
        }
    }

    if (ReadHDQRegisters(pPackDev->pHdqClient, bAddr, &wValue) == 0) {
        PackCountFailedRead(pPackDev);
        wResult = BQ_NO_READING;
    } else {
        pPackDev->dwFailedReads = 0;
        wResult = wValue;
        if (dwIndex < BQIDX_MAX) {
            pPackDev->dwReadTick[dwIndex] = GetTickCount();
        }
    }

    BATTMSG(ZONE_INFO, (TEXT("[BATT] --- PackGetRawData(%d) : %d ---\r\n"), (int)dwIndex, (int)wResult));
    LeaveCriticalSection(&g_csPack);
    return wResult;
}

WORD PackGetRawData(PACK_DEVICE* pPackDev, DWORD dwIndex)
{
    return PackReadGauge(pPackDev, dwIndex, FALSE, NULL);
}

WORD PackGetBQData(PACK_DEVICE* pPackDev, DWORD dwIndex)
{
    if (pPackDev == NULL || dwIndex >= BQIDX_MAX) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackGetBQData: invalid index %d\r\n"), (int)dwIndex));
        return BQ_NO_READING;
    }

    BATTMSG(ZONE_INFO, (TEXT("[BATT] +++ PackGetBQData(%d) : %x\r\n"), (int)dwIndex, (unsigned)pPackDev->wBQData[dwIndex]));
    // A missing reading is fetched from the gauge, but never more often than the gauge
    // allows: a lost read (or a real 0xFFFF answer) would otherwise be read again at
    // every evaluation, on top of the poll thread's reading.
    if (pPackDev->wBQData[dwIndex] == BQ_NO_READING) {
        pPackDev->wBQData[dwIndex] = PackReadGauge(pPackDev, dwIndex, TRUE, NULL);
    }
    return pPackDev->wBQData[dwIndex];
}

BOOL PackDetectBattery(PACK_DEVICE* pPackDev)
{
    if (pPackDev == NULL) {
        return FALSE;
    }
    if (pPackDev->bBattDetected) {
        return TRUE;
    }

    // A newly found battery gets its capacity check again.
    pPackDev->bParamInit = FALSE;

    if (PackGetRawData(pPackDev, BQIDX_ID) == BQ27541_DEVICE_TYPE) {
        NKDbgPrintfW(TEXT("[BATT] battery is detected to BQ27541 type!\r\n"));
        pPackDev->bBattDetected = TRUE;
    } else {
        pPackDev->wBQData[BQIDX_ID] = BQ_NO_READING;
    }
    return pPackDev->bBattDetected;
}

// ---------------------------------------------------------------------------------
// Bus client
// ---------------------------------------------------------------------------------
static HdqClient* HdqOpen(void)
{
    // The gauge is reached through the table only.
    return (HdqClient*)BspClientOpen(TEXT("HDQ1:"), &BSP_HDQ_GUID, sizeof(HdqClient), HDQ_DIRECT_TABLE_SIZE,
                                     (DWORD)offsetof(HdqClient, hDevice), BSP_TABLE_REQUIRED);
}

static void HdqClose(HdqClient* pClient)
{
    if (pClient == NULL) {
        return;
    }
    if (pClient->hDevice != NULL && pClient->hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(pClient->hDevice);
    }
    LocalFree(pClient);
}

// ---------------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------------
PACK_DEVICE* PackInit(PVOID pBattDev)
{
    PACK_DEVICE* pPackDev;
    HANDLE hThread;
    int i;

    pPackDev = (PACK_DEVICE*)LocalAlloc(LPTR, sizeof(PACK_DEVICE));
    if (pPackDev == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Can't allocated bulk device context !!\r\n")));
        return NULL;
    }
    // The zero fill is no reading: the status may be asked for before the poll thread
    // has run once, and a 0 mV, 0 % pack must not be reported then. Every slot starts
    // without a reading, so such a request reads the gauge.
    for (i = 0; i < BQIDX_MAX; i++) {
        pPackDev->wBQData[i] = BQ_NO_READING;
    }

    pPackDev->pHdqClient = HdqOpen();
    if (pPackDev->pHdqClient == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Cannot open HDQ handle!\r\n")));
        LocalFree(pPackDev);
        return NULL;
    }

    InitializeCriticalSection(&g_csPack);
    PackLoadUnsealKey();

    PackDetectBattery(pPackDev);
    NKDbgPrintfW(TEXT("[BATT] PackInit:  Battery is %s\r\n"),
                 pPackDev->bBattDetected ? TEXT("detected!") : TEXT("not detected!"));

    // Created signalled: the poll thread starts with a cache reset.
    pPackDev->hPollResetEvent = CreateEventW(NULL, FALSE, TRUE, NULL);
    if (pPackDev->hPollResetEvent == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: Cannot create hPollResetEvent!\r\n")));
        goto fail;
    }

    hThread = CreateThread(NULL, 0, PackPollThread, pPackDev, 0, NULL);
    if (hThread == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: Cannot create PackPollThread!\r\n")));
        goto fail;
    }
    s_hPackPollThread = hThread;
    return pPackDev;

fail:
    // Nothing runs on the record yet: release everything made so far.
    if (pPackDev->hPollResetEvent != NULL) {
        CloseHandle(pPackDev->hPollResetEvent);
        pPackDev->hPollResetEvent = NULL;
    }
    DeleteCriticalSection(&g_csPack);
    HdqClose(pPackDev->pHdqClient);
    LocalFree(pPackDev);
    return NULL;
}

void PackDeinit(PACK_DEVICE* pPackDev)
{
    HANDLE hEvent;

    if (pPackDev == NULL) {
        return;
    }

    // End the poll thread before the record goes away: clear the field it loops on,
    // wake it, and wait until it has returned.
    hEvent = pPackDev->hPollResetEvent;
    pPackDev->hPollResetEvent = NULL;
    if (hEvent != NULL) {
        SetEvent(hEvent);
    }
    if (s_hPackPollThread != NULL) {
        WaitForSingleObject(s_hPackPollThread, INFINITE);
        CloseHandle(s_hPackPollThread);
        s_hPackPollThread = NULL;
    }
    if (hEvent != NULL) {
        CloseHandle(hEvent);
    }

    DeleteCriticalSection(&g_csPack);

    if (pPackDev->pHdqClient != NULL) {
        HdqClose(pPackDev->pHdqClient);
        pPackDev->pHdqClient = NULL;
    }
    LocalFree(pPackDev);
}
