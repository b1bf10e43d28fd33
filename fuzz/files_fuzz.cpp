// The simulated file API with hostile names: escapes outside the root ("..", drive
// letters, host paths, UNC prefixes, look-alike slashes), a symbolic link inside the
// tree that points outside, long components and paths, embedded NULs, control and
// forbidden characters, unpaired surrogates and other odd Unicode. Each input is a few
// calls (CreateFileW with any access, share and disposition and then reads, writes,
// moves and size queries on what opened; DeleteFileW, GetFileAttributesW,
// CreateDirectoryW; the controller's HostPath, WriteAll, ReadAll, Exists).
//
// What must hold:
//  - nothing outside the root is created, changed or deleted: the folder holding the
//    root keeps exactly its sentinel file (same content) and its empty sibling folder,
//    which the link inside the tree points to;
//  - HostPath never names a place outside the root;
//  - a call that fails sets the thread's last error; a read or write never reports more
//    bytes than asked;
//  - every handle the input opened is gone after CloseHandle (the kernel's count is
//    back where it was).
// The tree below the root is emptied after each input (the boot folders stay).
#include <ceapi.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kMarker = 0xDEADBEEF;
const char kSentinel[] = "outside the root";
constexpr size_t kReadAllLimit = size_t{1} << 20;

// Path pieces that have broken confinement somewhere, and their near misses.
const std::u16string kPieces[] = {
    u"..", u".", u"...", u". .", u"..\u00a0", u" ..", u"Temp", u"TEMP", u"temp", u"Windows", u"escape",
    u"escape\\inside", u"/", u"\\", u"\\\\", u"//", u"C:", u"c:\\", u"GIO1:", u"BAT1:", u"CON", u"NUL", u"a.txt",
    u"A.TXT", u"\u2215", u"\uff0f", u"\uff3c", u"\u2024\u2024", u"\uff0e\uff0e", u"\u202e", u"\u0301", u"\ufeff",
    u"\uffff", u"\xD800", u"\xDC00", u"\U0001F50B", u"<", u">", u"\"", u"|", u"?", u"*", u"\t", u"\r\n",
    u"/etc/passwd", u"/tmp", u"~", u"$HOME", u"%TEMP%", u"\\\\?\\", u"\\\\.\\", u"\\??\\",
};

class Tree {
public:
    Tree() {
        char pattern[] = "/tmp/battsim-fuzz-files-XXXXXX";
        FUZZ_REQUIRE(mkdtemp(pattern) != nullptr, "mkdtemp failed");
        outer_ = pattern;
        root_ = outer_ / "root";
        fs::create_directory(root_);
        fs::create_directory(outer_ / "sibling");
        std::ofstream(outer_ / "sentinel.txt") << kSentinel;
        sim::ce::SystemOptions options;
        options.fileRoot = root_;
        system_ = std::make_unique<sim::ce::System>(options);
        bootEntries_ = Entries(root_);
        baseHandles_ = system_->kernel().HandleCount();
    }

    void Run(FuzzedDataProvider& in) {
        // A link inside the tree to the folder beside the root: the tree itself may hold one.
        std::error_code ec;
        fs::create_directory_symlink(outer_ / "sibling", root_ / "Temp" / "link", ec);
        int calls = in.ConsumeIntegralInRange(1, 6);
        for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) Call(in);
        FUZZ_REQUIRE(system_->kernel().HandleCount() == baseHandles_, "a handle of the input is still open");
        CheckOutside();
        Empty();
    }

    void Remove() {
        std::error_code ec;
        fs::remove_all(outer_, ec);
    }

private:
    static std::set<std::string> Entries(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::u16string Name(FuzzedDataProvider& in) {
        std::u16string name;
        if (in.ConsumeBool()) name = u"\\";
        int parts = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < parts; ++i) {
            if (i > 0) name += in.ConsumeIntegralInRange(0, 7) == 0 ? u"\\\\" : u"\\";
            switch (in.ConsumeIntegralInRange(0, 5)) {
                case 0:
                case 1: name += in.PickValueInArray(kPieces); break;
                case 2: name += std::u16string(in.ConsumeIntegralInRange<size_t>(1, 300), u'a'); break;
                case 3: name += u"link"; break;
                default: {
                    size_t n = in.ConsumeIntegralInRange<size_t>(1, 8);
                    for (size_t k = 0; k < n; ++k) name.push_back(in.ConsumeIntegral<char16_t>());
                    break;
                }
            }
        }
        if (in.ConsumeIntegralInRange(0, 15) == 0) name = std::u16string(in.ConsumeIntegralInRange<size_t>(200, 5000), u'b');
        return name;  // may hold NULs: the calls see the name up to the first one
    }

    static void CheckFailure(bool ok, const char* what) {
        if (!ok) FUZZ_REQUIRE(GetLastError() != kMarker, "%s failed without a last error", what);
    }

    void Call(FuzzedDataProvider& in) {
        const std::u16string name = Name(in);
        sim::ce::FileSystem& files = system_->files();
        SetLastError(kMarker);
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: {
                static constexpr DWORD kAccess[] = {0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
                DWORD access = in.ConsumeBool() ? in.PickValueInArray(kAccess) : in.ConsumeIntegral<DWORD>();
                DWORD share = in.ConsumeIntegralInRange<DWORD>(0, 3);
                DWORD disposition = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 6) : in.ConsumeIntegral<DWORD>();
                HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, disposition, 0, nullptr);
                CheckFailure(h != INVALID_HANDLE_VALUE, "CreateFileW");
                if (h != INVALID_HANDLE_VALUE) {
                    Use(in, h);
                    FUZZ_REQUIRE(CloseHandle(h), "CloseHandle of an open file failed");
                }
                break;
            }
            case 1: CheckFailure(DeleteFileW(name.c_str()), "DeleteFileW"); break;
            case 2:
                CheckFailure(GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES, "GetFileAttributesW");
                break;
            case 3: CheckFailure(CreateDirectoryW(name.c_str(), nullptr), "CreateDirectoryW"); break;
            case 4:
                if (auto host = files.HostPath(name)) {
                    fs::path rel = host->lexically_normal().lexically_relative(root_);
                    FUZZ_REQUIRE(!rel.empty() && *rel.begin() != "..", "HostPath names %s, outside the root",
                                 host->c_str());
                }
                break;
            case 5: files.WriteAll(name, in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64))); break;
            case 6: {
                // ReadAll loads a whole file up to its bound; a far seek and one write
                // make a sparse file of gigabytes, refused from its size.
                auto all = files.ReadAll(name, kReadAllLimit);
                FUZZ_REQUIRE(!all || all->size() <= kReadAllLimit, "ReadAll passed its bound");
                break;
            }
            default: files.Exists(name); break;
        }
    }

    // Reads, writes, moves and size queries on an open file.
    void Use(FuzzedDataProvider& in, HANDLE h) {
        int steps = in.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < steps; ++i) {
            SetLastError(kMarker);
            switch (in.ConsumeIntegralInRange(0, 4)) {
                case 0: {
                    std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64));
                    DWORD written = kMarker;
                    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
                    CheckFailure(ok, "WriteFile");
                    if (ok) FUZZ_REQUIRE(written <= bytes.size(), "WriteFile reported %u of %zu bytes", written, bytes.size());
                    break;
                }
                case 1: {
                    std::vector<char> buffer(in.ConsumeIntegralInRange<size_t>(0, 128));
                    DWORD read = kMarker;
                    BOOL ok = ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
                    CheckFailure(ok, "ReadFile");
                    if (ok) FUZZ_REQUIRE(read <= buffer.size(), "ReadFile reported %u of %zu bytes", read, buffer.size());
                    break;
                }
                case 2: {
                    LONG high = in.ConsumeBool() ? 0 : in.ConsumeIntegral<LONG>();
                    SetFilePointer(h, in.ConsumeIntegral<LONG>(), in.ConsumeBool() ? &high : nullptr,
                                   in.ConsumeIntegralInRange<DWORD>(0, 3));
                    break;
                }
                case 3: {
                    DWORD high = 0;
                    GetFileSize(h, in.ConsumeBool() ? &high : nullptr);
                    break;
                }
                default: CheckFailure(FlushFileBuffers(h), "FlushFileBuffers"); break;
            }
        }
    }

    void CheckOutside() {
        std::set<std::string> expected = {"root", "sentinel.txt", "sibling"};
        FUZZ_REQUIRE(Entries(outer_) == expected, "the folder around the root changed");
        FUZZ_REQUIRE(fs::is_empty(outer_ / "sibling"), "something was made in the folder beside the root");
        std::ifstream f(outer_ / "sentinel.txt");
        std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        FUZZ_REQUIRE(content == kSentinel, "the file beside the root changed");
    }

    // Back to the tree as booted: the boot folders, emptied.
    void Empty() {
        for (const auto& e : fs::directory_iterator(root_)) {
            const std::string n = e.path().filename().string();
            if (bootEntries_.count(n) && fs::is_directory(fs::symlink_status(e.path()))) {
                for (const auto& inner : fs::directory_iterator(e.path())) fs::remove_all(inner.path());
            } else {
                fs::remove_all(e.path());
            }
        }
    }

    fs::path outer_, root_;
    std::unique_ptr<sim::ce::System> system_;
    std::set<std::string> bootEntries_;
    size_t baseHandles_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input, on libFuzzer's thread (the simulated system's controller);
    // its host folders go when the run ends normally.
    static Tree* tree = [] {
        auto* t = new Tree();
        std::atexit([] { tree->Remove(); });
        return t;
    }();
    FuzzedDataProvider in(data, size);
    tree->Run(in);
    return 0;
}
