// Guarded copies: unreadable or unwritable caller memory gives FALSE with
// ERROR_NOACCESS instead of a crash, in both directions and across a page edge, on each
// path a copy can take.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ce/guarded_copy.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

struct CopyCase {
    const char* name;  // also what the case prints as
    friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
    int dst;      // 0 open page, 1 inaccessible page, 2 read-only page, 3 local buffer
    long dstOff;  // from the start of that page
    int src;
    long srcOff;
    DWORD size;
    bool expectOk;
};

// Runs the test on one copy path and restores the path the process had.
class OnCopyPath {
public:
    explicit OnCopyPath(GuardedCopyPath path) : before_(SelectGuardedCopyPath(path)) {}
    ~OnCopyPath() { SelectGuardedCopyPath(before_); }

private:
    GuardedCopyPath before_;
};

const char* PathName(GuardedCopyPath path) {
    switch (path) {
    case GuardedCopyPath::Fault: return "fault";
    case GuardedCopyPath::ProcessVm: return "process_vm";
    case GuardedCopyPath::Pipe: return "pipe";
    }
    return "?";
}

}  // namespace
}  // namespace sim::ce::test

namespace sim::ce {
// Test names and parameters print the path by its name.
void PrintTo(GuardedCopyPath path, std::ostream* os) { *os << test::PathName(path); }
}  // namespace sim::ce

namespace sim::ce::test {
namespace {

class SafeCopy : public SvcTest, public ::testing::WithParamInterface<std::tuple<CopyCase, GuardedCopyPath>> {};

TEST_P(SafeCopy, ReportsFaultsInsteadOfCrashing) {
    const CopyCase& c = std::get<0>(GetParam());
    const GuardedCopyPath path = std::get<1>(GetParam());
    // Where the system has no process_vm_readv (emulated targets) that path gives way to
    // the pipe at its first copy; the cases hold all the same.
    OnCopyPath on(path);
    GuardedPages pages;
    std::vector<char> local(2 * pages.page(), 'L');
    auto at = [&](int which, long off) -> char* {
        char* bases[] = {pages.open(), pages.none(), pages.readOnly(), local.data()};
        return bases[which] + off;
    };
    SetLastError(0);
    BOOL ok = CeSafeCopyMemory(at(c.dst, c.dstOff), at(c.src, c.srcOff), c.size);
    EXPECT_EQ(ok != FALSE, c.expectOk);
    if (!c.expectOk) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    } else {
        EXPECT_EQ(std::memcmp(at(c.dst, c.dstOff), at(c.src, c.srcOff), c.size), 0);
    }
}

const long kEdge = 4096 - 8;  // eight bytes before the next page (pages are at least 4 KiB)

INSTANTIATE_TEST_SUITE_P(
    Svc, SafeCopy,
    ::testing::Combine(::testing::Values(CopyCase{"readable_to_local", 3, 0, 0, 16, 64, true},
                      CopyCase{"local_to_writable", 0, 100, 3, 0, 64, true},
                      CopyCase{"from_inaccessible", 3, 0, 1, 0, 4, false},
                      CopyCase{"to_inaccessible", 1, 0, 3, 0, 4, false},
                      CopyCase{"to_read_only", 2, 0, 3, 0, 4, false},
                      CopyCase{"from_read_only", 3, 0, 2, 0, 4, true},
                      CopyCase{"source_runs_into_guard", 3, 0, 0, kEdge, 16, false},
                      CopyCase{"destination_runs_into_guard", 0, kEdge, 3, 0, 16, false},
                      CopyCase{"up_to_the_edge", 3, 0, 0, kEdge, 8, true},
                      CopyCase{"several_chunks", 3, 0, 3, 5000, 3000, true},
                      CopyCase{"nothing", 1, 0, 1, 0, 0, true}),
                       ::testing::ValuesIn(AvailableGuardedCopyPaths())),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + PathName(std::get<1>(info.param));
    });

// A copy that faults partway leaves the bytes before the fault copied, in order.
TEST_F(SvcTest, SafeCopyKeepsTheBytesBeforeAFault) {
    for (GuardedCopyPath path : AvailableGuardedCopyPaths()) {
        SCOPED_TRACE(PathName(path));
        OnCopyPath on(path);
        GuardedPages pages;
        for (long i = 0; i < 8; ++i) pages.open()[kEdge + i] = static_cast<char>('a' + i);
        std::vector<char> local(16, 'L');
        EXPECT_FALSE(CeSafeCopyMemory(local.data(), pages.open() + kEdge, 16));
        EXPECT_EQ(std::string(local.begin(), local.end()), "abcdefghLLLLLLLL");

        std::vector<char> from(16, 'F');
        EXPECT_FALSE(CeSafeCopyMemory(pages.open() + kEdge, from.data(), 16));
        EXPECT_EQ(std::string(pages.open() + kEdge, 8), "FFFFFFFF");
    }
}

// Outside a guarded copy a bad access still ends the program as it would without one.
TEST(SvcSafeCopyDeathTest, AFaultElsewhereIsNotSwallowed) {
    EXPECT_DEATH(
        {
            GuardedPages pages;
            DWORD value = 0;
            CeSafeCopyMemory(&value, pages.none(), sizeof value);
            *reinterpret_cast<volatile char*>(pages.none()) = 1;
        },
        "");
}

TEST_F(SvcTest, SafeCopyOfNullAndStrayPointers) {
    for (GuardedCopyPath path : AvailableGuardedCopyPaths()) {
        SCOPED_TRACE(PathName(path));
        OnCopyPath on(path);
        DWORD value = 0;
        EXPECT_FALSE(CeSafeCopyMemory(&value, nullptr, 4));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
        EXPECT_FALSE(CeSafeCopyMemory(reinterpret_cast<void*>(0x10), &value, 4));
        EXPECT_FALSE(CeSafeCopyMemory(&value, reinterpret_cast<void*>(~uintptr_t{0} - 2), 4));
    }
}

// A fault partway keeps the bytes before the faulting page: the first page of a copy
// that runs into the guard page arrives whole.
TEST_F(SvcTest, SafeCopyKeepsWhatCameBeforeTheFault) {
    for (GuardedCopyPath path : AvailableGuardedCopyPaths()) {
        SCOPED_TRACE(PathName(path));
        OnCopyPath on(path);
        GuardedPages pages;
        std::vector<char> local(pages.page(), 'L');
        EXPECT_FALSE(CeSafeCopyMemory(local.data(), pages.none() - 64, 128));
        EXPECT_EQ(std::string(local.data(), 64), std::string(64, 'A'));
        EXPECT_EQ(local[64], 'L');
    }
}

// Copies between a thread's own stack and the caller's other memory: stack to stack
// arrives whole, and a bad page or a stray pointer on either side still fails the copy,
// on a simulated thread's stack and on the controller's.
struct StackCopies {
    GuardedPages* pages;
    std::vector<std::string> failures;

    void Run(const char* where) {
        char from[64];
        char to[64];
        for (size_t i = 0; i < sizeof from; ++i) from[i] = static_cast<char>('a' + i % 26);
        std::memset(to, 'T', sizeof to);
        auto check = [&](const char* what, bool ok, bool expectOk) {
            const bool noAccess = !ok && GetLastError() == static_cast<DWORD>(ERROR_NOACCESS);
            if (ok != expectOk || (!expectOk && !noAccess)) failures.push_back(std::string(where) + ": " + what);
        };
        SetLastError(0);
        check("stack_to_stack", CeSafeCopyMemory(to, from, sizeof to), true);
        if (std::memcmp(to, from, sizeof to) != 0) failures.push_back(std::string(where) + ": stack bytes");
        char word[4] = {'w', 'o', 'r', 'd'};
        check("stack_word", CeSafeCopyMemory(to + 60, word, sizeof word), true);
        check("from_inaccessible", CeSafeCopyMemory(to, pages->none(), 4), false);
        check("to_inaccessible", CeSafeCopyMemory(pages->none(), from, 4), false);
        check("to_read_only", CeSafeCopyMemory(pages->readOnly(), from, 4), false);
        check("into_the_guard", CeSafeCopyMemory(pages->open() + kEdge, from, 16), false);
        check("stack_to_open", CeSafeCopyMemory(pages->open(), from, 16), true);
        // A stray pointer just below the top of the address space: its end wraps round
        // to a small address, which must not pass for the stack's.
        const auto top = reinterpret_cast<void*>(~uintptr_t{0} - 2);
        check("from_the_top", CeSafeCopyMemory(to, top, 4), false);
        check("to_the_top", CeSafeCopyMemory(top, from, 4), false);
    }
};

DWORD WINAPI StackCopiesThread(LPVOID param) {
    static_cast<StackCopies*>(param)->Run("thread");
    return 0;
}

TEST_F(SvcTest, SafeCopyBetweenTheStackAndBadPages) {
    GuardedPages pages;
    StackCopies copies{&pages, {}};
    copies.Run("controller before any thread ran");
    HANDLE thread = CreateThread(nullptr, 0, StackCopiesThread, &copies, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    k().Settle();
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    copies.Run("controller");
    EXPECT_EQ(copies.failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace sim::ce::test
