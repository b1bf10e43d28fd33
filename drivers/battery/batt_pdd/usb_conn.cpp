// USB power sources: the charge current a PC on the device port allows, and the host
// port's 5 V supply for a USB device on a host cable.
//
//  - UsbConnThread follows the bus events of the USB function driver (device side) and
//    sets the current the charger may draw from the PC.
//  - UsbHostDetectThread follows the host-cable detect line GPIO_NUM_USBHOST_DET (line
//    173), switches the host port's 5 V supply through the USB host controller "EHC1:"
//    and puts the charger into USB-host discharging mode.
//  - ReleasePowerButtonLockThread, started and ended by UsbHostDetectThread, releases
//    the power-button lock taken while the supply has just been switched on.
//
// The two policy workers end when the policy stops (pdd_worker.h); UsbHostDetectThread
// ends its lock-release thread and waits for it before it returns.
#include "batt_charger.h"
#include "batt_pdd.h"
#include "battdbg.h"
#include "battif.h"
#include "bsp_shared.h"
#include "pdd_worker.h"
#include "regvalue.h"

HANDLE hUsbHostDetEvent = NULL;

// The USB function driver names its notification event in the registry.
#define USBFN_KEY TEXT("Drivers\\BuiltIn\\MUSBOTG\\USBFN")
#define USBFN_NOTIFY_VALUE TEXT("USBChargerNotify")
#define USBFN_NOTIFY_NAME_BYTES 512  // longest name value taken, in bytes
#define USBFN_NOTIFY_NAME_CHARS (USBFN_NOTIFY_NAME_BYTES / sizeof(WCHAR))

// Set after every handled connect or disconnect of the device port.
#define CHARGING_STATUS_EVENT_NAME TEXT("_CHARGING_STATUS_CHANGED_EVENT_")

// The radio's diagnostic port may own the USB port.
#define RIL_KEY TEXT("Software\\Microsoft\\RIL")
#define RIL_DM_PORT_VALUE TEXT("DMPortEnable")

// Charge current allowances from a PC, mA.
#define USB_ALLOWANCE_RESET 100       // after a bus reset
#define USB_ALLOWANCE_NONE 0          // suspended or gone

// Host port: the line's mode (input, interrupt on both edges), the time the line is
// given to settle after an edge, and the retry period while "EHC1:" is not loaded yet.
#define USB_HOST_DET_MODE (GIO_MODE_INPUT | GIO_MODE_INT_RISING | GIO_MODE_INT_FALLING)
#define USB_HOST_DET_SETTLE_MS 500
#define USB_HOST_OPEN_RETRY_MS 1000
#define USB_HOST_DEVICE_NAME TEXT("EHC1:")

// The power-button lock is released this long after the last switch-on of the supply.
#define POWER_BUTTON_LOCK_HOLD_MS 5000

static const char s_szUsbConnThread[] = "UsbConnThread";
static const char s_szUsbHostDetectThread[] = "UsbHostDetectThread";
static const char s_szReleaseLockThread[] = "ReleasePowerButtonLockThread";

// The lock-release thread's parameter, owned by UsbHostDetectThread for the thread's
// whole life.
typedef struct _POWER_BUTTON_LOCK {
    HANDLE hReleaseLockEvent;  // auto-reset: the supply has just been switched on
    HANDLE hStopEvent;         // manual-reset: the host detection is ending
} POWER_BUTTON_LOCK;

// ---------------------------------------------------------------------------------
// Device port
// ---------------------------------------------------------------------------------

// Reads the notification event's name into pszName (USBFN_NOTIFY_NAME_CHARS + 1
// characters). The text is terminated inside the buffer whatever the value holds; a
// value that is no string, does not fit, or is empty names no event and fails.
static BOOL ReadNotifyEventName(WCHAR* pszName)
{
    HKEY hKey = NULL;
    pszName[0] = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, USBFN_KEY, 0, 0, &hKey) != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("%S: RegOpenKeyEx failed\r\n"), s_szUsbConnThread);
        return FALSE;
    }
    DWORD dwType = REG_NONE;
    DWORD cbName = USBFN_NOTIFY_NAME_BYTES;
    LONG lResult = RegQueryValueExW(hKey, USBFN_NOTIFY_VALUE, NULL, &dwType, (BYTE*)pszName, &cbName);
    RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS || cbName > USBFN_NOTIFY_NAME_BYTES) {
        cbName = 0;
    }
    // A value stored without its terminator ends after the characters read.
    pszName[cbName / sizeof(WCHAR)] = 0;
    if (lResult != ERROR_SUCCESS || dwType != REG_SZ || pszName[0] == 0) {
        NKDbgPrintfW(TEXT("%S: RegQueryValueEx failed\r\n"), s_szUsbConnThread);
        return FALSE;
    }
    return TRUE;
}

// Non-zero while the PC on the device port has its bus suspended: the handheld may then
// draw no more than the suspend current, whatever the high-power switch says. Written
// by UsbConnThread only, read by the vendor request that turns high-power charging on.
static LONG s_lPcBusSuspended = 0;

BOOL UsbPcBusSuspended(void)
{
    return InterlockedCompareExchange(&s_lPcBusSuspended, 0, 0) != 0;
}

static void SetPcBusSuspended(BOOL bSuspended)
{
    InterlockedExchange(&s_lPcBusSuspended, bSuspended ? 1 : 0);
}

static void SetBootStatusBits(DWORD dwSet, DWORD dwClear)
{
    BspArgSetBootStatus((BspArgGetBootStatus() & ~dwClear) | dwSet);
}

DWORD UsbConnThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    WCHAR szEventName[USBFN_NOTIFY_NAME_CHARS + 1];

    if (!ReadNotifyEventName(szEventName)) {
        return 0;
    }
    HANDLE hUsbDevEvent = CreateEventW(NULL, TRUE, FALSE, szEventName);
    if (hUsbDevEvent == NULL) {
        NKDbgPrintfW(TEXT("%S: Failed create hUsbDevEvent event\r\n"), s_szUsbConnThread);
        return 0;
    }
    HANDLE hChargingStatusEvent = CreateEventW(NULL, FALSE, FALSE, CHARGING_STATUS_EVENT_NAME);
    if (hChargingStatusEvent == NULL) {
        NKDbgPrintfW(TEXT("%S: Failed create hChargingStatusEvent event\r\n"), s_szUsbConnThread);
        CloseHandle(hUsbDevEvent);
        return 0;
    }

    // The allowance this thread last gave the PC connection (other than a suspend's
    // zero): a bus that resumes from a suspend gets it back.
    DWORD dwConnectionAllowance = USB_ALLOWANCE_NONE;
    SetPcBusSuspended(FALSE);

    while (PddWaitForWork(pBattDev, hUsbDevEvent)) {
        DWORD dwCode = GetEventData(hUsbDevEvent);
        ResetEvent(hUsbDevEvent);
        BOOL bHighPower = pBattDev->dwUsbHiPowerCurrent == USB_HIGH_POWER_MA;
        // Any bus event but a suspend ends one (a resume, a reset, a new connection or
        // the PC gone); a code not known here changes nothing.
        if (dwCode <= BATTERY_USBDEV_SUSPEND) {
            SetPcBusSuspended(dwCode == BATTERY_USBDEV_SUSPEND);
        }

        switch (dwCode) {
        case BATTERY_USBHOST_DISCONNECT:
            NKDbgPrintfW(TEXT("%S: BATTERY_USBHOST_DISCONNECT\r\n"), s_szUsbConnThread);
            dwConnectionAllowance = USB_ALLOWANCE_NONE;
            // During a critical suspend the charger is left as it is.
            if (DrvGlbGetCritSuspendPending() == 0) {
                OEMSetUSBCharging(pBattDev, USB_ALLOWANCE_NONE);
            }
            SetBootStatusBits(0, BOOT_STATUS_USB_PC_CONNECT);
            SetEvent(hChargingStatusEvent);
            break;
        case BATTERY_USBHOST_CONNECT:
            NKDbgPrintfW(TEXT("%S: BATTERY_USBHOST_CONNECT\r\n"), s_szUsbConnThread);
            if (bHighPower) {
                OEMSetUSBCharging(pBattDev, USB_HIGH_POWER_MA);
                dwConnectionAllowance = USB_HIGH_POWER_MA;
            }
            SetBootStatusBits(BOOT_STATUS_USB_PC_CONNECT, 0);
            SetEvent(hChargingStatusEvent);
            break;
        case BATTERY_USBDEV_RESET:
            NKDbgPrintfW(TEXT("%S: BATTERY_USBDEV_RESET\r\n"), s_szUsbConnThread);
            if (bHighPower) {
                OEMSetUSBCharging(pBattDev, USB_ALLOWANCE_RESET);
                dwConnectionAllowance = USB_ALLOWANCE_RESET;
            }
            break;
        case BATTERY_USBDEV_RESUME:
            NKDbgPrintfW(TEXT("%S: BATTERY_USBDEV_RESUME\r\n"), s_szUsbConnThread);
            // A resume without a reset (selective suspend, a host that wakes without
            // resetting the port) would otherwise leave charging off for the rest of
            // the connection.
            if (bHighPower && dwConnectionAllowance != USB_ALLOWANCE_NONE) {
                OEMSetUSBCharging(pBattDev, dwConnectionAllowance);
            }
            break;
        case BATTERY_USBDEV_SUSPEND:
            NKDbgPrintfW(TEXT("%S: BATTERY_USBDEV_SUSPEND\r\n"), s_szUsbConnThread);
            OEMSetUSBCharging(pBattDev, USB_ALLOWANCE_NONE);
            break;
        default:
            break;
        }
    }

    CloseHandle(hChargingStatusEvent);
    CloseHandle(hUsbDevEvent);
    return 0;
}

// ---------------------------------------------------------------------------------
// Host port
// ---------------------------------------------------------------------------------

static void SetSkipPowerButtonLock(BOOL bHold)
{
    DWORD dwWord = BspArgGetSkipPowerButton();
    if (bHold) {
        dwWord |= SKIP_POWER_BUTTON_HOST_VBUS_ON;
    } else {
        dwWord &= ~(DWORD)SKIP_POWER_BUTTON_HOST_VBUS_ON;
    }
    BspArgSetSkipPowerButton(dwWord);
}

DWORD ReleasePowerButtonLockThread(LPVOID pParam)
{
    POWER_BUTTON_LOCK* pLock = (POWER_BUTTON_LOCK*)pParam;
    HANDLE handles[2] = {pLock->hStopEvent, pLock->hReleaseLockEvent};
    DWORD dwTimeout = INFINITE;

    for (;;) {
        DWORD dwResult = WaitForMultipleObjects(2, handles, FALSE, dwTimeout);
        if (dwResult == WAIT_OBJECT_0 + 1) {
            // Every switch-on restarts the hold time.
            dwTimeout = POWER_BUTTON_LOCK_HOLD_MS;
        } else if (dwResult == WAIT_TIMEOUT) {
            NKDbgPrintfW(TEXT("%S: Release lock\r\n"), s_szReleaseLockThread);
            SetSkipPowerButtonLock(FALSE);
            dwTimeout = INFINITE;
        } else if (dwResult == WAIT_OBJECT_0) {
            // Ending with the hold time running: nobody would release the lock later.
            if (dwTimeout != INFINITE) {
                NKDbgPrintfW(TEXT("%S: Release lock\r\n"), s_szReleaseLockThread);
                SetSkipPowerButtonLock(FALSE);
            }
            break;
        } else {
            NKDbgPrintfW(TEXT("%S: WAIT_FAILED\r\n"), s_szReleaseLockThread);
            break;
        }
    }
    return 0;
}

static DWORD ReadDMPortEnable(void)
{
    DWORD dwDMPortEnable = 0;
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, RIL_KEY, 0, 0, &hKey) == ERROR_SUCCESS) {
        DWORD dwValue = 0;
        if (BattRegReadDword(hKey, RIL_DM_PORT_VALUE, BATT_REG_ANY_TYPE, &dwValue)) {
            NKDbgPrintfW(TEXT("[BATT] DM port enabled!\r\n"));
            dwDMPortEnable = dwValue;
        }
        RegCloseKey(hKey);
    }
    return dwDMPortEnable;
}

// Opens "EHC1:", retrying every second until the host controller driver is loaded.
// INVALID_HANDLE_VALUE when the policy stops first.
static HANDLE OpenHostController(BattDevice* pBattDev)
{
    for (;;) {
        HANDLE hEhc = CreateFileW(USB_HOST_DEVICE_NAME, 0, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hEhc != INVALID_HANDLE_VALUE) {
            return hEhc;
        }
        if (PddPause(pBattDev, USB_HOST_OPEN_RETRY_MS)) {
            return INVALID_HANDLE_VALUE;
        }
    }
}

static void SendHostSupplyRequest(HANDLE hEhc, DWORD dwCode)
{
    DWORD dwInput = 1;
    DeviceIoControl(hEhc, dwCode, &dwInput, sizeof(dwInput), NULL, 0, NULL, NULL);
}

// The USB port belongs to the radio's diagnostic port: the supply path is switched
// directly on the lines, and a device found on the port is not put to use.
static void ApplyDMPortHost(BattDevice* pBattDev, DWORD dwAttached)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    GioClient* pGio = pChgDev->hGpio;
    if (dwAttached) {
        NKDbgPrintfW(TEXT("[BATT] USB host detected! But, it does not use now due to enable DMPort!\r\n"));
        OEMSetUSBHDischarging(pBattDev);
        GioDriveLow(pGio, HSUSB1_RST);
        GioDriveLow(pGio, VBUS_HOST_EN);
        NKDbgPrintfW(TEXT("[BATT] VBUS_HOST_EN set to High, HSUSB1_RST set to low!\r\n"));
        GioSetWake(pGio, GPIO_NUM_CHG_STAT, 0);
        GioSetWake(pGio, GPIO_NUM_USBHOST_DET, 0);
        pChgDev->bDMPortHost = TRUE;
        DrvGlbSetUsbHostVbusOn(1);
    } else {
        GioDriveLow(pGio, HSUSB1_RST);
        GioDriveHigh(pGio, VBUS_HOST_EN);
        NKDbgPrintfW(TEXT("[BATT] VBUS_HOST_EN set to low, HSUSB1_RST set to low!\r\n"));
        DrvGlbSetUsbHostVbusOn(0);
    }
}

// Switches the host port's supply when the attachment changed. The power button stays
// locked from each switch-on until the lock-release thread's hold time has run out, or
// until the device goes.
static void ApplyHostSupply(BattDevice* pBattDev, DWORD dwAttached, HANDLE hEhc, HANDLE hReleaseLockEvent)
{
    if (dwAttached == DrvGlbGetUsbHostVbusOn()) {
        return;
    }
    DrvGlbSetUsbHostVbusOn(dwAttached);
    if (dwAttached) {
        NKDbgPrintfW(TEXT("%S: VELTSD_IOCTL_SET_5VOLT_CTRL\r\n"), s_szUsbHostDetectThread);
        OEMSetUSBHDischarging(pBattDev);
        SetSkipPowerButtonLock(TRUE);
        SendHostSupplyRequest(hEhc, VELTSD_IOCTL_SET_5VOLT_CTRL);
        SetEvent(hReleaseLockEvent);
    } else {
        NKDbgPrintfW(TEXT("%S: VELTSD_IOCTL_CLR_5VOLT_CTRL\r\n"), s_szUsbHostDetectThread);
        SendHostSupplyRequest(hEhc, VELTSD_IOCTL_CLR_5VOLT_CTRL);
        SetSkipPowerButtonLock(FALSE);
    }
}

// Binds the host-cable line and follows it until the policy stops or a wait fails.
static void WatchHostPort(BattDevice* pBattDev, HANDLE hReleaseLockEvent)
{
    CHG_DEVICE* pChgDev = pBattDev->pChgDev;
    GioClient* pGio = pChgDev->hGpio;

    // Created signalled, so the port is examined at once.
    HANDLE hDetEvent = CreateEventW(NULL, FALSE, TRUE, NULL);
    if (hDetEvent == NULL) {
        return;
    }
    hUsbHostDetEvent = hDetEvent;

    HANDLE hEhc = INVALID_HANDLE_VALUE;
    GioSetMode(pGio, GPIO_NUM_USBHOST_DET, USB_HOST_DET_MODE);
    if (GioBindEvent(pGio, GPIO_NUM_USBHOST_DET, hDetEvent)) {
        GioSetWake(pGio, GPIO_NUM_USBHOST_DET, 1);
        DWORD dwDMPortEnable = ReadDMPortEnable();
        hEhc = OpenHostController(pBattDev);
        while (hEhc != INVALID_HANDLE_VALUE && PddWaitForWork(pBattDev, hDetEvent)) {
            // While the charger's resume handling has the handheld acting as USB host,
            // the port is left alone.
            if (!pChgDev->bOtgHost) {
                if (PddPause(pBattDev, USB_HOST_DET_SETTLE_MS)) {
                    break;
                }
                DWORD dwLevel = 0;
                if (!GioReadLevelChecked(pGio, GPIO_NUM_USBHOST_DET, &dwLevel)) {
                    // A failed read is not a change of the port (its level 0 would read
                    // as a device attached): the port is looked at again after the next
                    // settling time.
                    SetEvent(hDetEvent);
                } else {
                    DWORD dwAttached = dwLevel == 0 ? 1 : 0;
                    NKDbgPrintfW(TEXT("%S: output = %x \r\n"), s_szUsbHostDetectThread, dwAttached);
                    if (dwDMPortEnable != 0) {
                        ApplyDMPortHost(pBattDev, dwAttached);
                    } else {
                        ApplyHostSupply(pBattDev, dwAttached, hEhc, hReleaseLockEvent);
                    }
                }
            }
            GioRearm(pGio, GPIO_NUM_USBHOST_DET);
        }
    }

    // Forgotten before it is closed, so the power-up registration no longer uses it.
    hUsbHostDetEvent = NULL;
    CloseHandle(hDetEvent);
    if (hEhc != INVALID_HANDLE_VALUE) {
        CloseHandle(hEhc);
    }
}

DWORD UsbHostDetectThread(LPVOID pParam)
{
    BattDevice* pBattDev = (BattDevice*)pParam;
    POWER_BUTTON_LOCK lock;
    HANDLE hLockThread = NULL;

    lock.hReleaseLockEvent = NULL;
    lock.hStopEvent = NULL;
    if (pBattDev->pChgDev != NULL && pBattDev->pChgDev->hGpio != NULL) {
        lock.hReleaseLockEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        lock.hStopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (lock.hReleaseLockEvent != NULL && lock.hStopEvent != NULL) {
            hLockThread = CreateThread(NULL, 0, ReleasePowerButtonLockThread, &lock, 0, NULL);
        }
        if (hLockThread != NULL) {
            WatchHostPort(pBattDev, lock.hReleaseLockEvent);
        }
    }

    NKDbgPrintfW(TEXT("%S: Exit\r\n"), s_szUsbHostDetectThread);
    // The lock-release thread uses the events below: it ends first.
    if (hLockThread != NULL) {
        SetEvent(lock.hStopEvent);
        WaitForSingleObject(hLockThread, INFINITE);
        CloseHandle(hLockThread);
    }
    if (lock.hStopEvent != NULL) {
        CloseHandle(lock.hStopEvent);
    }
    if (lock.hReleaseLockEvent != NULL) {
        CloseHandle(lock.hReleaseLockEvent);
    }
    return 0;
}
