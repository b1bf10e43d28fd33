// The lines of the driver's debug output that say the driver itself did something a
// person should see in the timeline (its markers), and how the timeline says it. Every
// line the driver prints is looked at: most are ruled out by one short pass, and only
// the markers a line may hold are searched for.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace battsim {

struct DriverMarker {
    std::string_view needle;  // what the line holds
    const char* text;         // the timeline's words for it
    bool hours = false;       // the line ends in the hours of charging counted, "( 12:0:0)"
};
inline constexpr DriverMarker kDriverMarkers[] = {
    {"The safety timer for battery was detected", "driver: the charging safety window has run out; it stops the charge",
     true},
    {"System will be entered critical suspend", "driver: asks for a critical suspend"},
    {"LOW BATTERY DETECTED", "driver: low main battery detected"},
    {"Battery door removal detected", "driver: battery door removal detected"},
    {"RTC time is invalid", "driver: the clock went back; the charging safety window starts again"},
    {"Safety hour is over than", "driver: the safety window's start lies too far back; it starts again"},
    {"NOTIFICATION_EVENT_ON_AC_POWER", "driver: announces AC power to the shell"},
    {"NOTIFICATION_EVENT_OFF_AC_POWER", "driver: announces the end of AC power to the shell"},
};

// The length of the shortest needle.
constexpr size_t ShortestMarkerNeedle() {
    size_t n = SIZE_MAX;
    for (const auto& m : kDriverMarkers) n = std::min(n, m.needle.size());
    return n;
}

class DriverMarkers {
public:
    using Needles = uint8_t;  // bit k: kDriverMarkers[k]
    static_assert(std::size(kDriverMarkers) <= 8 * sizeof(Needles));

    // Made once.
    static const DriverMarkers& Get() {
        static const DriverMarkers markers;
        return markers;
    }

    // The markers `line` may hold (0: none); it never leaves out one the line holds.
    //
    // Every needle is at least kStride + 3 characters long, so a line holding one has,
    // at some position that is a multiple of kStride (counted from kStride - 1), a run of
    // four characters that lies within that needle's first kStride + 3 characters. The
    // pass looks at those runs only (a line of 60 characters: three looks) and gives the
    // needles any of them is taken from, by a hash of the run (runs of one hash give the
    // needles of all of them). Runs of four rule out most lines, where pairs of letters
    // common in any text would not.
    Needles Candidates(std::string_view line) const {
        Needles may = 0;
        for (size_t k = kStride - 1; k + kRun <= line.size(); k += kStride) may |= needles_[Hash(line.data() + k)];
        return may;
    }
    // `each` given the timeline's text of every marker among `candidates` that `line`
    // holds, in the markers' order.
    template <typename Each>
    void Find(std::string_view line, Needles candidates, Each&& each) const {
        for (size_t k = 0; k < std::size(kDriverMarkers); ++k)
            if ((candidates >> k & 1u) && Holds(k, line)) each(Text(k, line));
    }
    // Every marker `line` holds, its timeline's text.
    std::vector<std::string> In(std::string_view line) const {
        std::vector<std::string> texts;
        if (const Needles candidates = Candidates(line))
            Find(line, candidates, [&](std::string text) { texts.push_back(std::move(text)); });
        return texts;
    }

private:
    DriverMarkers();
    static bool Holds(size_t k, std::string_view line);        // the line holds kDriverMarkers[k]
    static std::string Text(size_t k, std::string_view line);  // its timeline's text for that line
    static constexpr size_t kRun = 4;
    static_assert(ShortestMarkerNeedle() >= kRun);
    static constexpr size_t kStride = ShortestMarkerNeedle() - (kRun - 1);
    // The run of four characters from `at` on, hashed to 16 bits.
    static unsigned Hash(const char* at) {
        uint32_t run;
        std::memcpy(&run, at, sizeof run);
        return (run * 0x9E3779B1u) >> 16;
    }
    std::array<Needles, 65536> needles_{};  // by hash of a run: the needles it is taken from
};

}  // namespace battsim
