// What a caller of a platform function passes by pointer (names, values, sizes, result
// words) is read and written only through guarded copies, so that a pointer the caller
// got wrong fails the call instead of the simulated system.
#pragma once

#include <ceapi.h>

#include <cstddef>
#include <optional>
#include <string>

namespace sim::ce::caller {

// Characters read from a caller's zero-terminated string at the most.
inline constexpr size_t kMaxString = 32768;

// The caller's zero-terminated string; nullopt when it cannot be read or has no
// terminator within kMaxString characters. A NULL string reads as `ifNull`.
inline std::optional<std::u16string> ReadString(const WCHAR* from, std::optional<std::u16string> ifNull) {
    if (from == nullptr) return ifNull;
    std::u16string out;
    for (size_t i = 0; i < kMaxString; ++i) {
        WCHAR c;
        if (!CeSafeCopyMemory(&c, from + i, sizeof c)) return std::nullopt;
        if (c == 0) return out;
        out.push_back(c);
    }
    return std::nullopt;
}

// One value into or out of the caller's memory; false when it cannot be reached.
template <class T>
bool Store(T* to, const T& value) {
    return CeSafeCopyMemory(to, &value, sizeof(T)) != FALSE;
}
template <class T>
bool Load(const T* from, T& value) {
    return CeSafeCopyMemory(&value, from, sizeof(T)) != FALSE;
}
// `n` bytes into or out of the caller's memory (nothing to do for 0).
inline bool CopyOut(void* to, const void* from, size_t n) {
    return n == 0 || CeSafeCopyMemory(to, from, static_cast<DWORD>(n)) != FALSE;
}

}  // namespace sim::ce::caller
