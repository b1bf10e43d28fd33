// The device policy's vendor requests: battery device type, buffered, any access,
// functions 0x803 to 0x80E (0x808 unused). They reach BatteryPddIOControl through the
// frame's IOControl, which forwards every code it does not serve itself.
#pragma once

#include <ceapi.h>

#define BATT_PDD_CTL_CODE(fn) CTL_CODE(FILE_DEVICE_BATTERY, (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)

// In: 32-bit mode (4 bytes). Backup-battery charging on (non-zero) or off.
#define BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED BATT_PDD_CTL_CODE(0x803)
// In: 32-bit mode (4 bytes). USB high-power charging on (1) or off (0).
#define BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED BATT_PDD_CTL_CODE(0x804)
// Out: low and critical thresholds, two 16-bit words (4 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD BATT_PDD_CTL_CODE(0x805)
// In: low and critical thresholds, two 16-bit words (4 bytes); persisted.
#define BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD BATT_PDD_CTL_CODE(0x806)
// Out: BATTERY_INFO (72 bytes) or BATTERY_INFO_EX (104 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_INFO BATT_PDD_CTL_CODE(0x807)
// Out: the warning-LED switch (4 bytes).
#define BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR BATT_PDD_CTL_CODE(0x809)
// In: the warning-LED switch (4 bytes); persisted.
#define BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR BATT_PDD_CTL_CODE(0x80A)
// No buffers: drives GPIO line 172 high.
#define BATTERY_PDD_IOCTL_SET_LINE172_HIGH BATT_PDD_CTL_CODE(0x80B)
// Out: the battery serial number (any non-zero length).
#define BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER BATT_PDD_CTL_CODE(0x80C)
// In: the battery serial number (any non-zero length).
#define BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER BATT_PDD_CTL_CODE(0x80D)
// In: parameter selector in the low 8 bits of a 32-bit word (at least 4 bytes).
// Out: the new 16-bit value, read from this buffer (at least 2 bytes); nothing is returned.
#define BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM BATT_PDD_CTL_CODE(0x80E)

// The platform's process notification to drivers.
#ifndef IOCTL_PSL_NOTIFY
#define IOCTL_PSL_NOTIFY 0x010303FF
#endif

static_assert(BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED == 0x0029200C);
static_assert(BATTERY_PDD_IOCTL_GET_BATTERY_INFO == 0x0029201C);
static_assert(BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM == 0x00292038);
