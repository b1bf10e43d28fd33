// Helpers shared by the system-service tests.
#pragma once

#include <ceapi.h>

#include "support/no_access_page.h"

#include <string>
#include <vector>

#include "ce/debug_output.h"
#include "ce/system.h"

namespace sim::ce::test_support {

// The lines the test driver wrote ("testdrv: ..."), without the prefix, in order.
inline std::vector<std::string> DriverLines(System& system) {
    std::vector<std::string> out;
    const std::string prefix = "testdrv: ";
    for (const auto& line : system.debug().Lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

using ::NoAccessPage;

inline std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace sim::ce::test_support
