// Minimum operating point requests in the BSP-argument area.
//
// Each requesting driver owns one byte (its user id, 0 to 7) of the request table; the
// published minimum is the largest request and never below 1. A change of the
// published value is announced with the named event "SetMinOpm".
#pragma once

#include "ceapi.h"

// The battery driver's user id and the operating point it needs on external power.
#define MINOPM_USER_BATTERY 1
#define MINOPM_BATTERY_EXT_POWER 5

BOOL SetMinOpm(DWORD dwUser, BYTE bOpm);
BOOL ReleaseMinOpm(DWORD dwUser);
