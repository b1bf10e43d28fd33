// Target-shaped platform header: the power manager's published names (<pm.h>).
#pragma once

#include <windows.h>

// ---------------------------------------------------------------------------------
// Power manager
// ---------------------------------------------------------------------------------
#define POWER_STATE_ON 0x00010000
// The state values are separate bits that can arrive combined in one DWORD, so test them with a
// mask instead of comparing for equality.
#define POWER_STATE_OFF 0x00020000
#define POWER_STATE_CRITICAL 0x00040000
#define POWER_STATE_BOOT 0x00080000
#define POWER_STATE_IDLE 0x00100000
#define POWER_STATE_SUSPEND 0x00200000
#define POWER_STATE_UNATTENDED 0x00400000
#define POWER_STATE_RESET 0x00800000
#define POWER_STATE_USERIDLE 0x01000000
#define POWER_STATE_BACKLIGHTON 0x02000000
#define POWER_STATE_PASSWORD 0x10000000
#define POWER_NAME 0x00000001
#define POWER_FORCE 0x00001000

#define PPN_REEVALUATESTATE 0x0001
#define PPN_POWERCHANGE 0x0002
// These messages are sequential numbers, not flags: 3 equals 1 | 2, so a receiver has to compare
// the whole value.
#define PPN_UNATTENDEDMODE 0x0003
#define PPN_SUSPENDKEYPRESSED 0x0004
#define PPN_POWERBUTTONPRESSED 0x0005
#define PPN_APPBUTTONPRESSED 0x0006

extern "C" {
BOOL PowerPolicyNotify(DWORD dwMessage, DWORD dwData);
DWORD GetSystemPowerState(LPWSTR pBuffer, DWORD dwBufChars, PDWORD pdwFlags);
// Returns an error number, where 0 means success, unlike the BOOL functions around it. POWER_FORCE
// belongs in Options, not in StateFlags.
DWORD SetSystemPowerState(LPCWSTR pwsSystemState, DWORD StateFlags, DWORD Options);
BOOL CeSetPowerOnEvent(HANDLE hEvt);
}
