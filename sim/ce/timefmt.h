// Calendar arithmetic on the platform's time records, shared by the time functions
// (GetLocalTime, SystemTimeToFileTime, ...) and by the simulator's own reports.
// FILETIME values are 100 ns units since 1601-01-01 00:00; SYSTEMTIME is the Gregorian
// calendar with wDayOfWeek 0 = Sunday.
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sim::ce::timefmt {

constexpr uint64_t kTicksPerMs = 10'000;
constexpr uint64_t kTicksPerMinute = 600'000'000;

// Field check as SystemTimeToFileTime does it: year 1601..30827, month 1..12, a day of
// that month, hour < 24, minute and second < 60, milliseconds < 1000. wDayOfWeek is ignored.
bool IsValid(const SYSTEMTIME& st);
std::optional<uint64_t> ToFileTime(const SYSTEMTIME& st);
// nullopt for values with the top bit set (beyond year 30827), as the platform refuses them.
std::optional<SYSTEMTIME> ToSystemTime(uint64_t fileTime);
SYSTEMTIME MakeSystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int ms = 0);  // wDayOfWeek filled in

// The default locale (US English) date and time pictures.
inline constexpr char16_t kShortDate[] = u"M/d/yyyy";
inline constexpr char16_t kLongDate[] = u"dddd, MMMM dd, yyyy";
inline constexpr char16_t kTime[] = u"h:mm:ss tt";

// Expands a date picture (d dd ddd dddd M MM MMM MMMM y yy yyyy, 'quoted text') or a time
// picture (h hh H HH m mm s ss t tt, 'quoted text'); other characters are copied.
std::u16string FormatDate(const SYSTEMTIME& st, std::u16string_view picture);
std::u16string FormatTime(const SYSTEMTIME& st, std::u16string_view picture);

}  // namespace sim::ce::timefmt
