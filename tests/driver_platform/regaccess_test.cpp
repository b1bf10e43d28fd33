// The register-access binding and the board's shared-memory fields.
#include <functional>

#include "support/driver_fixture.h"

using sim::board::Area;

namespace {
// Exercises the binding to the board library that maps physical ranges into the driver's global
// pointers, and the accessors that work through those pointers. Begin() loads the library on first
// use, takes a reference and asks for the mappings; End() undoes this, and the last reference
// unloads the library. The tests compare the driver's pointers, count and handles with what the
// simulated board and loader recorded. The accessor tests then write a field on one side and read
// it on the other, once with the areas mapped and once without.
const char16_t* const kDrvDll = u"\\Windows\\DrvDll.dll";
}

// The helpers are public because the step table calls them through a RegAccessTest reference,
// which the class generated for each test could not do with protected members.
class RegAccessTest : public DriverFixture {
public:
    // Leaves the mapping to the test, so the pointers and the reference count start out empty.
    void BootUnmapped() { Boot(DefaultConfig(), {.mapAreas = false}); }
    BOOL Begin() { return BeginRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS, 1); }
    void End() { EndRegisterAccess(g_BattRegAccessTable, BATT_REG_ACCESS_ROWS); }
    DWORD Loads() { return libraries().LoadCount(kDrvDll); }
};

TEST_F(RegAccessTest, MapsTheFiveBoardRangesIntoTheDriversGlobals) {
    BootUnmapped();
    ASSERT_TRUE(Begin());
    // Address equality shows that the driver works directly on the board's memory, not on a copy.
    EXPECT_EQ(v_pDriver_Globals, memory().Bytes(Area::DriverGlobals).data());
    EXPECT_EQ(g_pBspArgs, memory().Bytes(Area::BspArgs).data());
    EXPECT_EQ(s_pGPIORegs, memory().Bytes(Area::GpioRegs).data());
    EXPECT_EQ(UsbPwrReg, memory().Bytes(Area::UsbPower).data());
    EXPECT_EQ(g_pDelayTimerRegs, memory().Bytes(Area::DelayTimer).data());
    EXPECT_EQ(boardLibraries().ActiveMappings(), 5u);
    const auto calls = boardLibraries().RegisterAccessCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rows, 5u);
    EXPECT_EQ(calls[0].flags, 1u);
    End();
    EXPECT_EQ(boardLibraries().ActiveMappings(), 0u);
}

TEST_F(RegAccessTest, ReferenceCountKeepsTheLibraryLoadedUntilTheLastEnd) {
    BootUnmapped();
    struct Step {
        const char* what;
        std::function<void(RegAccessTest&)> act;
        DWORD refs;
        bool loaded;
        // A running total, since the log is not cleared between steps.
        size_t deinitMessages;
    };
    const Step steps[] = {
        {"begin", [](RegAccessTest& t) { EXPECT_TRUE(t.Begin()); }, 1, true, 0},
        {"end", [](RegAccessTest& t) { t.End(); }, 0, false, 1},
        {"begin", [](RegAccessTest& t) { EXPECT_TRUE(t.Begin()); }, 1, true, 1},
        {"begin again", [](RegAccessTest& t) { EXPECT_TRUE(t.Begin()); }, 2, true, 1},
        {"end", [](RegAccessTest& t) { t.End(); }, 1, true, 1},
        {"init", [](RegAccessTest& t) { EXPECT_TRUE(InitRegisterAccess()); }, 2, true, 1},
        {"end", [](RegAccessTest& t) { t.End(); }, 1, true, 1},
        {"end", [](RegAccessTest& t) { t.End(); }, 0, false, 2},
        // An end without a begin binds the library for the call and releases it again.
        {"end without begin", [](RegAccessTest& t) { t.End(); }, 0, false, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act(*this);
        EXPECT_EQ(dwRegisterAccessRefs, s.refs);
        EXPECT_EQ(Loads(), s.loaded ? 1u : 0u) << "one load, whatever the count";
        EXPECT_EQ(hDrvDll != nullptr, s.loaded);
        EXPECT_EQ(pfnDrvBeginRegisterAccess != nullptr, s.loaded);
        EXPECT_EQ(LogCount("Deinit DrvDll !!"), s.deinitMessages);
    }
    // Three begins and five ends reach the library. The init step only takes a reference and makes
    // no mapping call.
    EXPECT_EQ(boardLibraries().RegisterAccessCalls().size(), 3u + 5u);
}

TEST_F(RegAccessTest, AMissingLibraryOrEntryPointFailsTheBinding) {
    struct Case {
        const char* what;
        std::function<void(sim::ce::Libraries&)> breakIt;
        const char* message;
    };
    const Case cases[] = {
        {"library missing", [](sim::ce::Libraries& l) { l.Unregister(kDrvDll); },
         "InitRegisterAccess: LoadLibrary(\\Windows\\DrvDll.dll): Error 126"},
        {"no DrvBeginRegisterAccess", [](sim::ce::Libraries& l) { l.RemoveExport(kDrvDll, "DrvBeginRegisterAccess"); },
         "InitRegisterAccess: GetProcAddress(DrvBeginRegisterAccess): Error 127"},
        {"no DrvEndRegisterAccess", [](sim::ce::Libraries& l) { l.RemoveExport(kDrvDll, "DrvEndRegisterAccess"); },
         "InitRegisterAccess: GetProcAddress(DrvEndRegisterAccess): Error 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case boots afresh, because the library is damaged after the boot and must be whole
        // again for the next one.
        BootUnmapped();
        c.breakIt(libraries());
        EXPECT_FALSE(Begin());
        EXPECT_TRUE(LogContains(c.message)) << LogText();
        EXPECT_EQ(dwRegisterAccessRefs, 0u);
        EXPECT_EQ(hDrvDll, nullptr);
        EXPECT_EQ(pfnDrvBeginRegisterAccess, nullptr);
        EXPECT_EQ(pfnDrvEndRegisterAccess, nullptr);
        EXPECT_EQ(Loads(), 0u) << "the library is released again";
        // The mapping was never attempted, so the globals keep their null pointers.
        EXPECT_EQ(v_pDriver_Globals, nullptr);
        End();  // finds nothing to bind either
        EXPECT_FALSE(LogContains("Deinit DrvDll !!"));
        Shutdown();
    }
}

// Unlike a failed binding, which leaves the count at 0, a failed mapping keeps the library loaded.
// A caller must therefore call End() even after Begin() returned FALSE.
TEST_F(RegAccessTest, AFailedMappingStillHoldsItsReference) {
    BootUnmapped();
    boardLibraries().FailRegisterAccess(true);
    EXPECT_FALSE(Begin());
    EXPECT_EQ(dwRegisterAccessRefs, 1u);
    EXPECT_EQ(Loads(), 1u);
    End();
    EXPECT_EQ(dwRegisterAccessRefs, 0u);
    EXPECT_EQ(Loads(), 0u);
}

// The driver's named fields land at the offsets the board software reads.
TEST_F(RegAccessTest, SharedFieldsMeetTheBoardAtTheirOffsets) {
    Boot();
    auto& m = memory();
    // Four different bytes, so a wrong width, order or offset would change the value read back.
    DrvGlbSetCritSuspendPending(0x01020304);
    EXPECT_EQ(m.CritSuspendPending(), 0x01020304u);
    DrvGlbSetCritSuspendLatched(1);
    EXPECT_EQ(m.CritSuspendLatched(), 1);
    DrvGlbSetBattPresentOrAc(1);
    EXPECT_EQ(m.BattPresentOrAc(), 1);
    DrvGlbSetBattDoorRemoved(1);
    EXPECT_EQ(m.BattDoorRemoved(), 1);
    DrvGlbSetUsbHostVbusOn(1);
    EXPECT_EQ(m.UsbHostVbusOn(), 1u);
    m.SetBoardRevision(5);
    EXPECT_EQ(DrvGlbGetBoardRevision(), 5u);
    m.SetPressEnterBeforeSuspend(1);
    EXPECT_EQ(DrvGlbGetPressEnterBeforeSuspend(), 1u);

    EXPECT_EQ(BspArgGetBootStatus() & BOOT_STATUS_BOOT_DONE, BOOT_STATUS_BOOT_DONE) << "the board has booted";
    // The setter replaces the whole word, so the current status is read and merged first;
    // otherwise the boot-done bit would be lost.
    BspArgSetBootStatus(BspArgGetBootStatus() | BOOT_STATUS_EXT_POWER | BOOT_STATUS_USB_PC_CONNECT);
    EXPECT_EQ(m.BootStatus(), sim::board::kBootStatusBootDone | sim::board::kBootStatusExternalPower |
                                  sim::board::kBootStatusUsbPc);
    BspArgSetSkipPowerButton(SKIP_POWER_BUTTON_HOST_VBUS_ON);
    EXPECT_EQ(m.SkipPowerButton(), sim::board::kSkipPowerButtonHostVbus);
    EXPECT_EQ(BspArgGetMinOpm(), 1u);
    BspArgSetMinOpm(5);
    EXPECT_EQ(m.MinOpm(), 5u);
    // Reading each entry before writing it also shows that the write for the previous user did not
    // spill into it.
    for (DWORD user = 0; user < BSPARG_MIN_OPM_USERS; user++) {
        EXPECT_EQ(BspArgGetMinOpmRequest(user), 1) << "no request from user " << user;
        BspArgSetMinOpmRequest(user, static_cast<BYTE>(10 + user));
        EXPECT_EQ(m.MinOpmRequest(user), 10 + user);
    }
    BspArgSetMinOpmRequest(BSPARG_MIN_OPM_USERS, 9);  // outside the table: ignored
    EXPECT_EQ(BspArgGetMinOpmRequest(BSPARG_MIN_OPM_USERS), 0);

    m.SetUsbSoftConnect(true);
    EXPECT_EQ(UsbPowerRegRead() & POWER_SOFTCONN, POWER_SOFTCONN);
    // Writes the whole register, so the soft-connect bit set above is cleared along with the rest.
    UsbPowerRegWrite(0);
    EXPECT_FALSE(m.UsbSoftConnected());
}

TEST_F(RegAccessTest, UnmappedAreasReadZeroAndDropWrites) {
    BootUnmapped();
    EXPECT_EQ(DrvGlbGetCritSuspendPending(), 0u);
    DrvGlbSetCritSuspendPending(1);
    BspArgSetMinOpm(7);
    // A mapped area would give 1 after boot or the 7 just written, so 0 shows that the write was
    // dropped and the read did not touch memory.
    EXPECT_EQ(BspArgGetMinOpm(), 0u);
    EXPECT_EQ(UsbPowerRegRead(), 0);
}
