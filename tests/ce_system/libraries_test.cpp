// Run-time libraries: look-up by path and file name, entries by name and ordinal, load
// counts, and the board calls bound by import.
#include <gtest/gtest.h>

#include <functional>

#include <bsp.h>

#include "ce/libraries.h"
#include "ce/system.h"

namespace sim::ce {
namespace {

// Tests how the simulated system loads run-time libraries and how calls bound by import reach
// them. A test registers libraries made of Export entries, then goes through LoadLibraryW,
// GetProcAddressW and FreeLibrary and checks the handle, entry address, load count or last error.
// The functions returning 1, 2 and 3 serve only as distinct addresses to compare and are not
// called here. The Fake functions do run, behind board calls such as I2CRead, and answer with
// values worked out from their arguments. GoogleTest builds a new fixture for every test, so
// registrations and load counts do not carry over.
DWORD ReturnsOne() { return 1; }
DWORD ReturnsTwo() { return 2; }
DWORD ReturnsThree() { return 3; }

// Board-side entries whose results encode their arguments, so a test sees that each
// argument arrived.
DWORD g_lastI2CClose = 0;
// Keeps the upper half of the address: 0x48060000 gives 0x4806.
DWORD FakeGetDeviceId(DWORD membase) { return membase >> 16; }
// The 0x1000 offset keeps the handle non-null even for id 0; id 3 gives 0x1003.
HANDLE FakeI2COpen(DWORD id) { return reinterpret_cast<HANDLE>(uintptr_t{0x1000} + id); }
// There is no return value to carry the argument back, so the handle is left in a global for the
// test to read.
void FakeI2CClose(HANDLE h) { g_lastI2CClose = static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)); }
// Reports the sub-address through the buffer and the handle and length through the result: handle
// 0x1003 with n = 1 returns 0x1004. Writes one byte whatever n is, so the buffer must hold at
// least one.
DWORD FakeI2CRead(HANDLE h, DWORD sub, VOID* buf, DWORD n) {
    static_cast<BYTE*>(buf)[0] = static_cast<BYTE>(sub);
    return n + static_cast<DWORD>(reinterpret_cast<uintptr_t>(h));
}
// Adds the first data byte, the sub-address and the length; the handle does not affect the result.
DWORD FakeI2CWrite(HANDLE h, DWORD sub, const VOID* buf, DWORD n) {
    return static_cast<const BYTE*>(buf)[0] + sub + n;
}
BOOL FakeSetSubAddressMode(HANDLE, DWORD mode) { return mode == I2C_SUBADDRESS_MODE_8; }
BOOL FakeSetSlaveAddress(HANDLE, DWORD address) { return address == 0x6B; }
DWORD FakeRtcSeconds() { return 86400; }
BOOL FakeDeviceApiInit() { return TRUE; }
BOOL FakeDeviceApiDeinit() { return TRUE; }
// The sum shows that all four inputs arrived, but not their order: swapping a1 and a2 would give
// the same value.
BOOL FakeDeviceApiGet(DWORD item, DWORD a1, DWORD a2, DWORD a3, DWORD* value) {
    *value = item + a1 + a2 + a3;
    return TRUE;
}
// Only the item is checked; the other three arguments are ignored.
BOOL FakeDeviceApiSet(DWORD item, DWORD, DWORD, DWORD) { return item == 0x03EA000A; }

class LibrariesTest : public ::testing::Test {
protected:
    // Does a whole load, look-up and free, so the load count ends where it began. The address
    // stays good after the free because the entries are functions of the test program itself.
    // Callers read GetLastError afterwards, so they also rely on a successful FreeLibrary leaving
    // a failed look-up's error in place.
    FARPROC Proc(LPCWSTR library, LPCWSTR entry) {
        HMODULE h = LoadLibraryW(library);
        if (!h) return nullptr;
        FARPROC proc = GetProcAddressW(h, entry);
        FreeLibrary(h);
        return proc;
    }

    System system;
    // Must stay declared after system, since members are initialised in declaration order and this
    // reference comes from it.
    Libraries& libs = system.libraries();
};

TEST_F(LibrariesTest, FindsLibrariesByFullPathOrFileNameIgnoringCase) {
    libs.Register(u"\\Windows\\DrvDll.dll", {Export::Named("Entry", &ReturnsOne)});
    libs.Register(u"RTC.dll", {Export::Named("Entry", &ReturnsTwo)});  // a bare name lives in \Windows
    libs.Register(u"\\Drivers\\Extra.dll", {Export::Named("Entry", &ReturnsThree)});
    // Shares its file name with the RTC.dll in \Windows but has a different entry, so the address
    // found tells which of the two was loaded.
    libs.Register(u"\\Drivers\\RTC.dll", {Export::Named("Entry", &ReturnsThree)});

    struct Case {
        const char16_t* request;
        FARPROC entry;  // nullptr: not found
    } cases[] = {
        {u"\\Windows\\DrvDll.dll", Export::ToProc(&ReturnsOne)},
        {u"DrvDll.dll", Export::ToProc(&ReturnsOne)},
        {u"\\WINDOWS\\drvdll.DLL", Export::ToProc(&ReturnsOne)},
        {u"/Windows/DrvDll.dll", Export::ToProc(&ReturnsOne)},
        {u"\\Other\\DrvDll.dll", nullptr},
        {u"\\Windows\\RTC.dll", Export::ToProc(&ReturnsTwo)},
        {u"rtc.dll", Export::ToProc(&ReturnsTwo)},  // \Windows comes first on the search path
        {u"\\Drivers\\RTC.dll", Export::ToProc(&ReturnsThree)},
        {u"Extra.dll", Export::ToProc(&ReturnsThree)},
        {u"\\Windows\\Extra.dll", nullptr},
        {u"Missing.dll", nullptr},
        {u"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request, c.request + std::char_traits<char16_t>::length(c.request)));
        // Cleared so that an error left by an earlier case cannot satisfy the check below.
        SetLastError(ERROR_SUCCESS);
        HMODULE h = LoadLibraryW(c.request);
        if (c.entry) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GetProcAddressW(h, u"Entry"), c.entry);
            EXPECT_TRUE(FreeLibrary(h));
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        }
    }
    // A null name is a bad parameter, unlike the empty name above, which is merely not found.
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(LibrariesTest, FindsEntriesByNameOrOrdinalAndEntriesCanBeRemoved) {
    // The last entry has both an ordinal and a name, so it can be found either way.
    libs.Register(u"ceddk.dll", {Export::Ordinal(141, &ReturnsOne), Export::Named("Named", &ReturnsTwo),
                                 Export::Ordinal(5, &ReturnsThree, "Both")});
    struct Case {
        // Holds either a string or an ordinal packed into the pointer by MAKEINTRESOURCE, so it
        // must not be read or printed as text without telling them apart.
        LPCWSTR entry;
        FARPROC expected;  // nullptr: ERROR_PROC_NOT_FOUND
    } cases[] = {
        {MAKEINTRESOURCE(141), Export::ToProc(&ReturnsOne)},
        {u"Named", Export::ToProc(&ReturnsTwo)},
        {u"Both", Export::ToProc(&ReturnsThree)},
        {MAKEINTRESOURCE(5), Export::ToProc(&ReturnsThree)},
        {u"named", nullptr},  // entry names keep their case
        {MAKEINTRESOURCE(142), nullptr},
        {u"Missing", nullptr},
        {u"Nam\u00e9", nullptr},
    };
    for (const auto& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(Proc(u"ceddk.dll", c.entry), c.expected);
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        }
    }

    EXPECT_TRUE(libs.RemoveExport(u"ceddk.dll", "Both"));
    // The second removal reports false because the entry has already gone.
    EXPECT_FALSE(libs.RemoveExport(u"ceddk.dll", "Both"));
    // The full path reaches the library that was registered under its bare name.
    EXPECT_TRUE(libs.RemoveOrdinal(u"\\Windows\\ceddk.dll", 141));
    EXPECT_EQ(Proc(u"ceddk.dll", u"Both"), nullptr);
    EXPECT_EQ(Proc(u"ceddk.dll", MAKEINTRESOURCE(5)), nullptr);  // the whole entry is gone
    EXPECT_EQ(Proc(u"ceddk.dll", MAKEINTRESOURCE(141)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(Proc(u"ceddk.dll", u"Named"), Export::ToProc(&ReturnsTwo));
}

TEST_F(LibrariesTest, LoadCountsAndStaleHandles) {
    libs.Register(u"\\Windows\\DrvDll.dll", {Export::Named("Entry", &ReturnsOne)});
    HMODULE first = LoadLibraryW(u"\\Windows\\DrvDll.dll");
    HMODULE second = LoadLibraryW(u"drvdll.dll");
    ASSERT_NE(first, nullptr);
    // Both spellings lead to one loaded library, so they share a handle and its count rises to 2.
    EXPECT_EQ(first, second);
    EXPECT_EQ(libs.LoadCount(u"DrvDll.dll"), 2u);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(libs.LoadCount(u"\\Windows\\DrvDll.dll"), 1u);
    // One of the two loads is still held, so the handle keeps working after the first free.
    EXPECT_NE(GetProcAddressW(second, u"Entry"), nullptr);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(libs.LoadCount(u"DrvDll.dll"), 0u);

    // Released: the old handle is refused, and a new load gets a new handle.
    EXPECT_EQ(GetProcAddressW(first, u"Entry"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HMODULE again = LoadLibraryW(u"DrvDll.dll");
    EXPECT_NE(again, first);
    // Freeing the stale handle must not use up the new load's count; the free of the new handle
    // below still succeeds.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(LibrariesTest, AnUnregisteredLibraryStaysUsableUntilFreed) {
    libs.Register(u"RTC.dll", {Export::Named("Entry", &ReturnsTwo)});
    HMODULE h = LoadLibraryW(u"RTC.dll");
    ASSERT_NE(h, nullptr);
    // Unregistering hides the library from new loads at once, while the handle already held keeps
    // its entries and its count until it is freed.
    EXPECT_TRUE(libs.Unregister(u"rtc.dll"));
    EXPECT_FALSE(libs.Unregister(u"rtc.dll"));
    EXPECT_EQ(LoadLibraryW(u"RTC.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetProcAddressW(h, u"Entry"), Export::ToProc(&ReturnsTwo));
    EXPECT_EQ(libs.LoadCount(u"RTC.dll"), 1u);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(libs.LoadCount(u"RTC.dll"), 0u);
}

TEST_F(LibrariesTest, ImportedBoardCallsBindToRegisteredLibrariesOrFail) {
    // Run again before every case, because the case before it ends by unregistering its library.
    auto registerAll = [&] {
        libs.Register(u"ceddk.dll", {Export::Ordinal(149, &FakeGetDeviceId), Export::Ordinal(141, &FakeI2COpen),
                                     Export::Ordinal(142, &FakeI2CClose), Export::Ordinal(143, &FakeI2CRead),
                                     Export::Ordinal(144, &FakeI2CWrite),
                                     Export::Ordinal(146, &FakeSetSubAddressMode),
                                     Export::Ordinal(147, &FakeSetSlaveAddress)});
        libs.Register(u"RTC.dll", {Export::Named("RtcGetSystemTimeSeconds", &FakeRtcSeconds)});
        libs.Register(u"Tarn_DeviceApi.dll",
                      {Export::Named("DeviceApiInit", &FakeDeviceApiInit),
                       Export::Named("DeviceApiDeinit", &FakeDeviceApiDeinit),
                       Export::Named("DeviceApiGet", &FakeDeviceApiGet),
                       Export::Named("DeviceApiSet", &FakeDeviceApiSet)});
    };
    // The same value FakeI2COpen returns for id 3, built directly so that the cases do not depend
    // on an earlier open.
    HANDLE bus = reinterpret_cast<HANDLE>(uintptr_t{0x1003});
    struct Case {
        const char16_t* library;
        const char* name;  // entry name, or nullptr for an ordinal entry
        WORD ordinal;
        std::function<uint64_t()> call;
        // Non-zero in every case, because 0 is what the checks below take as the result of a call
        // that failed to bind.
        uint64_t expected;  // the result when bound
    } cases[] = {
        {u"ceddk.dll", nullptr, 149, [] { return I2CGetDeviceIdFromMembase(0x48060000); }, 0x4806},
        {u"ceddk.dll", nullptr, 141, [] { return reinterpret_cast<uintptr_t>(I2COpen(3)); }, 0x1003},
        {u"ceddk.dll", nullptr, 142,
         [&] {
             // Reset so that a close that never reaches the fake yields 0 and not the handle from
             // an earlier call.
             g_lastI2CClose = 0;
             I2CClose(bus);
             return g_lastI2CClose;
         },
         0x1003},
        {u"ceddk.dll", nullptr, 143,
         [&] {
             BYTE b = 0;
             return I2CRead(bus, 0x07, &b, 1) * 0x100 + b;
         },
         0x100407},
        {u"ceddk.dll", nullptr, 144,
         [&] {
             // 0x20 for the data, 0x02 for the sub-address and 1 for the length add up to 0x23.
             BYTE b = 0x20;
             return I2CWrite(bus, 0x02, &b, 1);
         },
         0x23},
        {u"ceddk.dll", nullptr, 146, [&] { return I2CSetSubAddressMode(bus, I2C_SUBADDRESS_MODE_8); }, 1},
        {u"ceddk.dll", nullptr, 147, [&] { return I2CSetSlaveAddress(bus, 0x6B); }, 1},
        {u"RTC.dll", "RtcGetSystemTimeSeconds", 0, [] { return RtcGetSystemTimeSeconds(); }, 86400},
        {u"Tarn_DeviceApi.dll", "DeviceApiInit", 0, [] { return DeviceApiInit(); }, 1},
        {u"Tarn_DeviceApi.dll", "DeviceApiDeinit", 0, [] { return DeviceApiDeinit(); }, 1},
        {u"Tarn_DeviceApi.dll", "DeviceApiGet", 0,
         [] {
             DWORD v = 0;
             // The value counts only if the call succeeds; an unbound call returns 0 and so gives
             // 0.
             return DeviceApiGet(0x03EA000C, 1, 2, 3, &v) ? v : 0;
         },
         0x03EA000C + 6},
        {u"Tarn_DeviceApi.dll", "DeviceApiSet", 0, [] { return DeviceApiSet(0x03EA000A, 0, 0, 0); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : std::to_string(c.ordinal));
        registerAll();
        EXPECT_EQ(c.call(), c.expected);
        // An import binding takes no reference.
        EXPECT_EQ(libs.LoadCount(c.library), 0u);

        // The entry goes first while its library stays registered, which gives
        // ERROR_PROC_NOT_FOUND; unregistering the library afterwards changes the error to
        // ERROR_MOD_NOT_FOUND. The import had already bound in the call above, so this also shows
        // that a binding does not outlive its entry.
        if (c.name)
            libs.RemoveExport(c.library, c.name);
        else
            libs.RemoveOrdinal(c.library, c.ordinal);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

        libs.Unregister(c.library);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    // Imports that failed to bind bind again once their libraries are back.
    registerAll();
    // By now each import has bound once and failed twice, so a remembered failure would show up
    // here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : std::to_string(c.ordinal));
        EXPECT_EQ(c.call(), c.expected);
    }
}

}  // namespace
}  // namespace sim::ce
