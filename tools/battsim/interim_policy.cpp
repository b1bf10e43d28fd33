/*
 * Drives the battery chip layers directly, with one thread that evaluates periodically and an
 * optional second one that follows USB events. Start builds in order: mappings, device record,
 * chip layers, threads; Stop takes them down in reverse after joining both threads. Each
 * evaluation reads the charger state, sets the matching charger mode, updates the status record
 * inside the shared device record and appends a copy as a sample. The mutex covers only the sample
 * list, which Samples copies for other threads.
 */
#include "interim_policy.h"

#include <cstring>

#include "batt_charger.h"
#include "batt_pdd.h"
#include "battif.h"
#include "board/handheld.h"
#include "ce/kernel.h"
#include "bsp.h"
#include "bsp_shared.h"
#include "regaccess.h"

namespace battsim {

InterimPolicy::InterimPolicy(sim::board::Handheld& board) : board_(board) {}

InterimPolicy::~InterimPolicy() { Stop(); }

// A false return leaves what was already built in the members. Stop, called directly or by the
// destructor, releases whichever of them are set.
bool InterimPolicy::Start(std::string& error) {
    if (!BeginRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS, 1)) {
        error = "the board areas could not be mapped through \\Windows\\DrvDll.dll";
        return false;
    }
    mapped_ = true;
    // LPTR zeroes the block, so every field not set below starts at zero.
    dev_ = static_cast<BattDevice*>(LocalAlloc(LPTR, sizeof(BattDevice)));
    if (dev_ == nullptr) {
        error = "out of memory";
        return false;
    }
    // The device policy's defaults for the settings the chip layers read.
    dev_->dwBattLowThd = 20;
    // Evaluate compares the charge with both limits while no supply is online: 10 percent or less
    // is critical, 11 to 20 is low.
    dev_->dwBattCriticalThd = 10;
    // OnUsbEvent grants current on a connect or a reset only while this is exactly 500. Zero makes
    // Evaluate switch USB charging off.
    dev_->dwUsbHiPowerCurrent = 500;
    dev_->pDriverGlobals = static_cast<BYTE*>(v_pDriver_Globals);
    if (!OEMBatteryInit(dev_)) {
        error = "the battery interface did not start (see the debug log)";
        return false;
    }
    // Manual reset, so that one SetEvent releases both threads. It is created before them because
    // they wait on it.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The thread evaluates as soon as it runs, so the device record and the chip layers must be
    // ready by now.
    thread_ = CreateThread(nullptr, 0, &InterimPolicy::EvaluationThread, this, 0, nullptr);
    if (stopEvent_ == nullptr || thread_ == nullptr) {
        error = "the evaluation thread could not be started";
        return false;
    }
    // The USB function driver names its notification event in the registry.
    HKEY key = nullptr;
    WCHAR name[256] = {};
    // One character is held back from the size. As the array starts zeroed, a stored string
    // without a terminator still ends properly.
    DWORD type = 0, size = sizeof(name) - sizeof(WCHAR);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Drivers\\BuiltIn\\MUSBOTG\\USBFN"), 0, 0, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, TEXT("USBChargerNotify"), nullptr, &type, reinterpret_cast<BYTE*>(name), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            // An empty name means no USB thread is started. That does not make Start fail.
            name[0] = 0;
        }
        RegCloseKey(key);
    }
    if (name[0] != 0) {
        usbEvent_ = CreateEventW(nullptr, TRUE, FALSE, name);
        usbThread_ = CreateThread(nullptr, 0, &InterimPolicy::UsbEventThread, this, 0, nullptr);
    }
    return true;
}

void InterimPolicy::Stop() {
    if (stopEvent_ != nullptr) SetEvent(stopEvent_);
    // Both threads use dev_, so they must have ended before it is released. The wait has no limit:
    // an evaluation under way finishes first.
    for (HANDLE* t : {&thread_, &usbThread_}) {
        if (*t == nullptr) continue;
        WaitForSingleObject(*t, INFINITE);
        CloseHandle(*t);
        *t = nullptr;
    }
    if (usbEvent_ != nullptr) {
        CloseHandle(usbEvent_);
        usbEvent_ = nullptr;
    }
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    if (dev_ != nullptr) {
        // The chip layers shut down while their record still exists, and the mappings, made first
        // in Start, go last.
        OEMBatteryDeinit(dev_);
        LocalFree(dev_);
        dev_ = nullptr;
    }
    if (mapped_) {
        EndRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS);
        mapped_ = false;
    }
}

std::vector<Sample> InterimPolicy::Samples() const {
    // The copy is made under the lock because the evaluation thread may be appending. The caller's
    // vector does not change afterwards.
    std::lock_guard lk(mutex_);
    return samples_;
}

// The wait on the stop event is also the timer: a timeout starts another pass, and any other
// result ends the thread. The 500 ms count from the end of one pass.
DWORD InterimPolicy::EvaluationThread(LPVOID self) {
    auto* policy = static_cast<InterimPolicy*>(self);
    policy->Evaluate();  // at once, as the driver does at load
    while (WaitForSingleObject(policy->stopEvent_, kPollMs) == WAIT_TIMEOUT) policy->Evaluate();
    return 0;
}

DWORD InterimPolicy::UsbEventThread(LPVOID self) {
    auto* policy = static_cast<InterimPolicy*>(self);
    // The stop event comes first because the wait reports the lowest signalled index, so stopping
    // wins when both are set.
    HANDLE events[2] = {policy->stopEvent_, policy->usbEvent_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // The code is taken before the event is reset. Without the reset, a manual-reset event
        // would end the next wait at once with no new event.
        const DWORD code = GetEventData(policy->usbEvent_);
        ResetEvent(policy->usbEvent_);
        policy->OnUsbEvent(code);
    }
    return 0;
}

// The device-port events as the USB connection thread handles them: a PC host's
// connection grants the high-power allowance, a bus reset drops to 100 mA until the
// host configures the port again, a suspend or a disconnect stops USB charging.
void InterimPolicy::OnUsbEvent(DWORD code) {
    BattDevice* dev = dev_;
    switch (code) {
    case BATTERY_USBHOST_DISCONNECT:
        // A pending critical suspend holds back only the charger change; the PC-connected bit is
        // cleared either way.
        if (DrvGlbGetCritSuspendPending() == 0) OEMSetUSBCharging(dev, 0);
        BspArgSetBootStatus(BspArgGetBootStatus() & ~BOOT_STATUS_USB_PC_CONNECT);
        break;
    case BATTERY_USBHOST_CONNECT:
        if (dev->dwUsbHiPowerCurrent == 500) OEMSetUSBCharging(dev, 500);
        BspArgSetBootStatus(BspArgGetBootStatus() | BOOT_STATUS_USB_PC_CONNECT);
        break;
    case BATTERY_USBDEV_RESET:
        if (dev->dwUsbHiPowerCurrent == 500) OEMSetUSBCharging(dev, 100);
        break;
    case BATTERY_USBDEV_SUSPEND:
        OEMSetUSBCharging(dev, 0);
        break;
    default:
        break;
    }
}

// st refers to the record inside dev, so a field that a pass does not write keeps its value from
// the pass before.
void InterimPolicy::Evaluate() {
    BattDevice* dev = dev_;
    SYSTEM_POWER_STATUS_EX2& st = dev->powerStatus;
    const DWORD s = OEMGetChargerState(dev);
    // Set on every pass, because the adapter-only case below changes it to unknown.
    st.BatteryChemistry = BATTERY_CHEMISTRY_LION;
    bool online = false;
    switch (s) {
    case CHG_STATE_AC_ONLY:
        online = true;
        if (OEMSetACOnly(dev)) st.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        st.BatteryChemistry = BATTERY_CHEMISTRY_UNKNOWN;
        break;
    case CHG_STATE_EOC:
        online = true;
        st.BatteryFlag = BATTERY_FLAG_HIGH;
        break;
    case CHG_STATE_AC:
        online = true;
        if (OEMSetACCharging(dev)) st.BatteryFlag = BATTERY_FLAG_CHARGING;
        break;
    case CHG_STATE_USB:
        if (dev->dwUsbHiPowerCurrent != 0) {
            // An allowance of 500 counts as online and charging. One of 100 is still passed to the
            // charger, but the line stays offline and the flag comes from the charge level.
            // CHG_UNKNOWN is excluded by its own test.
            const DWORD allowance = dev->pChgDev->dwUsbCurrent;
            if (OEMSetUSBCharging(dev, allowance) && allowance >= 500 && allowance != CHG_UNKNOWN) {
                online = true;
                st.BatteryFlag = BATTERY_FLAG_CHARGING;
            }
        } else {
            OEMSetUSBCharging(dev, 0);
        }
        break;
    case CHG_STATE_FAULT:
        online = true;
        break;
    case CHG_STATE_USB_HOST:
        OEMSetUSBHDischarging(dev);
        break;
    case CHG_STATE_UNKNOWN_CHARGER:
        online = true;
        OEMSetUnknownCharger(dev);
        break;
    case CHG_STATE_DISCHARGING:
        OEMSetDischarging(dev);
        break;
    default:
        break;
    }
    st.ACLineStatus = online ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
    const bool detected = OEMIsBatteryDetected(dev) != FALSE;
    // Stays false without a pack. Otherwise it is the sign bit of a 16-bit current: 0xFF38 is
    // -200, so discharging; 0x00C8 is +200, so not.
    bool discharging = false;
    if (!detected) {
        // A missing pack overrides what the charger state decided about the line and the flag.
        st.ACLineStatus = AC_LINE_ONLINE;
        st.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    } else {
        // The 100 is written after the gauge has filled the record, so the gauge's own percentage
        // cannot replace it.
        if (OEMGetBatteryStatusEx2(dev, &st) && s == CHG_STATE_EOC) st.BatteryLifePercent = 100;
        // The record carries the current's magnitude; the cached reading its direction.
        discharging = (PackGetBQData(dev->pPackDev, BQIDX_AI) & 0x8000) != 0;
        if (online) {
            CheckSafetyTimer(dev);
        } else if (st.BatteryLifePercent <= dev->dwBattCriticalThd) {
            st.BatteryFlag = BATTERY_FLAG_CRITICAL;
        } else if (st.BatteryLifePercent <= dev->dwBattLowThd) {
            st.BatteryFlag = BATTERY_FLAG_LOW;
        } else {
            st.BatteryFlag = BATTERY_FLAG_HIGH;
        }
    }
    OEMSetBackupCharging(dev, online || dev->dwBackupBattChargingMode != 0);
    if (OEMIsBackupBatteryPresent(dev)) {
        OEMGetBackupBatteryStatus(dev, &st);
    } else {
        st.BackupBatteryFlag = BATTERY_FLAG_UNKNOWN;
        st.BackupBatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
        st.BackupBatteryVoltage = 0;
    }

    Sample sample;
    sample.timeMs = board_.system().kernel().clock().NowMs();
    sample.chargerState = s;
    // Taken from the record, not from the local variable, since a missing pack forces the record
    // online.
    sample.online = st.ACLineStatus == AC_LINE_ONLINE;
    sample.batteryDetected = detected;
    sample.status = st;
    sample.statLow = board_.Line(GPIO_NUM_CHG_STAT) == 0;
    sample.discharging = discharging;
    sample.lowBattery = board_.comparator().Low();
    // Only the append is under the lock, so Samples does not wait for the chip reads above.
    std::lock_guard lk(mutex_);
    samples_.push_back(sample);
}

const char* InterimPolicy::ChargerStateName(DWORD state) {
    switch (state) {
    case CHG_STATE_DISCHARGING: return "discharging";
    case CHG_STATE_USB_HOST: return "USB host port";
    case CHG_STATE_AC: return "wall adapter, charging";
    case CHG_STATE_USB: return "USB from a PC";
    case CHG_STATE_AC_ONLY: return "wall adapter, no battery";
    case CHG_STATE_EOC: return "charge done";
    case CHG_STATE_WALL_CHARGER: return "wall charger";
    case CHG_STATE_FAULT: return "charger fault";
    case CHG_STATE_UNKNOWN_CHARGER: return "unknown charger";
    default: return "unknown state";
    }
}

}  // namespace battsim
