// Event-log records of charging periods.
//
// A record is 16 bytes, little-endian: identifier, value, 1, check word. The check word
// is a 32-bit cyclic redundancy remainder over the record (check word taken as 0), with
// the CRC-32 generator polynomial 0x04C11DB7; every reader of these records verifies
// with the same polynomial.
#include "batt_charger.h"

#define BATT_CELOG_RECORD_SIZE 16
#define BATT_CELOG_OFS_ID 0       // event identifier
#define BATT_CELOG_OFS_VALUE 4    // event value
#define BATT_CELOG_OFS_ONE 8      // always 1
#define BATT_CELOG_OFS_CHECK 12   // check word
static_assert(BATT_CELOG_OFS_VALUE == BATT_CELOG_OFS_ID + sizeof(DWORD) &&
                  BATT_CELOG_OFS_ONE == BATT_CELOG_OFS_VALUE + sizeof(DWORD) &&
                  BATT_CELOG_OFS_CHECK == BATT_CELOG_OFS_ONE + sizeof(DWORD) &&
                  BATT_CELOG_RECORD_SIZE == BATT_CELOG_OFS_CHECK + sizeof(DWORD),
              "the event-log record is four 32-bit words, 16 bytes");
#define BATT_CELOG_EVENT_TYPE 0x3FFF
#define BATT_CELOG_ZONE_CE 0x40000000
#define BATT_CELOG_POLYNOMIAL 0x04C11DB7

static void CeLogPutDword(BYTE* p, DWORD dw)
{
    p[0] = (BYTE)(dw & 0xFF);
    p[1] = (BYTE)((dw >> 8) & 0xFF);
    p[2] = (BYTE)((dw >> 16) & 0xFF);
    p[3] = (BYTE)((dw >> 24) & 0xFF);
}

DWORD BattCeLogCheckWord(const BYTE* pRecord)
{
    // Shift the message through the register, most significant bit of each byte first;
    // no augmentation with zero bits at the end.
    DWORD dwRegister = 0;
    for (DWORD i = 0; i < BATT_CELOG_RECORD_SIZE; i++) {
        BYTE b = (i >= BATT_CELOG_OFS_CHECK) ? 0 : pRecord[i];
        for (int bit = 7; bit >= 0; bit--) {
            DWORD dwTop = dwRegister & 0x80000000;
            dwRegister = (dwRegister << 1) | (DWORD)((b >> bit) & 1);
            if (dwTop) {
                dwRegister ^= BATT_CELOG_POLYNOMIAL;
            }
        }
    }
    // The check word is the complement of the remainder, its four bytes reversed.
    DWORD dwComplement = ~dwRegister;
    return ((dwComplement & 0x000000FF) << 24) | ((dwComplement & 0x0000FF00) << 8) |
           ((dwComplement & 0x00FF0000) >> 8) | ((dwComplement & 0xFF000000) >> 24);
}

void BattCeLogEvent(DWORD dwEventId, DWORD dwValue)
{
    BYTE record[BATT_CELOG_RECORD_SIZE];
    CeLogPutDword(&record[BATT_CELOG_OFS_ID], dwEventId);
    CeLogPutDword(&record[BATT_CELOG_OFS_VALUE], dwValue);
    CeLogPutDword(&record[BATT_CELOG_OFS_ONE], 1);
    CeLogPutDword(&record[BATT_CELOG_OFS_CHECK], 0);
    CeLogPutDword(&record[BATT_CELOG_OFS_CHECK], BattCeLogCheckWord(record));
    CeLogData(FALSE, BATT_CELOG_EVENT_TYPE, record, BATT_CELOG_RECORD_SIZE, 0, BATT_CELOG_ZONE_CE, 0, FALSE);
}
