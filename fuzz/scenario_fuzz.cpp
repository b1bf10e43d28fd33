// libFuzzer target for the scenario language: any bytes given to the parser either
// become a scenario that keeps its own rules (times in order, within the longest run,
// expectations inside the run) or are refused with a message that names the place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    // Includes are looked up below a folder that does not exist, so the fuzzer reads no files.
    auto s = battsim::Scenario::FromText(text, "fuzz", error, "/nonexistent-battsim-fuzz");
    if (!s) {
        if (error.rfind("fuzz", 0) != 0) {
            std::fprintf(stderr, "a refusal that does not name the script: %s\n", error.c_str());
            std::abort();
        }
        return 0;
    }
    uint64_t last = 0;
    for (const auto& a : s->actions) {
        if (a.atMs < last || a.atMs > s->lengthMs || !a.apply) std::abort();
        last = a.atMs;
    }
    for (const auto& e : s->expectations)
        if (e.atMs + e.spanMs > s->lengthMs) std::abort();
    if (s->lengthMs == 0 || s->lengthMs > battsim::kMaxRunMs) std::abort();
    return 0;
}
