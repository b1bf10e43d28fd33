// Gauge data flash: the battery serial number in the manufacturer-information blocks
// and the gauging parameters of the Impedance Track configuration.
//
// Every sequence here (block selection and the reads and writes that depend on it,
// subcommand and answer, unseal to reseal) holds g_csPack, so the poll thread's
// readings never fall inside one.
#include <string.h>

#include "batt_pack.h"

#include "battdbg.h"
#include "pack_internal.h"

BATT_SOURCE_PATH(TEXT("drivers\\battery\\bq27000\\batt_pack"));

#define MFG_BLOCK_A 0
#define MFG_BLOCK_B 1
#define SERIAL_MAX_LENGTH 31      // block B: one length byte and up to 31 characters
#define DATE_CODE_LENGTH 20       // a block A text of this length is a date code
#define DATE_CODE_MIN_LENGTH 15   // shortest text that holds every date-code field
#define SERIAL_FROM_A_LENGTH 9    // 8 characters and a terminating zero
#define WRITE_ATTEMPTS 3

// ---------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------
DWORD ParseDecimal(const CHAR* pText, int nCount)
{
    DWORD dwValue = 0;
    int i;

    if (pText == NULL || nCount <= 0) {
        return 0;
    }
    for (i = 0; i < nCount; i++) {
        if (pText[i] < '0' || pText[i] > '9') {
            return 0;
        }
        dwValue = dwValue * 10 + (DWORD)(pText[i] - '0');
    }
    return dwValue;
}

DWORD GetWeekOfYear(const CHAR* pText)
{
    static const DWORD s_dwMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    DWORD dwYear = ParseDecimal(pText + 2, 4);
    DWORD dwMonth = ParseDecimal(pText + 6, 2);
    DWORD dwDay = ParseDecimal(pText + 8, 2);
    BOOL bLeap = ((dwYear % 4 == 0) && (dwYear % 100 != 0)) || (dwYear % 400 == 0);
    DWORD dwDayOfYear = dwDay;
    DWORD dwWeek;
    DWORD m;

    for (m = 1; m < dwMonth && m <= 12; m++) {
        dwDayOfYear += s_dwMonthDays[m - 1];
        if (m == 2 && bLeap) {
            dwDayOfYear += 1;
        }
    }

    dwWeek = dwDayOfYear / 7 + ((dwDayOfYear % 7) ? 1 : 0);
    BATTMSG(ZONE_INFO, (TEXT("[BATT] Week of Year(%d.%d.%d) : %d\r\n"), (int)dwMonth, (int)dwDay, (int)dwYear,
                        (int)dwWeek));
    return dwWeek;
}

// ---------------------------------------------------------------------------------
// Manufacturer-information blocks
// ---------------------------------------------------------------------------------
BOOL Battery_SetManufacturerInfo(PACK_DEVICE* pPackDev, DWORD dwBlock, BOOL bSealed)
{
    HdqClient* pClient = pPackDev->pHdqClient;
    BYTE bControl = 0;

    if (bSealed) {
        // Sealed, the block register alone selects the manufacturer blocks: 1 = A, 2 = B.
        if (!WriteHDQRegisterList(pClient, BQ_DFBLK, (BYTE)(dwBlock + 1))) {
            BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : WriteHDQRegisterList BQ_DFBLK fail\r\n")));
            return FALSE;
        }
    } else {
        if (!GetData8(pClient, BQ_DFDCNTL, &bControl)) {
            BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : ReadHDQRegisters(BQ_DFDCNTL) failed\r\n")));
            return FALSE;
        }
        BATTMSG(ZONE_INFO, (TEXT("Battery_SetManufacturerInfo :** BQ_DFDCNTL = 0x%02X\r\n"), (unsigned)bControl));
        if (bControl != 0) {
            if (!WriteHDQRegisterList(pClient, BQ_DFDCNTL, 0x00)) {
                BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : WriteHDQRegisterList BQ_DFDCNTL fail\r\n")));
                return FALSE;
            }
        }
        if (!WriteHDQRegisterList(pClient, BQ_DFCLS, BQ_SUBCLASS_MFG_INFO)) {
            BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : WriteHDQRegisterList BQ_DFCLS fail\r\n")));
            return FALSE;
        }
        if (!WriteHDQRegisterList(pClient, BQ_DFBLK, (BYTE)dwBlock)) {
            BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : WriteHDQRegisterList BQ_DFBLK fail\r\n")));
            return FALSE;
        }
    }

    Sleep(1);
    return TRUE;
}

// What a manufacturer block gave for the serial number.
#define SERIAL_FOUND 0      // the serial number is in the caller's buffer
#define SERIAL_NOT_FOUND 1  // the block holds no valid serial number: try the next
#define SERIAL_FAILED 2     // the block could not be selected: the read fails

// Block B: a length byte, then that many characters, under the block checksum.
static DWORD PackReadSerialFromBlockB(PACK_DEVICE* pPackDev, BOOL bSealed, BYTE* pBuffer, DWORD dwLimit)
{
    HdqClient* pClient = pPackDev->pHdqClient;
    BYTE bWork[BQ_ADF_SIZE + 1];  // one spare zero so the text always ends
    BYTE bLength = 0;
    BYTE bSum;
    BYTE bChecksum = 0;
    BYTE bValue = 0;
    DWORD i;

    memset(bWork, 0, sizeof(bWork));
    if (!Battery_SetManufacturerInfo(pPackDev, MFG_BLOCK_B, bSealed)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Select MFG block error !\r\n")));
        return SERIAL_FAILED;
    }

    if (!GetData8(pClient, BQ_ADF, &bLength)) {
        BATTMSG(ZONE_ERROR, (TEXT("Battery_GetSerialNumber : ReadHDQRegisters 0x%02X fail\r\n"), (unsigned)BQ_ADF));
        return SERIAL_NOT_FOUND;
    }
    if (bLength == 0 || bLength >= BQ_ADF_SIZE || bLength > dwLimit) {
        BATTMSG(ZONE_ERROR, (TEXT("Battery_GetSerialNumber : data length invalid : %d\r\n"), (int)bLength));
        return SERIAL_NOT_FOUND;
    }

    BATTMSG(ZONE_INFO, (TEXT("BLOCK B data : ")));
    bSum = bLength;
    for (i = 1; i <= bLength; i++) {
        if (!GetData8(pClient, (BYTE)(BQ_ADF + i), &bValue)) {
            BATTMSG(ZONE_ERROR,
                    (TEXT("Battery_GetSerialNumber : ReadHDQRegisters 0x%02X fail\r\n"), (unsigned)(BQ_ADF + i)));
            break;
        }
        bWork[i - 1] = bValue;
        bSum = (BYTE)(bSum + bValue);
        BATTMSG(ZONE_INFO, (TEXT("%02x "), (unsigned)bValue));
    }
    BATTMSG(ZONE_INFO, (TEXT("\r\n")));

    // Only a block whose stored checksum covers what was read is believed; the
    // characters after the text count as zero.
    if (!GetData8(pClient, BQ_DFDCKS, &bChecksum)) {
        BATTMSG(ZONE_ERROR, (TEXT("Battery_GetSerialNumber : ReadHDQRegisters 0x%02X fail\r\n"), (unsigned)BQ_DFDCKS));
        return SERIAL_NOT_FOUND;
    }
    if ((BYTE)(0xFF - bSum) != bChecksum) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] B block checksum error ! %x <> %x\r\n"), (unsigned)(BYTE)(0xFF - bSum),
                             (unsigned)bChecksum));
        return SERIAL_NOT_FOUND;
    }

    memcpy(pBuffer, bWork, bLength);
    BATTMSG(ZONE_INFO, (TEXT("[BATT] Serial number found in B block : %a\r\n"), (const char*)bWork));
    return SERIAL_FOUND;
}

// Block A: a text of up to 32 characters ending at the first zero byte, holding a date
// code from which the serial number is made. FALSE only when the block cannot be
// selected; a block without a usable text leaves the caller's buffer as it was.
static BOOL PackReadSerialFromBlockA(PACK_DEVICE* pPackDev, BOOL bSealed, BYTE* pBuffer, DWORD dwLimit)
{
    HdqClient* pClient = pPackDev->pHdqClient;
    BYTE bWork[BQ_ADF_SIZE + 1];  // one spare zero so the text always ends
    BYTE bSerial[SERIAL_FROM_A_LENGTH];
    BYTE bSum;
    BYTE bChecksum = 0;
    BYTE bValue = 0;
    DWORD dwWeek;
    DWORD dwCount;
    DWORD i;

    memset(bWork, 0, sizeof(bWork));
    if (!Battery_SetManufacturerInfo(pPackDev, MFG_BLOCK_A, bSealed)) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Select MFG block error !\r\n")));
        return FALSE;
    }

    BATTMSG(ZONE_INFO, (TEXT("BLOCK A data : ")));
    dwCount = 0;
    for (i = 0; i < BQ_ADF_SIZE; i++) {
        if (!GetData8(pClient, (BYTE)(BQ_ADF + i), &bValue)) {
            BATTMSG(ZONE_ERROR,
                    (TEXT("Battery_GetSerialNumber : ReadHDQRegisters 0x%02X fail\r\n"), (unsigned)(BQ_ADF + i)));
            break;
        }
        if (bValue == 0) {
            break;
        }
        bWork[dwCount++] = bValue;
        BATTMSG(ZONE_INFO, (TEXT("%02x "), (unsigned)bValue));
    }
    BATTMSG(ZONE_INFO, (TEXT("\r\n")));

    // Check of a text that is not a plain 20-character date code: its last character
    // is the 8-bit sum of all the characters before it.
    bSum = 0;
    for (i = 0; i + 1 < dwCount; i++) {
        bSum = (BYTE)(bSum + bWork[i]);
    }
    bChecksum = (dwCount > 0) ? bWork[dwCount - 1] : 0;
    BATTMSG(ZONE_INFO, (TEXT("[BATT] length : %d, CheckSum : %x <> %x\r\n"), (int)dwCount, (unsigned)bSum,
                        (unsigned)bChecksum));

    if (dwCount == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] A block data does not exist!\r\n")));
        return TRUE;
    }
    if (dwCount != DATE_CODE_LENGTH && bSum != bChecksum) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] CRC mismtched! %x <> %x\r\n"), (unsigned)bSum, (unsigned)bChecksum));
        return TRUE;
    }
    // A text too short to hold the sequence characters has no usable date code.
    if (dwCount < DATE_CODE_MIN_LENGTH) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] A block text too short for a date code : %d\r\n"), (int)dwCount));
        return TRUE;
    }

    // YY (characters 4 and 5), the week as two digits, the sequence (characters 11 to 14).
    dwWeek = GetWeekOfYear((const CHAR*)bWork);
    bSerial[0] = bWork[4];
    bSerial[1] = bWork[5];
    bSerial[2] = (BYTE)('0' + (dwWeek / 10) % 10);
    bSerial[3] = (BYTE)('0' + dwWeek % 10);
    bSerial[4] = bWork[11];
    bSerial[5] = bWork[12];
    bSerial[6] = bWork[13];
    bSerial[7] = bWork[14];
    bSerial[8] = 0;
    memcpy(pBuffer, bSerial, (dwLimit < SERIAL_FROM_A_LENGTH) ? dwLimit : SERIAL_FROM_A_LENGTH);
    BATTMSG(ZONE_INFO, (TEXT("[BATT] Serial number found in A block : %a\r\n"), (const char*)bSerial));
    return TRUE;
}

// Reads the serial number, from block B when it holds a valid one, else from block A;
// the caller holds g_csPack.
static BOOL PackReadSerialNumberLocked(PACK_DEVICE* pPackDev, BYTE* pBuffer, DWORD dwLimit)
{
    WORD wCtrl = 0;

    if (PackReadControlStatus(pPackDev->pHdqClient, &wCtrl) == 0) {
        BATTERR((TEXT("[BATT] PackGetBatteryInfoEx: can't get sealed info!\r\n")));
        return FALSE;
    }
    BOOL bSealed = (wCtrl & BQ_CTRL_STATUS_SS) ? TRUE : FALSE;

    DWORD dwFromB = PackReadSerialFromBlockB(pPackDev, bSealed, pBuffer, dwLimit);
    if (dwFromB != SERIAL_NOT_FOUND) {
        return dwFromB == SERIAL_FOUND;
    }
    return PackReadSerialFromBlockA(pPackDev, bSealed, pBuffer, dwLimit);
}

BOOL Battery_GetSerialNumber(PACK_DEVICE* pPackDev, BYTE* pBuffer, DWORD dwLimit)
{
    BOOL bResult;

    if (pPackDev == NULL || pBuffer == NULL) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Battery_GetSerialNumber: invalid parameter!\r\n")));
        return FALSE;
    }

    EnterCriticalSection(&g_csPack);
    bResult = PackReadSerialNumberLocked(pPackDev, pBuffer, dwLimit);
    LeaveCriticalSection(&g_csPack);
    return bResult;
}

BOOL PackWriteSerialNumber(PACK_DEVICE* pPackDev, const BYTE* pText, DWORD dwLength)
{
    HdqClient* pClient;
    BYTE bImage[BQ_ADF_SIZE];
    BYTE bVerify[BQ_ADF_SIZE];
    BYTE bSum;
    WORD wCtrl = 0;
    BOOL bVerified = FALSE;
    BOOL bCommitted;
    DWORD dwAttempt;
    DWORD i;

    // The text is measured inside the caller's buffer only (dwLength bytes): a text
    // that runs to the end of the buffer has the buffer's length.
    if (pPackDev == NULL || pText == NULL || dwLength == 0 || dwLength > SERIAL_MAX_LENGTH || pText[0] == 0) {
        BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] The battery serial number length error!\r\n")));
        return FALSE;
    }
    pClient = pPackDev->pHdqClient;

    // Block B image: the length, the characters, zeros to the end of the block. The
    // whole block is written, so no character of a longer earlier serial number stays
    // behind it: the block's checksum then covers exactly the length byte and the
    // text, which is what the reader checks.
    memset(bImage, 0, sizeof(bImage));
    bImage[0] = (BYTE)dwLength;
    memcpy(&bImage[1], pText, dwLength);
    bSum = 0;
    for (i = 0; i < BQ_ADF_SIZE; i++) {
        bSum = (BYTE)(bSum + bImage[i]);
    }

    EnterCriticalSection(&g_csPack);

    WriteData16(pClient, BQ_CTRL, BQ_SUBCMD_CONTROL_STATUS);

    for (dwAttempt = 0; dwAttempt < WRITE_ATTEMPTS && !bVerified; dwAttempt++) {
        if (ReadHDQRegisters(pClient, BQ_CTRL, &wCtrl) == 0) {
            BATTMSG(ZONE_ERROR, (TEXT("Battery_SetManufacturerInfo : ReadHDQRegisters(BQ_CTRLL) failed\r\n")));
            continue;
        }
        BATTMSG(ZONE_ERROR, (TEXT("PackWriteSerialNumber :** BQ_CTRL = 0x%04X\r\n"), (unsigned)wCtrl));

        if (!Battery_SetManufacturerInfo(pPackDev, MFG_BLOCK_B, (wCtrl & BQ_CTRL_STATUS_SS) ? TRUE : FALSE)) {
            BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] Select MFG block error !\r\n")));
            continue;
        }

        BATTMSG(ZONE_INFO, (TEXT("[BATT] Writing manufacture info to B block!\r\n")));
        for (i = 0; i < BQ_ADF_SIZE; i++) {
            if (!WriteHDQRegisterList(pClient, (BYTE)(BQ_ADF + i), bImage[i])) {
                BATTMSG(ZONE_ERROR, (TEXT("PackWriteSerialNumber : write 0x%02X fail\r\n"), (unsigned)(BQ_ADF + i)));
            }
            if (i <= dwLength) {
                BATTMSG(ZONE_INFO, (TEXT("%02x "), (unsigned)bImage[i]));
            }
        }
        BATTMSG(ZONE_INFO, (TEXT("\r\n")));

        BATTMSG(ZONE_INFO, (TEXT("[BATT] Verify manufacture info to B block!\r\n")));
        memset(bVerify, 0, sizeof(bVerify));
        for (i = 0; i < BQ_ADF_SIZE; i++) {
            if (!GetData8(pClient, (BYTE)(BQ_ADF + i), &bVerify[i])) {
                BATTMSG(ZONE_ERROR, (TEXT("PackWriteSerialNumber : read 0x%02X fail\r\n"), (unsigned)(BQ_ADF + i)));
                // A byte that cannot be read back counts as not written.
                bVerify[i] = (BYTE)~bImage[i];
            }
            if (i <= dwLength) {
                BATTMSG(ZONE_INFO, (TEXT("%02x "), (unsigned)bVerify[i]));
            }
        }
        BATTMSG(ZONE_INFO, (TEXT("\r\n")));

        if (memcmp(bImage, bVerify, sizeof(bImage)) == 0) {
            NKDbgPrintfW(TEXT("[BATT] Battery serial number writing is finished succussfully!\r\n"));
            bVerified = TRUE;
        } else {
            Sleep(1);
        }
    }

    if (!bVerified) {
        BATTMSG(ZONE_ERROR, (TEXT("[BATT] Battery serial number writing is failed!\r\n")));
    }

    // Writing the checksum commits the block. A commit that cannot be written is a
    // failed write, even after a verified image.
    bCommitted = WriteHDQRegisterList(pClient, BQ_DFDCKS, (BYTE)(0xFF - bSum));
    if (!bCommitted) {
        BATTMSG(ZONE_ERROR, (TEXT("PackWriteSerialNumber : WriteHDQRegisterList BQ_DFDCKS fail\r\n")));
    }

    LeaveCriticalSection(&g_csPack);
    return (bVerified && bCommitted) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------
// Gauging parameters
// ---------------------------------------------------------------------------------
BOOL PackModifyGaugingParam(PACK_DEVICE* pPackDev, BYTE bOffset, WORD wValue)
{
    HdqClient* pClient;
    BYTE bControl = 0;
    BYTE bAddr;
    BYTE bValue = 0;
    BYTE bSum;
    WORD wRaw = 0;
    WORD wCurrent;
    BOOL bUpdated = FALSE;
    BOOL bSealed;
    DWORD i;

    if (pPackDev == NULL) {
        return FALSE;
    }
    pClient = pPackDev->pHdqClient;

    // A parameter is two bytes of one 32-byte block. At the last position of a block its
    // second byte would be the checksum register, whose write commits the block, so
    // such offsets are refused.
    if ((bOffset % BQ_ADF_SIZE) == BQ_ADF_SIZE - 1) {
        BATTERRMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : offset %d crosses a block boundary\r\n"), (int)bOffset));
        return FALSE;
    }

    EnterCriticalSection(&g_csPack);

    if (!PackUnsealGauge(pPackDev)) {
        LeaveCriticalSection(&g_csPack);
        return FALSE;
    }

    if (!GetData8(pClient, BQ_DFDCNTL, &bControl)) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : ReadHDQRegisters(BQ_DFDCNTL) failed\r\n")));
        goto reseal;
    }
    BATTMSG(ZONE_INFO, (TEXT("PackModifyGaugingParam :** BQ_DFDCNTL = 0x%02X\r\n"), (unsigned)bControl));
    if (bControl != 0) {
        if (!WriteHDQRegisterList(pClient, BQ_DFDCNTL, 0x00)) {
            // The gauge is sealed again before giving up rather than left unsealed.
            BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : WriteHDQRegisterList BQ_DFDCNTL fail\r\n")));
            PackResealGauge(pPackDev);
            LeaveCriticalSection(&g_csPack);
            return FALSE;
        }
    }

    if (!WriteHDQRegisterList(pClient, BQ_DFCLS, BQ_SUBCLASS_IT_CONFIG)) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : WriteHDQRegisterList BQ_DFCLS fail\r\n")));
        goto reseal;
    }
    if (!WriteHDQRegisterList(pClient, BQ_DFBLK, (BYTE)(bOffset / BQ_ADF_SIZE))) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : WriteHDQRegisterList BQ_DFBLK fail\r\n")));
        goto reseal;
    }

    // Parameters are stored big-endian; the bus pair reads little-endian.
    bAddr = (BYTE)(BQ_ADF + bOffset % BQ_ADF_SIZE);
    if (ReadHDQRegisters(pClient, bAddr, &wRaw) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : ReadHDQRegisters(BQ_ADF) failed\r\n")));
        goto reseal;
    }
    wCurrent = (WORD)((LOBYTE(wRaw) << 8) | HIBYTE(wRaw));
    NKDbgPrintfW(TEXT("[BATT] PackModifyGaugingParam: offset 0x%x => %d(%x)\r\n"), (unsigned)bAddr, (int)wCurrent,
                 (unsigned)wCurrent);

    if (wCurrent == wValue) {
        // Nothing to write.
        bUpdated = TRUE;
        goto reseal;
    }

    NKDbgPrintfW(TEXT("[BATT] ****  PackModifyGaugingParam: Update gauging param %d offset : %d => %d ***\r\n"),
                 (int)bAddr, (int)wCurrent, (int)wValue);
    if (WriteData16(pClient, bAddr, (WORD)((LOBYTE(wValue) << 8) | HIBYTE(wValue))) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : Write gauging parameter fail\r\n")));
        goto reseal;
    }

    if (ReadHDQRegisters(pClient, bAddr, &wRaw) == 0) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : ReadHDQRegisters(BQ_ADF) failed\r\n")));
        goto reseal;
    }
    if (LOBYTE(wRaw) != HIBYTE(wValue) || HIBYTE(wRaw) != LOBYTE(wValue)) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : Verfify gauging parameter failed\r\n")));
        goto reseal;
    }

    bSum = 0;
    for (i = 0; i < BQ_ADF_SIZE; i++) {
        if (!GetData8(pClient, (BYTE)(BQ_ADF + i), &bValue)) {
            BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : ReadHDQRegisters(BQ_ADF) failed\r\n")));
            goto reseal;
        }
        bSum = (BYTE)(bSum + bValue);
    }
    if (!WriteHDQRegisterList(pClient, BQ_DFDCKS, (BYTE)(0xFF - bSum))) {
        BATTMSG(ZONE_ERROR, (TEXT("PackModifyGaugingParam : WriteHDQRegisterList BQ_DFDCKS fail\r\n")));
        goto reseal;
    }
    bUpdated = TRUE;

reseal:
    bSealed = PackResealGauge(pPackDev);
    LeaveCriticalSection(&g_csPack);

    if (bSealed && bUpdated) {
        NKDbgPrintfW(TEXT("BQ_SPackModifyGaugingParam: Gauging parameter updated successfully!\r\n"));
        return TRUE;
    }
    return FALSE;
}
