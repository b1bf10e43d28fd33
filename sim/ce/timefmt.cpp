// Time and text services of the simulated handheld: system and local time on the
// virtual clock, FILETIME/SYSTEMTIME conversion, the default locale's date and time
// formatting, and the ANSI/UTF-8 code-page conversions.
#include "ce/timefmt.h"

#include <ceapi.h>

#include <array>
#include <cstring>

#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "ce/textconv.h"

namespace sim::ce::timefmt {
namespace {

// 369 years of 365 days make 134685, and the 89 leap days between 1601 and 1970 bring it to
// 134774. It links the day counts below, which start at 1970, to FILETIME, which starts at 1601.
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly; IsValid checks it before
// calling.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a Gregorian date (H. Hinnant's civil calendar algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to start in March, so January and February belong to the year before and a
    // leap day falls at the very end of its year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // belongs to era -1, not 0. The year within the era is then 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives 306. The unsigned sum with
    // -3 wraps round to the right small value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2000-03-01 the era is 5 and the rest 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil with the same March-based eras: day 11017 becomes 730485, which is era 5
// with nothing left over, and so 2000-03-01.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill over into the next year. The result stays within 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: 0 is March and 11 is February. The lines below turn it back into 1
    // to 12 and add one to the year for January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// 1970-01-01 was a Thursday, hence the 4 with Sunday as 0. Adding 7 keeps the remainder positive
// for days before 1970: day -1 gives 10 % 7 = 3, a Wednesday.
WORD DayOfWeek(int64_t daysSince1970) { return static_cast<WORD>(((daysSince1970 % 7) + 7 + 4) % 7); }

constexpr std::array<const char16_t*, 7> kDayNames = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                                      u"Thursday", u"Friday", u"Saturday"};
constexpr std::array<const char16_t*, 12> kMonthNames = {
    u"January", u"February", u"March",     u"April",   u"May",      u"June",
    u"July",    u"August",   u"September", u"October", u"November", u"December"};

// The loop runs at least once, so zero gives "0" and not an empty text. The width is only a
// minimum: 5 with two digits gives "05", while a longer number is not cut.
std::u16string Number(unsigned v, size_t minDigits) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v);
    if (s.size() < minDigits) s.insert(0, minDigits - s.size(), u'0');
    return s;
}

// Walks a picture: quoted text ('' is an apostrophe) is copied, runs of a picture
// letter go to expand(letter, run length), everything else is copied.
template <class Fn>
std::u16string Expand(std::u16string_view picture, std::u16string_view letters, Fn expand) {
    std::u16string out;
    for (size_t i = 0; i < picture.size();) {
        char16_t c = picture[i];
        // The enclosing quotes are dropped. A doubled quote counts only inside an open text, so
        // '''' gives one apostrophe and '' alone gives nothing. A text that is never closed runs
        // to the end of the picture.
        if (c == u'\'') {
            ++i;
            while (i < picture.size()) {
                if (picture[i] == u'\'') {
                    if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                        out.push_back(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out.push_back(picture[i++]);
            }
            continue;
        }
        if (letters.find(c) == std::u16string_view::npos) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        out += expand(c, run);
        i += run;
    }
    return out;
}

}  // namespace

// The month test must stand before DaysInMonth, which indexes its table by month. The weekday
// field is not looked at. FILETIME values below 2^63 reach into the year 30828, so each accepted
// date fits.
bool IsValid(const SYSTEMTIME& st) {
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 &&
           st.wSecond < 60 && st.wMilliseconds < 1000;
}

std::optional<uint64_t> ToFileTime(const SYSTEMTIME& st) {
    if (!IsValid(st)) return std::nullopt;
    // Not negative, because IsValid has refused years before 1601. 2026-01-05 gives 20458 + 134774
    // = 155232 days; with 09:00:00 the result is 134120772000000000.
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
    uint64_t secs = static_cast<uint64_t>(st.wHour) * 3600 + st.wMinute * 60u + st.wSecond;
    return static_cast<uint64_t>(days) * kTicksPerDay + secs * kTicksPerSecond + st.wMilliseconds * kTicksPerMs;
}

std::optional<SYSTEMTIME> ToSystemTime(uint64_t fileTime) {
    // Values with the top bit set are refused, as Windows does. Everything below that stays within
    // the year 30828, so the year fits its WORD.
    if (fileTime >> 63) return std::nullopt;
    int64_t days = static_cast<int64_t>(fileTime / kTicksPerDay) - kDaysFrom1601To1970;
    uint64_t rest = fileTime % kTicksPerDay;
    SYSTEMTIME st{};
    int y, m, d;
    CivilFromDays(days, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = DayOfWeek(days);
    st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
    st.wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
    // Ticks below a millisecond are cut off, so a FILETIME converted there and back can come out
    // up to 9999 ticks smaller.
    st.wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
    return st;
}

SYSTEMTIME MakeSystemTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    SYSTEMTIME st{static_cast<WORD>(year),   static_cast<WORD>(month),  0, static_cast<WORD>(day),
                  static_cast<WORD>(hour),   static_cast<WORD>(minute), static_cast<WORD>(second),
                  static_cast<WORD>(ms)};
    // No field is checked here; callers that need a real date pass the result to IsValid. The
    // weekday is worked out only for a month of 1 to 12 and otherwise stays 0.
    if (st.wMonth >= 1 && st.wMonth <= 12) st.wDayOfWeek = DayOfWeek(DaysFromCivil(year, st.wMonth, st.wDay));
    return st;
}

std::u16string FormatDate(const SYSTEMTIME& st, std::u16string_view picture) {
    // The weekday comes from the date itself, so a wrong or unset wDayOfWeek does no harm. The
    // month must be 1 to 12, because it indexes the month names below; GetDateFormatW checks the
    // date before it calls.
    const WORD dow = DayOfWeek(DaysFromCivil(st.wYear, st.wMonth, st.wDay));
    return Expand(picture, u"dMy", [&](char16_t c, size_t run) -> std::u16string {
        switch (c) {
            case u'd':
                // The run length picks the form: for Monday 5 January, d gives 5, dd gives 05, ddd
                // gives Mon, and four or more give Monday. The month follows the same scheme.
                if (run <= 2) return Number(st.wDay, run);
                if (run == 3) return std::u16string(kDayNames[dow]).substr(0, 3);
                return kDayNames[dow];
            case u'M':
                if (run <= 2) return Number(st.wMonth, run);
                if (run == 3) return std::u16string(kMonthNames[st.wMonth - 1]).substr(0, 3);
                return kMonthNames[st.wMonth - 1];
            default:  // y: one or two digits without the century, otherwise the full year
                if (run == 1) return Number(st.wYear % 100, 1);
                if (run == 2) return Number(st.wYear % 100, 2);
                return Number(st.wYear, 4);
        }
    });
}

std::u16string FormatTime(const SYSTEMTIME& st, std::u16string_view picture) {
    return Expand(picture, u"hHmst", [&](char16_t c, size_t run) -> std::u16string {
        size_t digits = run >= 2 ? 2 : 1;
        switch (c) {
            // The 12-hour clock has no hour 0: both 0 and 12 show as 12, and 13 shows as 1. Runs
            // longer than two letters act like two.
            case u'h': return Number(st.wHour % 12 == 0 ? 12 : st.wHour % 12, digits);
            case u'H': return Number(st.wHour, digits);
            case u'm': return Number(st.wMinute, digits);
            case u's': return Number(st.wSecond, digits);
            default: {  // t: first letter of the marker, tt: the whole marker
                std::u16string marker = st.wHour < 12 ? u"AM" : u"PM";
                return run == 1 ? marker.substr(0, 1) : marker;
            }
        }
    });
}

}  // namespace sim::ce::timefmt

// ---------------------------------------------------------------------------------
// Platform functions
// ---------------------------------------------------------------------------------
namespace {

using sim::ce::System;
namespace tf = sim::ce::timefmt;
namespace text = sim::ce::text;

constexpr DWORD kErrorInvalidFlags = 1004;
constexpr DWORD kTimeNoMinutesOrSeconds = 0x1;
constexpr DWORD kTimeNoTimeMarker = 0x4;
// Both format functions mask this flag off before they check the others, so it is accepted and
// changes nothing.
constexpr DWORD kLocaleNoUserOverride = 0x80000000;
constexpr LCID kLocaleEnUs = 0x0409;

// The bias in FILETIME ticks. Local time is UTC minus bias, so callers shift by the negated value
// to get local time and by the plain value to get back to UTC.
int64_t BiasTicks() {
    return static_cast<int64_t>(System::Current().kernel().clock().TimeZoneBiasMinutes()) *
           static_cast<int64_t>(tf::kTicksPerMinute);
}

uint64_t ToU64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME FromU64(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// Adds a signed offset to a FILETIME value; false when it leaves 0 .. 2^63-1.
bool Shift(uint64_t in, int64_t delta, uint64_t& out) {
    if (delta < 0 && in < static_cast<uint64_t>(-delta)) return false;
    // A negative offset becomes a huge unsigned value, and the wrapping addition then subtracts as
    // wanted; the test above has made sure that the result does not pass below zero.
    uint64_t r = in + static_cast<uint64_t>(delta);
    if (delta > 0 && (r < in || (r >> 63))) return false;
    // Catches an input that was already at 2^63 or more and was not brought below it by a zero or
    // negative offset. On failure the output keeps its old value.
    if (r >> 63) return false;
    out = r;
    return true;
}

// Sets the system time (UTC). As on the target, a clock change is announced to the
// battery driver, which moves the times it keeps by the same step.
void SetWallTime(uint64_t utc) {
    System& system = System::Current();
    sim::ce::Clock& clock = system.kernel().clock();
    // Must be read before the clock is set, or the step would be lost.
    const uint64_t before = clock.WallTime100ns();
    clock.SetWallTime100ns(utc);
    // The unsigned difference turns into a signed step, so setting the clock back by 5 ticks
    // reports -5. The clock already shows the new time when the driver hears of it.
    system.deviceManager().NotifyTimeChange(static_cast<int64_t>(utc - before));
}

SYSTEMTIME LocalNow() {
    uint64_t local = 0;
    // A zone that would move the time out of range yields 0, which is 1601-01-01. Either way the
    // value is below 2^63, so the conversion below has a result and may be dereferenced unchecked.
    if (!Shift(System::Current().kernel().clock().WallTime100ns(), -BiasTicks(), local)) local = 0;
    return *tf::ToSystemTime(local);
}

bool KnownLocale(LCID lcid) {
    return lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT || lcid == kLocaleEnUs;
}

// Stores a formatted text the way the locale functions return it: cch 0 asks for the
// needed length (terminator included); a buffer too small fails.
int Deliver(const std::u16string& text, LPWSTR out, int cch) {
    // For "09:00" this is 6, five characters and the terminator. The callers have already refused
    // a negative size and a null buffer with a size above zero. Unlike the code-page functions, a
    // short buffer is left untouched.
    const int needed = static_cast<int>(text.size()) + 1;
    if (cch == 0) return needed;
    if (cch < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), static_cast<size_t>(needed) * sizeof(WCHAR));
    return needed;
}

// Removes the given picture letter's runs from a time picture together with the
// separator text in front of each run (": " before seconds, " " before the marker), as
// the platform's TIME_NO* flags shorten a picture. A run at the very start takes the
// separator after it instead.
std::u16string DropPicture(std::u16string_view picture, char16_t letter) {
    std::u16string out;
    size_t lastPictureEnd = 0;  // in out: end of the last kept picture letter run
    bool seenPicture = false;
    for (size_t i = 0; i < picture.size();) {
        char16_t c = picture[i];
        // Letters inside quotes must not count as picture letters. The end of the last kept run
        // does not move here, so quoted text standing between that run and a dropped one is
        // removed along with the separator.
        if (c == u'\'') {  // copy quoted text untouched
            size_t j = i + 1;
            while (j < picture.size() && picture[j] != u'\'') ++j;
            out.append(picture.substr(i, std::min(j + 1, picture.size()) - i));
            i = j + 1;
            continue;
        }
        bool isPicture = std::u16string_view(u"hHmst").find(c) != std::u16string_view::npos;
        size_t run = 1;
        if (isPicture)
            while (i + run < picture.size() && picture[i + run] == c) ++run;
        if (c == letter) {
            if (seenPicture) {
                // Cuts back to the end of the last kept run: dropping s from "h:mm:ss tt" removes
                // ":" and "ss", and the later " tt" is then added to give "h:mm tt".
                out.erase(lastPictureEnd);
            } else {
                // Nothing has been kept yet, so the run grows to cover the separator behind it:
                // dropping t from "tt h:mm" skips "tt " and leaves "h:mm". A quote ends the
                // separator too.
                size_t j = i + run;
                while (j < picture.size() &&
                       std::u16string_view(u"hHmst'").find(picture[j]) == std::u16string_view::npos)
                    ++j;
                run = j - i;
            }
            i += run;
            continue;
        }
        out.append(picture.substr(i, run));
        if (isPicture) {
            seenPicture = true;
            lastPictureEnd = out.size();
        }
        i += run;
    }
    return out;
}

}  // namespace

extern "C" {

BOOL SystemTimeToFileTime(CONST SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (!lpSystemTime || !lpFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's weekday plays no part in this, and the output is written only once the whole
    // time has proved valid.
    auto ft = tf::ToFileTime(*lpSystemTime);
    if (!ft) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = FromU64(*ft);
    return TRUE;
}

BOOL FileTimeToSystemTime(CONST FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (!lpFileTime || !lpSystemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto st = tf::ToSystemTime(ToU64(*lpFileTime));
    if (!st) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpSystemTime = *st;
    return TRUE;
}

BOOL FileTimeToLocalFileTime(CONST FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    uint64_t out = 0;
    // The null tests must come first, because the last operand dereferences the input. The bias in
    // force now is applied, whatever date the value holds.
    if (!lpFileTime || !lpLocalFileTime || !Shift(ToU64(*lpFileTime), -BiasTicks(), out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalFileTime = FromU64(out);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(CONST FILETIME* lpLocalFileTime, LPFILETIME lpFileTime) {
    uint64_t out = 0;
    // The same shift with the opposite sign, so it undoes FileTimeToLocalFileTime as long as the
    // bias has not changed in between.
    if (!lpLocalFileTime || !lpFileTime || !Shift(ToU64(*lpLocalFileTime), BiasTicks(), out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = FromU64(out);
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    *lpSystemTime = *tf::ToSystemTime(System::Current().kernel().clock().WallTime100ns());
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    *lpSystemTime = LocalNow();
}

BOOL SetSystemTime(CONST SYSTEMTIME* lpSystemTime) {
    // A null pointer and an impossible date both end as an empty value, so one test below covers
    // both and the clock is left alone.
    auto ft = lpSystemTime ? tf::ToFileTime(*lpSystemTime) : std::nullopt;
    if (!ft) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetWallTime(*ft);
    return TRUE;
}

BOOL SetLocalTime(CONST SYSTEMTIME* lpSystemTime) {
    auto local = lpSystemTime ? tf::ToFileTime(*lpSystemTime) : std::nullopt;
    uint64_t utc = 0;
    // Adding the bias turns local time into UTC: with a bias of -60 minutes, 10:00 local is stored
    // as 09:00. The clock moves only after both steps have succeeded.
    if (!local || !Shift(*local, BiasTicks(), utc)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetWallTime(utc);
    return TRUE;
}

int GetDateFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                   int cchDate) {
    // A null buffer is allowed only together with size 0, which asks for the needed length.
    if (!KnownLocale(Locale) || cchDate < 0 || (cchDate > 0 && !lpDateStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD kind = dwFlags & ~kLocaleNoUserOverride;
    // Without the masked flag, only none, short or long is left; asking for both styles at once is
    // refused, and so is a style next to a caller's own picture.
    if (kind > DATE_LONGDATE || (lpFormat && kind != 0)) {
        SetLastError(kErrorInvalidFlags);
        return 0;
    }
    SYSTEMTIME st = lpDate ? *lpDate : LocalNow();
    // Only the date fields are carried over, so nonsense in the caller's time fields does not make
    // a date fail. The check also protects the month lookup in FormatDate.
    SYSTEMTIME dateOnly = tf::MakeSystemTime(st.wYear, st.wMonth, st.wDay);
    if (!tf::IsValid(dateOnly)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view picture = lpFormat ? std::u16string_view(lpFormat)
                                  : kind == DATE_LONGDATE ? tf::kLongDate
                                                          : tf::kShortDate;
    return Deliver(tf::FormatDate(st, picture), lpDateStr, cchDate);
}

int GetTimeFormatW(LCID Locale, DWORD dwFlags, CONST SYSTEMTIME* lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                   int cchTime) {
    if (!KnownLocale(Locale) || cchTime < 0 || (cchTime > 0 && !lpTimeStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD flags = dwFlags & ~kLocaleNoUserOverride;
    if (flags & ~(kTimeNoMinutesOrSeconds | TIME_NOSECONDS | kTimeNoTimeMarker | TIME_FORCE24HOURFORMAT)) {
        SetLastError(kErrorInvalidFlags);
        return 0;
    }
    SYSTEMTIME st = lpTime ? *lpTime : LocalNow();
    // Only the time fields are checked, so a caller may leave the date fields at zero.
    if (st.wHour >= 24 || st.wMinute >= 60 || st.wSecond >= 60 || st.wMilliseconds >= 1000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string picture = lpFormat ? std::u16string(lpFormat) : std::u16string(tf::kTime);
    // Both runs go, each with its separator: "h:mm:ss tt" becomes "h:mm tt" and then "h tt". The
    // flags work on a caller's own picture as well as on the default one.
    if (flags & kTimeNoMinutesOrSeconds) picture = DropPicture(DropPicture(picture, u's'), u'm');
    if (flags & TIME_NOSECONDS) picture = DropPicture(picture, u's');
    if (flags & kTimeNoTimeMarker) picture = DropPicture(picture, u't');
    if (flags & TIME_FORCE24HOURFORMAT) {
        bool quoted = false;
        for (auto& c : picture) {
            // Each quote flips the state, so a doubled quote inside a text flips it twice and
            // changes nothing, and an h in quoted text stays as it is. The marker is kept unless
            // its own flag dropped it: 13:05 with "h:mm tt" gives "13:05 PM".
            if (c == u'\'') quoted = !quoted;
            if (!quoted && c == u'h') c = u'H';
        }
    }
    return Deliver(tf::FormatTime(st, picture), lpTimeStr, cchTime);
}

// CP_ACP is the handheld's Windows-1252 code page; characters it lacks become the default
// character ('?' or *lpDefaultChar) and set *lpUsedDefaultChar. CP_UTF8 turns an unpaired
// surrogate into U+FFFD and refuses a default character. cchWideChar -1 converts a
// zero-terminated string including its terminator. A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER after filling what fits.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const bool utf8 = CodePage == CP_UTF8;
    const bool ansi = CodePage == CP_ACP || CodePage == 1252;
    if ((!utf8 && !ansi) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || (utf8 && (lpDefaultChar || lpUsedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is part of the input and so of the returned count. With an explicit
    // length no terminator is added to the output.
    size_t n = cchWideChar == -1 ? text::WideLength(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::u16string_view in(lpWideCharStr, n);
    std::string out;
    bool usedDefault = false;
    if (utf8) {
        out = text::ToUtf8(in);
    } else {
        const char def = lpDefaultChar ? lpDefaultChar[0] : '?';
        for (size_t i = 0; i < in.size(); ++i) {
            char16_t c = in[i];
            if (auto b = text::ToAnsi(c)) {
                out.push_back(static_cast<char>(*b));
                continue;
            }
            // A surrogate pair is one character and gets one default character.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) ++i;
            out.push_back(def);
            usedDefault = true;
        }
    }
    // Reported before the size checks, so the caller gets the answer from a length query and from
    // a short buffer too.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        // Cuts at a byte count, so the last UTF-8 character in the buffer may be incomplete.
        std::memcpy(lpMultiByteStr, out.data(), static_cast<size_t>(cbMultiByte));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    const bool utf8 = CodePage == CP_UTF8;
    const bool ansi = CodePage == CP_ACP || CodePage == 1252;
    if ((!utf8 && !ansi) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::string_view in(lpMultiByteStr, n);
    std::u16string out;
    if (utf8) {
        // Malformed input does not make the call fail; it arrives as U+FFFD in the output.
        out = text::FromUtf8(in);
    } else {
        // One unit per byte, so the output is as long as the input; byte 0x80, for example,
        // becomes U+20AC.
        for (char b : in) out.push_back(text::FromAnsi(static_cast<unsigned char>(b)));
    }
    if (cchWideChar == 0) return static_cast<int>(out.size());
    // Sizes count 16-bit units, not characters: one above U+FFFF takes two, and the partial copy
    // may split such a pair.
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        std::memcpy(lpWideCharStr, out.data(), static_cast<size_t>(cchWideChar) * sizeof(WCHAR));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

}  // extern "C"
