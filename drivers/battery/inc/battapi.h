// The battery driver's contract with applications and with the device's configuration:
// the requests it answers, the byte-exact records it exchanges, and the registry keys
// and value names it reads and writes. Applications, the simulated handheld and the
// tests use these names; nothing here depends on the driver's internals.
#pragma once

#include <ceapi.h>

// ---------------------------------------------------------------------------------
// Status records: SYSTEM_POWER_STATUS_EX2, of which SYSTEM_POWER_STATUS_EX is the start
// ---------------------------------------------------------------------------------
#define BATT_STATUS_SIZE 56  // SYSTEM_POWER_STATUS_EX2
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == BATT_STATUS_SIZE, "the status record is 56 bytes");
#define BATT_STATUS_EX_SIZE 24  // SYSTEM_POWER_STATUS_EX, the first 24 bytes of the record
static_assert(sizeof(SYSTEM_POWER_STATUS_EX) == BATT_STATUS_EX_SIZE &&
              offsetof(SYSTEM_POWER_STATUS_EX, BackupBatteryFullLifeTime) ==
                  offsetof(SYSTEM_POWER_STATUS_EX2, BackupBatteryFullLifeTime),
              "the short record is the long one's first 24 bytes");

// ---------------------------------------------------------------------------------
// Battery requests of the platform (device type 0x29, functions 0x100-0x105)
// ---------------------------------------------------------------------------------
#define IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX CTL_CODE(FILE_DEVICE_BATTERY, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2 CTL_CODE(FILE_DEVICE_BATTERY, 0x101, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BATTERY_GETLIFETIMEINFO CTL_CODE(FILE_DEVICE_BATTERY, 0x102, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BATTERY_GETLEVELS CTL_CODE(FILE_DEVICE_BATTERY, 0x103, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION \
    CTL_CODE(FILE_DEVICE_BATTERY, 0x104, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_BATTERY_NOTIFYOFTIMECHANGE CTL_CODE(FILE_DEVICE_BATTERY, 0x105, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Reply of IOCTL_BATTERY_GETLIFETIMEINFO.
typedef struct _BatteryLifetimeInfo {
    SYSTEMTIME stLastChange;   // time of the last status change, local time
    DWORD dwUsageMs;           // on battery since the last change, run in progress included
    DWORD dwPreviousUsageMs;   // on battery before the last change
} BatteryLifetimeInfo;
static_assert(sizeof(BatteryLifetimeInfo) == 24, "BatteryLifetimeInfo is 24 bytes");
static_assert(offsetof(BatteryLifetimeInfo, stLastChange) == 0);
static_assert(offsetof(BatteryLifetimeInfo, dwUsageMs) == 16);
static_assert(offsetof(BatteryLifetimeInfo, dwPreviousUsageMs) == 20);

// ---------------------------------------------------------------------------------
// The device policy's vendor requests: battery device type, buffered, any access,
// functions 0x803 to 0x80E (0x808 unused). They reach the policy through the frame's
// IOControl, which forwards every code it does not serve itself.
// ---------------------------------------------------------------------------------
#define BATT_PDD_CTL_CODE(fn) CTL_CODE(FILE_DEVICE_BATTERY, (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)

// In: 32-bit mode (4 bytes). Backup-battery charging on (non-zero) or off.
#define BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED BATT_PDD_CTL_CODE(0x803)
// In: 32-bit mode (4 bytes). USB high-power charging on (1) or off (0).
#define BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED BATT_PDD_CTL_CODE(0x804)
// Out: BATTERY_THRESHOLDS (4 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD BATT_PDD_CTL_CODE(0x805)
// In: BATTERY_THRESHOLDS (4 bytes); persisted.
#define BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD BATT_PDD_CTL_CODE(0x806)
// Out: BATTERY_INFO (72 bytes) or BATTERY_INFO_EX (104 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_INFO BATT_PDD_CTL_CODE(0x807)
// Function 0x808 is not served: it is answered as an unknown request.
#define BATTERY_PDD_IOCTL_UNUSED BATT_PDD_CTL_CODE(0x808)
// Out: the warning-LED switch (4 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR BATT_PDD_CTL_CODE(0x809)
// In: the warning-LED switch (4 bytes); persisted.
#define BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR BATT_PDD_CTL_CODE(0x80A)
// No buffers: drives GPIO line 172 high.
#define BATTERY_PDD_IOCTL_SET_LINE172_HIGH BATT_PDD_CTL_CODE(0x80B)
// Out: the battery serial number (any non-zero length).
#define BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER BATT_PDD_CTL_CODE(0x80C)
// In: the battery serial number (any non-zero length).
#define BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER BATT_PDD_CTL_CODE(0x80D)
// In: parameter selector in the low 8 bits of a 32-bit word (at least 4 bytes).
// Out: the new 16-bit value, read from this buffer (at least 2 bytes); nothing is returned.
#define BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM BATT_PDD_CTL_CODE(0x80E)

// The platform's process notification to drivers; answered as a success.
#ifndef IOCTL_PSL_NOTIFY
#define IOCTL_PSL_NOTIFY 0x010303FF
#endif

// Low and critical thresholds in percent, as the threshold requests exchange them.
typedef struct _BATTERY_THRESHOLDS {
    WORD wLow;
    WORD wCritical;
} BATTERY_THRESHOLDS;
static_assert(sizeof(BATTERY_THRESHOLDS) == 4 && offsetof(BATTERY_THRESHOLDS, wCritical) == 2);

// Reply of BATTERY_PDD_IOCTL_GET_BATTERY_INFO with a 72-byte buffer.
typedef struct _BATTERY_INFO {
    DWORD dwFullAvailableCapacity;  // FullAvailableCapacity, mAh
    BYTE reserved[68];
} BATTERY_INFO, *PBATTERY_INFO;
static_assert(sizeof(BATTERY_INFO) == 72, "BATTERY_INFO is 72 bytes");
static_assert(offsetof(BATTERY_INFO, reserved) == 4);

// Reply of BATTERY_PDD_IOCTL_GET_BATTERY_INFO with a buffer of 104 bytes or more.
typedef struct _BATTERY_INFO_EX {
    BYTE bACLineStatus;              // filled by the vendor request handler
    BYTE bBatteryFlag;               // filled by the vendor request handler
    BYTE reserved1[2];
    DWORD dwFaultReason;             // filled by the vendor request handler
    CHAR szBattName[16];             // "BQ27541" for a bq27541, else empty
    CHAR szSerialNumber[32];         // from the manufacturer information
    BYTE bSealed;                    // 1 when the gauge is sealed
    BYTE reserved2;
    WORD wVoltage;                   // mV
    WORD wCurrent;                   // magnitude of AverageCurrent, mA
    WORD wRemainingCapacity;         // mAh, limited to wBatteryFullCapacity
    WORD wBatteryFullCapacity;       // DesignCapacity, mAh
    BYTE reserved3[2];
    DWORD dwEstimatedTime;           // TimeToEmpty, minutes; 0xFFFF when not discharging
    DWORD dwEstimatedChargingTime;   // TimeToFull, minutes; 0xFFFF when TimeToEmpty is valid
    BYTE reserved4[24];
    BYTE bBackupBatteryFlag;         // filled by the vendor request handler
    CHAR cInfoTag;                   // filled by the vendor request handler ('N')
    WORD wBackupBatteryVoltage;      // filled by the vendor request handler
} BATTERY_INFO_EX, *PBATTERY_INFO_EX;
static_assert(sizeof(BATTERY_INFO_EX) == 104, "BATTERY_INFO_EX is 104 bytes");
static_assert(offsetof(BATTERY_INFO_EX, bACLineStatus) == 0);
static_assert(offsetof(BATTERY_INFO_EX, bBatteryFlag) == 1);
static_assert(offsetof(BATTERY_INFO_EX, dwFaultReason) == 4);
static_assert(offsetof(BATTERY_INFO_EX, szBattName) == 8);
static_assert(offsetof(BATTERY_INFO_EX, szSerialNumber) == 24);
static_assert(offsetof(BATTERY_INFO_EX, bSealed) == 56);
static_assert(offsetof(BATTERY_INFO_EX, wVoltage) == 58);
static_assert(offsetof(BATTERY_INFO_EX, wCurrent) == 60);
static_assert(offsetof(BATTERY_INFO_EX, wRemainingCapacity) == 62);
static_assert(offsetof(BATTERY_INFO_EX, wBatteryFullCapacity) == 64);
static_assert(offsetof(BATTERY_INFO_EX, dwEstimatedTime) == 68);
static_assert(offsetof(BATTERY_INFO_EX, dwEstimatedChargingTime) == 72);
static_assert(offsetof(BATTERY_INFO_EX, reserved4) == 76);
static_assert(offsetof(BATTERY_INFO_EX, bBackupBatteryFlag) == 100);
static_assert(offsetof(BATTERY_INFO_EX, cInfoTag) == 101);
static_assert(offsetof(BATTERY_INFO_EX, wBackupBatteryVoltage) == 102);

// ---------------------------------------------------------------------------------
// Registry: the driver's key below HKEY_LOCAL_MACHINE and its values (all REG_DWORD
// unless said otherwise)
// ---------------------------------------------------------------------------------
#define BATT_DRIVER_KEY TEXT("Drivers\\BuiltIn\\Battery")

// Read by the frame when it starts.
#define BATT_REG_POLL_PRIORITY TEXT("PollPriority256")   // poll thread priority, 0-255
#define BATT_REG_POLL_INTERVAL TEXT("PollInterval")      // ms between status evaluations
#define BATT_REG_PDD_BUFFER_SIZE TEXT("PddBufferSize")   // bytes of the status buffers
// Read by the device policy when it starts.
#define BATT_REG_DEBUG_ZONE TEXT("DebugZone")            // debug zone mask
#define BATT_REG_CRITICAL_SUSPEND TEXT("CriticalSuspend")
#define BATT_REG_LOW_THRESHOLD TEXT("BattLowThd")        // percent; written by the threshold request
#define BATT_REG_CRITICAL_THRESHOLD TEXT("BattCriticalThd")  // percent; likewise
#define BATT_REG_WARNING_LED TEXT("BatteryWarningLEDIndicator")  // written by the LED request
#define BATT_REG_USB_HIPOWER TEXT("USBHiPowerMode")
#define BATT_REG_BACKUP_CHARGING TEXT("BackupBattChargingMode")
#define BATT_REG_SKIP_MEAS_AFTER_RESUME TEXT("SkipMeasAfterResumeTime")
#define BATT_REG_SPEED_FLOOR TEXT("SpeedFloor")        // processor speed floor while charging
#define BATT_REG_GAUGE_UNSEAL_KEY TEXT("GaugeUnsealKey")  // the gauge's unseal key
#define BATT_REG_FAULT_REASON TEXT("FaultReason")         // REG_BINARY: charger registers at a fault

// The history service's settings, under the power control panel's key.
#define BATT_HISTORY_KEY TEXT("ControlPanel\\Power")
#define BATT_REG_BCD_ENABLE TEXT("BCDEnable")              // event mask
#define BATT_REG_BCD_INTERVAL TEXT("BCDIntervalTime")      // TIME LOG interval, minutes
#define BATT_REG_BCD_BUFFER_SIZE TEXT("BCDBufferSize")     // file size, KB
#define BATT_REG_BCD_LOG_FILE_NAME TEXT("BCDLogFileName")  // REG_SZ: the history file's path
#define BATT_LOG_DEFAULT_FILE TEXT("\\Temp\\BatteryLogFile.txt")  // the history file when the value is missing
