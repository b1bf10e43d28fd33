// Conversions between the platform's UTF-16 text and the host's UTF-8 text, and the
// single-byte ANSI code page of the simulated handheld (Windows-1252).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace sim::ce::text {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view s);
// The same, appended to `out`.
void AppendUtf8(std::string& out, std::u16string_view s);
// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string FromUtf8(std::string_view s);
// Strict UTF-8 to UTF-16: nullopt when the input is not well-formed UTF-8.
std::optional<std::u16string> FromUtf8Strict(std::string_view s);

// The index of the first surrogate that is not half of a pair, or nullopt.
std::optional<size_t> FirstUnpairedSurrogate(std::u16string_view s);

// Windows-1252: the byte for a UTF-16 unit, or nullopt when it has none.
std::optional<unsigned char> ToAnsi(char16_t c);
char16_t FromAnsi(unsigned char b);

// "0x" and `digits` (at least) upper-case hex digits: Hex(0x4B, 2) is "0x4B".
std::string Hex(uint32_t value, int digits);
// Plain ASCII for diagnostics: every character outside ASCII becomes '?'.
std::string NarrowAscii(std::u16string_view s);

// Length of a zero-terminated wide string.
size_t WideLength(const char16_t* s);

// ASCII-only case folding, as the platform's name lookups use for keys and devices.
constexpr char16_t FoldChar(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
std::u16string FoldCase(std::u16string_view s);
// Inline: name look-ups compare many names, most of another length; a name given as
// it is stored matches on one memcmp.
inline bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0) return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

}  // namespace sim::ce::text
