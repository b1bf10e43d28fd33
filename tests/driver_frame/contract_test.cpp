// The driver's published contract, value by value: the request codes, the record sizes
// and the registry names applications and configuration files are written against. This
// is the one place the literal values stand; everything else uses the names, so a
// changed value fails here before it reaches a caller.
#include <string_view>

#include "battapi.h"

namespace {

constexpr bool Named(LPCWSTR name, std::u16string_view literal) { return std::u16string_view(name) == literal; }

// The platform's battery requests.
static_assert(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX == 0x00290400);
static_assert(IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2 == 0x00290404);
static_assert(IOCTL_BATTERY_GETLIFETIMEINFO == 0x00290408);
static_assert(IOCTL_BATTERY_GETLEVELS == 0x0029040C);
static_assert(IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION == 0x00290410);
static_assert(IOCTL_BATTERY_NOTIFYOFTIMECHANGE == 0x00290414);
static_assert(IOCTL_PSL_NOTIFY == 0x010303FF);

// The device policy's vendor requests.
static_assert(BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED == 0x0029200C);
static_assert(BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED == 0x00292010);
static_assert(BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD == 0x00292014);
static_assert(BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD == 0x00292018);
static_assert(BATTERY_PDD_IOCTL_GET_BATTERY_INFO == 0x0029201C);
static_assert(BATTERY_PDD_IOCTL_UNUSED == 0x00292020);
static_assert(BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR == 0x00292024);
static_assert(BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR == 0x00292028);
static_assert(BATTERY_PDD_IOCTL_SET_LINE172_HIGH == 0x0029202C);
static_assert(BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER == 0x00292030);
static_assert(BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER == 0x00292034);
static_assert(BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM == 0x00292038);

// The records (their field offsets are checked beside their definitions).
static_assert(BATT_STATUS_SIZE == 56 && BATT_STATUS_EX_SIZE == 24);
static_assert(sizeof(BatteryLifetimeInfo) == 24);
static_assert(sizeof(BATTERY_THRESHOLDS) == 4);
static_assert(sizeof(BATTERY_INFO) == 72 && sizeof(BATTERY_INFO_EX) == 104);

// The registry.
static_assert(Named(BATT_DRIVER_KEY, u"Drivers\\BuiltIn\\Battery"));
static_assert(Named(BATT_REG_POLL_PRIORITY, u"PollPriority256"));
static_assert(Named(BATT_REG_POLL_INTERVAL, u"PollInterval"));
static_assert(Named(BATT_REG_PDD_BUFFER_SIZE, u"PddBufferSize"));
static_assert(Named(BATT_REG_DEBUG_ZONE, u"DebugZone"));
static_assert(Named(BATT_REG_CRITICAL_SUSPEND, u"CriticalSuspend"));
static_assert(Named(BATT_REG_LOW_THRESHOLD, u"BattLowThd"));
static_assert(Named(BATT_REG_CRITICAL_THRESHOLD, u"BattCriticalThd"));
static_assert(Named(BATT_REG_WARNING_LED, u"BatteryWarningLEDIndicator"));
static_assert(Named(BATT_REG_USB_HIPOWER, u"USBHiPowerMode"));
static_assert(Named(BATT_REG_BACKUP_CHARGING, u"BackupBattChargingMode"));
static_assert(Named(BATT_REG_SKIP_MEAS_AFTER_RESUME, u"SkipMeasAfterResumeTime"));
static_assert(Named(BATT_REG_SPEED_FLOOR, u"SpeedFloor"));
static_assert(Named(BATT_REG_GAUGE_UNSEAL_KEY, u"GaugeUnsealKey"));
static_assert(Named(BATT_REG_FAULT_REASON, u"FaultReason"));
static_assert(Named(BATT_HISTORY_KEY, u"ControlPanel\\Power"));
static_assert(Named(BATT_REG_BCD_ENABLE, u"BCDEnable"));
static_assert(Named(BATT_REG_BCD_INTERVAL, u"BCDIntervalTime"));
static_assert(Named(BATT_REG_BCD_BUFFER_SIZE, u"BCDBufferSize"));
static_assert(Named(BATT_REG_BCD_LOG_FILE_NAME, u"BCDLogFileName"));

}  // namespace
