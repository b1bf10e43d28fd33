// Guarded copies: unreadable or unwritable caller memory gives FALSE with
// ERROR_NOACCESS instead of a crash, in both directions and across a page edge.
#include <cstring>
#include <ostream>
#include <vector>

#include "../support/case_name.h"
#include "../support/no_access_page.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

// Where a copy's end lies: one of the three guarded pages, or a local buffer.
enum class At { Open, None, ReadOnly, Local };

struct CopyCase {
    const char* name;
    At dst;
    long dstOff = 0;  // from the start of that page
    At src;
    long srcOff = 0;
    DWORD size;
    bool ok;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class SafeCopy : public SvcTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SafeCopy, ReportsFaultsInsteadOfCrashing) {
    const CopyCase& c = GetParam();
    GuardedPages pages;
    std::vector<char> local(2 * pages.page(), 'L');
    ASSERT_TRUE(pages.ok());
    auto at = [&](At which, long off) -> char* {
        char* bases[] = {pages.open(), pages.none(), pages.readOnly(), local.data()};
        return bases[static_cast<int>(which)] + off;
    };
    SetLastError(0);
    BOOL ok = CeSafeCopyMemory(at(c.dst, c.dstOff), at(c.src, c.srcOff), c.size);
    EXPECT_EQ(ok != FALSE, c.ok);
    if (!c.ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    } else {
        EXPECT_EQ(std::memcmp(at(c.dst, c.dstOff), at(c.src, c.srcOff), c.size), 0);
    }
}

const long kEdge = 4096 - 8;  // eight bytes before the next page (pages are at least 4 KiB)

INSTANTIATE_TEST_SUITE_P(
    Svc, SafeCopy,
    ::testing::Values(
        CopyCase{.name = "readable_to_local", .dst = At::Local, .src = At::Open, .srcOff = 16, .size = 64, .ok = true},
        CopyCase{.name = "local_to_writable", .dst = At::Open, .dstOff = 100, .src = At::Local, .size = 64, .ok = true},
        CopyCase{.name = "from_inaccessible", .dst = At::Local, .src = At::None, .size = 4, .ok = false},
        CopyCase{.name = "to_inaccessible", .dst = At::None, .src = At::Local, .size = 4, .ok = false},
        CopyCase{.name = "to_read_only", .dst = At::ReadOnly, .src = At::Local, .size = 4, .ok = false},
        CopyCase{.name = "from_read_only", .dst = At::Local, .src = At::ReadOnly, .size = 4, .ok = true},
        CopyCase{.name = "source_runs_into_guard", .dst = At::Local, .src = At::Open, .srcOff = kEdge, .size = 16, .ok = false},
        CopyCase{.name = "destination_runs_into_guard", .dst = At::Open, .dstOff = kEdge, .src = At::Local, .size = 16, .ok = false},
        CopyCase{.name = "up_to_the_edge", .dst = At::Local, .src = At::Open, .srcOff = kEdge, .size = 8, .ok = true},
        CopyCase{.name = "several_chunks", .dst = At::Local, .src = At::Local, .srcOff = 5000, .size = 3000, .ok = true},
        CopyCase{.name = "nothing", .dst = At::None, .src = At::None, .size = 0, .ok = true}),
    CaseName());

TEST_F(SvcTest, SafeCopyOfNullAndStrayPointers) {
    DWORD value = 0;
    EXPECT_FALSE(CeSafeCopyMemory(&value, nullptr, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_FALSE(CeSafeCopyMemory(reinterpret_cast<void*>(0x10), &value, 4));
    EXPECT_FALSE(CeSafeCopyMemory(&value, reinterpret_cast<void*>(~uintptr_t{0} - 2), 4));
}

}  // namespace
}  // namespace sim::ce::test
