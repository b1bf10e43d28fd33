/*
 * Carries out operations on GPIO lines for two kinds of caller: requests through IoControl, and
 * direct calls through a function table that IoControl hands out. Both paths meet in ReadLine for
 * level reads and in Do for the other operations. Those two take the bank from its link, announce
 * the transaction to the bus monitor and then act on the bank. The table carries the driver's raw
 * address as its context, so the driver must stay alive while a caller may still use a table.
 */
#include "board/gpio_driver.h"

#include "board/bus.h"

namespace sim::board {

GpioDriver::GpioDriver(GpioBank& bank, BusMonitor& bus) : bank_(bank), bus_(bus) {}

// shared_from_this needs the driver to be owned by a std::shared_ptr already; otherwise it throws
// std::bad_weak_ptr.
std::unique_ptr<sim::ce::DeviceHandle> GpioDriver::Open(DWORD, DWORD) {
    return device::OpenDriver<device::DriverHandle<GpioDriver>>(shared_from_this(), bank_.get() != nullptr);
}

// Bit n stands for position n, so bit 0 stays unused: position 3 sets mask 0x8 and empties
// entries[2]. Position 0 and positions past the table are ignored. The atomic read-modify-write
// keeps two simultaneous changes from losing one another.
void GpioDriver::ClearEntry(unsigned position, bool cleared) {
    if (position < 1 || position > GIO_TABLE_ENTRIES) return;
    if (cleared)
        clearedEntries_.fetch_or(1u << position);
    else
        clearedEntries_.fetch_and(~(1u << position));
}

GpioDriver::DirectTable GpioDriver::Table() {
    DirectTable t{};
    // A plain address that holds no ownership; Self turns it back into the driver.
    t.context = reinterpret_cast<DWORD_PTR>(this);
    // Positions count from 1 and the array from 0. Positions not assigned here stay null from the
    // value-initialization above.
    t.entries[GIO_ENTRY_DRIVE_HIGH - 1] = &EntryDriveHigh;
    t.entries[GIO_ENTRY_DRIVE_LOW - 1] = &EntryDriveLow;
    t.entries[GIO_ENTRY_READ_LEVEL - 1] = &EntryReadLevel;
    t.entries[GIO_ENTRY_SET_MODE - 1] = &EntrySetMode;
    t.entries[GIO_ENTRY_BIND_EVENT - 1] = &EntryBindEvent;
    t.entries[GIO_ENTRY_REARM - 1] = &EntryRearm;
    t.entries[GIO_ENTRY_SET_WAKE - 1] = &EntrySetWake;
    // Loaded once, so one table reflects a single state of the mask even if ClearEntry runs
    // meanwhile.
    const uint32_t cleared = clearedEntries_.load();
    for (unsigned pos = 1; pos <= GIO_TABLE_ENTRIES; ++pos)
        if (cleared & (1u << pos)) t.entries[pos - 1] = nullptr;
    return t;
}

// The bank is checked before the bus, so a read on a detached driver counts no transaction.
inline BOOL GpioDriver::ReadLine(DWORD line, uint32_t& level) {
    GpioBank* bank = bank_.get();
    if (!bank) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!bus_.Begin(line, BusKind::Read)) return device::Fail(ERROR_GEN_FAILURE);
    return bank->ReadLevel(line, level) ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

// The meaning of arg follows op: a mode, an event handle or a wake flag. The drives and Rearm
// ignore it.
template <GpioDriver::Op op>
BOOL GpioDriver::Do(DWORD line, DWORD_PTR arg) {
    GpioBank* bank = bank_.get();
    if (!bank) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    constexpr BusKind kind = (op == Op::DriveHigh || op == Op::DriveLow) ? BusKind::Write : BusKind::Request;
    if (!bus_.Begin(line, kind)) return device::Fail(ERROR_GEN_FAILURE);
    bool ok = false;
    if constexpr (op == Op::DriveHigh) {
        ok = bank->DriveHigh(line);
    } else if constexpr (op == Op::DriveLow) {
        ok = bank->DriveLow(line);
    } else if constexpr (op == Op::SetMode) {
        ok = bank->SetMode(line, static_cast<uint32_t>(arg));
    } else if constexpr (op == Op::BindEvent) {
        ok = bank->BindEvent(line, reinterpret_cast<HANDLE>(arg));
    } else if constexpr (op == Op::Rearm) {
        ok = bank->Rearm(line);
    } else {
        // Stops the build if a new Op has no branch of its own; it would otherwise act as SetWake.
        static_assert(op == Op::SetWake);
        ok = bank->SetWake(line, arg != 0);
    }
    return ok ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

BOOL GpioDriver::IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) {
    if (!device::StartRequest(bytesReturned, bank_.get() != nullptr)) return FALSE;
    if (code == IOCTL_GET_DIRECT_TABLE) {
        // Built anew for each request, so a ClearEntry call shows in the next table handed out.
        const DirectTable table = Table();
        return device::AnswerDirectTable(bus_, BSP_GPIO_GUID, refuseTable_.load(), in, inLen, out, outLen,
                                         bytesReturned, &table, sizeof table);
    }
    // Every line request starts with the line number.
    DWORD words[2] = {0, 0};
    auto need = [&](DWORD n) { return device::CopyIn(words, in, inLen, n * sizeof(DWORD)); };
    switch (code) {
        case GIO_IOCTL_DRIVE_HIGH:
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do<Op::DriveHigh>(words[0], 0);
        case GIO_IOCTL_DRIVE_LOW:
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do<Op::DriveLow>(words[0], 0);
        case GIO_IOCTL_REARM:
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do<Op::Rearm>(words[0], 0);
        case GIO_IOCTL_READ_LEVEL: {
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            // Checked before the read, so a missing or short output buffer costs no bus
            // transaction.
            if (out == nullptr || outLen < sizeof(DWORD)) return device::Fail(ERROR_INSUFFICIENT_BUFFER);
            uint32_t level = 0;
            if (!ReadLine(words[0], level)) return FALSE;
            const DWORD value = level;
            if (!device::CopyOut(out, outLen, &value, sizeof value)) return device::Fail(ERROR_INVALID_PARAMETER);
            device::SetReturned(bytesReturned, sizeof value);
            return TRUE;
        }
        case GIO_IOCTL_SET_MODE:
            if (!need(2)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do<Op::SetMode>(words[0], words[1]);
        case GIO_IOCTL_SET_WAKE:
            if (!need(2)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do<Op::SetWake>(words[0], words[1]);
        case GIO_IOCTL_BIND_EVENT: {
            // {line, event handle}: the handle is pointer-sized and aligned (16 bytes on
            // this host); a target-sized request carries it as a 32-bit word (8 bytes).
            struct {
                DWORD line;
                HANDLE event;
            } wide{};
            // The wide form is tested first. With the 16-byte layout, 16 bytes or more are read
            // here, exactly 8 bytes below, and a length such as 12 is refused.
            if (inLen >= sizeof wide) {
                if (!device::CopyIn(&wide, in, inLen, sizeof wide)) return device::Fail(ERROR_INVALID_PARAMETER);
                return Do<Op::BindEvent>(wide.line, reinterpret_cast<DWORD_PTR>(wide.event));
            }
            // DWORD is unsigned, so the 32-bit handle is widened with zeros.
            if (inLen == 2 * sizeof(DWORD) && need(2)) return Do<Op::BindEvent>(words[0], words[1]);
            return device::Fail(ERROR_INVALID_PARAMETER);
        }
        default:
            return device::Fail(ERROR_NOT_SUPPORTED);
    }
}

namespace {
GpioDriver* Self(DWORD_PTR context) { return reinterpret_cast<GpioDriver*>(context); }
}  // namespace

// Direct entries: the same operations; a failure answers 0.
DWORD_PTR GpioDriver::EntryDriveHigh(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do<Op::DriveHigh>(line, 0); }
DWORD_PTR GpioDriver::EntryDriveLow(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do<Op::DriveLow>(line, 0); }
// A 0 can mean a low line or a failed read; the return value does not tell them apart.
DWORD_PTR GpioDriver::EntryReadLevel(DWORD_PTR c, DWORD line, DWORD_PTR) {
    uint32_t level = 0;
    return Self(c)->ReadLine(line, level) ? level : 0;
}
DWORD_PTR GpioDriver::EntrySetMode(DWORD_PTR c, DWORD line, DWORD_PTR mode) { return Self(c)->Do<Op::SetMode>(line, mode); }
DWORD_PTR GpioDriver::EntryBindEvent(DWORD_PTR c, DWORD line, DWORD_PTR ev) { return Self(c)->Do<Op::BindEvent>(line, ev); }
DWORD_PTR GpioDriver::EntryRearm(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do<Op::Rearm>(line, 0); }
DWORD_PTR GpioDriver::EntrySetWake(DWORD_PTR c, DWORD line, DWORD_PTR on) { return Self(c)->Do<Op::SetWake>(line, on); }

}  // namespace sim::board
