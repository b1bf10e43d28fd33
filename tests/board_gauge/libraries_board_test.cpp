// The board's run-time libraries reached as a driver reaches them: LoadLibraryW and
// GetProcAddressW for the register-access library, the imported RTC and device-API
// calls of the seam.
#include <gtest/gtest.h>

#include <ceapi.h>
#include <bsp.h>

#include "board/board_memory.h"
#include "board/libraries_board.h"
#include "board/trace.h"
#include "ce/kernel.h"
#include "ce/libraries.h"
#include "ce/system.h"

namespace sim::board {
namespace {

// Exercises BoardLibraries through the calls a driver would make: entries looked up by name in a
// loaded module, and the imported clock and device-API functions. The fixture joins a simulated
// system, board memory, a trace and the libraries, and the tests check results against that shared
// memory, the clock and the recorded calls. NowMs gives the trace and the libraries the current
// system's virtual time, so a System has to exist whenever it is called. The last test builds the
// parts by hand to end the libraries' life before the system's.
uint64_t NowMs() { return sim::ce::System::Current().kernel().clock().NowMs(); }

// An entry looked up by name, as the type the caller expects (through the generic
// function pointer type, which the compiler accepts as a cast between any two).
template <class Fn>
Fn Proc(HMODULE module, LPCWSTR name) {
    // An unknown name yields null and stays null through the casts, so a caller can test the
    // result before calling it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

class BoardLibrariesTest : public ::testing::Test {
protected:
    BoardLibrariesTest() : trace(NowMs), libs(system.libraries(), memory, trace, NowMs) {}

    // Runs while system is still being constructed, so it must not touch the fixture's members.
    sim::ce::SystemOptions Options() {
        sim::ce::SystemOptions o;
        o.initialRtcSeconds = 1000;
        return o;
    }

    // Declaration order matters: libs takes references to the members above it, so it must be
    // built last and is destroyed first.
    sim::ce::System system{Options()};
    BoardMemory memory;
    BoardTrace trace;
    BoardLibraries libs;
};

// The mapping table the battery driver hands the library.
struct DriverTable {
    // These targets start null, so a test can tell whether a mapping call filled them.
    void* globals = nullptr;
    void* bspArgs = nullptr;
    void* gpio = nullptr;
    void* usbPower = nullptr;
    void* delayTimer = nullptr;
    // The rows point at this object's own members. A copied table would still fill the original's
    // pointers.
    RegAccessEntry rows[5] = {
        {BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE, &globals, u"Battery : v_pDriver_Globals"},
        {BSP_ARGS_PA, BSP_ARGS_SIZE, &bspArgs, u"Battery : g_pBspArgs"},
        {BSP_GPIO_REGS_PA, BSP_GPIO_REGS_SIZE, &gpio, u"Battery : s_pGPIORegs"},
        {BSP_USB_POWER_REG_PA, BSP_USB_POWER_REG_SIZE, &usbPower, u"UsbPwrReg"},
        {BSP_DELAY_TIMER_REGS_PA, BSP_DELAY_TIMER_REGS_SIZE, &delayTimer, u"Battery : g_pDelayTimerRegs"},
    };
};

TEST_F(BoardLibrariesTest, RegisterAccessMapsTheBoardRanges) {
    HMODULE dll = LoadLibraryW(u"\\Windows\\DrvDll.dll");
    ASSERT_NE(dll, nullptr);
    auto begin = Proc<PFN_DRV_BEGIN_REGISTER_ACCESS>(dll, u"DrvBeginRegisterAccess");
    auto end = Proc<PFN_DRV_END_REGISTER_ACCESS>(dll, u"DrvEndRegisterAccess");
    ASSERT_TRUE(begin && end);

    DriverTable t;
    ASSERT_TRUE(begin(t.rows, 5, 1));
    EXPECT_EQ(libs.ActiveMappings(), 5u);
    // The mapped pointer equals the one the board memory gives for that address, so both sides
    // share the same bytes and changes show in either direction.
    EXPECT_EQ(t.globals, memory.Map(BSP_DRIVER_GLOBALS_PA, 1));
    EXPECT_EQ(t.usbPower, memory.Map(BSP_USB_POWER_REG_PA, 1));
    EXPECT_EQ(t.delayTimer, memory.Map(BSP_DELAY_TIMER_REGS_PA, 1));
    memory.SetBoardRevision(4);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(static_cast<uint8_t*>(t.globals) + 0x200), 4u);
    *reinterpret_cast<DWORD*>(static_cast<uint8_t*>(t.bspArgs) + 0x44) |= kBootStatusExternalPower;
    // The driver's OR through the mapping added the external power bit and kept the boot-done bit
    // that was already there.
    EXPECT_EQ(memory.BootStatus(), kBootStatusBootDone | kBootStatusExternalPower);
    *static_cast<uint8_t*>(t.usbPower) |= POWER_SOFTCONN;
    EXPECT_TRUE(memory.UsbSoftConnected());

    end(t.rows, 5);
    EXPECT_EQ(libs.ActiveMappings(), 0u);
    const auto calls = libs.RegisterAccessCalls();
    // Must stop the test on a mismatch, since the entries are indexed next.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].begin);
    EXPECT_EQ(calls[0].flags, 1u);
    EXPECT_FALSE(calls[1].begin);
    EXPECT_TRUE(FreeLibrary(dll));
}

TEST_F(BoardLibrariesTest, RegisterAccessRefusesTablesItCannotMapWhole) {
    HMODULE dll = LoadLibraryW(u"\\Windows\\DrvDll.dll");
    auto begin = Proc<PFN_DRV_BEGIN_REGISTER_ACCESS>(dll, u"DrvBeginRegisterAccess");
    DriverTable bad;
    // Rows 0 and 1 are valid and come before this one, yet their targets must stay null: the table
    // is checked whole before a pointer is stored.
    bad.rows[2].dwSize = BSP_GPIO_REGS_SIZE + 4;  // runs past the GPIO block
    EXPECT_FALSE(begin(bad.rows, 5, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bad.globals, nullptr);  // all or nothing
    DriverTable noTarget;
    noTarget.rows[4].ppVirtAddr = nullptr;
    EXPECT_FALSE(begin(noTarget.rows, 5, 1));
    // A null table is refused even though the count says there is one row.
    EXPECT_FALSE(begin(nullptr, 1, 1));

    // A forced failure reports lack of memory, which separates it from a table that is itself
    // wrong.
    libs.FailRegisterAccess(true);
    DriverTable good;
    EXPECT_FALSE(begin(good.rows, 5, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    libs.FailRegisterAccess(false);
    // The same table works once the failure is lifted, and the count of 5 shows that the refused
    // attempts left no mappings behind.
    EXPECT_TRUE(begin(good.rows, 5, 1));
    EXPECT_EQ(libs.ActiveMappings(), 5u);
    EXPECT_TRUE(trace.Contains("is not a board range", "libraries"));
    FreeLibrary(dll);
}

TEST_F(BoardLibrariesTest, RtcFollowsTheClockAndJumpsWhenSet) {
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 1000u);
    system.kernel().Advance(std::chrono::milliseconds(5500));
    // Time is given in whole seconds, rounded down: 1000 + 5.5 s reads as 1005.
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 1005u);
    system.kernel().clock().SetRtcSeconds(50);  // the clock set back
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 50u);
    system.kernel().Advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(RtcGetSystemTimeSeconds(), 52u);
}

TEST_F(BoardLibrariesTest, DeviceApiAnswersItsItemsAndRecordsEveryCall) {
    using Kind = DeviceApiCall::Kind;
    // Nonzero, so the zero expected after initialising has to be written by the call.
    DWORD value = 0xDEAD;
    EXPECT_FALSE(DeviceApiGet(device_api::kItemStatusFlags, 0, 0, 0, &value));  // not initialised
    ASSERT_TRUE(DeviceApiInit());
    ASSERT_TRUE(DeviceApiInit());  // nests
    EXPECT_TRUE(DeviceApiGet(device_api::kItemStatusFlags, 0, 0, 0, &value));
    EXPECT_EQ(value, 0u);
    libs.SetDeviceApiValue(device_api::kItemStatusFlags, 0x00002000);
    EXPECT_TRUE(DeviceApiGet(device_api::kItemStatusFlags, 0, 0, 0, &value));
    EXPECT_EQ(value, 0x00002000u);
    EXPECT_NE(value & device_api::kStatusFlagsMask, 0u);
    EXPECT_TRUE(DeviceApiSet(device_api::kItemAcknowledge, 0, 0, 0));

    struct Case {
        const char* name;
        bool get;
        DWORD item;
        DWORD error;
    };
    libs.FailDeviceApiItem(device_api::kItemAcknowledge, true);
    // The cases cover an item that does not exist, one that can be read but not set, and one that
    // worked a moment ago and is now made to fail.
    const Case failing[] = {
        {"unknown item read", true, 0x03EA0001, ERROR_NOT_SUPPORTED},
        {"read-only item set", false, device_api::kItemStatusFlags, ERROR_NOT_SUPPORTED},
        {"failing item", false, device_api::kItemAcknowledge, ERROR_GEN_FAILURE},
    };
    for (const auto& c : failing) {
        SetLastError(0);
        const BOOL r = c.get ? DeviceApiGet(c.item, 0, 0, 0, &value) : DeviceApiSet(c.item, 0, 0, 0);
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Lifted so that the last Set below can fail only because the API is no longer initialised.
    libs.FailDeviceApiItem(device_api::kItemAcknowledge, false);

    EXPECT_TRUE(DeviceApiDeinit());
    // Two Inits need two Deinits; the first one only lowers the nesting.
    EXPECT_TRUE(libs.DeviceApiInitialized());
    EXPECT_TRUE(DeviceApiDeinit());
    EXPECT_FALSE(libs.DeviceApiInitialized());
    EXPECT_FALSE(DeviceApiSet(device_api::kItemAcknowledge, 0, 0, 0));

    EXPECT_EQ(libs.DeviceApiCallCount(Kind::Init), 2u);
    EXPECT_EQ(libs.DeviceApiCallCount(Kind::Get, device_api::kItemStatusFlags), 3u);
    // One Set succeeded, one was forced to fail, and one came after the last Deinit. Failed calls
    // are recorded too.
    EXPECT_EQ(libs.DeviceApiCallCount(Kind::Set, device_api::kItemAcknowledge), 3u);
    const auto calls = libs.DeviceApiCalls();
    // 2 Inits, 4 Gets, 4 Sets and 2 Deinits. The refused Get before the first Init is entry 0,
    // which puts the Get that returned the new value at 4 and the successful Set at 5.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[4].kind, Kind::Get);
    EXPECT_EQ(calls[4].value, 0x00002000u);
    EXPECT_EQ(calls[5].kind, Kind::Set);
    EXPECT_TRUE(calls[5].result);
    EXPECT_TRUE(trace.Contains("DeviceApiSet(0x03EA000A)", "libraries"));
}

TEST(BoardLibrariesLifetime, LibrariesGoAwayWithTheBoard) {
    auto now = [] { return uint64_t{0}; };
    sim::ce::System system;
    BoardMemory memory;
    BoardTrace trace;
    {
        BoardLibraries libs(system.libraries(), memory, trace, now);
        EXPECT_TRUE(system.libraries().IsRegistered(BoardLibraries::kDrvDllPath));
        EXPECT_TRUE(system.libraries().IsRegistered(u"\\Windows\\RTC.dll"));
        // Left without a matching Deinit, so the libraries are destroyed while the API is still
        // initialised.
        EXPECT_TRUE(DeviceApiInit());
    }
    // The system is still alive here; only the registrations went with libs. Loading by name and
    // calling an imported function then fail with the same error.
    EXPECT_EQ(LoadLibraryW(u"\\Windows\\DrvDll.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(DeviceApiInit());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace sim::board
