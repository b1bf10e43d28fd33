/*
 * Turns three words into a typed registry setting and stores it in a registry. Parsing stops at
 * the first bad word with a message that quotes the input, so a setting is returned only when its
 * key, name and value all passed. The type is chosen during parsing and carried in the variant,
 * which leaves the apply step nothing to check.
 */
#include "settings.h"

#include <cctype>
#include <cstdlib>

#include "ce/registry.h"

namespace battsim {

namespace {

// Registry names are kept to printable ASCII here: what a shell passes is bytes, and a
// name the registry files could not write back is refused rather than guessed at.
std::optional<std::u16string> Wide(const std::string& s) {
    // An empty input gives an empty string, not nullopt, so callers that need text test for
    // emptiness themselves.
    std::u16string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        out += static_cast<char16_t>(c);
    }
    return out;
}

std::optional<DWORD> Number(const std::string& s) {
    std::string digits = s;
    int base = 10;
    if (digits.rfind("dword:", 0) == 0) {
        digits = digits.substr(6);
        base = 16;
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // Ten characters fit the largest decimal value, 4294967295, and even ten hex digits stay far
    // below 64 bits, so strtoull cannot overflow before the range check.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (v > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<DWORD>(v);
}

}  // namespace

std::optional<RegistrySetting> ParseRegistrySetting(const std::vector<std::string>& words, std::string& error) {
    if (words.size() != 3) {
        error = "--set takes a key, a value name and a value";
        return std::nullopt;
    }
    std::string key = words[0];
    for (const char* root : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"})
        if (key.rfind(root, 0) == 0) key = key.substr(std::char_traits<char>::length(root));
    while (!key.empty() && key.back() == '\\') key.pop_back();
    RegistrySetting s;
    s.text = words[0] + " " + words[1] + " " + words[2];
    auto wkey = Wide(key), wname = Wide(words[1]);
    // This runs after the root and trailing backslashes are gone, so "HKLM\" alone ends up empty
    // and is refused.
    if (key.empty() || !wkey || key.front() == '\\' || key.find("\\\\") != std::string::npos) {
        error = "--set " + s.text + ": '" + words[0] + "' is not a registry key below HKEY_LOCAL_MACHINE";
        return std::nullopt;
    }
    if (words[1].empty() || !wname) {
        error = "--set " + s.text + ": '" + words[1] + "' is not a value name";
        return std::nullopt;
    }
    s.key = *wkey;
    s.name = *wname;
    const std::string& v = words[2];
    // A value that starts like a number must be one: "12abc" and "4294967296" are errors instead
    // of quietly becoming text. "-5" starts with no digit, so it is kept as text.
    const bool looksNumeric = !v.empty() && (std::isdigit(static_cast<unsigned char>(v[0])) || v.rfind("dword:", 0) == 0);
    if (auto n = Number(v)) {
        s.value = *n;
    } else if (looksNumeric) {
        error = "--set " + s.text + ": '" + v + "' is not a 32-bit number";
        return std::nullopt;
    } else if (auto w = Wide(v)) {
        s.value = *w;
    } else {
        error = "--set " + s.text + ": the value holds characters other than printable ASCII";
        return std::nullopt;
    }
    return s;
}

void ApplyRegistrySetting(sim::ce::Registry& registry, const RegistrySetting& s) {
    if (const DWORD* n = std::get_if<DWORD>(&s.value))
        registry.SetDword(s.key, s.name, *n);
    else
        registry.SetString(s.key, s.name, std::get<std::u16string>(s.value));
}

}  // namespace battsim
