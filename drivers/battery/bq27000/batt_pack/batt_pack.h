// The bq27000-family fuel gauge (a bq27541 on the HDQ one-wire bus "HDQ1:").
//
// The gauge device record PACK_DEVICE, the HDQ bus client and its four primitives, the
// table of gauge readings (BQIDX) with the reading cache, battery detection, the poll
// thread that keeps the cache fresh, the status derivation for the power status and the
// battery information records, and data-flash access (serial number, gauging
// parameters).
//
// Bus locking: g_csPack is the one gauge bus lock. It is held across every
// PackGetRawData transaction and across every multi-step sequence (a control subcommand
// and the read of its answer, unseal / IT_ENABLE / reseal, a data-flash block selection
// and the reads and writes that depend on it), so no transaction of another thread can
// fall inside a sequence. It is taken inside the charger's lock, never around it.
#pragma once

#include "ceapi.h"
#include "bsp.h"

#include "battapi.h"

// ---------------------------------------------------------------------------------
// Gauge readings: indices into the reading cache
// ---------------------------------------------------------------------------------
// Each index has its row in the reading table of batt_pack.cpp, which gives its gauge
// command and is checked against this list when the driver is built.
typedef enum {
    BQIDX_SOC = 0,     // StateOfCharge, percent (low byte used)
    BQIDX_TEMP = 1,    // Temperature, 0.1 K
    BQIDX_VOLT = 2,    // Voltage, mV
    BQIDX_TTE = 3,     // TimeToEmpty, minutes (65535 when not discharging)
    BQIDX_AI = 4,      // AverageCurrent, mA, signed (negative while discharging)
    BQIDX_FAC = 5,     // FullAvailableCapacity, mAh
    BQIDX_FLAGS = 6,   // Flags
    BQIDX_FCC = 7,     // FullChargeCapacity, mAh
    BQIDX_RM = 8,      // RemainingCapacity, mAh
    BQIDX_CTRL = 9,    // Control after subcommand CONTROL_STATUS
    BQIDX_ID = 10,     // Control after subcommand DEVICE_TYPE
    BQIDX_AR = 11,     // AtRate
    BQIDX_ARTTE = 12,  // AtRateTimeToEmpty
    BQIDX_NAC = 13,    // NominalAvailableCapacity, mAh
    BQIDX_TTF = 14,    // TimeToFull, minutes (65535 when not charging)
    BQIDX_SI = 15,     // StandbyCurrent
    BQIDX_STTE = 16,   // StandbyTimeToEmpty
    BQIDX_MLI = 17,    // MaxLoadCurrent, mA
    BQIDX_MLTTE = 18,  // MaxLoadTimeToEmpty
    BQIDX_AE = 19,     // AvailableEnergy, 10 mWh
    BQIDX_AP = 20,     // AveragePower, 10 mW
    BQIDX_TTECP = 21,  // TimeToEmptyAtConstantPower
    BQIDX_CC = 22,     // CycleCount
    BQIDX_CTRL_PLAIN = 23,  // no reading of its own: a plain read of the Control pair, as
                            // for every index above BQIDX_DCAP
    BQIDX_DCAP = 24,   // DesignCapacity, mAh
    BQIDX_MAX = 25
} BQIDX;

#define BQ_NO_READING 0xFFFF  // cache value of a slot without a valid reading
#define BQ27541_DEVICE_TYPE 0x0541

// Gauge registers beyond the reading table.
#define BQ_CTRL 0x00    // Control pair 0x00/0x01: subcommands written, answers read back
#define BQ_CTRLL 0x00   // its low byte
#define BQ_DFCLS 0x3E   // DataFlashClass
#define BQ_DFBLK 0x3F   // DataFlashBlock
#define BQ_ADF 0x40     // BlockData 0x40..0x5F
#define BQ_ADF_SIZE 32
#define BQ_DFDCKS 0x60  // BlockDataChecksum: writing it commits the open block
#define BQ_DFDCNTL 0x61 // BlockDataControl: 0x00 selects data-flash block access

// Control subcommands and CONTROL_STATUS bits.
#define BQ_SUBCMD_CONTROL_STATUS 0x0000
#define BQ_SUBCMD_DEVICE_TYPE 0x0001
#define BQ_SUBCMD_SEALED 0x0020
#define BQ_SUBCMD_IT_ENABLE 0x0021
#define BQ_CTRL_STATUS_SS 0x2000  // sealed

// Data-flash subclasses.
#define BQ_SUBCLASS_MFG_INFO 58   // manufacturer information, blocks A and B
#define BQ_SUBCLASS_IT_CONFIG 80  // Impedance Track configuration (gauging parameters)

// The unseal key is a product setting: REG_DWORD "GaugeUnsealKey" under the driver key,
// read at start-up. Without it no unseal is attempted.

// ---------------------------------------------------------------------------------
// HDQ bus client
// ---------------------------------------------------------------------------------
// The first three members are the HDQ driver's direct-call table, filled in answer to
// IOCTL_GET_DIRECT_TABLE (three pointer-sized words); the handle is the open "HDQ1:".
typedef struct _HdqClient {
    DWORD_PTR context;         // passed back to both entry points
    PFN_HDQ_ACCESS pfnWrite;   // writes one gauge register: buffer {address, value}
    PFN_HDQ_ACCESS pfnRead;    // reads one gauge register: buffer {address, value read}
    HANDLE hDevice;
} HdqClient;
#define HDQ_DIRECT_TABLE_SIZE (3 * sizeof(DWORD_PTR))
static_assert(offsetof(HdqClient, context) == 0);
static_assert(offsetof(HdqClient, pfnWrite) == sizeof(DWORD_PTR));
static_assert(offsetof(HdqClient, pfnRead) == 2 * sizeof(DWORD_PTR));
static_assert(offsetof(HdqClient, hDevice) == HDQ_DIRECT_TABLE_SIZE);
static_assert(sizeof(void*) != 4 || HDQ_DIRECT_TABLE_SIZE == 12, "the table is 12 bytes on the target");

// ---------------------------------------------------------------------------------
// Gauge device record (one instance, allocated zero-filled by PackInit)
// ---------------------------------------------------------------------------------
typedef struct _PACK_DEVICE {
    HdqClient* pHdqClient;        // the gauge's bus client; NULL when the bus cannot be opened
    PVOID pAdc;                   // the backup monitor's AdcClient (made and used by it only)
    HANDLE volatile hPollResetEvent;  // auto-reset; set: the poll thread forgets all readings;
                                  // the poll thread runs while this is non-NULL
    BOOL volatile bBattDetected;  // the gauge answered DEVICE_TYPE with 0x0541
    BOOL bBackupValid;            // owned by the backup monitor
    DWORD dwBackupChargeEnable;   // owned by the backup monitor
    BOOL volatile bParamInit;     // the capacity check has passed for this battery
    WORD volatile wBQData[BQIDX_MAX];  // reading cache; BQ_NO_READING marks a slot without one
    DWORD dwFailedReads;          // failed gauge readings in a row (g_csPack)
    // Tick of the last successful bus reading of each index (g_csPack), for the poll
    // thread's pass after a cache reset (PackPollThread).
    DWORD dwReadTick[BQIDX_MAX];
    // Ticks of the last two bus attempts at each index, failed or not, the latest first
    // (g_csPack), and how many there were (up to two): no standard command is read more
    // than PACK_GAUGE_READS_PER_WINDOW times within PACK_GAUGE_WINDOW_MS (PackReadGauge).
    DWORD dwTryTick[BQIDX_MAX][2];
    DWORD dwTries[BQIDX_MAX];
} PACK_DEVICE, *PPACK_DEVICE;

// The gauge answers each standard command at most twice a second. A lost reading (or a
// real 0xFFFF answer) is fetched again on demand, and a reset restarts the poll pass:
// neither may read a command more often.
#define PACK_GAUGE_READS_PER_WINDOW 2
#define PACK_GAUGE_WINDOW_MS 1000

// Failed readings in a row after which the pack counts as gone.
#define PACK_DETECT_LOSS_READS 3


// ---------------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------------
extern CRITICAL_SECTION g_csPack;  // the gauge bus lock

// ---------------------------------------------------------------------------------
// Bus primitives (no lock taken; callers hold g_csPack for multi-step sequences)
// ---------------------------------------------------------------------------------
// One register read; the byte is stored even on failure. Non-zero on success.
BOOL GetData8(HdqClient* pClient, BYTE bAddr, BYTE* pbValue);
// Reads addr then addr + 1 into a little-endian value; stops at the first failure.
// Returns 2 on success, 0 on failure.
DWORD ReadHDQRegisters(HdqClient* pClient, BYTE bAddr, WORD* pwValue);
// One register write. Non-zero on success.
BOOL WriteHDQRegisterList(HdqClient* pClient, BYTE bAddr, BYTE bValue);
// Writes the low byte to addr, then the high byte to addr + 1; stops at the first
// failure. Returns 2 on success, 0 on failure.
DWORD WriteData16(HdqClient* pClient, BYTE bAddr, WORD wValue);

// ---------------------------------------------------------------------------------
// Readings, detection, lifetime
// ---------------------------------------------------------------------------------
// A fresh reading from the gauge, or BQ_NO_READING; does not write the cache. While a
// critical suspend is pending it returns the cached slot without bus traffic.
WORD PackGetRawData(PACK_DEVICE* pPackDev, DWORD dwIndex);
// The cached reading; a slot holding BQ_NO_READING is refilled from the gauge first.
WORD PackGetBQData(PACK_DEVICE* pPackDev, DWORD dwIndex);
// bBattDetected, running detection first when it is FALSE.
BOOL PackDetectBattery(PACK_DEVICE* pPackDev);
// Creates the gauge record, opens the bus, detects the battery and starts the poll
// thread. pBattDev is not used by the gauge. NULL on failure.
PACK_DEVICE* PackInit(PVOID pBattDev);
// Stops the poll thread, closes the bus client and frees the record. NULL does nothing.
void PackDeinit(PACK_DEVICE* pPackDev);

// ---------------------------------------------------------------------------------
// Poll thread and parameter check
// ---------------------------------------------------------------------------------
DWORD PackPollThread(LPVOID pContext);
// Capacity plausibility check; enables Impedance Track when the learned capacity is
// more than a tenth away from the design capacity.
BOOL PackInitParam(PACK_DEVICE* pPackDev);
// The unseal sequence with the configured key. TRUE when the gauge is unsealed.
// The caller holds g_csPack.
BOOL PackUnsealGauge(PACK_DEVICE* pPackDev);
// The reseal sequence. TRUE when the gauge reports sealed. The caller holds g_csPack.
BOOL PackResealGauge(PACK_DEVICE* pPackDev);

// ---------------------------------------------------------------------------------
// Status derivation
// ---------------------------------------------------------------------------------
// Fills the main-battery fields of the power status from the cached readings.
BOOL PackGetBatteryStatusEx2(PACK_DEVICE* pPackDev, PSYSTEM_POWER_STATUS_EX2 pStatus);
// 72-byte battery information.
BOOL PackGetBatteryInfo(PACK_DEVICE* pPackDev, BATTERY_INFO* pInfo);
// 104-byte extended battery information (the handler's fields are left zero).
BOOL PackGetBatteryInfoEx(PACK_DEVICE* pPackDev, BATTERY_INFO_EX* pInfoEx);

// ---------------------------------------------------------------------------------
// Data flash
// ---------------------------------------------------------------------------------
// Opens manufacturer-information block A (0) or B (1) in the given sealed state.
// The caller holds g_csPack.
BOOL Battery_SetManufacturerInfo(PACK_DEVICE* pPackDev, DWORD dwBlock, BOOL bSealed);
// Reads the serial number from block B, else derives it from block A's date code.
BOOL Battery_GetSerialNumber(PACK_DEVICE* pPackDev, BYTE* pBuffer, DWORD dwLimit);
// Writes a serial number of 1 to 31 bytes into block B and verifies it.
BOOL PackWriteSerialNumber(PACK_DEVICE* pPackDev, const BYTE* pText, DWORD dwLength);
// Changes one 16-bit big-endian gauging parameter at offset 0 to 255 of subclass 80.
BOOL PackModifyGaugingParam(PACK_DEVICE* pPackDev, BYTE bOffset, WORD wValue);
// Week of the year of the date at characters 2 to 9 (YYYYMMDD) of a date-code text.
DWORD GetWeekOfYear(const CHAR* pText);
// Decimal value of count characters; 0 when one is not a digit or count <= 0.
DWORD ParseDecimal(const CHAR* pText, int nCount);
