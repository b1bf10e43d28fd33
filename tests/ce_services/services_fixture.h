// A booted simulated system for the service tests, plus helpers for wide text; the case
// tables of the parameterized tests name their cases with case_name.h.
#pragma once

#include <ceapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "ce/debug_output.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "ce/textconv.h"

#include "support/case_name.h"
#include "support/no_access_page.h"

namespace sim::ce::test {

class SvcTest : public ::testing::Test {
protected:
    System sys;
    Kernel& k() { return sys.kernel(); }
    Registry& reg() { return sys.registry(); }
    FileSystem& files() { return sys.files(); }
    DebugOutput& debug() { return sys.debug(); }
};

// A host folder removed at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("battsim-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string U8(std::u16string_view s) { return text::ToUtf8(s); }

}  // namespace sim::ce::test
