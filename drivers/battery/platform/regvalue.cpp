// The registry's 32-bit value reader.
#include "regvalue.h"

BOOL BattRegReadDword(HKEY hKey, LPCWSTR pszName, DWORD dwTypeRule, DWORD* pdwValue)
{
    DWORD dwValue = 0, dwType = REG_NONE, dwSize = sizeof(dwValue);
    // The four-byte size makes a longer value fail here with ERROR_MORE_DATA; a shorter one leaves
    // the bytes it does not fill at zero.
    if (RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) != ERROR_SUCCESS) {
        return FALSE;
    }
    if (dwTypeRule == BATT_REG_DWORD_ONLY && (dwType != REG_DWORD || dwSize != sizeof(dwValue))) {
        return FALSE;
    }
    *pdwValue = dwValue;
    return TRUE;
}
