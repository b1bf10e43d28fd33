// Reading a 32-bit registry value: the one reader every module uses. What counts as a
// readable value is the caller's type rule.
#pragma once

#include <ceapi.h>

// Type rules.
#define BATT_REG_ANY_TYPE 0    // any value of four bytes or less, taken as it is stored
#define BATT_REG_DWORD_ONLY 1  // a REG_DWORD of four bytes only

// Reads pszName of the open key into *pdwValue and returns TRUE; a value that is
// missing, longer than four bytes or refused by the type rule leaves *pdwValue as it was
// and returns FALSE.
BOOL BattRegReadDword(HKEY hKey, LPCWSTR pszName, DWORD dwTypeRule, DWORD* pdwValue);
