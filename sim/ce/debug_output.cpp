/*
 * Printf-style debug text is formatted here, cut into lines and handed to the sinks as UTF-8. A
 * print runs from NKDbgPrintfW through Print to AppendDebugText, which parses each conversion into
 * a Conversion and lets the Put helpers append the result; OutputDebugStringW skips the
 * formatting. Both then reach WriteLocked, which gathers text in pending_ until a line feed and
 * has EmitPendingLocked pass the line on. The members of DebugOutput share one mutex, which is not
 * recursive, so the functions ending in Locked expect it held and must not call the public ones.
 */
#include "ce/debug_output.h"

#include <ceapi.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "ce/kernel.h"
#include "ce/system.h"
#include "ce/textconv.h"

namespace sim::ce {
namespace {

// Widths and precisions beyond this are clamped: a damaged format must not make the
// formatter allocate without bound.
constexpr int kMaxField = 4096;

// One parsed conversion, started afresh at each percent sign and filled in the order flags, width,
// precision, size. "%-8.3lx" gives left, width 8, precision 3 and Long.
struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    int precision = -1;  // -1: none
    // Default and Long read the same 32-bit integer and differ only for text, where Long and Wide
    // turn %S and %C from narrow to wide.
    enum Size { Default, Char, Short, Long, LongLong, Wide } size = Default;
};

void Pad(std::u16string& out, size_t count, char16_t c) {
    if (count) out.append(count, c);
}

// Appends `body` padded to the conversion's width.
void PutField(std::u16string& out, const Conversion& s, std::u16string_view body) {
    // The parser turns a negative width into the left flag, so the width is never negative here
    // and the cast cannot wrap.
    const size_t width = static_cast<size_t>(s.width);
    // Compared before subtracting, because the sizes are unsigned. A body longer than the width is
    // printed whole.
    const size_t pad = body.size() < width ? width - body.size() : 0;
    if (!s.left) Pad(out, pad, u' ');
    out.append(body);
    if (s.left) Pad(out, pad, u' ');
}

// Digits and prefix are built in fixed buffers: a 64-bit value has at most 22 octal
// digits, a precision at most kMaxField zeros in front of them.
void PutInteger(std::u16string& out, const Conversion& s, uint64_t magnitude, bool negative, unsigned base,
                bool upper) {
    const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char16_t digitBuffer[24];
    char16_t* const digitsEnd = digitBuffer + std::size(digitBuffer);
    char16_t* first = digitsEnd;
    // The lowest digit comes out first, so the buffer is filled from its end backwards: 26 in base
    // 16 stores 'a', then '1' in front of it. Zero stores nothing and leaves count at 0.
    for (uint64_t v = magnitude; v; v /= base) *--first = static_cast<char16_t>(digitsOf[v % base]);
    size_t count = static_cast<size_t>(digitsEnd - first);
    // Zeros the precision asks for in front of the digits (or the single 0 of a zero).
    size_t zeros = 0;
    // 7 under %.3d gets two zeros and prints 007. Zero has no digits of its own, so it prints as
    // one 0 without a precision and as nothing under %.0d.
    if (s.precision >= 0) {
        if (count < static_cast<size_t>(s.precision)) zeros = static_cast<size_t>(s.precision) - count;
    } else if (count == 0) {
        zeros = 1;
    }
    char16_t prefix[3];
    size_t prefixLen = 0;
    if (negative)
        prefix[prefixLen++] = u'-';
    else if (s.plus && base == 10)
        prefix[prefixLen++] = u'+';
    else if (s.space && base == 10)
        prefix[prefixLen++] = u' ';
    // Zero takes no prefix: %#x of 0 prints a plain 0.
    if (s.alt && magnitude != 0) {
        if (base == 16) {
            prefix[prefixLen++] = u'0';
            prefix[prefixLen++] = upper ? u'X' : u'x';
        }
        // The leading digit is never 0 for a non-zero magnitude, so only precision zeros
        // already give octal its 0.
        if (base == 8 && zeros == 0) prefix[prefixLen++] = u'0';
    }
    const size_t width = static_cast<size_t>(s.width);
    const size_t len = prefixLen + zeros + count;
    const size_t pad = len < width ? width - len : 0;
    // Left alignment or a precision switches zero padding off. The padding zeros go after the
    // prefix, so %06d of -42 prints -00042, while %6.3d of it prints two spaces and then -042.
    const bool zeroPad = s.zero && !s.left && s.precision < 0;
    if (!zeroPad && !s.left) Pad(out, pad, u' ');
    if (prefixLen) out.append(prefix, prefixLen);
    if (zeroPad) Pad(out, pad, u'0');
    Pad(out, zeros, u'0');
    out.append(first, count);
    if (!zeroPad && s.left) Pad(out, pad, u' ');
}

// The length of a string argument: up to its terminator, or to the precision.
template <class Char>
size_t ArgumentLength(const Char* p, int precision) {
    size_t n = 0;
    while (p[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
    return n;
}

// A string argument, padded to the conversion's width; narrow text is read as the
// handheld's ANSI code page.
template <class Char>
void PutString(std::u16string& out, const Conversion& s, const Char* p) {
    // Each narrow byte becomes one UTF-16 unit, so the source length also serves for the padding.
    // "%-6.3s" of "hello" prints "hel" and three spaces.
    const size_t n = ArgumentLength(p, s.precision);
    const size_t width = static_cast<size_t>(s.width);
    const size_t pad = n < width ? width - n : 0;
    if (!s.left) Pad(out, pad, u' ');
    if constexpr (sizeof(Char) == 1) {
        for (size_t i = 0; i < n; ++i) out.push_back(text::FromAnsi(static_cast<unsigned char>(p[i])));
    } else {
        out.append(p, n);
    }
    if (s.left) Pad(out, pad, u' ');
}

// The first line feed of `text` at or after `from`, or npos. The bytes are searched
// with memchr, and a unit holding the byte is checked whole, whatever the byte order.
size_t FindLineEnd(std::u16string_view text, size_t from) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size() * sizeof(char16_t);
    for (size_t at = from * sizeof(char16_t); at < size;) {
        const void* hit = std::memchr(bytes + at, '\n', size - at);
        if (!hit) break;
        // The byte may be half of another character: U+0A05 contains 0x0A too. Halving the byte
        // offset gives the unit to compare.
        const size_t unit = static_cast<size_t>(static_cast<const unsigned char*>(hit) - bytes) / sizeof(char16_t);
        if (text[unit] == u'\n') return unit;
        // Going on at the next whole unit keeps the search from hitting the other half of the unit
        // just rejected.
        at = (unit + 1) * sizeof(char16_t);
    }
    return std::u16string_view::npos;
}

}  // namespace

// Conversions: %d %i (signed), %u %x %X %o (unsigned), %c (wide character; %hc and %C
// narrow), %s (wide string; %hs narrow), %S and %a (narrow string; %lS wide), %p (the
// pointer in upper-case hex, zero-padded to the pointer width), %%. Flags - 0 + space #,
// widths and precisions (also *). Size prefixes follow the 32-bit target: none and l are
// 32 bits, h 16, hh 8, ll and I64 64 bits. A NULL string prints "(null)". Anything else
// (an unknown conversion such as %n or %f, a format ending inside a conversion, a lone %)
// is printed as written and consumes no argument.
std::u16string FormatDebugText(const char16_t* format, va_list args) {
    std::u16string out;
    AppendDebugText(out, format, args);
    return out;
}

void AppendDebugText(std::u16string& out, const char16_t* format, va_list args) {
    if (!format) {
        out.append(u"(null)");
        return;
    }
    va_list ap;
    // Arguments are taken from a copy: where va_list is an array type, the parameter is a pointer
    // to the caller's own list, and reading it would advance that list.
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            const char16_t* run = p;
            while (*p && *p != u'%') ++p;
            out.append(run, static_cast<size_t>(p - run));
            continue;
        }
        // The position of the percent sign is kept so that an unknown conversion can be printed
        // from there as written.
        const char16_t* start = p++;
        // Only a second percent sign directly after the first is the escape; "%5%" ends in the
        // default case below and prints unchanged.
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        Conversion s;
        for (bool more = true; more;) {
            switch (*p) {
                case u'-': s.left = true; break;
                case u'0': s.zero = true; break;
                case u'+': s.plus = true; break;
                case u' ': s.space = true; break;
                case u'#': s.alt = true; break;
                // This continue belongs to the for loop and skips the step below, so the first
                // character that is not a flag is left for the width.
                default: more = false; continue;
            }
            ++p;
        }
        // The width is clamped after each digit, so the next step computes at most 4096 * 10 + 9
        // and a long run of digits cannot overflow the int.
        if (*p == u'*') {
            int w = va_arg(ap, int);
            if (w < 0) {
                s.left = true;
                // INT32_MIN has no positive counterpart in an int, so it goes straight to the
                // clamp.
                w = w == INT32_MIN ? kMaxField : -w;
            }
            s.width = std::min(w, kMaxField);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') s.width = std::min(s.width * 10 + (*p++ - u'0'), kMaxField);
        }
        if (*p == u'.') {
            ++p;
            // A point without digits means precision 0, so "%.s" prints no characters. A negative
            // precision given by * counts as none.
            s.precision = 0;
            if (*p == u'*') {
                int pr = va_arg(ap, int);
                s.precision = pr < 0 ? -1 : std::min(pr, kMaxField);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9')
                    s.precision = std::min(s.precision * 10 + (*p++ - u'0'), kMaxField);
            }
        }
        // The longer prefixes are tested before the shorter ones; otherwise the second l of "ll"
        // would be taken for the conversion character.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            s.size = Conversion::LongLong, p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            s.size = Conversion::Long, p += 3;
        } else if (p[0] == u'l' && p[1] == u'l') {
            s.size = Conversion::LongLong, p += 2;
        } else if (p[0] == u'h' && p[1] == u'h') {
            s.size = Conversion::Char, p += 2;
        } else if (*p == u'l') {
            s.size = Conversion::Long, ++p;
        } else if (*p == u'h') {
            s.size = Conversion::Short, ++p;
        } else if (*p == u'w') {
            s.size = Conversion::Wide, ++p;
        }

        const char16_t conv = *p;
        // Arguments narrower than int arrive promoted, so they are fetched as int and cut down
        // afterwards: %hd of 65535 prints -1. The l prefix also fetches an int, since the host's
        // long may be wider than the target's.
        auto signedArg = [&]() -> int64_t {
            switch (s.size) {
                case Conversion::LongLong: return va_arg(ap, long long);
                case Conversion::Short: return static_cast<int16_t>(va_arg(ap, int));
                case Conversion::Char: return static_cast<int8_t>(va_arg(ap, int));
                default: return va_arg(ap, int);
            }
        };
        // Cutting down drops the sign bits that promotion added: %hhx of -1 prints ff. Each call
        // consumes an argument, so a conversion may call it only once.
        auto unsignedArg = [&]() -> uint64_t {
            switch (s.size) {
                case Conversion::LongLong: return va_arg(ap, unsigned long long);
                case Conversion::Short: return static_cast<uint16_t>(va_arg(ap, unsigned));
                case Conversion::Char: return static_cast<uint8_t>(va_arg(ap, unsigned));
                default: return va_arg(ap, unsigned);
            }
        };
        switch (conv) {
            case u'd':
            case u'i': {
                int64_t v = signedArg();
                // Negated as unsigned, because the most negative 64-bit value has no positive
                // int64_t; its magnitude comes out as 9223372036854775808.
                uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                PutInteger(out, s, mag, v < 0, 10, false);
                break;
            }
            case u'u': PutInteger(out, s, unsignedArg(), false, 10, false); break;
            case u'x': PutInteger(out, s, unsignedArg(), false, 16, false); break;
            case u'X': PutInteger(out, s, unsignedArg(), false, 16, true); break;
            case u'o': PutInteger(out, s, unsignedArg(), false, 8, false); break;
            case u'p': {
                // The precision supplies the leading zeros and thereby overrides the 0 flag. With
                // 8-byte pointers 0x1A2B prints as 0000000000001A2B, and NULL as sixteen zeros.
                Conversion ps = s;
                ps.precision = static_cast<int>(2 * sizeof(void*));
                ps.alt = false;
                PutInteger(out, ps, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, true);
                break;
            }
            case u'c':
            case u'C': {
                bool narrow = conv == u'C' ? s.size != Conversion::Long && s.size != Conversion::Wide : s.size == Conversion::Short;
                int v = va_arg(ap, int);
                char16_t ch = narrow ? text::FromAnsi(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
                // A zero character gives an empty field with its padding only. In the text it
                // would end the line early for fputs, which stops at the first zero.
                PutField(out, s, std::u16string_view(&ch, ch ? 1 : 0));
                break;
            }
            case u's':
            case u'S':
            case u'a': {
                // %s is narrow only with h, %S is narrow unless l or w is given, and %a stays
                // narrow whatever its prefix.
                bool narrow = conv == u's' ? s.size == Conversion::Short
                                           : s.size != Conversion::Long && s.size != Conversion::Wide;
                if (conv == u'a') narrow = true;
                const void* arg = va_arg(ap, const void*);
                // The replacement text obeys the width but not the precision, so "%.3s" of NULL
                // still prints all of "(null)".
                if (!arg)
                    PutField(out, s, u"(null)");
                else if (narrow)
                    PutString(out, s, static_cast<const char*>(arg));
                else
                    PutString(out, s, static_cast<const char16_t*>(arg));
                break;
            }
            default:
                // Unknown or unfinished conversion: print it as written.
                out.append(start, static_cast<size_t>(p - start));
                // At the end of the format p must stay on the terminator, or the outer loop would
                // read beyond it. "100%" therefore prints as it stands.
                if (conv) {
                    out.push_back(conv);
                    ++p;
                }
                continue;
        }
        ++p;
    }
    va_end(ap);
}

DebugOutput::DebugOutput() = default;

DebugOutput::~DebugOutput() {
    // Flushed before the file closes, so that an unterminated last line still reaches it.
    Flush();
    if (file_) std::fclose(file_);
}

void DebugOutput::Write(std::u16string_view text, std::optional<uint64_t> nowMs) {
    std::lock_guard lock(mutex_);
    WriteLocked(text, nowMs);
}

void DebugOutput::Print(const char16_t* format, va_list args, std::optional<uint64_t> nowMs) {
    std::lock_guard lock(mutex_);
    // AppendDebugText only appends, so the previous message has to go first. The lock is taken
    // before this because printed_ is shared by all printing threads.
    printed_.clear();
    AppendDebugText(printed_, format, args);
    WriteLocked(printed_, nowMs);
}

void DebugOutput::WriteLocked(std::u16string_view text, std::optional<uint64_t> nowMs) {
    size_t begin = 0;
    while (begin < text.size()) {
        // A line keeps the time of its first text. With "x" pending from time 3, writing "a\nb" at
        // time 5 emits "xa" stamped 3 and leaves "b" pending with stamp 5.
        if (pending_.empty()) pendingStamp_ = nowMs;
        size_t nl = FindLineEnd(text, begin);
        if (nl == std::u16string_view::npos) {
            pending_.append(text.substr(begin));
            break;
        }
        pending_.append(text.substr(begin, nl - begin));
        EmitPendingLocked();
        begin = nl + 1;
    }
}

void DebugOutput::Flush() {
    std::lock_guard lock(mutex_);
    // With nothing pending no line is emitted, whereas writing a lone line feed emits an empty
    // one.
    if (pending_.empty()) return;
    EmitPendingLocked();
}

void DebugOutput::EmitPendingLocked() {
    // The carriage return is removed here rather than while splitting, so a CR and LF that arrive
    // in separate writes still count as one line end.
    if (!pending_.empty() && pending_.back() == u'\r') pending_.pop_back();
    // The line is converted into a buffer kept from line to line: only a captured line
    // is copied into a string of its own.
    line_.clear();
    text::AppendUtf8(line_, pending_);
    pending_.clear();
    const std::string_view line = line_;
    // The view points into line_, which the next line overwrites; an observer that keeps the text
    // must copy it.
    if (observer_) observer_(pendingStamp_, line);
    if (stderr_ || file_) {
        std::string stamped;
        if (timestamps_ && pendingStamp_) {
            char prefix[32];
            // 12345 ms becomes 12.345 with the seconds padded to eight places. The largest 64-bit
            // time has 17 digits of seconds, 25 characters in all with the terminator, which fits
            // the buffer.
            std::snprintf(prefix, sizeof prefix, "[%8" PRIu64 ".%03u] ", *pendingStamp_ / 1000,
                          static_cast<unsigned>(*pendingStamp_ % 1000));
            stamped = prefix;
        }
        stamped += line;
        stamped += '\n';
        if (stderr_) std::fputs(stamped.c_str(), stderr);
        if (file_) {
            std::fputs(stamped.c_str(), file_);
            // Flushed line by line, so that the file holds the last messages even when the process
            // aborts.
            std::fflush(file_);
        }
    }
    pendingStamp_.reset();
    // With capture off the line is neither stored nor counted as dropped.
    if (!capture_) return;
    lines_.emplace_back(line);
    while (lines_.size() > captureLimit_) {
        lines_.pop_front();
        ++dropped_;
    }
}

void DebugOutput::SetLineObserver(LineObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void DebugOutput::EnableCapture(bool on) {
    std::lock_guard lock(mutex_);
    // Lines captured earlier stay readable after capture is turned off.
    capture_ = on;
}

void DebugOutput::EnableStderr(bool on) {
    std::lock_guard lock(mutex_);
    // Sinks are looked up when a line completes, so a change also applies to text already pending.
    stderr_ = on;
}

bool DebugOutput::SetFile(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // The old file is closed before the new one is opened; if that open fails, no file is left as
    // a sink.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void DebugOutput::EnableTimestamps(bool on) {
    std::lock_guard lock(mutex_);
    timestamps_ = on;
}

void DebugOutput::SetCaptureLimit(size_t lines) {
    std::lock_guard lock(mutex_);
    // At least one line is kept, so a limit of 0 acts as 1. Surplus lines are dropped at once and
    // counted.
    captureLimit_ = std::max<size_t>(lines, 1);
    while (lines_.size() > captureLimit_) {
        lines_.pop_front();
        ++dropped_;
    }
}

std::vector<std::string> DebugOutput::Lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void DebugOutput::Clear() {
    std::lock_guard lock(mutex_);
    // Pending text is not touched and still becomes part of the next line.
    lines_.clear();
    dropped_ = 0;
}

bool DebugOutput::Contains(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    // Only captured lines are searched, each by itself: pending text, dropped lines and a match
    // running across a line break are not found.
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(substring) != std::string::npos; });
}

size_t DebugOutput::Count(std::string_view substring) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return l.find(substring) != std::string::npos;
    }));
}

size_t DebugOutput::DroppedLines() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::string DebugOutput::Pending() const {
    std::lock_guard lock(mutex_);
    // A carriage return at the end is still included, as it is removed only when the line is
    // emitted.
    return text::ToUtf8(pending_);
}

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform functions
// ---------------------------------------------------------------------------------
using sim::ce::System;

extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    System& system = System::Current();
    va_list args;
    va_start(args, lpszFmt);
    // The time is read before Print takes its lock, so prints racing from two threads may appear
    // in an order other than that of their stamps.
    system.debug().Print(lpszFmt, args, system.kernel().clock().NowMs());
    va_end(args);
}

extern "C" void OutputDebugStringW(LPCWSTR lpOutputString) {
    // A view cannot be built from a null pointer, so NULL prints nothing here, while a NULL format
    // given to NKDbgPrintfW prints "(null)".
    if (!lpOutputString) return;
    System& system = System::Current();
    // The string is not a format: percent signs in it are printed unchanged.
    system.debug().Write(lpOutputString, system.kernel().clock().NowMs());
}
