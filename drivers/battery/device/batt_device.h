// The device context shared by the device policy and the chip drivers below it.
//
// One BattDevice exists per driver instance, allocated zero-filled when the policy
// starts and released when it stops. The chip drivers (gauge, charger, backup battery,
// history service) receive it as pBattDev and keep their own records in it.
#pragma once

#include <ceapi.h>

typedef struct _PACK_DEVICE PACK_DEVICE;
typedef struct _CHG_DEVICE CHG_DEVICE;
typedef struct _BATT_SERVICE BATT_SERVICE;

// Power-source state last applied by the battery interface (currBattStatus) and the
// state before the last change (prevBattStatus).
#define BATT_STATUS_NONE 0
#define BATT_STATUS_AC_ONLY 1
#define BATT_STATUS_AC_CHARGING 2
#define BATT_STATUS_USB_CHARGING 3
#define BATT_STATUS_USBH_DISCHARGING 4
#define BATT_STATUS_DISCHARGING 5
#define BATT_STATUS_RESUMED 6
#define BATT_STATUS_FAULT 7
#define BATT_STATUS_UNKNOWN_CHARGER 8

// Charge LED indicator values.
#define LED_OFF 0
#define LED_GREEN 1
#define LED_RED 2
#define LED_ORANGE 3
#define LED_RED_BLINK 4
#define LED_GREEN_RED_TOGGLE 5

// The USB high-power allowance: what a host grants a device configured for high power,
// and the current the policy asks the charger for on such a port, mA.
#define USB_HIGH_POWER_MA 500

typedef struct BattDevice {
    DWORD prevBattStatus;            // BATT_STATUS_* before the last change
    DWORD currBattStatus;            // BATT_STATUS_* last applied by the battery interface
    BOOL bMeasReady;                 // a status evaluation has completed
    DWORD dwBattLevel;               // last signalled level: 1 very low, 2 low, 3 high, 0 none
    PACK_DEVICE* pPackDev;           // gauge record
    CHG_DEVICE* pChgDev;             // charger record (holds the GPIO client)
    HANDLE hLowMainIntrEvent;        // auto-reset, bound to GPIO_NUM_VBAT_nLOW1
    HANDLE hACEvent;                 // manual-reset, pulsed when ACLineStatus changes
    HANDLE hDoorIntrEvent;           // auto-reset, bound to GPIO_NUM_BATT_DOOR
    DWORD dwBattLowThd;              // percent, default 20
    DWORD dwBattCriticalThd;         // percent, default 10
    DWORD dwUsbHiPowerCurrent;       // mA granted for USB charging (USB_HIGH_POWER_MA), 0 disables it
    DWORD dwBackupBattChargingMode;  // non-zero: backup cell charged whatever the source
    DWORD dwWarningLed;              // 1: the charge LED also shows low and critical
    BATT_SERVICE* pBattService;      // history service, NULL when off
    DWORD dwBCDEnable;               // history event mask
    DWORD dwBCDIntervalTime;         // history TIME LOG interval, minutes
    DWORD dwBCDBufferSize;           // history file size, KB
    DWORD dwCriticalSuspend;         // "CriticalSuspend" registry value
    WCHAR szBCDLogFileName[MAX_PATH];
    HANDLE hBCDRegistryChangeEvent;  // change notification on the driver's key
    SYSTEM_POWER_STATUS_EX2 powerStatus;
    BYTE* pDriverGlobals;            // mapped driver-globals area
    DWORD dwSkipMeasCount;           // evaluations after a resume that skip AC-only mode
    BOOL bCriticalSuspend;           // a critical suspend has been issued
    // Worker lifetime. The policy's worker threads run until BatteryPDDDeinitialize sets
    // hPddExitEvent (manual reset); each waits on it beside its own event (and in place
    // of every Sleep), so a worker ends promptly wherever it is. Their handles are kept
    // so that deinitialisation can wait for each before the context goes.
    HANDLE hPddExitEvent;
    HANDLE hBattLowThread;           // BattPDDBattLowThread
    HANDLE hDoorThread;              // BattDoorRemovalThreadProc
    HANDLE hUsbConnThread;           // UsbConnThread
    HANDLE hBattPDDThread;           // BattPDDThread (settings watcher)
    HANDLE hUsbHostThread;           // UsbHostDetectThread (ends its lock-release thread itself)
} BattDevice, *PBattDevice;

// The single device context of the driver (NULL before initialisation).
extern BattDevice* pBattDev;
