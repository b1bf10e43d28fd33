/*
 * Converts text between UTF-16, UTF-8 and Windows-1252, and formats small diagnostic strings. Both
 * UTF-8 readers share one decoder and differ only in what they do with a malformed sequence: one
 * substitutes U+FFFD, the other gives up. In the other direction a leading ASCII run is narrowed
 * in blocks and only the remainder is encoded code point by code point. The functions keep no
 * state between calls.
 */
#include "ce/textconv.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace sim::ce::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes one to four bytes by the size of cp. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 2, 0x80 | 0x2C, giving E2 82 AC. Surrogates are not checked here, so the caller must have
// replaced them.
void AppendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // What is left after the subtraction fits 20 bits, ten for each half: U+1F600 leaves
        // 0xF600, which gives D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at s[i]; advances i. Returns nullopt for a malformed
// sequence (i then skips the offending lead byte or the maximal valid prefix).
std::optional<char32_t> DecodeUtf8(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character;
    // lead bytes above F4 would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return std::nullopt;
        }
        auto b = static_cast<unsigned char>(s[j]);
        if ((b & 0xC0) != 0x80) {
            // The byte that broke the sequence is not consumed, so it is decoded afresh: C3 41
            // yields one failure and then 'A'.
            i = j;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    // The minimum rejects overlong forms: E0 80 80 has valid continuation bytes but decodes to 0,
    // below 0x800. By now i is past the whole sequence, so it counts as one failure.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

// The length of the leading run of ASCII units, tested eight units at a time.
size_t AsciiPrefix(std::u16string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        // OR-ing the units keeps any bit at or above 0x80, so one comparison covers the block. A
        // block that fails is left to the single-unit loop, which finds the exact position.
        char16_t any = 0;
        for (size_t k = 0; k < 8; ++k) any = static_cast<char16_t>(any | s[i + k]);
        if (any >= 0x80) break;
    }
    while (i < s.size() && s[i] < 0x80) ++i;
    return i;
}

// Windows-1252 bytes 0x80..0x9F. Zero marks the five undefined positions, which map to
// the C1 control of the same number.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    AppendUtf8(out, s);
    return out;
}

void AppendUtf8(std::string& out, std::u16string_view s) {
    // Most text is ASCII: its leading run is one byte per unit, the rest is encoded.
    const size_t base = out.size();
    // Sized as if everything were ASCII, so the run can be stored by index; for pure ASCII this is
    // already the final size.
    out.resize(base + s.size());
    const size_t ascii = AsciiPrefix(s);
    char* to = out.data() + base;
    size_t i = 0;
    // Eight units at a time: read into a block first, so that the stores cannot alias
    // the loads and the block is narrowed in one step.
    for (; i + 8 <= ascii; i += 8) {
        char16_t block[8];
        std::memcpy(block, s.data() + i, sizeof block);
        char narrow[8];
        for (size_t k = 0; k < 8; ++k) narrow[k] = static_cast<char>(block[k]);
        std::memcpy(to + i, narrow, sizeof narrow);
    }
    for (; i < ascii; ++i) to[i] = static_cast<char>(s[i]);
    if (i == s.size()) return;
    // Cuts off the unused tail, since AppendCodePoint pushes at the end and must continue right
    // behind the ASCII run.
    out.resize(base + i);
    for (; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra increment skips the
            // low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendCodePoint(out, c);
    }
}

std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    // Enough for any input: a four-byte sequence makes two units, and a malformed one uses at
    // least one byte for its single U+FFFD.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) AppendUtf16(out, DecodeUtf8(s, i).value_or(kReplacement));
    return out;
}

std::optional<std::u16string> FromUtf8Strict(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto cp = DecodeUtf8(s, i);
        if (!cp) return std::nullopt;
        AppendUtf16(out, *cp);
    }
    return out;
}

std::optional<size_t> FirstUnpairedSurrogate(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        // A valid pair is stepped over as a whole, so a low half met on its own is known to be
        // unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return i;
        }
    }
    return std::nullopt;
}

// Outside 0x80..0x9F byte and unit are equal; that range is searched in reverse through kHigh.
// U+20AC gives 0x80 and U+0081 gives 0x81 through its zero entry, but U+0080 has no byte because
// the euro sign holds its slot.
std::optional<unsigned char> ToAnsi(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
    for (size_t i = 0; i < kHigh.size(); ++i) {
        char16_t mapped = kHigh[i] ? kHigh[i] : static_cast<char16_t>(0x80 + i);
        if (mapped == c) return static_cast<unsigned char>(0x80 + i);
    }
    return std::nullopt;
}

char16_t FromAnsi(unsigned char b) {
    if (b < 0x80 || b >= 0xA0) return b;
    char16_t mapped = kHigh[b - 0x80];
    return mapped ? mapped : static_cast<char16_t>(b);
}

std::string Hex(uint32_t value, int digits) {
    // As printf's "0x%0*X": a negative count pads with spaces after the digits instead.
    char buf[8];
    // Digits are written backwards from the end; eight places hold any 32-bit value. The loop body
    // runs at least once, so zero still gives one digit.
    char* const end = buf + sizeof buf;
    char* first = end;
    do {
        *--first = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value);
    const auto count = static_cast<size_t>(end - first);
    // Negating after the cast to an unsigned type stays defined even for the smallest int.
    // Hex(0x4B, 4) is "0x004B", while Hex(0x4B, -4) is "0x4B" and two spaces.
    const size_t width = digits < 0 ? 0 - static_cast<size_t>(digits) : static_cast<size_t>(digits);
    const size_t pad = count < width ? width - count : 0;
    std::string out = "0x";
    if (digits >= 0) out.append(pad, '0');
    out.append(first, count);
    if (digits < 0) out.append(pad, ' ');
    return out;
}

std::string NarrowAscii(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    // Works per unit, so a surrogate pair becomes two question marks and the length is unchanged.
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// The pointer must not be null: the first unit is read unconditionally.
size_t WideLength(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

std::u16string FoldCase(std::u16string_view s) {
    std::u16string out(s);
    // Folding replaces unit for unit, so length and positions match the input; letters outside a
    // to z stay as they are.
    for (auto& c : out) c = FoldChar(c);
    return out;
}

}  // namespace sim::ce::text
