// The board's shared memory areas as this driver uses them.
//
// The board's start-up software publishes a driver-globals area and a BSP-argument
// area that several drivers share. The driver maps both at initialisation through the
// register-access library (regaccess.h), together with three register blocks; the
// mapped addresses land in the globals below. Only the fields this driver uses are
// named here; everything else in the areas belongs to the board software.
//
// All fields are little-endian, read and written with plain loads and stores and no
// lock: setting a bit of a word is not atomic against the board software.
#pragma once

#include "ceapi.h"
#include "bsp.h"

// ---------------------------------------------------------------------------------
// Driver-globals area (physical BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE bytes)
// ---------------------------------------------------------------------------------
// 8 bits: a critical suspend was issued while the low-battery line was still active;
// further ones are refused.
#define DRVGLB_CRIT_SUSPEND_LATCHED_OFS 0x19C
// 32 bits: a critical suspend is under way (no gauge reads, USB disconnects leave the
// charger alone, history records stay in memory).
#define DRVGLB_CRIT_SUSPEND_PENDING_OFS 0x1B4
// 8 bits: 1 when a battery is detected, or none is and the source is a wall adapter,
// a wall charger or nothing; else 0.
#define DRVGLB_BATT_PRESENT_OR_AC_OFS 0x1F4
// 8 bits: a battery-door removal led to a critical suspend.
#define DRVGLB_BATT_DOOR_REMOVED_OFS 0x1F6
// 32 bits: low three bits are the board revision.
#define DRVGLB_BOARD_REVISION_OFS 0x200
#define DRVGLB_BOARD_REVISION_MASK 0x7
// 32 bits: the host port's 5 V supply is on (1) or off (0), as last applied.
#define DRVGLB_USB_HOST_VBUS_ON_OFS 0x508
// 32 bits: 1 when an Enter key press is synthesised before a critical suspend.
#define DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_OFS 0xB08

// ---------------------------------------------------------------------------------
// BSP-argument area (physical BSP_ARGS_PA, BSP_ARGS_SIZE bytes)
// ---------------------------------------------------------------------------------
// 32 bits: boot and power-source status bits.
#define BSPARG_BOOT_STATUS_OFS 0x44
#define BOOT_STATUS_BOOT_DONE 0x80      // booting has completed (board software)
#define BOOT_STATUS_EXT_POWER 0x20      // external power present
#define BOOT_STATUS_USB_PC_CONNECT 0x200  // the USB device port is connected to a PC
// 32 bits: power-button lock word, non-zero while any component holds the lock.
#define BSPARG_SKIP_POWER_BUTTON_OFS 0x48
#define SKIP_POWER_BUTTON_HOST_VBUS_ON 0x10  // the host port's 5 V has just been switched on
// 32 bits: the published minimum operating point.
#define BSPARG_MIN_OPM_OFS 0x88
// 8 x 8 bits: minimum operating point request per user id 0 to 7 (1 = no requirement).
#define BSPARG_MIN_OPM_REQUEST_OFS 0x8C
#define BSPARG_MIN_OPM_USERS 8

// Field widths in bytes, for the board side and for checks.
#define DRVGLB_CRIT_SUSPEND_LATCHED_SIZE 1
#define DRVGLB_CRIT_SUSPEND_PENDING_SIZE 4
#define DRVGLB_BATT_PRESENT_OR_AC_SIZE 1
#define DRVGLB_BATT_DOOR_REMOVED_SIZE 1
#define DRVGLB_BOARD_REVISION_SIZE 4
#define DRVGLB_USB_HOST_VBUS_ON_SIZE 4
#define DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_SIZE 4
#define BSPARG_BOOT_STATUS_SIZE 4
#define BSPARG_SKIP_POWER_BUTTON_SIZE 4
#define BSPARG_MIN_OPM_SIZE 4
#define BSPARG_MIN_OPM_REQUEST_SIZE BSPARG_MIN_OPM_USERS

static_assert(DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_OFS + DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_SIZE <=
              BSP_DRIVER_GLOBALS_SIZE, "driver-globals fields lie inside the area");
static_assert(BSPARG_MIN_OPM_REQUEST_OFS + BSPARG_MIN_OPM_REQUEST_SIZE <= BSP_ARGS_SIZE,
              "BSP-argument fields lie inside the area");
static_assert(DRVGLB_CRIT_SUSPEND_PENDING_OFS % 4 == 0 && DRVGLB_BOARD_REVISION_OFS % 4 == 0 &&
              DRVGLB_USB_HOST_VBUS_ON_OFS % 4 == 0 && DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_OFS % 4 == 0 &&
              BSPARG_BOOT_STATUS_OFS % 4 == 0 && BSPARG_SKIP_POWER_BUTTON_OFS % 4 == 0 &&
              BSPARG_MIN_OPM_OFS % 4 == 0, "32-bit fields are naturally aligned");

// ---------------------------------------------------------------------------------
// The mapped addresses (defined in bsp_shared.cpp). NULL until mapped.
// ---------------------------------------------------------------------------------
extern PVOID v_pDriver_Globals;  // driver-globals area
extern PVOID g_pBspArgs;         // BSP-argument area
extern PVOID s_pGPIORegs;        // GPIO register block
extern PVOID UsbPwrReg;          // the USB controller's POWER register byte (POWER_SOFTCONN)
extern PVOID g_pDelayTimerRegs;  // delay-timer register block

// The driver's mapping table: the five ranges above, in the order the board expects,
// each row naming the global that receives the virtual address.
#define BATT_REG_ACCESS_ROWS 5
extern RegAccessEntry g_BattRegAccessTable[BATT_REG_ACCESS_ROWS];

// ---------------------------------------------------------------------------------
// Accessors. Reads of an area that is not mapped give 0; writes to it are dropped.
// ---------------------------------------------------------------------------------
inline BYTE BspAreaRead8(PVOID pArea, DWORD dwOffset)
{
    if (pArea == NULL) return 0;
    return *(volatile BYTE*)((BYTE*)pArea + dwOffset);
}

inline DWORD BspAreaRead32(PVOID pArea, DWORD dwOffset)
{
    if (pArea == NULL) return 0;
    return *(volatile DWORD*)((BYTE*)pArea + dwOffset);
}

inline void BspAreaWrite8(PVOID pArea, DWORD dwOffset, BYTE bValue)
{
    if (pArea == NULL) return;
    *(volatile BYTE*)((BYTE*)pArea + dwOffset) = bValue;
}

inline void BspAreaWrite32(PVOID pArea, DWORD dwOffset, DWORD dwValue)
{
    if (pArea == NULL) return;
    *(volatile DWORD*)((BYTE*)pArea + dwOffset) = dwValue;
}

// Driver-globals fields.
inline BYTE DrvGlbGetCritSuspendLatched(void) { return BspAreaRead8(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_LATCHED_OFS); }
inline void DrvGlbSetCritSuspendLatched(BYTE b) { BspAreaWrite8(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_LATCHED_OFS, b); }
inline DWORD DrvGlbGetCritSuspendPending(void) { return BspAreaRead32(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_PENDING_OFS); }
inline void DrvGlbSetCritSuspendPending(DWORD dw) { BspAreaWrite32(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_PENDING_OFS, dw); }
inline BYTE DrvGlbGetBattPresentOrAc(void) { return BspAreaRead8(v_pDriver_Globals, DRVGLB_BATT_PRESENT_OR_AC_OFS); }
inline void DrvGlbSetBattPresentOrAc(BYTE b) { BspAreaWrite8(v_pDriver_Globals, DRVGLB_BATT_PRESENT_OR_AC_OFS, b); }
inline BYTE DrvGlbGetBattDoorRemoved(void) { return BspAreaRead8(v_pDriver_Globals, DRVGLB_BATT_DOOR_REMOVED_OFS); }
inline void DrvGlbSetBattDoorRemoved(BYTE b) { BspAreaWrite8(v_pDriver_Globals, DRVGLB_BATT_DOOR_REMOVED_OFS, b); }
inline DWORD DrvGlbGetBoardRevision(void)
{
    return BspAreaRead32(v_pDriver_Globals, DRVGLB_BOARD_REVISION_OFS) & DRVGLB_BOARD_REVISION_MASK;
}
inline DWORD DrvGlbGetUsbHostVbusOn(void) { return BspAreaRead32(v_pDriver_Globals, DRVGLB_USB_HOST_VBUS_ON_OFS); }
inline void DrvGlbSetUsbHostVbusOn(DWORD dw) { BspAreaWrite32(v_pDriver_Globals, DRVGLB_USB_HOST_VBUS_ON_OFS, dw); }
inline DWORD DrvGlbGetPressEnterBeforeSuspend(void)
{
    return BspAreaRead32(v_pDriver_Globals, DRVGLB_PRESS_ENTER_BEFORE_SUSPEND_OFS);
}

// BSP-argument fields.
inline DWORD BspArgGetBootStatus(void) { return BspAreaRead32(g_pBspArgs, BSPARG_BOOT_STATUS_OFS); }
inline void BspArgSetBootStatus(DWORD dw) { BspAreaWrite32(g_pBspArgs, BSPARG_BOOT_STATUS_OFS, dw); }
inline DWORD BspArgGetSkipPowerButton(void) { return BspAreaRead32(g_pBspArgs, BSPARG_SKIP_POWER_BUTTON_OFS); }
inline void BspArgSetSkipPowerButton(DWORD dw) { BspAreaWrite32(g_pBspArgs, BSPARG_SKIP_POWER_BUTTON_OFS, dw); }
inline DWORD BspArgGetMinOpm(void) { return BspAreaRead32(g_pBspArgs, BSPARG_MIN_OPM_OFS); }
inline void BspArgSetMinOpm(DWORD dw) { BspAreaWrite32(g_pBspArgs, BSPARG_MIN_OPM_OFS, dw); }
inline BYTE BspArgGetMinOpmRequest(DWORD dwUser)
{
    if (dwUser >= BSPARG_MIN_OPM_USERS) return 0;
    return BspAreaRead8(g_pBspArgs, BSPARG_MIN_OPM_REQUEST_OFS + dwUser);
}
inline void BspArgSetMinOpmRequest(DWORD dwUser, BYTE bOpm)
{
    if (dwUser >= BSPARG_MIN_OPM_USERS) return;
    BspAreaWrite8(g_pBspArgs, BSPARG_MIN_OPM_REQUEST_OFS + dwUser, bOpm);
}

// The USB controller's POWER register byte.
inline BYTE UsbPowerRegRead(void) { return BspAreaRead8(UsbPwrReg, 0); }
inline void UsbPowerRegWrite(BYTE b) { BspAreaWrite8(UsbPwrReg, 0, b); }
