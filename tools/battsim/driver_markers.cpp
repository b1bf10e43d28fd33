#include "driver_markers.h"

#include <functional>

namespace battsim {
namespace {

// Each marker's needle as a Boyer-Moore-Horspool searcher, made once: the searcher skips
// along the line by up to the needle's length where a plain search looks at every
// character.
using MarkerSearcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
const std::vector<MarkerSearcher>& MarkerSearchers() {
    static const std::vector<MarkerSearcher> searchers = [] {
        std::vector<MarkerSearcher> all;
        for (const auto& m : kDriverMarkers) all.emplace_back(m.needle.begin(), m.needle.end());
        return all;
    }();
    return searchers;
}

}  // namespace

DriverMarkers::DriverMarkers() {
    for (size_t k = 0; k < std::size(kDriverMarkers); ++k)
        for (size_t j = 0; j < kStride; ++j) needles_[Hash(kDriverMarkers[k].needle.data() + j)] |= Needles(1u << k);
}

bool DriverMarkers::Holds(size_t k, std::string_view line) {
    return std::search(line.begin(), line.end(), MarkerSearchers()[k]) != line.end();
}

std::string DriverMarkers::Text(size_t k, std::string_view line) {
    const DriverMarker& m = kDriverMarkers[k];
    std::string text = m.text;
    if (auto open = m.hours ? line.find('(') : std::string_view::npos; open != std::string_view::npos) {
        std::string counted(line.substr(open + 1));
        counted = counted.substr(0, counted.find(')'));
        counted.erase(0, counted.find_first_not_of(' '));
        text += " (after " + counted + " h:m:s of charging)";
    }
    return text;
}

}  // namespace battsim
