// The gauge poll thread, the capacity plausibility check and the unseal and reseal
// sequences.
#include "batt_pack.h"

#include "battdbg.h"
#include "pack_internal.h"
#include "regvalue.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\bq27000\\batt_pack"));

#define PACK_POLL_END 0xFF
#define PACK_POLL_READING_MS 100   // between the readings of a pass
#define PACK_POLL_PASS_MS 10000    // after the last reading of a pass

// The readings the power status needs, in polling order.
static const BYTE s_bPollList[] = {
    BQIDX_SOC, BQIDX_TEMP, BQIDX_VOLT, BQIDX_AI, BQIDX_RM, BQIDX_FAC, BQIDX_TTF, BQIDX_TTE, BQIDX_FCC,
    PACK_POLL_END,
};

DWORD g_dwPackUnsealKey = 0;
BOOL g_bPackUnsealKeyValid = FALSE;

void PackLoadUnsealKey(void)
{
    HKEY hKey = NULL;
    DWORD dwValue = 0;

    g_dwPackUnsealKey = 0;
    g_bPackUnsealKeyValid = FALSE;

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, BATT_DRIVER_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: no driver key, the gauge will not be unsealed\r\n")));
        return;
    }
    if (BattRegReadDword(hKey, BATT_REG_GAUGE_UNSEAL_KEY, BATT_REG_DWORD_ONLY, &dwValue)) {
        g_dwPackUnsealKey = dwValue;
        g_bPackUnsealKeyValid = TRUE;
    } else {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInit: no %s value, the gauge will not be unsealed\r\n"),
                                BATT_REG_GAUGE_UNSEAL_KEY));
    }
    RegCloseKey(hKey);
}

// ---------------------------------------------------------------------------------
// Poll thread
// ---------------------------------------------------------------------------------

// TRUE when index dwIndex was last read from the gauge at or after dwSinceTick.
static BOOL PackReadSince(PACK_DEVICE* pPackDev, DWORD dwIndex, DWORD dwSinceTick)
{
    EnterCriticalSection(&g_csPack);
    BOOL bSince = (LONG)(pPackDev->dwReadTick[dwIndex] - dwSinceTick) >= 0;
    LeaveCriticalSection(&g_csPack);
    return bSince;
}
DWORD PackPollThread(LPVOID pContext)
{
    PACK_DEVICE* pPackDev = (PACK_DEVICE*)pContext;
    DWORD dwPos = 0;
    DWORD dwWait = INFINITE;
    DWORD dwResult;
    DWORD dwIndex;
    WORD wValue;
    HANDLE hEvent;
    int i;
    BOOL bStarting = TRUE;  // the first reset is the one the record was created with
    BOOL bAfterReset = FALSE;  // this pass follows a cache reset, made at dwResetTick
    DWORD dwResetTick = 0;

    if (pPackDev == NULL || pPackDev->hPollResetEvent == NULL) {
        return 1;
    }

    while ((hEvent = pPackDev->hPollResetEvent) != NULL) {
        dwResult = WaitForSingleObject(hEvent, dwWait);

        // Teardown clears the field and then wakes the thread.
        if (pPackDev->hPollResetEvent == NULL) {
            break;
        }

        if (dwResult == WAIT_OBJECT_0) {
            // The record starts with every reading missing, so the reset it is created
            // with only has to start the first pass: readings fetched on demand since
            // then (the driver's first status evaluation, made before this thread first
            // runs) are kept instead of being read again within the same second, which
            // would read a command faster than the gauge allows. Every later reset
            // forgets all readings.
            if (!bStarting) {
                for (i = 0; i < BQIDX_MAX; i++) {
                    pPackDev->wBQData[i] = BQ_NO_READING;
                }
            }
            bStarting = FALSE;
            NKDbgPrintfW(TEXT("[BATT] PackPollThread: hPollResetEvent received! Reset all accumulated datas!\r\n"));
            dwPos = 0;
            dwWait = PACK_POLL_READING_MS;
            bAfterReset = TRUE;
            dwResetTick = GetTickCount();
            continue;
        }

        // A time-out, and equally a failed wait: take the next reading of the pass.
        // In the pass after a reset, a slot the status evaluation has refilled since the
        // reset already holds a reading taken after it: reading the command again would
        // read it a third time within a second (this thread's reading before the reset,
        // the refill, and this one), faster than the gauge allows.
        // Nor is a command read more often than the gauge allows when resets come close
        // together, each restarting the pass: the slot then keeps what it holds, a
        // reading from within the last second or none, which the status evaluation
        // fetches as soon as the gauge allows.
        dwIndex = s_bPollList[dwPos];
        wValue = pPackDev->wBQData[dwIndex];
        if (!(bAfterReset && wValue != BQ_NO_READING && PackReadSince(pPackDev, dwIndex, dwResetTick))) {
            BOOL bRefused = FALSE;
            WORD wRead = PackReadGauge(pPackDev, dwIndex, TRUE, &bRefused);
            if (!bRefused) {
                wValue = wRead;
            }
        }
        pPackDev->wBQData[dwIndex] = wValue;
        BATTMSG(ZONE_GAUGE, (TEXT("[BATT]BQIDX[%d] : 0x%x, interval: %d\r\n"), (int)dwPos, (unsigned)wValue,
                             (wValue == BQ_NO_READING) ? -1 : (int)dwWait));

        dwPos++;
        if (s_bPollList[dwPos] == PACK_POLL_END) {
            dwPos = 0;
            bAfterReset = FALSE;
            dwWait = PACK_POLL_PASS_MS;
            if (!pPackDev->bParamInit) {
                pPackDev->bParamInit = PackInitParam(pPackDev);
            }
        } else {
            dwWait = PACK_POLL_READING_MS;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------
// Unseal and reseal
// ---------------------------------------------------------------------------------
BOOL PackUnsealGauge(PACK_DEVICE* pPackDev)
{
    HdqClient* pClient = pPackDev->pHdqClient;
    WORD wStatus = 0;

    // The key is a product setting; without it no unseal is attempted.
    if (!g_bPackUnsealKeyValid) {
        BATTERR((TEXT("[BATT] Battery unsealing failed: no unseal key configured (%s)\r\n"), BATT_REG_GAUGE_UNSEAL_KEY));
        return FALSE;
    }

    // A read that fails keeps the word read before it; with no word read at all the
    // state is not known, and an unknown state is not taken for unsealed.
    BOOL bHaveStatus = FALSE;
    if (PackReadControlStatus(pClient, &wStatus) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("BQ_SPackModifyGaugingParam : Get sealed status error\r\n")));
    } else {
        bHaveStatus = TRUE;
    }

    // The key goes as two control words, the low-order word first.
    WriteData16(pClient, BQ_CTRL, LOWORD(g_dwPackUnsealKey));
    WriteData16(pClient, BQ_CTRL, HIWORD(g_dwPackUnsealKey));

    if (ReadHDQRegisters(pClient, BQ_CTRL, &wStatus) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("BQ_SPackModifyGaugingParam : Get sealed status error\r\n")));
    } else {
        bHaveStatus = TRUE;
    }

    if (!bHaveStatus || (wStatus & BQ_CTRL_STATUS_SS)) {
        NKDbgPrintfW(TEXT("[BATT] Battery unsealing failed!!\r\n"));
        return FALSE;
    }
    return TRUE;
}

// Seals the gauge and checks the sealed bit. dwPreWaitMs and dwPostWaitMs are the waits
// before the SEALED write and before the check. wStatus is the control word last read,
// tested again when the check read fails.
static BOOL PackSealAndCheck(HdqClient* pClient, DWORD dwPreWaitMs, DWORD dwPostWaitMs, WORD wStatus)
{
    if (dwPreWaitMs != 0) {
        Sleep(dwPreWaitMs);
    }
    WriteData16(pClient, BQ_CTRL, BQ_SUBCMD_SEALED);
    Sleep(dwPostWaitMs);

    if (ReadHDQRegisters(pClient, BQ_CTRL, &wStatus) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("BQ read BQ_CTRLL error \r\n")));
    }
    if (wStatus & BQ_CTRL_STATUS_SS) {
        return TRUE;
    }
    NKDbgPrintfW(TEXT("[BATT] Battery sealing failed(%x)!!\r\n"), (unsigned)wStatus);
    return FALSE;
}

BOOL PackResealGauge(PACK_DEVICE* pPackDev)
{
    // An unsealed gauge reads with the sealed bit clear: that is the value tested when
    // the check read fails.
    return PackSealAndCheck(pPackDev->pHdqClient, 1, 5, 0);
}

// ---------------------------------------------------------------------------------
// Capacity check
// ---------------------------------------------------------------------------------
BOOL PackInitParam(PACK_DEVICE* pPackDev)
{
    WORD wDesign;
    WORD wFull;
    DWORD dwTenth;
    BOOL bResult;

    NKDbgPrintfW(TEXT("[BATT] ++ PackInitParam ++\r\n"));

    if (pPackDev == NULL || !pPackDev->bBattDetected) {
        return FALSE;
    }

    wDesign = PackGetBQData(pPackDev, BQIDX_DCAP);
    wFull = PackGetBQData(pPackDev, BQIDX_FCC);
    if (wDesign == BQ_NO_READING || wFull == BQ_NO_READING) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] PackInitParam: can't get the design or full-charge capacity!\r\n")));
        return FALSE;
    }

    dwTenth = wDesign / 10;
    if ((DWORD)wDesign - dwTenth < wFull && wFull < (DWORD)wDesign + dwTenth) {
        BATTMSG(ZONE_INFO, (TEXT("[BATT] The FCC value is in range(%d/%d)\r\n"), (int)wFull, (int)wDesign));
        NKDbgPrintfW(TEXT("[BATT] -- PackInitParam --\r\n"));
        return TRUE;
    }

    BATTMSG(ZONE_ERROR, (TEXT("[BATT] The FCC value is out of range(%d/%d). ITEnable will be set  now!\r\n"),
                         (int)wFull, (int)wDesign));

    // The whole unseal / IT_ENABLE / reseal sequence holds the bus lock, so no reading
    // of another thread falls between a control write and the read of its answer.
    EnterCriticalSection(&g_csPack);
    bResult = PackUnsealGauge(pPackDev);
    if (bResult) {
        WriteData16(pPackDev->pHdqClient, BQ_CTRL, BQ_SUBCMD_IT_ENABLE);
        Sleep(1);
        bResult = PackSealAndCheck(pPackDev->pHdqClient, 0, 100, 0);
    }
    LeaveCriticalSection(&g_csPack);

    if (bResult) {
        NKDbgPrintfW(TEXT("[BATT] -- PackInitParam --\r\n"));
    }
    return bResult;
}
