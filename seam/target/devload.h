// Target-shaped platform header: the device manager's published names (<devload.h>).
#pragma once

#include <windows.h>

extern "C" {
// Opens the driver key named by the "Key" value of a device manager active key.
HKEY OpenDeviceKey(LPCWSTR ActiveKey);
}
