// Charger control: the bq2416x switch-mode charger on I2C, the TWL power inputs and the
// charger's STAT line.
//
// The charger record CHG_DEVICE is created by BulkADCInit and kept in the device
// context as pChgDev; it owns the GPIO, TWL and I2C connections that the rest of the
// driver shares.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include "batt_pdd.h"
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

#define BQCHG_STATUS1_FAULT_MASK 0x07
#define BQCHG_STATUS1_FAULT_THERMAL 0x01
#define BQCHG_STATUS1_STAT_MASK 0x70
#define BQCHG_STATUS1_STAT_DONE 0x50
#define BQCHG_STATUS2_IN_MASK 0xC0
#define BQCHG_STATUS2_USB_MASK 0x30
#define BQCHG_STATUS2_OTG_LOCK 0x08
#define BQCHG_STATUS2_BAT_MASK 0x06
#define BQCHG_NTC_TS_MASK 0x06
#define BQCHG_VOLTAGE_VBREG_MASK 0xFC
#define BQCHG_CONTROL_RESET 0x80
#define BQCHG_CONTROL_CHARGE_DISABLE 0x02
#define BQCHG_CONTROL_HZ_MODE 0x01

// Fault kinds collected in dwFaultFlags.
#define CHG_FAULT_THERMAL 0x01
#define CHG_FAULT_TEMPERATURE 0x02
#define CHG_FAULT_IN_SUPPLY 0x04
#define CHG_FAULT_USB_SUPPLY 0x08
#define CHG_FAULT_BATTERY 0x10

// The hardware-conditions byte: wall adapter and VBUS are the source bits.
#define CHG_HW_CONDITION_SOURCES (TWL_HW_COND_CHARGER | TWL_HW_COND_VBUS)

// "Not known yet" / "none known" marker of bCharging, bAcOnline and dwUsbCurrent.
#define CHG_UNKNOWN 0xFF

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
static_assert(offsetof(TwlClient, hDevice) == 7 * sizeof(void*), "seven table words, then the handle");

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
    BOOL bWallCharger;        // a wall charger on the USB input (never detected, see CHGGetChargerState)
    BOOL bUsbHost;            // copy of dwUsbHostVbusOn
    HANDLE hSafetyNotify;     // timed notification of the safety window's end
    DWORD dwSafetyStartSec;   // safety window start, RTC seconds; 0 released
    DWORD dwSafetyHours;      // safety window length; 0 released
    BOOL bSafetyTimeout;      // the safety window has run out
    PACK_DEVICE* pPackDev;    // gauge record
    DWORD chg_state;          // current CHG_STATE_* code
    DWORD dwFaultFlags;       // CHG_FAULT_* found by the last fault decoding
    BOOL bDMPortHost;         // a USB host was detected but not put to use
    BOOL bSuspended;          // system suspend in progress
    BOOL bOtgHost;            // the handheld acts as USB host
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

// TRUE when the low-main-battery line reads "not low" for the board revision.
BOOL CHGBatteryLineAllowsTransfers(CHG_DEVICE* pChgDev);

// State detection.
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
