// Charger control: the bq2416x switch-mode charger on I2C, the TWL power inputs and the
// charger's STAT line.
//
// The charger record CHG_DEVICE is created by BulkADCInit and kept in the device
// context as pChgDev; it owns the GPIO, TWL and I2C connections that the rest of the
// driver shares.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include "batt_device.h"
#include "gpio_client.h"

// ---------------------------------------------------------------------------------
// Charger state codes (chg_state holds exactly one)
// ---------------------------------------------------------------------------------
#define CHG_STATE_DISCHARGING 0x000
#define CHG_STATE_USB_HOST 0x001
#define CHG_STATE_AC 0x002
#define CHG_STATE_USB 0x004
#define CHG_STATE_AC_ONLY 0x008
#define CHG_STATE_EOC 0x010
#define CHG_STATE_WALL_CHARGER 0x020
#define CHG_STATE_FAULT 0x080
#define CHG_STATE_UNKNOWN_CHARGER 0x100

// ---------------------------------------------------------------------------------
// bq2416x registers as this driver uses them
// ---------------------------------------------------------------------------------
#define BQCHG_STATUS1 0
#define BQCHG_STATUS2 1
#define BQCHG_CONTROL 2
#define BQCHG_VOLTAGE 3
#define BQCHG_REVISION 4
#define BQCHG_FC_CURRENT 5
#define BQCHG_VOLTAGE_DDPM 6
#define BQCHG_NTC_MONITOR 7
#define BQCHG_REGISTER_COUNT 8

// BQCHG_STATUS1: bits 6-4 charge status, bits 2-0 fault code.
#define BQCHG_STATUS1_STAT_SHIFT 4
#define BQCHG_STATUS1_STAT_MASK (0x07 << BQCHG_STATUS1_STAT_SHIFT)
#define BQCHG_STATUS1_STAT_DONE (0x05 << BQCHG_STATUS1_STAT_SHIFT)
#define BQCHG_STATUS1_FAULT_MASK 0x07
#define BQCHG_STATUS1_FAULT_THERMAL 0x01
static_assert(BQCHG_STATUS1_STAT_MASK == 0x70 && BQCHG_STATUS1_STAT_DONE == 0x50, "charge done is 0x50 under 0x70");

// BQCHG_STATUS2: bits 7-6 IN supply state, bits 5-4 USB supply state (both coded as
// BQCHG_SUPPLY_*), bit 3 OTG_LOCK, bits 2-1 battery state (BQCHG_BAT_*).
#define BQCHG_SUPPLY_OVP 0x01   // over-voltage
#define BQCHG_SUPPLY_WEAK 0x02  // weak source
#define BQCHG_SUPPLY_UVLO 0x03  // input below its under-voltage lockout
#define BQCHG_STATUS2_IN_SHIFT 6
#define BQCHG_STATUS2_IN(state) ((state) << BQCHG_STATUS2_IN_SHIFT)
#define BQCHG_STATUS2_IN_MASK BQCHG_STATUS2_IN(0x03)
#define BQCHG_STATUS2_USB_SHIFT 4
#define BQCHG_STATUS2_USB(state) ((state) << BQCHG_STATUS2_USB_SHIFT)
#define BQCHG_STATUS2_USB_MASK BQCHG_STATUS2_USB(0x03)
#define BQCHG_STATUS2_OTG_LOCK 0x08
#define BQCHG_BAT_OVP 0x01     // battery over-voltage
#define BQCHG_BAT_ABSENT 0x02  // battery not present
#define BQCHG_BAT_NA 0x03      // no meaning given
#define BQCHG_STATUS2_BAT_SHIFT 1
#define BQCHG_STATUS2_BAT(state) ((state) << BQCHG_STATUS2_BAT_SHIFT)
#define BQCHG_STATUS2_BAT_MASK BQCHG_STATUS2_BAT(0x03)
static_assert(BQCHG_STATUS2_IN_MASK == 0xC0 && BQCHG_STATUS2_IN(BQCHG_SUPPLY_OVP) == 0x40 &&
                  BQCHG_STATUS2_IN(BQCHG_SUPPLY_WEAK) == 0x80 && BQCHG_STATUS2_IN(BQCHG_SUPPLY_UVLO) == 0xC0,
              "IN supply states");
static_assert(BQCHG_STATUS2_USB_MASK == 0x30 && BQCHG_STATUS2_USB(BQCHG_SUPPLY_OVP) == 0x10 &&
                  BQCHG_STATUS2_USB(BQCHG_SUPPLY_WEAK) == 0x20 && BQCHG_STATUS2_USB(BQCHG_SUPPLY_UVLO) == 0x30,
              "USB supply states");
static_assert(BQCHG_STATUS2_BAT_MASK == 0x06 && BQCHG_STATUS2_BAT(BQCHG_BAT_OVP) == 0x02 &&
                  BQCHG_STATUS2_BAT(BQCHG_BAT_ABSENT) == 0x04 && BQCHG_STATUS2_BAT(BQCHG_BAT_NA) == 0x06,
              "battery states");

// BQCHG_CONTROL: bit 7 register reset, bits 6-4 input current limit of the USB input,
// bit 3 STAT output enable, bit 2 charge termination enable, bit 1 charge disable,
// bit 0 high-impedance mode.
#define BQCHG_CONTROL_RESET 0x80
#define BQCHG_CONTROL_IUSB_SHIFT 4
#define BQCHG_CONTROL_IUSB_100MA (0x00 << BQCHG_CONTROL_IUSB_SHIFT)
#define BQCHG_CONTROL_IUSB_500MA (0x02 << BQCHG_CONTROL_IUSB_SHIFT)
#define BQCHG_CONTROL_IUSB_1500MA (0x05 << BQCHG_CONTROL_IUSB_SHIFT)
#define BQCHG_CONTROL_IUSB_MASK (0x07 << BQCHG_CONTROL_IUSB_SHIFT)
#define BQCHG_CONTROL_STAT_ENABLE 0x08
#define BQCHG_CONTROL_TERM_ENABLE 0x04
#define BQCHG_CONTROL_CHARGE_DISABLE 0x02
#define BQCHG_CONTROL_HZ_MODE 0x01

// BQCHG_VOLTAGE: bits 7-2 battery regulation voltage (3.50 V plus 20 mV a step), bit 1
// IN input limit (0: 1.5 A, 1: 2.5 A).
#define BQCHG_VOLTAGE_VBREG_SHIFT 2
#define BQCHG_VOLTAGE_VBREG_MASK (0x3F << BQCHG_VOLTAGE_VBREG_SHIFT)
#define BQCHG_VOLTAGE_VBREG_MV(mv) ((((mv) - 3500) / 20) << BQCHG_VOLTAGE_VBREG_SHIFT)
#define BQCHG_VOLTAGE_IN_1500MA 0x00
#define BQCHG_VOLTAGE_IN_2500MA 0x02
// Bit 0: D+/D- detection. Written as 1 with VBUS present, the chip checks the USB data
// lines, clears the bit and leaves its finding in BQCHG_CONTROL's USB input limit:
// 1500 mA for a dedicated charging port (D+ shorted to D-), 100 mA for anything else.
#define BQCHG_VOLTAGE_DPDM_EN 0x01

// BQCHG_FC_CURRENT: bits 7-3 fast-charge current (550 mA plus 75 mA a step), bits 2-0
// termination current (50 mA plus 50 mA a step).
#define BQCHG_FC_ICHRG_SHIFT 3
#define BQCHG_FC_ICHRG_MA(ma) ((((ma) - 550) / 75) << BQCHG_FC_ICHRG_SHIFT)
#define BQCHG_FC_ITERM_MA(ma) (((ma) - 50) / 50)

// BQCHG_NTC_MONITOR: bit 3 temperature sense enable, bits 2-1 temperature state.
#define BQCHG_NTC_TS_ENABLE 0x08
#define BQCHG_TS_COLD_HOT 0x01  // below TCOLD or above THOT: charging suspended
#define BQCHG_TS_COOL 0x02      // between TCOLD and TCOOL: charge current halved
#define BQCHG_TS_WARM 0x03      // between TWARM and THOT: charge voltage 140 mV lower
#define BQCHG_NTC_TS_SHIFT 1
#define BQCHG_NTC_TS(state) ((state) << BQCHG_NTC_TS_SHIFT)
#define BQCHG_NTC_TS_MASK BQCHG_NTC_TS(0x03)
static_assert(BQCHG_NTC_TS_MASK == 0x06 && BQCHG_NTC_TS(BQCHG_TS_COLD_HOT) == 0x02 &&
                  BQCHG_NTC_TS(BQCHG_TS_COOL) == 0x04 && BQCHG_NTC_TS(BQCHG_TS_WARM) == 0x06,
              "temperature states");

// ---------------------------------------------------------------------------------
// The values the driver writes, composed from the fields above
// ---------------------------------------------------------------------------------
// BQCHG_CONTROL, named input limit / STAT output / termination / charging.
#define BQCHG_CTRL_100MA_STAT_NOTERM_OFF \
    (BQCHG_CONTROL_IUSB_100MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_100MA_STAT_TERM_ON (BQCHG_CONTROL_IUSB_100MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_TERM_ENABLE)
#define BQCHG_CTRL_100MA_STAT_TERM_OFF \
    (BQCHG_CONTROL_IUSB_100MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_TERM_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_500MA_STAT_NOTERM_ON (BQCHG_CONTROL_IUSB_500MA | BQCHG_CONTROL_STAT_ENABLE)
#define BQCHG_CTRL_500MA_STAT_NOTERM_OFF \
    (BQCHG_CONTROL_IUSB_500MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_500MA_STAT_TERM_ON (BQCHG_CONTROL_IUSB_500MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_TERM_ENABLE)
#define BQCHG_CTRL_1500MA_STAT_NOTERM_ON (BQCHG_CONTROL_IUSB_1500MA | BQCHG_CONTROL_STAT_ENABLE)
#define BQCHG_CTRL_1500MA_STAT_NOTERM_OFF \
    (BQCHG_CONTROL_IUSB_1500MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_1500MA_STAT_TERM_ON \
    (BQCHG_CONTROL_IUSB_1500MA | BQCHG_CONTROL_STAT_ENABLE | BQCHG_CONTROL_TERM_ENABLE)
// The safe settings of the fault handling: STAT off, termination on, charging off.
#define BQCHG_CTRL_SAFE_100MA (BQCHG_CONTROL_IUSB_100MA | BQCHG_CONTROL_TERM_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_SAFE_500MA (BQCHG_CONTROL_IUSB_500MA | BQCHG_CONTROL_TERM_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
#define BQCHG_CTRL_SAFE_1500MA (BQCHG_CONTROL_IUSB_1500MA | BQCHG_CONTROL_TERM_ENABLE | BQCHG_CONTROL_CHARGE_DISABLE)
static_assert(BQCHG_CTRL_100MA_STAT_NOTERM_OFF == 0x0A, "USB host port, suspend, no allowance");
static_assert(BQCHG_CTRL_100MA_STAT_TERM_ON == 0x0C, "wall adapter charging");
static_assert(BQCHG_CTRL_100MA_STAT_TERM_OFF == 0x0E, "USB allowance 100 mA or unknown");
static_assert(BQCHG_CTRL_500MA_STAT_NOTERM_ON == 0x28, "external power without battery");
static_assert(BQCHG_CTRL_500MA_STAT_NOTERM_OFF == 0x2A, "USB device not ready, unknown charger");
static_assert(BQCHG_CTRL_500MA_STAT_TERM_ON == 0x2C, "USB charging at 500 mA");
static_assert(BQCHG_CTRL_1500MA_STAT_NOTERM_ON == 0x58, "external power without battery, wall charger on USB");
static_assert(BQCHG_CTRL_1500MA_STAT_NOTERM_OFF == 0x5A, "unknown charger, discharging");
static_assert(BQCHG_CTRL_1500MA_STAT_TERM_ON == 0x5C, "USB charging at 1500 mA");
static_assert(BQCHG_CTRL_SAFE_100MA == 0x06, "fault, USB allowance not 500 mA");
static_assert(BQCHG_CTRL_SAFE_500MA == 0x26, "fault, USB allowance 500 mA");
static_assert(BQCHG_CTRL_SAFE_1500MA == 0x56, "fault, wall charger on USB");

// BQCHG_STATUS2: OTG_LOCK set (BQCHG_STATUS2_OTG_LOCK alone), or everything clear.
#define BQCHG_STATUS2_CLEAR 0x00
static_assert(BQCHG_STATUS2_OTG_LOCK == 0x08, "OTG_LOCK alone");

// BQCHG_VOLTAGE: 4.20 V regulation with the IN input limited to 2.5 A or 1.5 A.
#define BQCHG_VOLT_420_IN_2500MA (BQCHG_VOLTAGE_VBREG_MV(4200) | BQCHG_VOLTAGE_IN_2500MA)
#define BQCHG_VOLT_420_IN_1500MA (BQCHG_VOLTAGE_VBREG_MV(4200) | BQCHG_VOLTAGE_IN_1500MA)
static_assert(BQCHG_VOLT_420_IN_2500MA == 0x8E, "4.20 V, IN 2.5 A");
static_assert(BQCHG_VOLT_420_IN_1500MA == 0x8C, "4.20 V, IN 1.5 A");

// BQCHG_FC_CURRENT: fast-charge and termination current on the wall adapter, on USB,
// and for a wall charger on the USB input.
#define BQCHG_FC_WALL (BQCHG_FC_ICHRG_MA(1300) | BQCHG_FC_ITERM_MA(150))
#define BQCHG_FC_USB (BQCHG_FC_ICHRG_MA(1075) | BQCHG_FC_ITERM_MA(50))
#define BQCHG_FC_WALL_CHARGER (BQCHG_FC_ICHRG_MA(1075) | BQCHG_FC_ITERM_MA(100))
static_assert(BQCHG_FC_WALL == 0x52, "1300 mA, termination 150 mA");
static_assert(BQCHG_FC_USB == 0x38, "1075 mA, termination 50 mA");
static_assert(BQCHG_FC_WALL_CHARGER == 0x39, "1075 mA, termination 100 mA");

// BQCHG_VOLTAGE_DDPM and BQCHG_NTC_MONITOR.
#define BQCHG_DDPM_VALUE 0x00
#define BQCHG_NTC_VALUE BQCHG_NTC_TS_ENABLE
static_assert(BQCHG_NTC_VALUE == 0x08, "temperature sense on, all else 0");

// Fault kinds collected in dwFaultFlags.
#define CHG_FAULT_THERMAL 0x01
#define CHG_FAULT_TEMPERATURE 0x02
#define CHG_FAULT_IN_SUPPLY 0x04
#define CHG_FAULT_USB_SUPPLY 0x08
#define CHG_FAULT_BATTERY 0x10

// The hardware-conditions byte: wall adapter and VBUS are the source bits.
#define CHG_HW_CONDITION_SOURCES (TWL_HW_COND_CHARGER | TWL_HW_COND_VBUS)

// dwUsbChargerCheck: not looked at yet for this VBUS, a dedicated charger, no charger.
#define CHG_USB_CHARGER_UNCHECKED 0
#define CHG_USB_CHARGER_FOUND 1
#define CHG_USB_CHARGER_NONE 2

// "Not known yet" / "none known" marker of bCharging, bAcOnline and dwUsbCurrent.
#define CHG_UNKNOWN 0xFF

// A gauge silent for longer than this is taken for a pack that was changed, ms.
#define CHG_PACK_DROPOUT_MAX_MS (10 * 60 * 1000)

// Charging safety windows, hours.
#define CHG_SAFETY_HOURS_AC 6
#define CHG_SAFETY_HOURS_OTHER 12

// ---------------------------------------------------------------------------------
// TWL client
// ---------------------------------------------------------------------------------
typedef struct _TwlClient {
    DWORD_PTR context;                     // first word of the direct-call table
    PFN_TWL_READ pfnRead;
    PFN_TWL_WRITE pfnWrite;
    PFN_TWL_BIND_EVENT pfnBindEvent;
    DWORD_PTR pfnReserved;                 // fourth entry, not used
    PFN_TWL_ENABLE_INTR pfnEnableIntr;
    PFN_TWL_SET_INTR_FLAG pfnSetIntrFlag;
    HANDLE hDevice;                        // the open "TWL1:"
    DWORD dwLastSeekAddr;                  // register the device was last positioned at
    // Positioning and transfer through the file interface are one step under this lock,
    // so that two threads using different registers never read or write the wrong one.
    CRITICAL_SECTION csAccess;
} TwlClient;
static_assert(offsetof(TwlClient, pfnRead) == sizeof(void*) && offsetof(TwlClient, pfnReserved) == 4 * sizeof(void*) &&
              offsetof(TwlClient, pfnSetIntrFlag) == 6 * sizeof(void*));
static_assert(offsetof(TwlClient, hDevice) == 7 * sizeof(void*), "seven table words, then the handle");
static_assert(sizeof(void*) != 4 || offsetof(TwlClient, hDevice) == 28, "the table is 28 bytes on the target");

TwlClient* TwlOpen(void);
void TwlClose(TwlClient* pTwl);
DWORD TwlRead(TwlClient* pTwl, DWORD dwAddress, void* pBuffer, DWORD dwSize);
BOOL TwlWrite(TwlClient* pTwl, DWORD dwAddress, const void* pBuffer, DWORD dwSize);
BOOL TwlBindEvent(TwlClient* pTwl, DWORD dwIntrId, HANDLE hEvent);
BOOL TwlEnableIntr(TwlClient* pTwl, DWORD dwIntrId, DWORD dwValue);
BOOL TwlSetIntrFlag(TwlClient* pTwl, DWORD dwIntrId, DWORD dwValue);

// ---------------------------------------------------------------------------------
// Charger device record
// ---------------------------------------------------------------------------------
typedef struct _CHG_DEVICE {
    TwlClient* hTwl;
    GioClient* hGpio;
    HANDLE hI2C;
    HANDLE hAcOnEvent;        // "BackLightAcLineStatusOnEvent", manual reset
    HANDLE hAcOffEvent;       // "BackLightAcLineStatusOffEvent", manual reset
    HANDLE hStatIntrEvent;    // STAT line interrupt, or a re-check request
    HANDLE hPwrIntrEvent;     // TWL POWER interrupt
    DWORD dwChgStartSec;      // RTC seconds when charging last began
    DWORD dwChgStopSec;       // RTC seconds when charging last stopped
    DWORD dwUsbCurrent;       // USB allowance in mA as last set; CHG_UNKNOWN none known
    DWORD bCharging;          // STAT line: 1 charging, 0 not, CHG_UNKNOWN not yet known
    DWORD bAcOnline;          // last announcement: 1, 0, CHG_UNKNOWN not yet announced
    BOOL bWallCharger;        // a wall charger on the USB input (see CHGDetectUsbCharger)
    BOOL bUsbHost;            // copy of dwUsbHostVbusOn
    HANDLE hSafetyNotify;     // timed notification of the safety window's end
    DWORD dwSafetyStartSec;   // safety window start, RTC seconds; 0 released
    DWORD dwSafetyHours;      // safety window length; 0 released
    BOOL bSafetyTimeout;      // the safety window has run out
    PACK_DEVICE* pPackDev;    // gauge record
    DWORD chg_state;          // current CHG_STATE_* code
    // What the last successful reads found; a failed read keeps these. Before any
    // successful read they hold what a failed read gave: no source, a level of 0.
    DWORD dwSourceState;      // CHGGetChargerState's result from the hardware-conditions byte
    volatile LONG lLowLineLevel;  // level of the low-main-battery line (read by several threads)
    DWORD dwFaultFlags;       // CHG_FAULT_* found by the last fault decoding
    // The charger's status byte as the state update last read it, with the source state
    // it was read under, and its regulation-voltage register as last read for the
    // charge-done test (valid once a read succeeded): a lost read of either keeps these.
    BYTE bLastStatus1;
    BOOL bLastStatus1Valid;
    DWORD dwLastStatus1Source;
    BYTE bLastVoltage;
    BOOL bLastVoltageValid;
    BOOL bDMPortHost;         // a USB host was detected but not put to use
    BOOL bSuspended;          // system suspend in progress
    BOOL bOtgHost;            // the handheld acts as USB host
    // What the D+/D- detection found for the VBUS now present (CHG_USB_CHARGER_*).
    DWORD dwUsbChargerCheck;
    // The gauge has stopped answering (see CHGUpdateStatus): since dwPackLostTick; a
    // sign that the pack itself was changed meanwhile (the charger saw no battery, the
    // door was opened) in bPackChanged. bDoorSeenOpen is set by every reading of an
    // open battery door.
    // The safety window of a charge on a PC that stopped while the PC stays connected
    // (its bus suspended): a charge that resumes on the same connection continues it.
    DWORD dwKeptSafetyStartSec;
    DWORD dwKeptSafetyHours;
    BOOL bPackLost;
    DWORD dwPackLostTick;
    BOOL bPackChanged;
    volatile LONG bDoorSeenOpen;
    // Thread bookkeeping, so that teardown can stop both interrupt threads before the
    // record goes away.
    HANDLE hACThread;
    HANDLE hChangedThread;
    volatile LONG bExitThreads;
} CHG_DEVICE, *PCHG_DEVICE;

// The lock held for the whole of CHGUpdateStatus.
extern CRITICAL_SECTION g_csCharger;

// Bus access with the low-battery gate; one register per call.
DWORD ChgBusRead(CHG_DEVICE* pChgDev, DWORD dwReg, BYTE* pBuffer, DWORD dwCount);
DWORD ChgBusWrite(CHG_DEVICE* pChgDev, DWORD dwReg, const BYTE* pBuffer, DWORD dwCount);
// One register: the value read (0 when the transfer failed or was gated), or one write.
BYTE ChgReadReg(CHG_DEVICE* pChgDev, DWORD dwReg);
void ChgWriteReg(CHG_DEVICE* pChgDev, DWORD dwReg, BYTE bValue);
void CHGDumpRegisters(CHG_DEVICE* pChgDev);

// The level of the low-main-battery line; the level last read when this read fails.
DWORD CHGReadLowBatteryLine(CHG_DEVICE* pChgDev);
// TRUE when the low-main-battery line reads "not low" for the board revision.
BOOL CHGBatteryLineAllowsTransfers(CHG_DEVICE* pChgDev);

// State detection.
BOOL CHGDetectUsbCharger(CHG_DEVICE* pChgDev);
DWORD CHGGetChargerState(BattDevice* pBattDev);
DWORD CHGUpdateStatus(BattDevice* pBattDev);

// Charge modes.
BOOL CHGChargeDone(CHG_DEVICE* pChgDev, BYTE status1);
BOOL CHGSetACCharging(CHG_DEVICE* pChgDev);
BOOL CHGSetUsbCharging(CHG_DEVICE* pChgDev, DWORD dwCurrentLimit);
BOOL CHGSetAcOnly(CHG_DEVICE* pChgDev);
BOOL CHGSetUnknownCharger(CHG_DEVICE* pChgDev);
BOOL CHGSetDischarging(CHG_DEVICE* pChgDev);
BOOL CHGSetUSBHDischarging(CHG_DEVICE* pChgDev);
BOOL CHGSetSuspend(BattDevice* pBattDev);
BOOL CHGSetResume(BattDevice* pBattDev);

// Faults.
void CHGHandleFault(CHG_DEVICE* pChgDev, BYTE status1);
void CHGSaveFaultToRegistry(const BYTE* pRegs);

// Safety timer and external-power announcements.
BOOL SafetyTimerSet(CHG_DEVICE* pChgDev, DWORD charging);
// The RTC seconds to record as a safety window's start for a clock reading of dwNow. A
// start of 0 reads as "released", so a clock that reads 0 (an RTC that lost its time)
// starts the window at 1 instead of disabling it.
DWORD CHGSafetyStartFromRtc(DWORD dwNow);
void CHGNotifyAcPower(CHG_DEVICE* pChgDev);

// Start-up, interrupt threads and teardown.
BOOL BulkADCInit(BattDevice* pBattDev);
void BulkADCDeInit(CHG_DEVICE* pChgDev);
DWORD CHGACThread(LPVOID pParam);
DWORD CHGChangedThread(LPVOID pParam);

// ---------------------------------------------------------------------------------
// Charging periods: safety-timer supervision and event-log records
// ---------------------------------------------------------------------------------
// Charging safety-timer supervision, run by the status evaluation while external power
// is online and a battery is detected.
void CheckSafetyTimer(BattDevice* pBattDev);

// Event-log record of a charging period (identifier 0xEA start, 0xEB stop).
void BattCeLogEvent(DWORD dwEventId, DWORD dwValue);

// Check word of a 16-byte event-log record (the last four bytes are taken as 0).
DWORD BattCeLogCheckWord(const BYTE* pRecord);

#define BATT_CELOG_CHARGE_START 0xEA
#define BATT_CELOG_CHARGE_STOP 0xEB
