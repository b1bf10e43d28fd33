// The board support package's published interfaces to its stream drivers, as the
// battery driver uses them: request codes, interface identifiers of the direct-call
// tables, the entry-point signatures in those tables, line numbers and register
// addresses. Shared by the driver and by the simulated board, which implements them.
//
// Direct-call tables are arrays of pointer-sized words: a context followed by entry
// points (4 bytes each on the 32-bit target, 8 on this host). Every entry takes the
// context as its first argument.
#pragma once

#include "ceapi.h"

// The request every board driver answers with its direct-call table: in, the interface
// identifier (16 bytes); out, the table.
#define IOCTL_GET_DIRECT_TABLE 0x00220400


// ---------------------------------------------------------------------------------
// Interface identifiers (16 bytes, usual GUID layout), answered by IOCTL_GET_DIRECT_TABLE
// ---------------------------------------------------------------------------------
// {A0272611-DEA0-4678-AE62-65615B7D53AA}
static constexpr GUID BSP_GPIO_GUID = {0xA0272611, 0xDEA0, 0x4678, {0xAE, 0x62, 0x65, 0x61, 0x5B, 0x7D, 0x53, 0xAA}};
// {DEF0A04B-B967-43DB-959E-D9FC6225CDEB}
static constexpr GUID BSP_TWL_GUID = {0xDEF0A04B, 0xB967, 0x43DB, {0x95, 0x9E, 0xD9, 0xFC, 0x62, 0x25, 0xCD, 0xEB}};
// {E61CA799-8EF5-41E3-8237-2BD8879BA4AF}
static constexpr GUID BSP_ADC_GUID = {0xE61CA799, 0x8EF5, 0x41E3, {0x82, 0x37, 0x2B, 0xD8, 0x87, 0x9B, 0xA4, 0xAF}};
// {8D6EC8E0-A631-4BDC-BCB3-CC5BBB9B624A}
static constexpr GUID BSP_HDQ_GUID = {0x8D6EC8E0, 0xA631, 0x4BDC, {0xBC, 0xB3, 0xCC, 0x5B, 0xBB, 0x9B, 0x62, 0x4A}};

// ---------------------------------------------------------------------------------
// GPIO driver "GIO1:": table of a context and fourteen entries (15 words)
// ---------------------------------------------------------------------------------
#define GIO_IOCTL_DRIVE_HIGH 0x00220C00
#define GIO_IOCTL_DRIVE_LOW 0x00220C04
#define GIO_IOCTL_READ_LEVEL 0x00220C0C
#define GIO_IOCTL_SET_MODE 0x00220C10
#define GIO_IOCTL_BIND_EVENT 0x00220C20
#define GIO_IOCTL_REARM 0x00220C24
#define GIO_IOCTL_SET_WAKE 0x00220C48

#define GIO_TABLE_ENTRIES 14
#define GIO_ENTRY_DRIVE_HIGH 1
#define GIO_ENTRY_DRIVE_LOW 2
#define GIO_ENTRY_READ_LEVEL 3
#define GIO_ENTRY_SET_MODE 4
#define GIO_ENTRY_BIND_EVENT 6
#define GIO_ENTRY_REARM 8
#define GIO_ENTRY_SET_WAKE 13

// Mode bits: bit 0 input (clear = output), bit 1 rising-edge interrupt, bit 2 falling-edge.
#define GIO_MODE_OUTPUT 0
#define GIO_MODE_INPUT 1
#define GIO_MODE_INT_RISING 2
#define GIO_MODE_INT_FALLING 4

// Every GPIO entry: (context, line, argument) -> result. The argument is the mode, the
// event handle (as a word), the wake enable, or unused (0).
typedef DWORD_PTR (*PFN_GIO_ENTRY)(DWORD_PTR context, DWORD line, DWORD_PTR arg);

#define GPIO_NUM_CHG_CTRL 38
#define GPIO_NUM_CHG_STAT 42
#define GPIO_NUM_BATT_DOOR 107
#define GPIO_NUM_VBAT_nLOW1 140
#define VBUS_HOST_EN 141
#define HSUSB1_RST 162
#define GPIO_NUM_BKBAT_CHG_STAT 167
#define GPIO_NUM_LINE172 172
#define GPIO_NUM_USBHOST_DET 173
#define GPIO_NUM_BKBAT_CHG_EN 186

// ---------------------------------------------------------------------------------
// TWL companion chip "TWL1:": table of seven words
// ---------------------------------------------------------------------------------
#define TWL_IOCTL_BIND_EVENT 0x00220C0C      // in: {process id, interrupt id, event handle}
#define TWL_IOCTL_ENABLE_INTR 0x00220C14     // in: {interrupt id, value, 0}
#define TWL_IOCTL_SET_INTR_FLAG 0x00220C18   // in: {interrupt id, value}

// Request buffers; on this host the event handle is pointer-sized.
typedef struct {
    DWORD dwProcessId;
    DWORD dwIntrId;
    HANDLE hEvent;
} TWL_BIND_EVENT_IN;
static_assert(offsetof(TWL_BIND_EVENT_IN, dwIntrId) == 4 && offsetof(TWL_BIND_EVENT_IN, hEvent) == 8);
static_assert(sizeof(TWL_BIND_EVENT_IN) == 8 + sizeof(HANDLE), "12 bytes on the target");
typedef struct {
    DWORD dwIntrId;
    DWORD dwValue;
    DWORD dwReserved;
} TWL_ENABLE_INTR_IN;
static_assert(sizeof(TWL_ENABLE_INTR_IN) == 12);
static_assert(offsetof(TWL_ENABLE_INTR_IN, dwValue) == 4 && offsetof(TWL_ENABLE_INTR_IN, dwReserved) == 8);
typedef struct {
    DWORD dwIntrId;
    DWORD dwValue;
} TWL_SET_INTR_FLAG_IN;
static_assert(sizeof(TWL_SET_INTR_FLAG_IN) == 8);
static_assert(offsetof(TWL_SET_INTR_FLAG_IN, dwValue) == 4);

#define TWL_HW_CONDITION 0x004B0045   // bit 7 VBUS present, bit 1 adapter present, bit 2 host cable
#define TWL_PWR_INT_CONFIG 0x004B0033
#define TWL_INTR_POWER 0x01005001
#define TWL_HW_COND_VBUS 0x80
#define TWL_HW_COND_HOST 0x04
#define TWL_HW_COND_CHARGER 0x02

typedef DWORD (*PFN_TWL_READ)(DWORD_PTR context, DWORD address, void* buffer, DWORD size);   // bytes read
typedef BOOL (*PFN_TWL_WRITE)(DWORD_PTR context, DWORD address, const void* buffer, DWORD size);
typedef BOOL (*PFN_TWL_BIND_EVENT)(DWORD_PTR context, DWORD intrId, HANDLE hEvent);
typedef BOOL (*PFN_TWL_ENABLE_INTR)(DWORD_PTR context, DWORD intrId, DWORD value);
typedef BOOL (*PFN_TWL_SET_INTR_FLAG)(DWORD_PTR context, DWORD intrId, DWORD value);

// ---------------------------------------------------------------------------------
// ADC "ADC1:": table of three words {context, MADCReadValue, MADCConvertToVolts}
// ---------------------------------------------------------------------------------
typedef BOOL (*PFN_MADC_READ_VALUE)(DWORD_PTR context, DWORD channels, DWORD* raw, DWORD count);
typedef BOOL (*PFN_MADC_CONVERT_TO_VOLTS)(DWORD_PTR context, DWORD channels, const DWORD* raw, DWORD* mv,
                                          DWORD count);
#define MADC_CHANNEL_BACKUP_BATTERY 1

// ---------------------------------------------------------------------------------
// HDQ one-wire bus "HDQ1:": table of three words {context, write entry, read entry}
// Both take a two-byte buffer: [0] register address, [1] value written or read.
// ---------------------------------------------------------------------------------
typedef BOOL (*PFN_HDQ_ACCESS)(DWORD_PTR context, BYTE* buffer, DWORD size);

// ---------------------------------------------------------------------------------
// USB host controller "EHC1:" and power proxy "PXY1:"
// ---------------------------------------------------------------------------------
#define VELTSD_IOCTL_SET_5VOLT_CTRL 0x01012100
#define VELTSD_IOCTL_CLR_5VOLT_CTRL 0x01012104
#define PXY_IOCTL_SET_SPEED_FLOOR 0x001E0198

// Event codes the USB function driver delivers as event data of its notification event.
#define BATTERY_USBHOST_DISCONNECT 0
#define BATTERY_USBHOST_CONNECT 1
#define BATTERY_USBDEV_RESET 2
#define BATTERY_USBDEV_RESUME 3
#define BATTERY_USBDEV_SUSPEND 4

// ---------------------------------------------------------------------------------
// Charger: bq2416x family on I2C
// ---------------------------------------------------------------------------------
#define BQ2416X_I2C_BUS_BASE 0x48060000
#define BQ2416X_I2C_ADDRESS 0x6B

// ---------------------------------------------------------------------------------
// Register-access library "\Windows\DrvDll.dll"
// ---------------------------------------------------------------------------------
typedef struct {
    DWORD dwPhysAddr;
    DWORD dwSize;
    void** ppVirtAddr;
    LPCWSTR szName;
} RegAccessEntry;
static_assert(sizeof(RegAccessEntry) == 8 + 2 * sizeof(void*), "16 bytes a row on the target");
static_assert(offsetof(RegAccessEntry, dwSize) == 4 && offsetof(RegAccessEntry, ppVirtAddr) == 8 &&
              offsetof(RegAccessEntry, szName) == 8 + sizeof(void*));
typedef BOOL (*PFN_DRV_BEGIN_REGISTER_ACCESS)(RegAccessEntry* table, DWORD rows, DWORD flags);
typedef BOOL (*PFN_DRV_END_REGISTER_ACCESS)(RegAccessEntry* table, DWORD rows);

// Physical ranges of the board areas and registers the driver maps.
#define BSP_DRIVER_GLOBALS_PA 0x800A0400
#define BSP_DRIVER_GLOBALS_SIZE 0xC00
#define BSP_ARGS_PA 0x800A1000
#define BSP_ARGS_SIZE 0x824
#define BSP_GPIO_REGS_PA 0x49056000
#define BSP_GPIO_REGS_SIZE 0xA0
#define BSP_USB_POWER_REG_PA 0x480AB001
#define BSP_USB_POWER_REG_SIZE 1
#define BSP_DELAY_TIMER_REGS_PA 0x49036000
#define BSP_DELAY_TIMER_REGS_SIZE 0x5C
#define POWER_SOFTCONN 0x40

// ---------------------------------------------------------------------------------
// Board support libraries bound by import (served by libraries the board registers:
// "ceddk.dll" by ordinal, "RTC.dll", "Tarn_DeviceApi.dll"). A missing library or entry
// makes the call fail with ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND.
// ---------------------------------------------------------------------------------
#define I2C_SUBADDRESS_MODE_0 0
#define I2C_SUBADDRESS_MODE_8 1
#define I2C_SUBADDRESS_MODE_16 2

// Ordinals of the CEDDK I2C client's entries in "ceddk.dll".
enum CeddkI2cOrdinal : WORD {
    CEDDK_ORD_I2C_OPEN = 141,
    CEDDK_ORD_I2C_CLOSE = 142,
    CEDDK_ORD_I2C_READ = 143,
    CEDDK_ORD_I2C_WRITE = 144,
    CEDDK_ORD_I2C_SET_SUBADDRESS_MODE = 146,
    CEDDK_ORD_I2C_SET_SLAVE_ADDRESS = 147,
    CEDDK_ORD_I2C_GET_DEVICE_ID_FROM_MEMBASE = 149,
};

extern "C" {
// CEDDK I2C client, imported by ordinal.
DWORD I2CGetDeviceIdFromMembase(DWORD dwMemBase);                            // ordinal 149
HANDLE I2COpen(DWORD dwDeviceId);                                             // ordinal 141
void I2CClose(HANDLE hContext);                                               // ordinal 142
DWORD I2CRead(HANDLE hContext, DWORD dwSubAddr, VOID* pBuffer, DWORD dwCount);  // ordinal 143
DWORD I2CWrite(HANDLE hContext, DWORD dwSubAddr, const VOID* pBuffer, DWORD dwCount);  // ordinal 144
BOOL I2CSetSubAddressMode(HANDLE hContext, DWORD dwMode);                     // ordinal 146
BOOL I2CSetSlaveAddress(HANDLE hContext, DWORD dwAddress);                    // ordinal 147

// Real-time clock seconds (RTC.dll).
DWORD RtcGetSystemTimeSeconds(void);

// The maker's device-API library (Tarn_DeviceApi.dll).
BOOL DeviceApiInit(void);
BOOL DeviceApiDeinit(void);
BOOL DeviceApiGet(DWORD dwItem, DWORD dwArg1, DWORD dwArg2, DWORD dwArg3, DWORD* pdwValue);
BOOL DeviceApiSet(DWORD dwItem, DWORD dwArg1, DWORD dwArg2, DWORD dwArg3);
}
