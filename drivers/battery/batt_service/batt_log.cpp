// Battery history: the ring file.
//
// The file is a 512-byte header followed by 256-byte record slots. The header's first
// 24 bytes ("%010d LINE:%07d ") name the next write offset and its line number; the
// column titles follow, padded with spaces to 512. Each record is one comma-separated
// line of ANSI text padded with spaces to its slot. When the next slot would pass the
// configured size, a fresh header is written and the ring starts again at the first
// slot. The file is opened and closed for every record, so other programs can read it
// between records.
//
// The header is advanced only after its record was written whole, never after a
// failed or short write, so a record that could not be written leaves the header and
// the other records as they were and the next record takes the same place again. A
// header offset off a slot boundary is padded with spaces up to the next one; one
// before the first slot, or a header too short to hold one, is damaged: a fresh header
// is written and the ring restarts at the first slot. A power cut while the header's
// offset is rewritten is told by the line number behind it (see ReadLogOffset), and an
// offset beyond the end of the file goes on after the last whole slot in the file, so
// a cut anywhere loses at most the record being written. A file larger than the ring is
// cut to the ring's size.
//
// While the system is suspending (a critical suspend pending, or the power manager
// reporting a suspend state) a record is held in memory instead of written; the first
// write after the suspend, or the resume handler's BATT_EVENT_WRITE_HELD request,
// writes it ahead of its own record.
#include <string.h>

#include "batt_service.h"
#include "battdbg.h"
#include "bsp_shared.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_service"));

CRITICAL_SECTION g_csBattLog;
static BOOL s_bBattLogLock = FALSE;

// Longest record text kept (wide characters, terminator not counted).
#define BATT_LOG_RECORD_CCH 512
// How much of a record is held during a suspend (the rest of the held buffer is unused).
#define BATT_LOG_HELD_CCH 256

static const WCHAR s_szHeadTitles[] =
    TEXT("EVENT IDENTIFIER,DATE,TIME,CTRL,FLAGS,Nom Avail Cap (mAh),Full Avail Capacity (mAh),")
    TEXT("Remain Cap (mAh),Full Charge Cap (mAh),Avg Current (mA),Max Load Current (mA),")
    TEXT("Avail Energy (10 mWh),Avg Power (10 mW),Cycle Count,AC Line Status,Batt Flag,")
    TEXT("Battery Life Percent,Batt Life (min),Batt Full Life (min),Backup Battery Flag,")
    TEXT("Battery Voltage (mV),Battery Current (mA),Batt Avg Interval (msec),Battery Consumed (mAh),")
    TEXT("Batt Temp (0.1 C),Battery Chemistry,Serial Number,AUTH,");

static const struct {
    DWORD dwEvent;
    LPCWSTR pszName;  // exactly 16 characters
} s_EventNames[] = {
    {BATT_EVENT_TIME_LOG, TEXT("TIME LOG        ")},
    {BATT_EVENT_AC_PRESENT, TEXT("AC PRESENT      ")},
    {BATT_EVENT_AC_REMOVAL, TEXT("AC REMOVAL      ")},
    {BATT_EVENT_LOW_MAIN, TEXT("LOW MAIN        ")},
    {BATT_EVENT_DOOR_REMOVAL, TEXT("DOOR REMOVAL    ")},
    {BATT_EVENT_BATT_CHANGE, TEXT("BATT CHANGE     ")},
    {BATT_EVENT_TEMPERATURE, TEXT("TEMPERATURE     ")},
};
static const WCHAR s_szUnknownEvent[] = TEXT("<UNKNOWN>       ");

void BattLogLockInit(void)
{
    // The first callers run on the initialising thread before any writer exists.
    if (!s_bBattLogLock) {
        InitializeCriticalSection(&g_csBattLog);
        s_bBattLogLock = TRUE;
    }
}

void BattLogLockDeinit(void)
{
    if (s_bBattLogLock) {
        DeleteCriticalSection(&g_csBattLog);
        s_bBattLogLock = FALSE;
    }
}

// ---------------------------------------------------------------------------------
// Bounded wide text: appends never pass the buffer and always leave it terminated.
// ---------------------------------------------------------------------------------
typedef struct {
    WCHAR* psz;
    DWORD cch;  // buffer size, terminator included
    DWORD len;
} LOG_TEXT;

static void TextInit(LOG_TEXT* pText, WCHAR* pBuffer, DWORD cch)
{
    pText->psz = pBuffer;
    pText->cch = cch;
    pText->len = 0;
    pBuffer[0] = 0;
}

static void TextAppend(LOG_TEXT* pText, LPCWSTR psz)
{
    while (*psz != 0 && pText->len + 1 < pText->cch) {
        pText->psz[pText->len++] = *psz++;
    }
    pText->psz[pText->len] = 0;
}

// Signed decimal, zero-padded to dwWidth digits ("%d", "%010d").
static void TextAppendDec(LOG_TEXT* pText, LONG lValue, DWORD dwWidth)
{
    WCHAR szDigits[24];
    WCHAR szOut[26];
    LONGLONG llValue = lValue;
    ULONGLONG ullMagnitude = (ULONGLONG)(llValue < 0 ? -llValue : llValue);
    DWORD dwCount = 0;
    DWORD dwOut = 0;

    do {
        szDigits[dwCount++] = (WCHAR)(TEXT('0') + (WCHAR)(ullMagnitude % 10));
        ullMagnitude /= 10;
    } while (ullMagnitude != 0 && dwCount < 20);
    if (llValue < 0) {
        szOut[dwOut++] = TEXT('-');
    }
    while (dwCount < dwWidth && dwCount < 20) {
        szDigits[dwCount++] = TEXT('0');
    }
    while (dwCount > 0) {
        szOut[dwOut++] = szDigits[--dwCount];
    }
    szOut[dwOut] = 0;
    TextAppend(pText, szOut);
}

// "0x%04x".
static void TextAppendHex4(LOG_TEXT* pText, DWORD dwValue)
{
    static const WCHAR s_szHex[] = TEXT("0123456789abcdef");
    WCHAR szOut[11];
    DWORD dwCount = 0;
    DWORD dwOut = 0;
    WCHAR szDigits[8];

    do {
        szDigits[dwCount++] = s_szHex[dwValue & 0xF];
        dwValue >>= 4;
    } while (dwValue != 0);
    while (dwCount < 4) {
        szDigits[dwCount++] = TEXT('0');
    }
    szOut[dwOut++] = TEXT('0');
    szOut[dwOut++] = TEXT('x');
    while (dwCount > 0) {
        szOut[dwOut++] = szDigits[--dwCount];
    }
    szOut[dwOut] = 0;
    TextAppend(pText, szOut);
}

// "%010d LINE:%07d " for a write offset.
static void TextAppendOffset(LOG_TEXT* pText, DWORD dwOffset)
{
    TextAppendDec(pText, (LONG)dwOffset, BATT_LOG_OFFSET_DIGITS);
    TextAppend(pText, TEXT(" LINE:"));
    TextAppendDec(pText, (LONG)(dwOffset / BATT_LOG_SLOT_SIZE), BATT_LOG_LINE_DIGITS);
    TextAppend(pText, TEXT(" "));
}

// Converts up to cbMax bytes' worth of wide text into pDest (no terminator); returns the
// byte count. A text that does not fit is cut.
static DWORD ToAnsi(LPCWSTR psz, BYTE* pDest, DWORD cbMax)
{
    DWORD cch = 0;
    int cb;

    while (psz[cch] != 0 && cch < cbMax) {
        cch++;
    }
    if (cch == 0) {
        return 0;
    }
    cb = WideCharToMultiByte(CP_ACP, 0, psz, (int)cch, (LPSTR)pDest, (int)cbMax, NULL, NULL);
    return cb > 0 ? (DWORD)cb : 0;
}

static LPCWSTR EventName(DWORD dwEvent)
{
    DWORD i;
    for (i = 0; i < sizeof(s_EventNames) / sizeof(s_EventNames[0]); i++) {
        if (s_EventNames[i].dwEvent == dwEvent) {
            return s_EventNames[i].pszName;
        }
    }
    return s_szUnknownEvent;
}

// One record: a line break, then 28 comma-terminated columns. The nine gauge columns
// and CTRL/FLAGS carry no values; the status columns print as signed decimal.
static void FormatRecord(const BATT_SERVICE* pService, const SYSTEM_POWER_STATUS_EX2* pStatus, DWORD dwEvent,
                         WCHAR* pBuffer, DWORD cch)
{
    LOG_TEXT text;
    const LONG values[] = {
        (LONG)pStatus->ACLineStatus,         (LONG)pStatus->BatteryFlag,
        (LONG)pStatus->BatteryLifePercent,   (LONG)pStatus->BatteryLifeTime,
        (LONG)pStatus->BatteryFullLifeTime,  (LONG)pStatus->BackupBatteryFlag,
        (LONG)pStatus->BatteryVoltage,       (LONG)pStatus->BatteryCurrent,
        (LONG)pStatus->BatteryAverageInterval, (LONG)pStatus->BatterymAHourConsumed,
        (LONG)pStatus->BatteryTemperature,   (LONG)pStatus->BatteryChemistry,
    };
    DWORD i;

    TextInit(&text, pBuffer, cch);
    TextAppend(&text, TEXT("\r\n"));
    TextAppend(&text, EventName(dwEvent));
    TextAppend(&text, TEXT(","));
    TextAppend(&text, pService->szDate);
    TextAppend(&text, TEXT(","));
    TextAppend(&text, pService->szTime);
    TextAppend(&text, TEXT(","));
    TextAppendHex4(&text, 0);
    TextAppend(&text, TEXT(","));
    TextAppendHex4(&text, 0);
    TextAppend(&text, TEXT(","));
    for (i = 0; i < 9; i++) {
        TextAppend(&text, TEXT("0,"));
    }
    for (i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
        TextAppendDec(&text, values[i], 0);
        TextAppend(&text, TEXT(","));
    }
    TextAppend(&text, TEXT(","));  // Serial Number: empty
    TextAppend(&text, TEXT("UNKNOWN,"));
}

void GetLogDateTime(BattDevice* pBattDev)
{
    BATT_SERVICE* pService = pBattDev->pBattService;
    int cch;

    if (pService == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT-SERVICE] GetBCDRegistryValues : Battery Serice does not initialized!\r\n")));
        return;
    }
    GetLocalTime(&pService->stNow);

    // A text that would not fit its field is left empty rather than cut mid-way.
    pService->szDate[0] = 0;
    cch = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &pService->stNow, NULL, NULL, 0);
    if (cch > 0 && cch <= MAX_PATH &&
        GetDateFormatW(LOCALE_SYSTEM_DEFAULT, 0, &pService->stNow, NULL, pService->szDate, MAX_PATH) == 0) {
        pService->szDate[0] = 0;
    }
    pService->szTime[0] = 0;
    cch = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &pService->stNow, NULL, NULL, 0);
    if (cch > 0 && cch <= MAX_PATH &&
        GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, 0, &pService->stNow, NULL, pService->szTime, MAX_PATH) == 0) {
        pService->szTime[0] = 0;
    }
    pService->szDate[MAX_PATH - 1] = 0;
    pService->szTime[MAX_PATH - 1] = 0;
}

BOOL WriteLogHead(BattDevice* pBattDev, HANDLE hFile)
{
    WCHAR szHead[BATT_LOG_HEAD_SIZE + 1];
    BYTE bHead[BATT_LOG_HEAD_SIZE];
    LOG_TEXT text;
    DWORD dwWritten = 0;
    BOOL bOk;

    (void)pBattDev;
    TextInit(&text, szHead, sizeof(szHead) / sizeof(szHead[0]));
    TextAppendOffset(&text, BATT_LOG_HEAD_SIZE);
    TextAppend(&text, s_szHeadTitles);
    BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] %s \r\n"), szHead));

    memset(bHead, ' ', sizeof(bHead));
    ToAnsi(szHead, bHead, BATT_LOG_HEAD_SIZE - 2);

    bOk = SetFilePointer(hFile, 0, NULL, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
          WriteFile(hFile, bHead, sizeof(bHead), &dwWritten, NULL) && dwWritten == sizeof(bHead);
    if (!bOk) {
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] WriteLogHead:WriteFile head FALSE.GetLastError=0x%X. AtW=%d,W=%d\r\n"),
                               GetLastError(), (int)dwWritten, (int)sizeof(bHead)));
    }
    FlushFileBuffers(hFile);
    return bOk;
}

// The header's offset text: leading blanks, an optional sign, then digits up to the
// first other character. Values too large for the file saturate instead of wrapping.
static LONGLONG ParseOffset(const BYTE* pText, DWORD cb)
{
    DWORD i = 0;
    BOOL bNegative = FALSE;
    LONGLONG llValue = 0;

    while (i < cb && (pText[i] == ' ' || pText[i] == '\t')) {
        i++;
    }
    if (i < cb && (pText[i] == '+' || pText[i] == '-')) {
        bNegative = pText[i] == '-';
        i++;
    }
    for (; i < cb && pText[i] >= '0' && pText[i] <= '9'; i++) {
        if (llValue < 0x100000000LL) {
            llValue = llValue * 10 + (pText[i] - '0');
        }
    }
    return bNegative ? -llValue : llValue;
}

// dwValue as exactly cDigits decimal digits (the header's numbers never have more).
static void FormatDigits(DWORD dwValue, BYTE* pOut, DWORD cDigits)
{
    while (cDigits > 0) {
        pOut[--cDigits] = (BYTE)('0' + dwValue % 10);
        dwValue /= 10;
    }
}

// The header's line number: " LINE:", seven digits and a space after the offset.
static BOOL ParseLine(const BYTE* pText, DWORD* pdwLine)
{
    static const char s_szLine[] = " LINE:";
    DWORD dwLine = 0;
    DWORD i;

    if (memcmp(pText + BATT_LOG_OFFSET_DIGITS, s_szLine, sizeof(s_szLine) - 1) != 0 ||
        pText[BATT_LOG_OFFSET_TEXT - 1] != ' ') {
        return FALSE;
    }
    for (i = BATT_LOG_OFFSET_TEXT - 1 - BATT_LOG_LINE_DIGITS; i < BATT_LOG_OFFSET_TEXT - 1; i++) {
        if (pText[i] < '0' || pText[i] > '9') {
            return FALSE;
        }
        dwLine = dwLine * 10 + (pText[i] - '0');
    }
    *pdwLine = dwLine;
    return TRUE;
}

// TRUE when the offset digits are neither dwOld nor its successor but the first digits
// of the successor followed by the last digits of dwOld: the power failed while the
// header's offset was being rewritten, before the line number behind it (which still
// names dwOld). The successor is the next slot (the update after a record, written
// once that record's slot was whole) or the first slot (the fresh header of a wrap).
static BOOL IsCutOffset(const BYTE* pText, DWORD dwOld)
{
    BYTE bOld[BATT_LOG_OFFSET_DIGITS];
    BYTE bNew[BATT_LOG_OFFSET_DIGITS];
    const DWORD dwNext[2] = {dwOld + BATT_LOG_SLOT_SIZE, BATT_LOG_HEAD_SIZE};
    DWORD i;
    DWORD k;

    FormatDigits(dwOld, bOld, BATT_LOG_OFFSET_DIGITS);
    for (i = 0; i < 2; i++) {
        FormatDigits(dwNext[i], bNew, BATT_LOG_OFFSET_DIGITS);
        if (memcmp(pText, bNew, BATT_LOG_OFFSET_DIGITS) == 0 || memcmp(pText, bOld, BATT_LOG_OFFSET_DIGITS) == 0) {
            continue;
        }
        for (k = 1; k < BATT_LOG_OFFSET_DIGITS; k++) {
            if (memcmp(pText, bNew, k) == 0 && memcmp(pText + k, bOld + k, BATT_LOG_OFFSET_DIGITS - k) == 0) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

// The offset to write next (the caller pads it to a slot boundary), or 0 when the file
// cannot be used. Writes a fresh header when the file has none or a damaged one.
//
// The header is rewritten after every record, so a power cut can leave its offset part
// old and part new. The line number behind it is written after the offset and still
// names the slot written last: a cut offset gives the slot after that one. An offset
// beyond the end of the file (the file lost its end, or the header is damaged) goes on
// after the file's last whole slot: every record in the file stays.
static DWORD ReadLogOffset(BattDevice* pBattDev, HANDLE hFile)
{
    BYTE bText[BATT_LOG_OFFSET_TEXT];
    DWORD dwRead = 0;
    DWORD dwSize;
    DWORD dwLine = 0;
    LONGLONG llOffset;

    if (SetFilePointer(hFile, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(hFile, bText, sizeof(bText), &dwRead, NULL)) {
        // The header may well be intact; records go on at the first slot and the
        // offset written after this one repairs the header's position.
        BATTMSG(ZONE_SERVICE, (TEXT("\r\n[BATT-SERVICE]UpdateBatteryLogFile:ReadLogOffset FALSE GetLastError=0x%X.")
                               TEXT("Adr=%d,D=%d,size=%d,AtR=%d\r\n"),
                               GetLastError(), 0, BATT_LOG_HEAD_SIZE, BATT_LOG_OFFSET_DIGITS, (int)dwRead));
        return BATT_LOG_HEAD_SIZE;
    }

    dwSize = GetFileSize(hFile, NULL);
    llOffset = dwRead < BATT_LOG_OFFSET_DIGITS ? 0 : ParseOffset(bText, BATT_LOG_OFFSET_DIGITS);
    if (llOffset < BATT_LOG_HEAD_SIZE || dwSize == INVALID_FILE_SIZE || dwSize < BATT_LOG_HEAD_SIZE) {
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile: damaged header (offset %d, size %d), ")
                               TEXT("new header\r\n"),
                               (int)(llOffset > 0x7FFFFFFF ? 0x7FFFFFFF : llOffset), (int)dwSize));
        if (!WriteLogHead(pBattDev, hFile)) {
            return 0;
        }
        return BATT_LOG_HEAD_SIZE;
    }
    if (dwRead == sizeof(bText) && ParseLine(bText, &dwLine) && dwLine >= BATT_LOG_HEAD_SIZE / BATT_LOG_SLOT_SIZE &&
        llOffset / BATT_LOG_SLOT_SIZE != dwLine && IsCutOffset(bText, dwLine * BATT_LOG_SLOT_SIZE)) {
        llOffset = ((LONGLONG)dwLine + 1) * BATT_LOG_SLOT_SIZE;
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile: header offset cut, line %d, next %d\r\n"),
                               (int)dwLine, (int)llOffset));
    }
    if (llOffset > (LONGLONG)dwSize) {
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile: offset %d beyond the file (size %d)\r\n"),
                               (int)(llOffset > 0x7FFFFFFF ? 0x7FFFFFFF : llOffset), (int)dwSize));
        llOffset = BATT_LOG_HEAD_SIZE + (dwSize - BATT_LOG_HEAD_SIZE) / BATT_LOG_SLOT_SIZE * BATT_LOG_SLOT_SIZE;
    }
    return (DWORD)llOffset;
}

// Writes one record text into the file. FALSE only when the file could not be opened or
// created (nothing was attempted); a record whose write failed is logged and gone.
static BOOL WriteLogRecord(BattDevice* pBattDev, LPCWSTR pszFileName, LPCWSTR pszRecord, DWORD dwBufferSize)
{
    HANDLE hFile;
    DWORD dwOffset;
    DWORD dwPad;
    DWORD dwSize;
    // The pad to the slot boundary, then the slot.
    BYTE bSlot[2 * BATT_LOG_SLOT_SIZE];
    DWORD dwTextLen;
    DWORD dwWritten = 0;
    WCHAR szOffset[BATT_LOG_OFFSET_TEXT + 1];
    BYTE bOffset[BATT_LOG_OFFSET_TEXT];
    LOG_TEXT text;

    hFile = CreateFileW(pszFileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile != INVALID_HANDLE_VALUE) {
        dwOffset = ReadLogOffset(pBattDev, hFile);
    } else {
        hFile = CreateFileW(pszFileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hFile == INVALID_HANDLE_VALUE) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile:failed to create file.GetLastError()=0x%x\r\n"),
                                   GetLastError()));
            return FALSE;
        }
        dwOffset = WriteLogHead(pBattDev, hFile) ? BATT_LOG_HEAD_SIZE : 0;
    }
    if (dwOffset == 0) {
        // No usable header: the record is not written behind a broken one. The next
        // write finds the header damaged and starts it again.
        CloseHandle(hFile);
        return TRUE;
    }

    // An offset off a slot boundary is padded with spaces up to the next one.
    dwPad = (BATT_LOG_SLOT_SIZE - dwOffset % BATT_LOG_SLOT_SIZE) % BATT_LOG_SLOT_SIZE;
    // Ring: the next slot would pass the configured size, so start again at the first.
    if (dwOffset + dwPad + BATT_LOG_SLOT_SIZE > dwBufferSize || dwOffset + dwPad < dwOffset) {
        if (!WriteLogHead(pBattDev, hFile)) {
            CloseHandle(hFile);
            return TRUE;
        }
        dwOffset = BATT_LOG_HEAD_SIZE;
        dwPad = 0;
    }

    memset(bSlot, ' ', sizeof(bSlot));
    dwTextLen = ToAnsi(pszRecord, bSlot + dwPad, BATT_LOG_SLOT_SIZE);
    if (SetFilePointer(hFile, (LONG)dwOffset, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !WriteFile(hFile, bSlot, dwPad + BATT_LOG_SLOT_SIZE, &dwWritten, NULL) ||
        dwWritten != dwPad + BATT_LOG_SLOT_SIZE) {
        // The header keeps naming this place: the next record rewrites it whole.
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile:WriteFile data FALSE.GetLastError=0x%X. ")
                               TEXT("AtW=%d,W=%d,D=%d,ExtraPadLen=%d,DataLen=%d \r\n"),
                               GetLastError(), (int)dwWritten, (int)(dwPad + BATT_LOG_SLOT_SIZE), (int)dwOffset,
                               (int)dwPad, (int)dwTextLen));
        FlushFileBuffers(hFile);
        CloseHandle(hFile);
        return TRUE;
    }
    FlushFileBuffers(hFile);

    dwOffset += dwPad + BATT_LOG_SLOT_SIZE;
    TextInit(&text, szOffset, sizeof(szOffset) / sizeof(szOffset[0]));
    TextAppendOffset(&text, dwOffset);
    ToAnsi(szOffset, bOffset, sizeof(bOffset));
    dwWritten = 0;
    if (SetFilePointer(hFile, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !WriteFile(hFile, bOffset, sizeof(bOffset), &dwWritten, NULL) || dwWritten != sizeof(bOffset)) {
        BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile:WriteLogOffset FALSE GetLastError=0x%X.")
                               TEXT("Adr=%d,D=%d,size=%d,AtW=%d\r\n"),
                               GetLastError(), 0, (int)dwOffset, (int)sizeof(bOffset), (int)dwWritten));
    }
    FlushFileBuffers(hFile);

    // A file larger than the ring (a smaller size setting, a file from elsewhere) is
    // cut to the ring's size: the slots behind it would never be written again.
    dwSize = GetFileSize(hFile, NULL);
    if (dwSize != INVALID_FILE_SIZE && dwSize > dwBufferSize) {
        if (SetFilePointer(hFile, (LONG)dwBufferSize, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
            !SetEndOfFile(hFile)) {
            BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE]UpdateBatteryLogFile: cannot cut the file to %d bytes, ")
                                   TEXT("GetLastError=0x%X\r\n"),
                                   (int)dwBufferSize, GetLastError()));
        }
        FlushFileBuffers(hFile);
    }
    CloseHandle(hFile);
    return TRUE;
}

// TRUE while records must stay in memory: a critical suspend is pending or the system
// reports a suspend state. A pending critical suspend ends when the system reports the
// unattended state.
static BOOL SystemSuspending(BattDevice* pBattDev)
{
    WCHAR szState[MAX_PATH];
    DWORD dwFlags = 0;
    DWORD dwPending;

    szState[0] = 0;
    if (GetSystemPowerState(szState, MAX_PATH, &dwFlags) != ERROR_SUCCESS) {
        dwFlags = 0;
    }
    dwPending = BspAreaRead32(pBattDev->pDriverGlobals, DRVGLB_CRIT_SUSPEND_PENDING_OFS);
    if (dwPending == 1 && (dwFlags & POWER_STATE_UNATTENDED) != 0) {
        BspAreaWrite32(pBattDev->pDriverGlobals, DRVGLB_CRIT_SUSPEND_PENDING_OFS, 0);
        dwPending = 0;
    }
    return dwPending == 1 || (dwFlags & POWER_STATE_SUSPEND) != 0;
}

void UpdateBatteryLogFile(BattDevice* pBattDev, LPCWSTR pszFileName, PSYSTEM_POWER_STATUS_EX2 pStatus,
                          DWORD dwEvent)
{
    BATT_SERVICE* pService;
    SYSTEM_POWER_STATUS_EX2 status;
    WCHAR szRecord[BATT_LOG_RECORD_CCH + 1];
    WCHAR szFile[MAX_PATH];
    DWORD dwBufferSize;
    DWORD i;
    DWORD dwAttributes;
    BOOL bHeldWritten;

    if (pBattDev == NULL || !s_bBattLogLock) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT-SERVICE] GetBCDRegistryValues : Battery Serice does not initialized!\r\n")));
        return;
    }

    EnterCriticalSection(&g_csBattLog);
    pService = pBattDev->pBattService;
    if (pService == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT-SERVICE] GetBCDRegistryValues : Battery Serice does not initialized!\r\n")));
        LeaveCriticalSection(&g_csBattLog);
        return;
    }

    szRecord[0] = 0;
    if (dwEvent == BATT_EVENT_WRITE_HELD) {
        if (pService->bHeldRecord != 1) {
            LeaveCriticalSection(&g_csBattLog);
            return;
        }
    } else {
        if (pStatus == NULL || pStatus == &pService->powerStatusCopy) {
            EnterCriticalSection(&pService->csService);
            status = pService->powerStatusCopy;
            LeaveCriticalSection(&pService->csService);
        } else {
            status = *pStatus;
        }
        GetLogDateTime(pBattDev);
        FormatRecord(pService, &status, dwEvent, szRecord, sizeof(szRecord) / sizeof(szRecord[0]));
    }

    // The name is the caller's (normally the context's setting, which the watcher
    // rewrites under this lock); only what fits a path is taken.
    if (pszFileName == NULL) {
        pszFileName = BATT_LOG_DEFAULT_FILE;
    }
    for (i = 0; i + 1 < MAX_PATH && pszFileName[i] != 0; i++) {
        szFile[i] = pszFileName[i];
    }
    szFile[i] = 0;

    dwBufferSize = pBattDev->dwBCDBufferSize;
    if (dwBufferSize < 1) {
        dwBufferSize = 1;
    }
    dwBufferSize *= 1024;

    for (;;) {
        if (SystemSuspending(pBattDev) && pService->bForceWrite == 0) {
            if (dwEvent != BATT_EVENT_WRITE_HELD) {
                // Only one record is held; a later one replaces it.
                for (i = 0; i < BATT_LOG_HELD_CCH && szRecord[i] != 0; i++) {
                    pService->szHeldRecord[i] = szRecord[i];
                }
                pService->szHeldRecord[i] = 0;
                pService->bHeldRecord = 1;
                BATTMSG(ZONE_SERVICE, (TEXT("[BATT-SERVICE] Backup battery log data to RAM. \r\n")));
            }
            break;
        }
        pService->bForceWrite = 0;

        bHeldWritten = pService->bHeldRecord == 1;
        BATTMSG(ZONE_SERVICE, (TEXT("%s\r\n"), bHeldWritten ? pService->szHeldRecord : szRecord));
        if (!WriteLogRecord(pBattDev, szFile, bHeldWritten ? pService->szHeldRecord : szRecord, dwBufferSize)) {
            // A folder of that name takes every record: said once, as an error.
            dwAttributes = GetFileAttributesW(szFile);
            if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                !pService->bFolderReported) {
                BATTERRMSG(ZONE_ERROR, (TEXT("[BATT-SERVICE] History file %s is a folder: no record can be written\r\n"),
                                        szFile));
                pService->bFolderReported = TRUE;
            }
            break;  // file not reachable: a held record stays held
        }
        pService->bFolderReported = FALSE;
        if (!bHeldWritten) {
            break;
        }
        pService->bHeldRecord = 0;
        if (dwEvent == BATT_EVENT_WRITE_HELD) {
            break;
        }
        // The held record went first; the new one follows in the next slot.
    }
    LeaveCriticalSection(&g_csBattLog);
}

void BattService_PostStatus(BattDevice* pBattDev, const SYSTEM_POWER_STATUS_EX2* pStatus)
{
    BATT_SERVICE* pService;
    BOOL bChange = FALSE;

    if (pBattDev == NULL || pStatus == NULL || !s_bBattLogLock) {
        return;
    }
    EnterCriticalSection(&g_csBattLog);
    pService = pBattDev->pBattService;
    if (pService != NULL) {
        EnterCriticalSection(&pService->csService);
        if (pService->bLineTracked && pStatus->ACLineStatus != pService->powerStatusCopy.ACLineStatus) {
            bChange = TRUE;
            if (pService->dwAcChangeCount == BATT_SERVICE_AC_QUEUE_SIZE) {
                // The thread has not run for as many changes: the two oldest, a change
                // and its reversal, give way, so the records still alternate.
                memmove(&pService->acChanges[0], &pService->acChanges[2],
                        (BATT_SERVICE_AC_QUEUE_SIZE - 2) * sizeof(pService->acChanges[0]));
                pService->dwAcChangeCount -= 2;
                BATTERRMSG(ZONE_ERROR, (TEXT("[BATT-SERVICE] AC change queue full: two changes dropped\r\n")));
            }
            pService->acChanges[pService->dwAcChangeCount++] = *pStatus;
        }
        pService->powerStatusCopy = *pStatus;
        pService->bStatusPosted = TRUE;
        LeaveCriticalSection(&pService->csService);
        if (bChange) {
            // Stays set until the service thread takes the queue.
            SetEvent(pBattDev->hACEvent);
        }
    }
    LeaveCriticalSection(&g_csBattLog);
}
