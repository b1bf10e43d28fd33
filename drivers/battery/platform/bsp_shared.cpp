// The mapped addresses of the board areas and the table that maps them.
#include "bsp_shared.h"

// Each pointer stays NULL until mapping stores an address through its table row; until then the
// accessors in bsp_shared.h read 0 and drop writes.
PVOID v_pDriver_Globals = NULL;
PVOID g_pBspArgs = NULL;
PVOID s_pGPIORegs = NULL;
PVOID UsbPwrReg = NULL;
PVOID g_pDelayTimerRegs = NULL;

// Fewer initialisers than BATT_REG_ACCESS_ROWS would compile and leave zeroed rows.
RegAccessEntry g_BattRegAccessTable[BATT_REG_ACCESS_ROWS] = {
    {BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE, &v_pDriver_Globals, TEXT("Battery : v_pDriver_Globals")},
    {BSP_ARGS_PA, BSP_ARGS_SIZE, &g_pBspArgs, TEXT("Battery : g_pBspArgs")},
    {BSP_GPIO_REGS_PA, BSP_GPIO_REGS_SIZE, &s_pGPIORegs, TEXT("Battery : s_pGPIORegs")},
    {BSP_USB_POWER_REG_PA, BSP_USB_POWER_REG_SIZE, &UsbPwrReg, TEXT("UsbPwrReg")},
    {BSP_DELAY_TIMER_REGS_PA, BSP_DELAY_TIMER_REGS_SIZE, &g_pDelayTimerRegs, TEXT("Battery : g_pDelayTimerRegs")},
};
