// The device policy's interface: its request handler, status evaluation, low battery
// and door, USB, indicators, safety-timer supervision and event-log records. The device
// context it shares with the chip drivers is in batt_device.h.
#pragma once

#include <ceapi.h>

#include "batt_device.h"
#include "battpdd_entry.h"

// The vendor request handler installed as the frame's pfnPddIoControl. Returns a
// platform error number (0 success).
DWORD BatteryPddIOControl(DWORD hOpenContext, DWORD dwIoControlCode, PBYTE pInBuf, DWORD dwInBufSize,
                          PBYTE pOutBuf, DWORD dwOutBufSize, PDWORD pdwBytesTransferred);

// ---------------------------------------------------------------------------------
// Status evaluation
// ---------------------------------------------------------------------------------
void UpdateBattStatus(BattDevice* pBattDev);
void SetBattLevelEvent(BattDevice* pBattDev, DWORD dwLevel);

// ---------------------------------------------------------------------------------
// Low battery, door removal and critical suspend
// ---------------------------------------------------------------------------------
BOOL IsLowBattery(CHG_DEVICE* pChgDev);
BOOL IsBattDoorOpen(CHG_DEVICE* pChgDev);
BOOL GotoCriticalSuspend(BattDevice* pBattDev);
DWORD BattPDDBattLowThread(LPVOID pParam);
DWORD BattDoorRemovalThreadProc(LPVOID pParam);

// ---------------------------------------------------------------------------------
// USB connection and host detection
// ---------------------------------------------------------------------------------
// Bound to the host-cable line; registered with CeSetPowerOnEvent at every power-up.
// Created and closed by UsbHostDetectThread (NULL outside its life).
extern HANDLE hUsbHostDetEvent;
DWORD UsbConnThread(LPVOID pParam);
// TRUE while the PC on the device port has its bus suspended (0 mA allowed).
BOOL UsbPcBusSuspended(void);
DWORD UsbHostDetectThread(LPVOID pParam);
DWORD ReleasePowerButtonLockThread(LPVOID pParam);

// ---------------------------------------------------------------------------------
// Indicators and notifications
// ---------------------------------------------------------------------------------
// Remembered indicator; 0xFF after a resume so the next request is always applied.
extern WORD wLedState;
void SetLedIndicator(DWORD dwValue);
BOOL SetLedState(DWORD dwValue);

