// What a caller of a platform function passes by pointer (names, values, sizes, result
// words) is read and written only through guarded copies, so that a pointer the caller
// got wrong fails the call instead of the simulated system.
#pragma once

#include <ceapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::ce::caller {

// Characters read from a caller's zero-terminated string at the most.
inline constexpr size_t kMaxString = 32768;

// A caller's string is read in pieces that never cross a 256-byte boundary. Memory is
// readable a page at a time, so a piece is readable exactly when its first unit is: the
// string is read as far as a read unit by unit would go, and fails where that would.
inline constexpr uintptr_t kPiece = 256;

// The units of the piece that starts at `at`: up to the next boundary, and one unit by
// itself when it straddles the boundary (an odd address).
inline size_t PieceUnits(const WCHAR* at) {
    return std::max<size_t>((kPiece - reinterpret_cast<uintptr_t>(at) % kPiece) / sizeof(WCHAR), 1);
}

// The caller's zero-terminated string; nullopt when it cannot be read or has no
// terminator within kMaxString characters. A NULL string reads as `ifNull`.
inline std::optional<std::u16string> ReadString(const WCHAR* from, std::optional<std::u16string> ifNull) {
    if (from == nullptr) return ifNull;
    std::u16string out;
    size_t i = 0;
    while (i < kMaxString) {
        const size_t units = std::min(PieceUnits(from + i), kMaxString - i);
        WCHAR piece[kPiece / sizeof(WCHAR)];
        if (!CeSafeCopyMemory(piece, from + i, static_cast<DWORD>(units * sizeof(WCHAR)))) return std::nullopt;
        for (size_t k = 0; k < units; ++k) {
            if (piece[k] == 0) {
                out.append(piece, k);
                return out;
            }
        }
        out.append(piece, units);
        i += units;
    }
    return std::nullopt;
}

// The caller's zero-terminated string as a view, read into the object itself when it
// fits in its first piece (every name the platform passes does), else as ReadString
// reads it. Reads exactly as far as ReadString and fails where it fails.
class StringArg {
public:
    StringArg() = default;
    StringArg(const StringArg&) = delete;
    StringArg& operator=(const StringArg&) = delete;

    // False when the string cannot be read or has no terminator within kMaxString
    // characters. A NULL string reads as empty.
    bool Read(const WCHAR* from) {
        if (from == nullptr) {
            view_ = {};
            return true;
        }
        // ReadString's first piece.
        const size_t units = PieceUnits(from);
        if (!CeSafeCopyMemory(inline_, from, static_cast<DWORD>(units * sizeof(WCHAR)))) return false;
        for (size_t k = 0; k < units; ++k) {
            if (inline_[k] == 0) {
                view_ = {inline_, k};
                return true;
            }
        }
        auto whole = ReadString(from, std::u16string());
        if (!whole) return false;
        long_ = std::move(*whole);
        view_ = long_;
        return true;
    }
    std::u16string_view view() const { return view_; }

private:
    WCHAR inline_[kPiece / sizeof(WCHAR)];
    std::u16string long_;
    std::u16string_view view_;
};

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
