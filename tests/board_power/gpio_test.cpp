// "GIO1:" through both of its interfaces, as the GPIO client uses them, against the
// board's lines.
#include <gtest/gtest.h>

#include "board/backup_cell.h"
#include "board/board_memory.h"
#include "board/bus.h"
#include "board/trace.h"
#include "board_fixture.h"
#include "ce/power_manager.h"

namespace sim::board {
namespace {

using namespace testing;

// The seven GPIO operations over the table or the requests.
class Gio {
public:
    // The table is fetched only when asked for. Otherwise table_ stays empty and every operation
    // goes out as a request, which is also what happens if the fetch returns nothing, so a caller
    // that needs the direct path has to check direct().
    Gio(bool direct) : dev_(GpioDriver::kDeviceName) {
        if (direct) table_ = dev_.GetTable<GpioDriver::DirectTable>(BSP_GPIO_GUID);
    }
    bool direct() const { return table_.has_value(); }

    // Takes both forms of the same operation: the table entry gets the line and arg, the request
    // gets words, and the form not in use is ignored. Positions count from 1, so position 4 is
    // entries[3]. The pointer is called unchecked, so the position must be one the driver fills.
    DWORD_PTR Call(int position, DWORD code, DWORD line, DWORD_PTR arg, std::vector<DWORD> words) {
        if (table_) return table_->entries[position - 1](table_->context, line, arg);
        return dev_.Words(code, std::move(words));
    }
    BOOL DriveHigh(DWORD line) { return Call(GIO_ENTRY_DRIVE_HIGH, GIO_IOCTL_DRIVE_HIGH, line, 0, {line}); }
    BOOL DriveLow(DWORD line) { return Call(GIO_ENTRY_DRIVE_LOW, GIO_IOCTL_DRIVE_LOW, line, 0, {line}); }
    BOOL SetMode(DWORD line, DWORD mode) { return Call(GIO_ENTRY_SET_MODE, GIO_IOCTL_SET_MODE, line, mode, {line, mode}); }
    BOOL Rearm(DWORD line) { return Call(GIO_ENTRY_REARM, GIO_IOCTL_REARM, line, 0, {line}); }
    BOOL SetWake(DWORD line, DWORD on) { return Call(GIO_ENTRY_SET_WAKE, GIO_IOCTL_SET_WAKE, line, on, {line, on}); }
    // Has its own path because the request form needs an output word. A failed request gives 0, so
    // the result alone cannot tell a failure from a low line.
    DWORD ReadLevel(DWORD line) {
        if (table_) return static_cast<DWORD>(table_->entries[GIO_ENTRY_READ_LEVEL - 1](table_->context, line, 0));
        DWORD level = 0;
        return dev_.Words(GIO_IOCTL_READ_LEVEL, {line}, &level) ? level : 0;
    }
    // The handle is as wide as a pointer, so it cannot travel in a list of DWORDs. In a 64-bit
    // build the struct pads after the line and puts the handle at offset 8, 16 bytes in all.
    BOOL Bind(DWORD line, HANDLE ev) {
        if (table_) return table_->entries[GIO_ENTRY_BIND_EVENT - 1](table_->context, line, reinterpret_cast<DWORD_PTR>(ev));
        struct {
            DWORD line;
            HANDLE ev;
        } in{line, ev};
        return DeviceIoControl(dev_.get(), GIO_IOCTL_BIND_EVENT, &in, sizeof in, nullptr, 0, nullptr, nullptr);
    }

private:
    Device dev_;
    std::optional<GpioDriver::DirectTable> table_;
};

// Polls with a zero timeout. On an auto-reset event a successful wait also clears it, so each call
// tells whether a signal came since the last one.
bool Signalled(HANDLE ev) { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }

TEST(GpioDriver, TableHasTheCalledPositionsFilled) {
    Board b;
    Device dev(GpioDriver::kDeviceName);
    ASSERT_TRUE(dev.ok());
    auto t = dev.GetTable<GpioDriver::DirectTable>(BSP_GPIO_GUID);
    ASSERT_TRUE(t);
    EXPECT_NE(t->context, 0u);
    // Walks the whole table, so a position filled unexpectedly fails just as a missing one does.
    for (int pos = 1; pos <= GIO_TABLE_ENTRIES; ++pos) {
        const bool called = pos == 1 || pos == 2 || pos == 3 || pos == 4 || pos == 6 || pos == 8 || pos == 13;
        EXPECT_EQ(t->entries[pos - 1] != nullptr, called) << pos;
    }

    struct Case {
        const char* what;
        GUID guid;
        DWORD outLen;
        bool refuse;
        DWORD error;
    };
    const Case cases[] = {
        {"another interface", BSP_TWL_GUID, sizeof(GpioDriver::DirectTable), false, ERROR_NOT_SUPPORTED},
        {"refused", BSP_GPIO_GUID, sizeof(GpioDriver::DirectTable), true, ERROR_NOT_SUPPORTED},
        {"short output", BSP_GPIO_GUID, sizeof(GpioDriver::DirectTable) - 1, false, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        // Set for each case, so the refusal of the second case is lifted before the third tests
        // the output length.
        b.hh().gpioDriver().RefuseDirectTable(c.refuse);
        GpioDriver::DirectTable out{};
        GUID g = c.guid;
        // The first two cases expect the same error, so a code left over from one could pass for
        // the other without this reset.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dev.get(), IOCTL_GET_DIRECT_TABLE, &g, sizeof g, &out, c.outLen, nullptr, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A position left empty by the driver: the client must take the request for it.
    b.hh().gpioDriver().RefuseDirectTable(false);
    b.hh().gpioDriver().ClearEntry(GIO_ENTRY_READ_LEVEL, true);
    // The table is fetched again to see the cleared entry, and a second position is checked to
    // show that the clearing did not spread to it.
    t = dev.GetTable<GpioDriver::DirectTable>(BSP_GPIO_GUID);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->entries[GIO_ENTRY_READ_LEVEL - 1], nullptr);
    EXPECT_NE(t->entries[GIO_ENTRY_DRIVE_HIGH - 1], nullptr);
}

// The parameter picks the interface: true for the table, false for requests. Every test on this
// fixture runs once with each.
class GpioPaths : public ::testing::TestWithParam<bool> {};

TEST_P(GpioPaths, OutputsAreRecordedAndDriveTheBoard) {
    Board b;
    Gio gio(GetParam());
    // Without this, a table that could not be fetched would let the direct run pass over requests.
    ASSERT_EQ(gio.direct(), GetParam());
    GpioBank& bank = b.hh().gpio();

    // The backup charger follows GPIO 186.
    EXPECT_TRUE(gio.SetMode(GPIO_NUM_BKBAT_CHG_EN, GIO_MODE_OUTPUT));
    EXPECT_TRUE(gio.DriveHigh(GPIO_NUM_BKBAT_CHG_EN));
    EXPECT_TRUE(b.hh().backup().ChargerOn());
    EXPECT_TRUE(gio.DriveHigh(GPIO_NUM_BKBAT_CHG_EN));  // a second write, no change
    EXPECT_TRUE(gio.DriveLow(GPIO_NUM_BKBAT_CHG_EN));
    EXPECT_FALSE(b.hh().backup().ChargerOn());
    // The log keeps repeated writes too: high, high, low gives three records, and only the changed
    // flag marks the second as having no effect.
    const auto writes = bank.Writes(GPIO_NUM_BKBAT_CHG_EN);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].level, 1u);
    EXPECT_TRUE(writes[0].changed);
    EXPECT_FALSE(writes[1].changed);
    EXPECT_EQ(writes[2].level, 0u);
    EXPECT_EQ(gio.ReadLevel(GPIO_NUM_BKBAT_CHG_EN), 0u);

    // The charger's disable pin: high stops the charger drawing from the adapter.
    b.hh().PlugAdapter();
    EXPECT_TRUE(gio.DriveHigh(GPIO_NUM_CHG_CTRL));
    EXPECT_EQ(b.hh().charger().Status().input, ChargerInput::None);
    EXPECT_TRUE(gio.DriveLow(GPIO_NUM_CHG_CTRL));
    EXPECT_EQ(b.hh().charger().Status().input, ChargerInput::In);

    // The mapped register block is the bank of lines 128-159 (OE set for an input,
    // DATAIN the pin, DATAOUT the latch): the host-port supply enable is an output there,
    // the low-battery line an input reading 1 on this revision.
    BoardMemory& mem = b.hh().memory();
    const uint32_t out = 1u << (VBUS_HOST_EN - 128), in = 1u << (GPIO_NUM_VBAT_nLOW1 - 128);
    EXPECT_TRUE(gio.DriveHigh(VBUS_HOST_EN));
    // Both bits are masked together, so equality with the input bit alone also proves the output's
    // OE bit is clear.
    EXPECT_EQ(mem.Read32(Area::GpioRegs, 0x34) & (out | in), in);
    EXPECT_EQ(mem.Read32(Area::GpioRegs, 0x38) & (out | in), out | in);
    EXPECT_EQ(mem.Read32(Area::GpioRegs, 0x3C) & out, out);
    EXPECT_TRUE(gio.DriveLow(VBUS_HOST_EN));
    EXPECT_EQ(mem.Read32(Area::GpioRegs, 0x38) & out, 0u);
    EXPECT_EQ(mem.Read32(Area::GpioRegs, 0x3C) & out, 0u);
}

TEST_P(GpioPaths, EdgesInterruptOnceUntilRearmedAsTheModeSelects) {
    Board b;
    Gio gio(GetParam());
    // Auto-reset and initially unsignalled, so that each Signalled call consumes the interrupt it
    // reports.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    struct Case {
        DWORD mode;
        bool onOpen, onClose;
    };
    // An open door reads 1, so opening is the rising edge and closing the falling one.
    const Case cases[] = {
        {GIO_MODE_INPUT, false, false},
        {GIO_MODE_INPUT | GIO_MODE_INT_RISING, true, false},
        {GIO_MODE_INPUT | GIO_MODE_INT_FALLING, false, true},
        {GIO_MODE_INPUT | GIO_MODE_INT_RISING | GIO_MODE_INT_FALLING, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(gio.SetMode(GPIO_NUM_BATT_DOOR, c.mode));
        ASSERT_TRUE(gio.Bind(GPIO_NUM_BATT_DOOR, ev));
        // Needed in every round, because a case that ends with an interrupt on closing leaves the
        // line unarmed for the next.
        ASSERT_TRUE(gio.Rearm(GPIO_NUM_BATT_DOOR));
        b.hh().OpenDoor();
        EXPECT_EQ(gio.ReadLevel(GPIO_NUM_BATT_DOOR), 1u);
        EXPECT_EQ(Signalled(ev), c.onOpen);
        // Only an interrupt uses up the arming. In the falling-only case opening raises none, so
        // the arming from the start of the round still serves the closing.
        if (c.onOpen) {
            EXPECT_TRUE(gio.Rearm(GPIO_NUM_BATT_DOOR));
        }
        b.hh().CloseDoor();
        EXPECT_EQ(gio.ReadLevel(GPIO_NUM_BATT_DOOR), 0u);
        EXPECT_EQ(Signalled(ev), c.onClose);
    }

    // Not re-armed after an interrupt: the next edges stay quiet.
    ASSERT_TRUE(gio.Rearm(GPIO_NUM_BATT_DOOR));
    b.hh().OpenDoor();
    EXPECT_TRUE(Signalled(ev));
    b.hh().CloseDoor();
    b.hh().OpenDoor();
    EXPECT_FALSE(Signalled(ev));
    // The four cases give 0, 1, 1 and 2 interrupts, and the first opening after the loop adds one.
    // The two unarmed edges add nothing.
    EXPECT_EQ(b.hh().gpio().Line(GPIO_NUM_BATT_DOOR).interrupts, 5u);
    CloseHandle(ev);
}

TEST_P(GpioPaths, AWakeSourceEndsASuspend) {
    Board b;
    Gio gio(GetParam());
    auto& power = b.sys().power();
    ASSERT_TRUE(gio.SetMode(GPIO_NUM_USBHOST_DET, GIO_MODE_INPUT | GIO_MODE_INT_RISING | GIO_MODE_INT_FALLING));
    ASSERT_TRUE(gio.SetWake(GPIO_NUM_USBHOST_DET, 1));
    ASSERT_TRUE(gio.SetWake(GPIO_NUM_BATT_DOOR, 0));
    // The door is set to interrupt on the very edge used below, so staying suspended can only be
    // down to its wake setting being off.
    ASSERT_TRUE(gio.SetMode(GPIO_NUM_BATT_DOOR, GIO_MODE_INPUT | GIO_MODE_INT_RISING));

    ASSERT_TRUE(power.Suspend());
    b.Advance(1s);
    ASSERT_TRUE(power.IsSuspended());
    b.hh().OpenDoor();  // not a wake source
    b.Advance(1s);
    EXPECT_TRUE(power.IsSuspended());
    b.hh().AttachHostDevice();  // line 173 falls
    b.Advance(1s);
    EXPECT_FALSE(power.IsSuspended());
    // Names the line that woke the system, which rules out a late effect of the door.
    EXPECT_TRUE(b.hh().trace().Contains("wake-up by GPIO 173"));
}

// Nobody reads the board during a suspend, yet a charge that ends then raises STAT
// and, with GPIO 42 a wake source, wakes the handheld as the real board would.
TEST_P(GpioPaths, AChargeEndingDuringASuspendWakesThroughStat) {
    // The second round is the control: the same charge ends, but with the wake setting off the
    // suspend must last.
    for (bool wakeSource : {true, false}) {
        BoardConfig cfg;
        cfg.adapterPlugged = true;
        // Starting at 90 percent leaves a charge short enough to finish within the three simulated
        // hours, yet longer than the ten minutes checked below.
        cfg.pack.initialSocPercent = 90;
        Board b(cfg);
        Gio gio(GetParam());
        ChargerBus chg;
        chg.ProgramAcCharging();
        ASSERT_TRUE(gio.SetMode(GPIO_NUM_CHG_STAT, GIO_MODE_INPUT | GIO_MODE_INT_RISING));
        ASSERT_TRUE(gio.SetWake(GPIO_NUM_CHG_STAT, wakeSource ? 1 : 0));
        // STAT must be low before the suspend, or the end of the charge would make no rising edge.
        ASSERT_EQ(b.hh().Line(GPIO_NUM_CHG_STAT), 0u);  // charging

        auto& power = b.sys().power();
        ASSERT_TRUE(power.Suspend());
        b.Advance(3h);
        // The first register read since the suspend, made after the time has passed, so it cannot
        // have prompted the wake-up.
        EXPECT_EQ(StatField(chg.R(0)), 5) << "charge done";
        if (wakeSource) {
            EXPECT_FALSE(power.IsSuspended());
            EXPECT_TRUE(b.hh().trace().Contains("wake-up by GPIO 42"));
            // Exactly one entry into suspend and one exit, so their difference is the time slept;
            // the bound is 600000 ms.
            ASSERT_EQ(power.Transitions().size(), 2u);
            const uint64_t slept = power.Transitions()[1].timeMs - power.Transitions()[0].timeMs;
            EXPECT_GT(slept, 10u * 60 * 1000) << "woke at the end of the charge, not at once";
        } else {
            EXPECT_TRUE(power.IsSuspended());
            // Nothing else ends this suspend, so the test does it before the board goes out of
            // scope.
            power.Wake();
            b.Advance(1s);
        }
    }
}

TEST_P(GpioPaths, FailuresAreReportedAndTrafficCounted) {
    Board b;
    Gio gio(GetParam());
    BusMonitor& bus = b.hh().bus(BoardBus::Gpio);
    // Clears the counts after the driver has been opened, so the totals below cover only this
    // test's own calls.
    bus.Reset();

    EXPECT_FALSE(gio.SetMode(kGpioLineCount, GIO_MODE_INPUT));  // no such line
    EXPECT_TRUE(gio.SetMode(GPIO_NUM_BATT_DOOR, GIO_MODE_INPUT));
    b.hh().OpenDoor();
    // The door is open, so the true level is 1 and a 0 can only come from the injected failure.
    // The next read shows that just one transfer was hit.
    bus.faults().FailNext(1);
    EXPECT_EQ(gio.ReadLevel(GPIO_NUM_BATT_DOOR), 0u);  // a failed read reads 0
    EXPECT_EQ(gio.ReadLevel(GPIO_NUM_BATT_DOOR), 1u);
    bus.faults().FailNext(1);
    EXPECT_FALSE(gio.DriveHigh(GPIO_NUM_LINE172));
    EXPECT_EQ(b.hh().gpio().Pin(GPIO_NUM_LINE172), 0u);

    // Failed transfers are counted as well: one of the two reads and the only write failed. The
    // refused line number is not among the failures, which are the two injected ones.
    EXPECT_EQ(bus.Count(GPIO_NUM_BATT_DOOR, BusKind::Read), 2u);
    EXPECT_EQ(bus.Count(GPIO_NUM_BATT_DOOR, BusKind::Request), 1u);
    EXPECT_EQ(bus.Count(GPIO_NUM_LINE172, BusKind::Write), 1u);
    EXPECT_EQ(bus.Failures(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Paths, GpioPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Requests"; });

TEST(GpioDriver, RequestsCheckTheirBuffers) {
    Board b;
    Device dev(GpioDriver::kDeviceName);
    DWORD one = GPIO_NUM_BATT_DOOR;
    struct Case {
        const char* what;
        DWORD code;
        DWORD inLen;
        DWORD outLen;
        DWORD error;
    };
    // The buffer always holds one valid word, and the lengths alone make a request too short: 4
    // bytes carry the line but leave no room for a mode or a handle.
    const Case cases[] = {
        {"no line", GIO_IOCTL_DRIVE_HIGH, 0, 0, ERROR_INVALID_PARAMETER},
        {"mode without the mode word", GIO_IOCTL_SET_MODE, 4, 0, ERROR_INVALID_PARAMETER},
        {"read without an output", GIO_IOCTL_READ_LEVEL, 4, 0, ERROR_INSUFFICIENT_BUFFER},
        {"bind without the handle", GIO_IOCTL_BIND_EVENT, 4, 0, ERROR_INVALID_PARAMETER},
        {"unknown request", 0x00220C99, 4, 0, ERROR_NOT_SUPPORTED},
    };
    DWORD out = 0;
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dev.get(), c.code, &one, c.inLen, c.outLen ? &out : nullptr, c.outLen, nullptr,
                                     nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // A target-sized bind request carries the handle as a 32-bit word.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD narrow[2] = {GPIO_NUM_BATT_DOOR, static_cast<DWORD>(reinterpret_cast<uintptr_t>(ev))};
    // Stops here if the handle does not fit in 32 bits, since the request would then name a
    // different handle.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(ev), narrow[1]);
    EXPECT_TRUE(DeviceIoControl(dev.get(), GIO_IOCTL_BIND_EVENT, narrow, sizeof narrow, nullptr, 0, nullptr, nullptr));
    // Shows that the driver took the 8-byte form and widened the word back to the same handle.
    EXPECT_EQ(b.hh().gpio().Line(GPIO_NUM_BATT_DOOR).event, ev);
    CloseHandle(ev);
}

TEST(GpioDriver, OpensLeftWhenTheBoardGoesFailCleanly) {
    Board b;
    Device dev(GpioDriver::kDeviceName);
    auto t = dev.GetTable<GpioDriver::DirectTable>(BSP_GPIO_GUID);
    ASSERT_TRUE(t);
    // The open device and the fetched table both outlive the handheld, and each must still answer
    // with a failure.
    b.DestroyHandheld();
    DWORD level = 7;
    SetLastError(0);
    EXPECT_FALSE(dev.Words(GIO_IOCTL_READ_LEVEL, {GPIO_NUM_BATT_DOOR}, &level));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // The table path has no error code to check here, so the failure shows only as level 0.
    EXPECT_EQ(t->entries[GIO_ENTRY_READ_LEVEL - 1](t->context, GPIO_NUM_BATT_DOOR, 0), 0u);
    Device again(GpioDriver::kDeviceName);
    EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace sim::board
