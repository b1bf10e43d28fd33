// Files and devices: creation dispositions, share modes, confinement below the root,
// reading, writing and positioning, stream devices behind XXXn: names, fault hooks.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "support/no_access_page.h"
#include "services_fixture.h"

namespace sim::ce::test {
namespace {

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The tests below vary name, access, share mode and disposition; Open fixes the other arguments of
// CreateFileW.
class SvcFiles : public SvcTest {
protected:
    // Failure is INVALID_HANDLE_VALUE and not null. The caller closes the handle, and a test that
    // forgets to do so keeps the file shared or locked for its later opens.
    HANDLE Open(const char16_t* name, DWORD access, DWORD share, DWORD disposition) {
        return CreateFileW(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // When nothing can be read the result is the text "<missing>", which keeps a missing file
    // apart from an empty one in a failed comparison.
    std::string Content(const char16_t* name) { return files().ReadAll(name).value_or("<missing>"); }
};

// One open of \Temp\f.txt, which either holds "old" or does not exist, and the state it must leave
// behind.
struct DispositionCase {
    const char* name;
    bool exists;
    DWORD disposition;
    DWORD access;
    bool expectOpen;
    DWORD expectError;       // last error after the call (also on success)
    const char* expectData;  // file content afterwards, nullptr: no file
};
void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.name; }

class Dispositions : public SvcFiles, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Dispositions, CreateOpenAndTruncateRules) {
    const DispositionCase& c = GetParam();
    if (c.exists) {
        ASSERT_TRUE(files().WriteAll(u"\\Temp\\f.txt", "old"));
    }
    // A value that no row expects, so a successful open has to set the last error itself. Rows
    // with NO_ERROR would otherwise pass on a zero left from before.
    SetLastError(0xDEAD);
    HANDLE h = Open(u"\\Temp\\f.txt", c.access, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.expectOpen);
    EXPECT_EQ(GetLastError(), c.expectError);
    // The handle was opened with share mode 0, so it is closed before the content is looked at.
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(h));
    }
    // Null means that there must be no file at all, while "" means a file that exists and is
    // empty.
    if (c.expectData) {
        EXPECT_EQ(Content(u"\\Temp\\f.txt"), c.expectData);
    } else {
        EXPECT_FALSE(files().Exists(u"\\Temp\\f.txt"));
    }
}

// CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still set ERROR_ALREADY_EXISTS,
// which is how a caller learns that the file was there; the first empties it, the second keeps
// "old". TRUNCATE_EXISTING needs write access, so with GENERIC_READ it is refused and the content
// stays. The valid dispositions run from 1 to 5, so 0 and 6 are the nearest values outside, and a
// refused 6 must not create the file.
INSTANTIATE_TEST_SUITE_P(
    Svc, Dispositions,
    ::testing::Values(
        DispositionCase{.name = "CreateNewFresh", .exists = false, .disposition = CREATE_NEW, .access = kRW,
                        .expectOpen = true, .expectError = NO_ERROR, .expectData = ""},
        DispositionCase{.name = "CreateNewExisting", .exists = true, .disposition = CREATE_NEW, .access = kRW,
                        .expectOpen = false, .expectError = ERROR_FILE_EXISTS, .expectData = "old"},
        DispositionCase{.name = "CreateAlwaysFresh", .exists = false, .disposition = CREATE_ALWAYS, .access = kRW,
                        .expectOpen = true, .expectError = NO_ERROR, .expectData = ""},
        DispositionCase{.name = "CreateAlwaysExisting", .exists = true, .disposition = CREATE_ALWAYS, .access = kRW,
                        .expectOpen = true, .expectError = ERROR_ALREADY_EXISTS, .expectData = ""},
        DispositionCase{.name = "OpenExistingFresh", .exists = false, .disposition = OPEN_EXISTING, .access = kRW,
                        .expectOpen = false, .expectError = ERROR_FILE_NOT_FOUND, .expectData = nullptr},
        DispositionCase{.name = "OpenExistingExisting", .exists = true, .disposition = OPEN_EXISTING,
                        .access = GENERIC_READ, .expectOpen = true, .expectError = NO_ERROR, .expectData = "old"},
        DispositionCase{.name = "OpenAlwaysFresh", .exists = false, .disposition = OPEN_ALWAYS, .access = kRW,
                        .expectOpen = true, .expectError = NO_ERROR, .expectData = ""},
        DispositionCase{.name = "OpenAlwaysExisting", .exists = true, .disposition = OPEN_ALWAYS, .access = kRW,
                        .expectOpen = true, .expectError = ERROR_ALREADY_EXISTS, .expectData = "old"},
        DispositionCase{.name = "TruncateExistingFresh", .exists = false, .disposition = TRUNCATE_EXISTING,
                        .access = kRW, .expectOpen = false, .expectError = ERROR_FILE_NOT_FOUND, .expectData = nullptr},
        DispositionCase{.name = "TruncateExistingExisting", .exists = true, .disposition = TRUNCATE_EXISTING,
                        .access = GENERIC_WRITE, .expectOpen = true, .expectError = NO_ERROR, .expectData = ""},
        DispositionCase{.name = "TruncateWithoutWrite", .exists = true, .disposition = TRUNCATE_EXISTING,
                        .access = GENERIC_READ, .expectOpen = false, .expectError = ERROR_INVALID_PARAMETER,
                        .expectData = "old"},
        DispositionCase{.name = "DispositionZero", .exists = true, .disposition = 0, .access = kRW, .expectOpen = false,
                        .expectError = ERROR_INVALID_PARAMETER, .expectData = "old"},
        DispositionCase{.name = "DispositionSix", .exists = false, .disposition = 6, .access = kRW, .expectOpen = false,
                        .expectError = ERROR_INVALID_PARAMETER, .expectData = nullptr}),
    CaseName());

TEST_F(SvcFiles, MissingFolderAndFolderAsFile) {
    // CREATE_ALWAYS makes a file but not the folder for it. A missing folder gives
    // ERROR_PATH_NOT_FOUND, whereas a missing file in an existing folder gives
    // ERROR_FILE_NOT_FOUND, as checked below.
    EXPECT_EQ(Open(u"\\NoDir\\f.txt", kRW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows"), kFileAttributeDirectory) << "present from boot";
    EXPECT_FALSE(CreateDirectoryW(u"\\Temp", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // One call makes one level: \A does not exist, so \A\B cannot be made.
    EXPECT_FALSE(CreateDirectoryW(u"\\A\\B", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The name exists but is a folder, so the open is denied rather than reported as not found.
    EXPECT_EQ(Open(u"\\Temp", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileAttributesW(u"\\Temp"), kFileAttributeDirectory);
    EXPECT_EQ(GetFileAttributesW(u"\\"), kFileAttributeDirectory);
    EXPECT_EQ(GetFileAttributesW(u"\\Temp\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(files().WriteAll(u"\\Temp\\x", "1"));
    // A name without a leading backslash starts at the root and a "." part drops out, so this is
    // \Temp\x.
    EXPECT_EQ(GetFileAttributesW(u"Temp\\.\\x"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // Compared with the host path put together by hand, which pins where below the root the file
    // really lies.
    EXPECT_EQ(*files().HostPath(u"\\Temp\\x"), files().root() / "Temp" / "x");
}

TEST_F(SvcFiles, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith) {
    // Share mode 0 and left open on purpose: the next open, under another spelling, can only be
    // refused if both names lead to the same file.
    HANDLE h = Open(u"\\Temp\\BatteryLogFile.txt", kRW, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
    // Another spelling is the same file: it shares (or not) with the open one.
    EXPECT_EQ(Open(u"\\TEMP\\batterylogfile.TXT", GENERIC_READ, kShareRW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    h = Open(u"\\TEMP\\batterylogfile.TXT", GENERIC_READ, kShareRW, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4] = {};
    // The buffer holds four bytes and the file three: the read succeeds and n gives the real
    // length, which is why the string is built from n.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "abc");
    CloseHandle(h);
    // CREATE_NEW must find the existing file under a third spelling. On a host that tells case
    // apart, a plain lookup would miss it and create a second file beside the first.
    EXPECT_EQ(Open(u"\\temp\\BATTERYLOGFILE.txt", kRW, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(GetFileAttributesW(u"\\WINDOWS"), kFileAttributeDirectory);
    EXPECT_FALSE(CreateDirectoryW(u"\\temp", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(files().ReadAll(u"\\tEmP\\BatteryLOGFile.txt"), "abc");

    // The host folder is listed directly: one entry, spelled as in the call that created it, so
    // the later spellings neither renamed it nor added a file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(files().root() / "Temp"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"BatteryLogFile.txt"});
    EXPECT_TRUE(DeleteFileW(u"\\TEMP\\BATTERYLOGFILE.TXT"));
    EXPECT_FALSE(files().Exists(u"\\Temp\\BatteryLogFile.txt"));
}

// Two opens of one file. The second succeeds only if each open's share mode allows the access that
// the other one asked for, so all four values matter.
struct ShareCase {
    const char* name;
    DWORD access1, share1, access2, share2;
    bool expectSecond;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class ShareModes : public SvcFiles, public ::testing::WithParamInterface<ShareCase> {};

// Opens the file twice, then closes both and repeats the second open alone, which shows that a
// refusal came from the first handle and not from the arguments.
TEST_P(ShareModes, SecondOpenHonoursBothShareModes) {
    const ShareCase& c = GetParam();
    ASSERT_TRUE(files().WriteAll(u"\\log.txt", "x"));
    HANDLE first = Open(u"\\log.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(u"\\log.txt", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.expectSecond);
    if (second == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    } else {
        // Both handles count as open on the same file, not just the latest.
        EXPECT_EQ(files().OpenCount(u"\\log.txt"), 2u);
        CloseHandle(second);
    }
    CloseHandle(first);
    // Back to zero also when the second open was refused, so a refused open must leave no entry
    // behind that would block later ones.
    EXPECT_EQ(files().OpenCount(u"\\log.txt"), 0u);
    // Once the first is closed, the second open always succeeds.
    HANDLE again = Open(u"\\log.txt", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

// The check runs both ways. In second_must_share_first_reading the first open allows everything,
// but the second shares only writing while the first one reads, so it is refused; with both
// shares, in the row after it, it succeeds. An open with access 0 takes no part: it succeeds
// beside an exclusive open, and one made earlier does not block a later exclusive one, even though
// its own share mode is 0.
INSTANTIATE_TEST_SUITE_P(
    Svc, ShareModes,
    ::testing::Values(
        ShareCase{.name = "readers_share_reading",
                  .access1 = GENERIC_READ, .share1 = FILE_SHARE_READ, .access2 = GENERIC_READ, .share2 = FILE_SHARE_READ,
                  .expectSecond = true},
        ShareCase{.name = "writer_after_read_only_share",
                  .access1 = GENERIC_READ, .share1 = FILE_SHARE_READ, .access2 = GENERIC_WRITE, .share2 = kShareRW,
                  .expectSecond = false},
        ShareCase{.name = "second_must_share_first_reading",
                  .access1 = GENERIC_READ, .share1 = kShareRW, .access2 = GENERIC_WRITE, .share2 = FILE_SHARE_WRITE,
                  .expectSecond = false},
        ShareCase{.name = "writer_with_both_shares",
                  .access1 = GENERIC_READ, .share1 = kShareRW, .access2 = GENERIC_WRITE, .share2 = kShareRW,
                  .expectSecond = true},
        ShareCase{.name = "two_read_writers",
                  .access1 = kRW, .share1 = kShareRW, .access2 = kRW, .share2 = kShareRW,
                  .expectSecond = true},
        ShareCase{.name = "exclusive_first",
                  .access1 = kRW, .share1 = 0, .access2 = GENERIC_READ, .share2 = kShareRW,
                  .expectSecond = false},
        ShareCase{.name = "read_share_allows_reader",
                  .access1 = kRW, .share1 = FILE_SHARE_READ, .access2 = GENERIC_READ, .share2 = kShareRW,
                  .expectSecond = true},
        ShareCase{.name = "writers_share_writing",
                  .access1 = GENERIC_WRITE, .share1 = FILE_SHARE_WRITE, .access2 = GENERIC_WRITE, .share2 = FILE_SHARE_WRITE,
                  .expectSecond = true},
        ShareCase{.name = "query_only_first",
                  .access1 = 0, .share1 = 0, .access2 = kRW, .share2 = 0,
                  .expectSecond = true},
        ShareCase{.name = "query_only_second",
                  .access1 = kRW, .share1 = 0, .access2 = 0, .share2 = 0,
                  .expectSecond = true}),
    CaseName());

TEST_F(SvcFiles, DeleteRefusedWhileOpen) {
    ASSERT_TRUE(files().WriteAll(u"\\a.txt", "x"));
    // Sharing both reading and writing is not enough to allow a delete; the handle has to be
    // closed first.
    HANDLE h = Open(u"\\a.txt", GENERIC_READ, kShareRW, OPEN_EXISTING);
    EXPECT_FALSE(DeleteFileW(u"\\a.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileW(u"\\a.txt"));
    // The file is gone, so a second delete reports it as not found instead of succeeding again.
    EXPECT_FALSE(DeleteFileW(u"\\a.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(CreateDirectoryW(u"\\Dir", nullptr));
    // DeleteFileW is for files: an existing folder is denied, not reported as missing.
    EXPECT_FALSE(DeleteFileW(u"\\Dir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A name that leads out of the root or is not valid. The error is checked for opening and
// deleting; the other calls are checked only for being refused.
struct EscapeCase {
    const char* name;
    const char16_t* path;
    DWORD expectError;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class PathEscape : public SvcFiles, public ::testing::WithParamInterface<EscapeCase> {
protected:
    // A folder beside the root that must never be touched, and a link to it inside.
    void SetUp() override {
        // The name is the root's own with "-outside" added, so it begins with the full text of the
        // root path. A check that only compared the start of the strings would take this folder
        // for a part of the root.
        outside_ = files().root().parent_path() / (files().root().filename().string() + "-outside");
        std::filesystem::create_directories(outside_);
        std::filesystem::create_directories(files().root() / "Temp");
        // Two ways out: this link is passed through in the middle of a path, while the one below
        // is the last part of the name and points straight at the file.
        std::filesystem::create_directory_symlink(outside_, files().root() / "Temp" / "link");
        std::filesystem::create_symlink(outside_ / "secret", files().root() / "Temp" / "leaf");
        std::ofstream(outside_ / "secret") << "secret";
    }
    // The folder lies beside the root and not in it, so removing the root would leave it behind
    // for the next run.
    void TearDown() override { std::filesystem::remove_all(outside_); }
    std::filesystem::path outside_;
};

// Sends the name through the calls that take one, then looks at the outside folder through the
// host's own file functions to see that nothing was added, emptied or removed.
TEST_P(PathEscape, IsRefusedAndTouchesNothingOutside) {
    const EscapeCase& c = GetParam();
    // Between them these would open what is there, empty it, or create what is missing, so each
    // could leave a different trace outside.
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS}) {
        EXPECT_EQ(Open(c.path, kRW, 0, disposition), INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), c.expectError);
    }
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), c.expectError);
    EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    // The fixture's own helpers take simulated names too and must keep to the same root as the
    // calls under test.
    EXPECT_FALSE(files().ReadAll(c.path));
    EXPECT_FALSE(files().WriteAll(c.path, "x"));

    // A file "new" would show here if link_out_new had got through, and "secret" would be gone if
    // a delete had followed a link.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    // The name still being there is not enough: CREATE_ALWAYS through a link would have kept the
    // file and emptied it.
    std::ifstream in(outside_ / "secret");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "secret");
    EXPECT_FALSE(std::filesystem::exists("/etc/passwd.battsim"));
}

// Three kinds of refusal. Names whose text is wrong give ERROR_BAD_PATHNAME: a drive letter, a
// forward slash, two leading backslashes, or more ".." than there are folders to leave. In
// \Temp\..\..\x the first ".." goes back to the root and the second would step above it. Names
// that are well formed but pass through a link to the outside give ERROR_ACCESS_DENIED, whether or
// not the target exists. A character that names may not hold, here '|', gives ERROR_INVALID_NAME.
INSTANTIATE_TEST_SUITE_P(
    Svc, PathEscape,
    ::testing::Values(
        EscapeCase{"relative_parent", u"..\\x", ERROR_BAD_PATHNAME},
        EscapeCase{"parents_from_root", u"\\..\\..\\etc\\passwd", ERROR_BAD_PATHNAME},
        EscapeCase{"parents_below_folder", u"\\Temp\\..\\..\\x", ERROR_BAD_PATHNAME},
        EscapeCase{"drive_letter", u"C:\\x", ERROR_BAD_PATHNAME},
        EscapeCase{"host_absolute", u"/etc/passwd", ERROR_BAD_PATHNAME},
        EscapeCase{"host_absolute_lookalike", u"/etc/passwd.battsim", ERROR_BAD_PATHNAME},
        EscapeCase{"forward_slash_parents", u"\\Temp/../../x", ERROR_BAD_PATHNAME},
        EscapeCase{"unc_path", u"\\\\server\\share\\x", ERROR_BAD_PATHNAME},
        EscapeCase{"link_out_existing", u"\\Temp\\link\\secret", ERROR_ACCESS_DENIED},
        EscapeCase{"link_out_new", u"\\Temp\\link\\new", ERROR_ACCESS_DENIED},
        EscapeCase{"leaf_link_out", u"\\Temp\\leaf", ERROR_ACCESS_DENIED},
        EscapeCase{"bad_character", u"\\Temp\\bad|name", ERROR_INVALID_NAME}),
    CaseName());

TEST_F(SvcFiles, ReadWriteSeekAndSize) {
    HANDLE h = Open(u"\\data.bin", kRW, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);

    struct SeekCase {
        LONG distance;
        DWORD method;
        DWORD expect;
    };
    // The seeks build on one another in a file of 10 bytes: 2, then 2 + 3 = 5, 10 - 4 = 6, 6 - 6 =
    // 0, and at last 20. That lies past the end, which is allowed, and is where the next write
    // lands, so the order of the rows matters.
    for (const SeekCase& s : {SeekCase{2, FILE_BEGIN, 2}, SeekCase{3, FILE_CURRENT, 5}, SeekCase{-4, FILE_END, 6},
                              SeekCase{-6, FILE_CURRENT, 0}, SeekCase{20, FILE_BEGIN, 20}}) {
        EXPECT_EQ(SetFilePointer(h, s.distance, nullptr, s.method), s.expect) << s.distance << " " << s.method;
    }
    // Writing past the end fills the gap with zeros.
    ASSERT_TRUE(WriteFile(h, "Z", 1, &n, nullptr));
    // One byte written at offset 20 makes 21; the seek alone did not grow the file.
    EXPECT_EQ(GetFileSize(h, nullptr), 21u);
    EXPECT_EQ(Content(u"\\data.bin"), std::string("0123456789") + std::string(10, '\0') + "Z");

    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);
    // 7 is none of the three methods, which is an invalid parameter and not a bad position.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // With a high part the position is 64 bits; without one it must fit in 32.
    LONG high = 1;
    // High 1 and low 5 give 2^32 + 5. The call returns the low half and writes the high half back
    // through the pointer.
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1);
    high = -1;  // -1 as a 64-bit distance: one back from the current 2^32 + 5
    // The result 2^32 + 4 comes back split in two: 4 as the return value and 1 in high, in place
    // of the -1 passed in.
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_CURRENT), 4u);
    EXPECT_EQ(high, 1);
    // A distance of zero only asks for the position, yet it fails as well, because 2^32 + 4 cannot
    // be given back without a high part.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The most negative 64-bit distance, from anywhere: a seek before the start.
    high = static_cast<LONG>(0x80000000);
    // High 0x80000000 and low 0 make -2^63, which has no positive counterpart in 64 bits, so code
    // that negated the distance to check it would overflow. Added to the size of 21 it is still
    // far below zero.
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), kErrorNegativeSeek);

    char buf[16] = {};
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "3456");
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 21u);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 0u) << "reading at the end succeeds with no bytes";
    EXPECT_TRUE(FlushFileBuffers(h));

    // The end of the file moves to the position: cut there, or zeros up to it.
    EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
    // Cuts the 21 bytes to 12: the ten digits and two zeros of the gap stay, and the "Z" at offset
    // 20 goes.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 12u);
    EXPECT_EQ(Content(u"\\data.bin"), std::string("0123456789") + std::string(2, '\0'));
    EXPECT_EQ(SetFilePointer(h, 14, nullptr, FILE_BEGIN), 14u);
    // Position 14 lies past the end at 12, so the same call now grows the file by two bytes.
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 14u);
    EXPECT_FALSE(SetEndOfFile(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(h);

    HANDLE ro = Open(u"\\data.bin", GENERIC_READ, kShareRW, OPEN_EXISTING);
    EXPECT_FALSE(SetEndOfFile(ro)) << "a file opened for reading keeps its end";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileSize(ro, nullptr), 14u);
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // 16 is not null but lies in the lowest page of memory, which is normally not mapped, so a
    // test for null alone would not catch it.
    EXPECT_FALSE(ReadFile(ro, reinterpret_cast<void*>(16), 4, &n, nullptr)) << "a bad buffer fails, not crashes";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(ro);
    // The reverse of the handle above: access to write does not include access to read.
    HANDLE wo = Open(u"\\data.bin", GENERIC_WRITE, kShareRW, OPEN_EXISTING);
    EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(wo);

    // Two more files were opened since h was closed, and the old value must not have come to name
    // either of them.
    EXPECT_FALSE(CloseHandle(h)) << "a closed handle stays bad";
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
}

// A stream device that records what reaches it.
struct Recorder {
    // Successful opens and destroyed handles; the two are equal once nothing is open any more.
    int opens = 0, closes = 0;
    std::vector<DWORD> ioctls;
    std::string written;
    std::vector<LONG> seeks;
    // While set, opens of the device fail with ERROR_DEVICE_NOT_CONNECTED.
    bool refuse = false;
};

// One open of the device. The recorder is borrowed, so it must outlive the handle, whose
// destructor still writes to it.
class RecordingHandle final : public DeviceHandle {
public:
    explicit RecordingHandle(Recorder& r) : r_(r) {}
    // Destroying the object is what closing means to a device, so this count shows when
    // CloseHandle has let go of it.
    ~RecordingHandle() override { ++r_.closes; }
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned) override {
        r_.ioctls.push_back(code);
        // Echoes the code, so a caller can tell from its output buffer that the right request
        // arrived. A buffer that is absent or shorter than four bytes is left alone.
        if (out && outLen >= 4) std::memcpy(out, &code, 4);
        if (returned) *returned = 4;
        return TRUE;
    }
    BOOL Write(const void* buf, DWORD n, DWORD* written) override {
        r_.written.append(static_cast<const char*>(buf), n);
        *written = n;
        return TRUE;
    }
    // Keeps no position: the distance comes back as the result, so a seek by 0x33 answers 0x33
    // whatever came before, and the high part and the method are ignored.
    DWORD Seek(LONG distance, PLONG, DWORD) override {
        r_.seeks.push_back(distance);
        return static_cast<DWORD>(distance);
    }

private:
    Recorder& r_;
};

// Makes a new handle object for each open, all of them writing to the same recorder.
class RecordingDevice final : public StreamDevice {
public:
    explicit RecordingDevice(Recorder& r) : r_(r) {}
    std::unique_ptr<DeviceHandle> Open(DWORD, DWORD) override {
        // A null return refuses the open, and the error set here is the one the caller of
        // CreateFileW finds. It comes before the count, so a refused open is not counted.
        if (r_.refuse) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        ++r_.opens;
        return std::make_unique<RecordingHandle>(r_);
    }

private:
    Recorder& r_;
};

// A far seek and one write make a sparse file of 64 GiB: ReadAll refuses it from its
// size instead of reading it into memory, and a file at the bound still reads whole.
TEST_F(SvcFiles, ReadAllIsBoundedBySize) {
    HANDLE h = Open(u"\\sparse.bin", kRW, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 16;  // 16 * 2^32 = 64 GiB
    // Returns the low half of the new position, which is 0 here and means success.
    ASSERT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    CloseHandle(h);
    EXPECT_EQ(files().ReadAll(u"\\sparse.bin"), std::nullopt);

    ASSERT_TRUE(files().WriteAll(u"\\small.bin", "12345"));
    // The bound is inclusive: five bytes pass with a bound of 5 and are refused with 4. A refusal
    // gives no content at all rather than the first four bytes.
    EXPECT_EQ(files().ReadAll(u"\\small.bin", 5), "12345");
    EXPECT_EQ(files().ReadAll(u"\\small.bin", 4), std::nullopt);
    EXPECT_EQ(files().ReadAll(u"\\small.bin"), "12345");
}

TEST_F(SvcFiles, DeviceNamesReachTheRegisteredDevice) {
    Recorder rec;
    // Registered in upper case and looked up in lower case below, since device names ignore case
    // as file names do.
    sys.devices().Register(u"TST1:", std::make_shared<RecordingDevice>(rec));
    EXPECT_TRUE(sys.devices().IsRegistered(u"tst1:"));

    // Opened the way board clients open them: no access, no share, disposition 0.
    HANDLE a = CreateFileW(u"tst1:", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = CreateFileW(u"TST1:", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // Two opens reached the device, so each handle has its own object and closing one leaves the
    // other usable.
    EXPECT_EQ(rec.opens, 2);

    DWORD out = 0, returned = 0, n = 0;
    EXPECT_TRUE(DeviceIoControl(a, 0x00220400, nullptr, 0, &out, 4, &returned, nullptr));
    EXPECT_EQ(out, 0x00220400u);
    EXPECT_EQ(SetFilePointer(a, 0x33, nullptr, FILE_CURRENT), 0x33u);
    EXPECT_TRUE(WriteFile(a, "ab", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    char buf[4];
    EXPECT_FALSE(ReadFile(a, buf, 4, &n, nullptr)) << "the default Read refuses";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(rec.ioctls, std::vector<DWORD>{0x00220400});
    // The distance reached the device as it was given, and the result above was the device's own
    // answer rather than a file position.
    EXPECT_EQ(rec.seeks, std::vector<LONG>{0x33});
    EXPECT_EQ(rec.written, "ab");

    EXPECT_TRUE(CloseHandle(a));
    // Only the object behind a is gone; b is still open and is used again further down.
    EXPECT_EQ(rec.closes, 1);
    EXPECT_FALSE(DeviceIoControl(a, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    rec.refuse = true;
    EXPECT_EQ(CreateFileW(u"TST1:", 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));

    // An open made before unregistering keeps working; new opens find nothing.
    sys.devices().Unregister(u"TST1:");
    EXPECT_TRUE(DeviceIoControl(b, 2, nullptr, 0, nullptr, 0, &returned, nullptr));
    // The device would still refuse an open with ERROR_DEVICE_NOT_CONNECTED, so
    // ERROR_FILE_NOT_FOUND shows that it was no longer asked.
    EXPECT_EQ(CreateFileW(u"TST1:", 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(b);
    // The object made for b lived on after the name was removed and ends only with its own handle.
    EXPECT_EQ(rec.closes, 2);

    // DeviceIoControl on a file or an event is refused.
    HANDLE f = Open(u"\\plain.txt", kRW, 0, CREATE_NEW);
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Both are valid handles of the wrong kind, and they get the same error as a handle that does
    // not exist.
    for (HANDLE h : {f, e}) {
        EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(f);
    CloseHandle(e);
}

// The names, counts and high words a caller passes are reached only through guarded
// copies: one that cannot be read or written fails the call with ERROR_NOACCESS, on a
// file and on a device alike, and a count that cannot be given moves nothing.
TEST_F(SvcFiles, UnreachableCountAndHighWordFailCleanly) {
    Recorder rec;
    sys.devices().Register(u"TST1:", std::make_shared<RecordingDevice>(rec));
    HANDLE file = Open(u"\\counted.txt", kRW, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE dev = CreateFileW(u"TST1:", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    // Leaves the position at 4, the value that the check after the cases goes back to.
    ASSERT_TRUE(WriteFile(file, "abcd", 4, nullptr, nullptr)) << "no count asked for";
    NoAccessPage bad;
    // The same unreachable address, typed once as a count and once as a high word.
    DWORD* count = bad.As<DWORD>();
    LONG* high = bad.As<LONG>();
    char buf[4];
    // The functions report failure in different ways (FALSE, INVALID_HANDLE_VALUE, all bits set),
    // so each row turns its own into a bool.
    struct Case {
        const char* name;
        std::function<bool()> call;  // true when the call failed as it should
    };
    const Case cases[] = {
        {"file write", [&] { return !WriteFile(file, "xy", 2, count, nullptr); }},
        {"file read", [&] { return !ReadFile(file, buf, 2, count, nullptr); }},
        {"device write", [&] { return !WriteFile(dev, "xy", 2, count, nullptr); }},
        {"device read", [&] { return !ReadFile(dev, buf, 2, count, nullptr); }},
        {"file seek", [&] { return SetFilePointer(file, 1, high, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
        {"file size", [&] { return GetFileSize(file, count) == INVALID_FILE_SIZE; }},
        {"open: name", [&] { return Open(bad.As<WCHAR>(), kRW, 0, OPEN_ALWAYS) == INVALID_HANDLE_VALUE; }},
        {"delete: name", [&] { return !DeleteFileW(bad.As<WCHAR>()); }},
        {"attributes: name", [&] { return GetFileAttributesW(bad.As<WCHAR>()) == INVALID_FILE_ATTRIBUTES; }},
        {"folder: name", [&] { return !CreateDirectoryW(bad.As<WCHAR>(), nullptr); }},
    };
    for (const auto& c : cases) {
        // The rows expect the same error, so without this reset a call that set none would pass on
        // the value left by the row before.
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS)) << c.name;
    }
    EXPECT_EQ(rec.written, "") << "the device saw no write";
    // A seek of zero from the current position only asks where it is: still 4, so the refused
    // writes and the refused seek had no effect on it.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 4u) << "nothing moved the position";
    CloseHandle(dev);
    CloseHandle(file);
    EXPECT_EQ(Content(u"\\counted.txt"), "abcd");
}

// A cut lets writes through up to its byte: a short cut shortens the write that reaches
// it and nothing after; a failing cut fails that write, keeping the bytes before the
// cut, and every later one.
TEST_F(SvcFiles, WriteCutsStopAtTheirByte) {
    // The cut lies at byte 5. "abc" takes 3 of it, so 2 are left for "de+" and both rows report 2,
    // one as a success and one as a failure. After that the short cut is used up and "XYZ" goes
    // through whole, while the failing cut keeps refusing.
    const struct {
        const char* name;
        WriteCut cut;
        BOOL secondOk;
        DWORD secondCount;
        bool thirdOk;
        const char* content;
    } cases[] = {
        {"short", WriteCut::Short, TRUE, 2, true, "abcdeXYZ"},
        {"fail", WriteCut::Fail, FALSE, 2, false, "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // CREATE_ALWAYS empties what the row before has left in the file.
        HANDLE h = Open(u"\\cut.txt", kRW, 0, CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // WriteFile gets only a handle, yet the plan is chosen by the name that the file was
        // opened under, again without regard to case.
        files().faults("WriteFile", u"\\CUT.txt").CutAfter(5, c.cut);
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
        SetLastError(0);
        EXPECT_EQ(WriteFile(h, "de+", 3, &n, nullptr), c.secondOk);
        // The count is given on a failed write too, so the caller can learn that two bytes did
        // reach the file.
        EXPECT_EQ(n, c.secondCount);
        if (!c.secondOk) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
        }
        EXPECT_EQ(WriteFile(h, "XYZ", 3, &n, nullptr) != FALSE, c.thirdOk);
        CloseHandle(h);
        EXPECT_EQ(Content(u"\\cut.txt"), c.content);
        // A failing cut does not run out, so it is removed here and cannot reach the writes of
        // another row.
        files().ClearFaults();
    }
}

TEST_F(SvcFiles, FaultHooks) {
    Recorder rec;
    sys.devices().Register(u"GIO1:", std::make_shared<RecordingDevice>(rec));

    files().faults("CreateFileW", u"\\temp\\*.TXT").WithError(ERROR_DISK_FULL).FailNext();
    // Opening a device goes through the same plans as opening a file, with the device name as the
    // target.
    files().faults("CreateFileW", u"GIO1:").FailNext(2);
    // "other.log" does not match "*.TXT", so this open succeeds and leaves the failure for the
    // next one.
    EXPECT_EQ(Open(u"\\Temp\\other.log", kRW, 0, CREATE_ALWAYS) != INVALID_HANDLE_VALUE, true);
    EXPECT_EQ(Open(u"\\Temp\\BatteryLogFile.txt", kRW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(files().Exists(u"\\Temp\\BatteryLogFile.txt")) << "a failed open creates nothing";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CreateFileW(u"GIO1:", 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    }
    // The two failures are spent, so the third open reaches the device.
    HANDLE gio = CreateFileW(u"GIO1:", 0, 0, nullptr, 0, 0, nullptr);
    EXPECT_NE(gio, INVALID_HANDLE_VALUE);
    CloseHandle(gio);

    HANDLE h = Open(u"\\Temp\\BatteryLogFile.txt", kRW, kShareRW, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    files().faults("WriteFile", u"\\TEMP\\batterylogfile.txt").ShortNext(3);
    // Another spelling of the same file. The shortened write comes first and the two failures
    // after it: "abcdef" leaves "abc", both tries of "XYZ" leave nothing, and "gh" follows at
    // offset 3, which gives "abcgh".
    files().faults("WriteFile", u"\\Temp\\BatteryLogFile.txt").WithError(ERROR_DISK_FULL).FailNext(2);
    // A start value that no call should leave in place, so the checks show that n is set each
    // time, also to 0 by a failed write.
    DWORD n = 99;
    EXPECT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
    EXPECT_EQ(n, 3u) << "the short write reports what it wrote";
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(WriteFile(h, "XYZ", 3, &n, nullptr));
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    }
    EXPECT_TRUE(WriteFile(h, "gh", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    CloseHandle(h);
    EXPECT_EQ(Content(u"\\Temp\\BatteryLogFile.txt"), "abcgh");

    // Armed and then cleared without being used: the open below matches this pattern and would
    // fail if the plan were still in force.
    files().faults("CreateFileW", u"\\Temp\\*").WithError(ERROR_ACCESS_DENIED).FailNext();
    files().ClearFaults();
    h = Open(u"\\Temp\\x", kRW, 0, CREATE_ALWAYS);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

}  // namespace
}  // namespace sim::ce::test
