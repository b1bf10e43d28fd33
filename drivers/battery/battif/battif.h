// Battery interface: the layer through which the device policy reaches the gauge, the
// charger and the backup battery.
//
// The charge-mode setters reprogram the charger only when the requested mode differs
// from the one last applied (currBattStatus), USB charging also when the allowance
// changes. The setters are serialised by one lock of their own (g_csBattIf); when the
// frame's csBatteryLock is held as well, it is taken first.
#pragma once

#include <ceapi.h>

#include "batt_device.h"
#include "batt_pack.h"

extern CRITICAL_SECTION g_csBattIf;

BOOL OEMBatteryInit(BattDevice* pBattDev);
void OEMBatteryDeinit(BattDevice* pBattDev);
DWORD OEMGetChargerState(BattDevice* pBattDev);
BOOL OEMIsBatteryDetected(BattDevice* pBattDev);
BOOL OEMGetBatteryStatusEx2(BattDevice* pBattDev, PSYSTEM_POWER_STATUS_EX2 pStatus);
BOOL OEMGetBatteryInfo(PACK_DEVICE* pPackDev, BATTERY_INFO* pInfo);
BOOL OEMGetBatteryInfoEx(PACK_DEVICE* pPackDev, BATTERY_INFO_EX* pInfoEx);
BOOL OEMGetSerialNumber(PACK_DEVICE* pPackDev, BYTE* pBuffer, DWORD dwLength);
BOOL OEMSetSerialNumber(PACK_DEVICE* pPackDev, const BYTE* pBuffer, DWORD dwLength);
BOOL OEMModifyGaugingParam(PACK_DEVICE* pPackDev, DWORD dwParam, WORD wValue);
BOOL OEMBatteryUpdate(BattDevice* pBattDev);

BOOL OEMIsBackupBatteryPresent(BattDevice* pBattDev);
BOOL OEMSetBackupCharging(BattDevice* pBattDev, BOOL bOn);
BOOL OEMGetBackupBatteryStatus(BattDevice* pBattDev, PSYSTEM_POWER_STATUS_EX2 pStatus);
BOOL OEMResetBackupBattery(BattDevice* pBattDev);

BOOL OEMSetACOnly(BattDevice* pBattDev);
BOOL OEMSetACCharging(BattDevice* pBattDev);
BOOL OEMSetDischarging(BattDevice* pBattDev);
BOOL OEMSetUSBHDischarging(BattDevice* pBattDev);
BOOL OEMSetUnknownCharger(BattDevice* pBattDev);
BOOL OEMSetUSBCharging(BattDevice* pBattDev, DWORD dwCurrent);
BOOL OEMSetSuspend(BattDevice* pBattDev);
BOOL OEMSetResume(BattDevice* pBattDev);
