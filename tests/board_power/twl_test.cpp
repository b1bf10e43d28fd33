// "TWL1:" through its direct table and through its file and request interface, as the
// charger control uses them, against the power sources.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "board/bus.h"
#include "board/twl.h"
#include "board/twl_driver.h"
#include "board/request_driver.h"
#include "board/usb_host.h"
#include "board_fixture.h"
#include "ce/power_manager.h"

namespace sim::board {
namespace {

using namespace testing;

// The TWL client operations over either interface.
class TwlClientPath {
public:
    // Asking for the direct path is not enough to get it: when the driver gives no table, direct_
    // stays false and the calls below go through the file and request interface. A test that means
    // the direct path has to check direct() first.
    explicit TwlClientPath(bool direct) : dev_(TwlDriver::kDeviceName) {
        if (direct) {
            if (auto t = dev_.GetTable<TwlDriver::DirectTable>(BSP_TWL_GUID)) {
                table_ = *t;
                direct_ = true;
            }
        }
    }
    bool direct() const { return direct_; }

    DWORD Read(DWORD address, void* buf, DWORD size) {
        if (direct_) return table_.read(table_.context, address, buf, size);
        // The register address travels as the file position. It is absolute although FILE_CURRENT
        // is passed, because the driver takes the position as the address whatever the move
        // method; no seek back is needed between calls.
        if (SetFilePointer(dev_.get(), static_cast<LONG>(address), nullptr, FILE_CURRENT) == INVALID_SET_FILE_POINTER)
            return 0;
        DWORD got = 0;
        // A failed ReadFile becomes a count of 0, so callers test one value for both interfaces.
        return ReadFile(dev_.get(), buf, size, &got, nullptr) ? got : 0;
    }
    BOOL Write(DWORD address, const void* buf, DWORD size) {
        if (direct_) return table_.write(table_.context, address, buf, size);
        if (SetFilePointer(dev_.get(), static_cast<LONG>(address), nullptr, FILE_CURRENT) == INVALID_SET_FILE_POINTER)
            return FALSE;
        DWORD put = 0;
        return WriteFile(dev_.get(), buf, size, &put, nullptr);
    }
    BOOL Bind(DWORD id, HANDLE ev) {
        if (direct_) return table_.bindEvent(table_.context, id, ev);
        // The request names the calling process beside the event handle; the direct entry takes
        // just the id and the event.
        TWL_BIND_EVENT_IN in{GetCurrentProcessId(), id, ev};
        return DeviceIoControl(dev_.get(), TWL_IOCTL_BIND_EVENT, &in, sizeof in, nullptr, 0, nullptr, nullptr);
    }
    BOOL Enable(DWORD id, DWORD value) {
        if (direct_) return table_.enableIntr(table_.context, id, value);
        TWL_ENABLE_INTR_IN in{id, value, 0};
        return DeviceIoControl(dev_.get(), TWL_IOCTL_ENABLE_INTR, &in, sizeof in, nullptr, 0, nullptr, nullptr);
    }
    BOOL Flag(DWORD id, DWORD value) {
        if (direct_) return table_.setIntrFlag(table_.context, id, value);
        TWL_SET_INTR_FLAG_IN in{id, value};
        return DeviceIoControl(dev_.get(), TWL_IOCTL_SET_INTR_FLAG, &in, sizeof in, nullptr, 0, nullptr, nullptr);
    }
    BYTE Conditions() {
        // The filler 0xEE matches none of the expected condition bytes, so a read that leaves the
        // buffer alone cannot pass for "no conditions" (0x00).
        BYTE v = 0xEE;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(Read(TWL_HW_CONDITION, &v, 1), 1u);
        return v;
    }

private:
    Device dev_;
    // A plain table and a flag rather than std::optional: GCC 12 at -O3 cannot see
    // through the optional's storage here and warns of uninitialised entries.
    TwlDriver::DirectTable table_{};
    // Set after table_ has been filled. While it is false the table's entries are null and must
    // not be called.
    bool direct_ = false;
};

// The parameter picks the interface: true for the direct table, false for file and requests.
class TwlPaths : public ::testing::TestWithParam<bool> {};

TEST_P(TwlPaths, HardwareConditionsFollowTheSources) {
    Board b;
    TwlClientPath twl(GetParam());
    // Without this check a missing table would make the direct run repeat the file run unnoticed.
    ASSERT_EQ(twl.direct(), GetParam());
    Handheld& hh = b.hh();
    struct Case {
        const char* what;
        std::function<void()> act;
        BYTE bits;
    };
    // The cases run in order on one board and each starts from the state the one before left.
    // "PC", for example, just unplugs the adapter and relies on the PC connected in the case above
    // it. Moving or removing a case changes what the later ones see.
    const Case cases[] = {
        {"nothing", [] {}, 0x00},
        {"adapter", [&] { hh.PlugAdapter(); }, TWL_HW_COND_CHARGER},
        {"adapter and PC", [&] { hh.ConnectPc(); }, TWL_HW_COND_CHARGER | TWL_HW_COND_VBUS},
        {"PC", [&] { hh.UnplugAdapter(); }, TWL_HW_COND_VBUS},
        {"dumb charger", [&] { hh.ConnectDumbCharger(); }, TWL_HW_COND_VBUS},
        {"host cable alone", [&] { hh.AttachHostCable(); }, TWL_HW_COND_HOST},
        {"host cable, supply off", [&] { hh.AttachHostDevice(); }, TWL_HW_COND_HOST},
        {"host cable, supply on",
         [&] {
             // The supply is switched through the host controller's own device, as a driver would
             // do it. A failed ASSERT leaves just this lambda, so the loop still compares the
             // conditions afterwards.
             DWORD one = 1;
             Device ehc(kUsbHostDeviceName);
             ASSERT_TRUE(DeviceIoControl(ehc.get(), VELTSD_IOCTL_SET_5VOLT_CTRL, &one, 4, nullptr, 0, nullptr, nullptr));
         },
         TWL_HW_COND_HOST | TWL_HW_COND_VBUS},
        {"unplugged", [&] { hh.DisconnectUsb(); }, TWL_HW_COND_VBUS},  // the supply is still on
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_EQ(twl.Conditions(), c.bits) << c.what;
    }
}

TEST_P(TwlPaths, RegistersReadBackAndTheStatusByteIsReadOnly) {
    Board b;
    TwlClientPath twl(GetParam());
    BusMonitor& bus = b.hh().bus(BoardBus::Twl);
    // Initialisation's read-modify-write of the power-interrupt configuration byte.
    BYTE v = 0xEE;
    ASSERT_EQ(twl.Read(TWL_PWR_INT_CONFIG, &v, 1), 1u);
    EXPECT_EQ(v, 0x00);
    v |= 0x0C;
    ASSERT_TRUE(twl.Write(TWL_PWR_INT_CONFIG, &v, 1));
    // Cleared so that 0x0C has to come from the register and not from the value just written.
    v = 0;
    ASSERT_EQ(twl.Read(TWL_PWR_INT_CONFIG, &v, 1), 1u);
    EXPECT_EQ(v, 0x0C);

    // With the adapter in, the expected status byte is neither 0x00 nor the 0xFF written, so a
    // write that took effect would show.
    b.hh().PlugAdapter();
    BYTE junk = 0xFF;
    EXPECT_TRUE(twl.Write(TWL_HW_CONDITION, &junk, 1));  // acknowledged, no effect
    EXPECT_EQ(twl.Conditions(), TWL_HW_COND_CHARGER);

    BYTE two[2] = {0x11, 0x22};  // consecutive registers
    // One transfer covers two registers: 0x11 goes to 0x00480010 and 0x22 to 0x00480011, and the
    // two-byte read returns them in that order.
    ASSERT_TRUE(twl.Write(0x00480010, two, 2));
    BYTE back[2] = {};
    ASSERT_EQ(twl.Read(0x00480010, back, 2), 2u);
    EXPECT_EQ(back[0], 0x11);
    EXPECT_EQ(back[1], 0x22);

    EXPECT_EQ(twl.Read(0x00120045, &v, 1), 0u);  // not a TWL group

    // A size beyond the group's 256 registers is refused before anything is transferred.
    bus.Reset();
    // 0x101 is one past the limit and 0xFFFFFFFF the largest DWORD. The buffers hold two bytes, so
    // a size let through here would run past them.
    for (const DWORD size : {0x101u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_EQ(twl.Read(0x00480000, back, size), 0u) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << size;
        EXPECT_FALSE(twl.Write(0x00480000, two, size)) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << size;
    }
    EXPECT_EQ(bus.Total(), 0u);
}

TEST_P(TwlPaths, PowerInterruptOnEverySourceChangeWhileEnabled) {
    Board b;
    TwlClientPath twl(GetParam());
    Handheld& hh = b.hh();
    // Auto-reset: each successful zero wait below uses up the signal, so every source change has
    // to set the event anew.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(twl.Bind(TWL_INTR_POWER, ev));
    hh.PlugAdapter();
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // bound, not yet enabled

    // The value works as a mask: 0 lets the interrupt through, 1 holds it back.
    ASSERT_TRUE(twl.Enable(TWL_INTR_POWER, 0));
    int fired = 0;
    // The adapter is already in at this point, which makes each step a real change: adapter out,
    // PC in, adapter in, PC out. The adapter is in again at the end, as the masked unplug below
    // needs.
    for (auto act : std::vector<std::function<void()>>{[&] { hh.UnplugAdapter(); }, [&] { hh.ConnectPc(); },
                                                       [&] { hh.PlugAdapter(); }, [&] { hh.DisconnectUsb(); }}) {
        act();
        EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << fired;
        ++fired;
    }
    hh.OpenDoor();  // not a power source
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Four source changes while enabled; the plug before enabling and the door are not counted.
    EXPECT_EQ(hh.twl().PowerInterrupt().fired, 4u);

    ASSERT_TRUE(twl.Enable(TWL_INTR_POWER, 1));  // masked again
    hh.UnplugAdapter();
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);

    SetLastError(0);
    EXPECT_FALSE(twl.Bind(0x01005002, ev));  // no such interrupt
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(ev);
}

TEST_P(TwlPaths, TheInterruptFlagMakesItAWakeSource) {
    Board b;
    TwlClientPath twl(GetParam());
    auto& power = b.sys().power();
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(twl.Bind(TWL_INTR_POWER, ev));
    ASSERT_TRUE(twl.Enable(TWL_INTR_POWER, 0));

    power.Suspend();
    b.Advance(1s);
    b.hh().PlugAdapter();  // no flag: the event is set, the system sleeps on
    b.Advance(1s);
    EXPECT_TRUE(power.IsSuspended());

    ASSERT_TRUE(twl.Flag(TWL_INTR_POWER, 1));
    // The adapter went in during the first half, so taking it out is again a change of source,
    // this time with the wake flag set.
    b.hh().UnplugAdapter();
    b.Advance(1s);
    EXPECT_FALSE(power.IsSuspended());
    CloseHandle(ev);
}

TEST_P(TwlPaths, BusFaultsFailTransfers) {
    Board b;
    TwlClientPath twl(GetParam());
    BusMonitor& bus = b.hh().bus(BoardBus::Twl);
    bus.Reset();
    BYTE v = 0;
    // The fault covers one transaction: the first read fails and returns 0 bytes, the second
    // succeeds.
    bus.faults().FailNext(1);
    EXPECT_EQ(twl.Read(TWL_HW_CONDITION, &v, 1), 0u);
    EXPECT_EQ(twl.Read(TWL_HW_CONDITION, &v, 1), 1u);
    bus.faults().FailNext(1);
    EXPECT_FALSE(twl.Enable(TWL_INTR_POWER, 0));
    // Failed transactions are counted as well: one failed and one good read make 2, and the
    // refused enable makes 1.
    EXPECT_EQ(bus.Count(TWL_HW_CONDITION, BusKind::Read), 2u);
    EXPECT_EQ(bus.Count(TWL_INTR_POWER, BusKind::Request), 1u);
}

INSTANTIATE_TEST_SUITE_P(Paths, TwlPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "FileAndRequests"; });

TEST(TwlDriver, RefusedTableAndTheFilePosition) {
    Board b;
    // The refusal has to be in force before GetTable is called; opening the device still works.
    b.hh().twlDriver().RefuseDirectTable(true);
    Device dev(TwlDriver::kDeviceName);
    EXPECT_FALSE(dev.GetTable<TwlDriver::DirectTable>(BSP_TWL_GUID));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    // The position is the register address whatever the move method, and reads leave it
    // there: one positioning serves any number of reads.
    b.hh().PlugAdapter();
    for (DWORD method : {FILE_BEGIN, FILE_CURRENT, FILE_END})
        EXPECT_EQ(SetFilePointer(dev.get(), TWL_HW_CONDITION, nullptr, method), TWL_HW_CONDITION);
    for (int i = 0; i < 3; ++i) {
        BYTE v = 0;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(dev.get(), &v, 1, &got, nullptr));
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(v, TWL_HW_COND_CHARGER);
    }
    // The high word of the position goes back to the caller through a guarded copy: one
    // that cannot be written fails the positioning.
    LONG high = 7;
    // high starts at 7, so the 0 afterwards proves that the driver wrote it.
    EXPECT_EQ(SetFilePointer(dev.get(), TWL_HW_CONDITION, &high, FILE_BEGIN), TWL_HW_CONDITION);
    EXPECT_EQ(high, 0);
    // A page mapped read-only is a valid address that cannot be stored to, which is the case the
    // copy has to catch.
    void* bad = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(bad, MAP_FAILED);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(dev.get(), 0, static_cast<PLONG>(bad), FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    munmap(bad, 4096);
    // Requests check their input size.
    DWORD shortIn = TWL_INTR_POWER;
    // Four bytes hold the id alone, fewer than TWL_ENABLE_INTR_IN with its three fields.
    EXPECT_FALSE(DeviceIoControl(dev.get(), TWL_IOCTL_ENABLE_INTR, &shortIn, 4, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace sim::board
