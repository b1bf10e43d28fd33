/*
 * Exposes the chip as a stream device through two routes that end in the same five operations:
 * file calls and requests on a Handle, or a table of function pointers that callers invoke
 * directly. Each operation first fetches the chip through the part link and fails when it is gone,
 * then starts a bus transaction, and only then touches the chip. The register position belongs to
 * the Handle, so separate opens do not disturb each other, while the chip link, the bus and the
 * table-refusal switch are shared by all opens.
 */
#include "board/twl_driver.h"

#include <algorithm>
#include <array>

#include "board/bus.h"

namespace sim::board {

namespace {

// Registers of one I2C address group: no transfer can span more, so a larger size is
// refused before anything is allocated for it.
constexpr DWORD kGroupRegisters = 0x100;

}  // namespace

// One open of "TWL1:": the requests and the file interface with its position.
class TwlDriver::Handle final : public device::DriverHandle<TwlDriver> {
public:
    using DriverHandle::DriverHandle;

    BOOL Read(void* buf, DWORD n, DWORD* read) override {
        // The driver's Read answers either the full count or 0, so for a nonzero n any other
        // result than n means failure, with the last error already set.
        const DWORD got = driver().Read(position_, buf, n);
        device::SetReturned(read, got);
        return got == n ? TRUE : FALSE;
    }
    BOOL Write(const void* buf, DWORD n, DWORD* written) override {
        const BOOL ok = driver().Write(position_, buf, n);
        device::SetReturned(written, ok ? n : 0);
        return ok;
    }
    DWORD Seek(LONG distance, PLONG high, DWORD method) override {
        // The method is checked first, so a bad one leaves the caller's high word alone. Either
        // failure keeps the old position.
        if (method > FILE_END || !device::StoreHighWord(high, 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        // The distance is taken as the whole 32-bit address, not added to anything: seeking to
        // 0x004B0045 and reading one byte gives the hardware conditions.
        position_ = static_cast<DWORD>(distance);
        return position_;
    }

private:
    DWORD position_ = 0;
};

TwlDriver::TwlDriver(Twl& twl, BusMonitor& bus) : twl_(twl), bus_(bus) {}

std::unique_ptr<sim::ce::DeviceHandle> TwlDriver::Open(DWORD, DWORD) {
    // shared_from_this requires the driver to be owned by a shared_ptr already; otherwise it
    // throws.
    return device::OpenDriver<Handle>(shared_from_this(), twl_.get() != nullptr);
}

DWORD TwlDriver::Read(DWORD address, void* buffer, DWORD size) {
    Twl* twl = twl_.get();
    if (!twl) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return 0;
    }
    // An empty read succeeds without a bus transaction, but only after the check that the chip is
    // still there.
    if (size == 0) return 0;
    if (size > kGroupRegisters) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only the first `size` bytes are used, and they reach the caller only once every
    // register has answered.
    std::array<uint8_t, kGroupRegisters> bytes;
    for (DWORD i = 0; i < size; ++i) {
        // The bus is asked before the chip, so a refused transaction never reaches the register,
        // and an invalid address still starts a transaction before the chip turns it down.
        if (!bus_.Begin(address + i, BusKind::Read) || !twl->ReadRegister(address + i, bytes[i])) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
    }
    // By now all the bus transactions have taken place; a bad caller buffer fails the call without
    // undoing them.
    if (!CeSafeCopyMemory(buffer, bytes.data(), size)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return size;
}

BOOL TwlDriver::Write(DWORD address, const void* buffer, DWORD size) {
    Twl* twl = twl_.get();
    if (!twl) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (size > kGroupRegisters) return device::Fail(ERROR_INVALID_PARAMETER);
    std::array<uint8_t, kGroupRegisters> bytes{};
    // The whole input is copied before the first register is written, so an unreadable buffer
    // changes nothing on the chip. With size 0 the copy and the loop are both skipped and the
    // write succeeds.
    if (size && !CeSafeCopyMemory(bytes.data(), buffer, size)) return device::Fail(ERROR_INVALID_PARAMETER);
    // Registers are written one by one with no rollback. A 4-byte write at 0x004B00FE that the bus
    // lets through stores 0xFE and 0xFF, then fails at 0x004B0100, outside the group; the first
    // two keep their new values although the call reports failure.
    for (DWORD i = 0; i < size; ++i)
        if (!bus_.Begin(address + i, BusKind::Write) || !twl->WriteRegister(address + i, bytes[i]))
            return device::Fail(ERROR_GEN_FAILURE);
    return TRUE;
}

BOOL TwlDriver::BindEvent(DWORD intrId, HANDLE event) {
    Twl* twl = twl_.get();
    if (!twl) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    // The transaction starts before the chip checks the interrupt id, so an unknown id also shows
    // up as a bus request. EnableInterrupt and SetInterruptFlag keep the same order.
    if (!bus_.Begin(intrId, BusKind::Request)) return device::Fail(ERROR_GEN_FAILURE);
    return twl->BindEvent(intrId, event) ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

BOOL TwlDriver::EnableInterrupt(DWORD intrId, DWORD value) {
    Twl* twl = twl_.get();
    if (!twl) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!bus_.Begin(intrId, BusKind::Request)) return device::Fail(ERROR_GEN_FAILURE);
    return twl->EnableInterrupt(intrId, value) ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

BOOL TwlDriver::SetInterruptFlag(DWORD intrId, DWORD value) {
    Twl* twl = twl_.get();
    if (!twl) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!bus_.Begin(intrId, BusKind::Request)) return device::Fail(ERROR_GEN_FAILURE);
    return twl->SetInterruptFlag(intrId, value) ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

BOOL TwlDriver::IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) {
    // The operations below look the link up again, because table callers reach them without
    // passing through here.
    if (!device::StartRequest(bytesReturned, twl_.get() != nullptr)) return FALSE;
    switch (code) {
        case IOCTL_GET_DIRECT_TABLE: {
            // The slots are positional, so their order must match DirectTable, including the null
            // fifth one. The context is a plain pointer that does not keep the driver alive; the
            // table must not be used after the driver is destroyed.
            const DirectTable table{reinterpret_cast<DWORD_PTR>(this), &EntryRead,      &EntryWrite,      &EntryBindEvent,
                                    nullptr,                           &EntryEnableIntr, &EntrySetIntrFlag};
            return device::AnswerDirectTable(bus_, BSP_TWL_GUID, refuseTable_.load(), in, inLen, out, outLen,
                                             bytesReturned, &table, sizeof table);
        }
        case TWL_IOCTL_BIND_EVENT: {
            TWL_BIND_EVENT_IN req{};
            // A request whose input cannot be copied fails here, before any bus transaction is
            // started.
            if (!device::CopyIn(&req, in, inLen, sizeof req)) return device::Fail(ERROR_INVALID_PARAMETER);
            return BindEvent(req.dwIntrId, req.hEvent);
        }
        case TWL_IOCTL_ENABLE_INTR: {
            TWL_ENABLE_INTR_IN req{};
            if (!device::CopyIn(&req, in, inLen, sizeof req)) return device::Fail(ERROR_INVALID_PARAMETER);
            return EnableInterrupt(req.dwIntrId, req.dwValue);
        }
        case TWL_IOCTL_SET_INTR_FLAG: {
            TWL_SET_INTR_FLAG_IN req{};
            if (!device::CopyIn(&req, in, inLen, sizeof req)) return device::Fail(ERROR_INVALID_PARAMETER);
            return SetInterruptFlag(req.dwIntrId, req.dwValue);
        }
        default:
            return device::Fail(ERROR_NOT_SUPPORTED);
    }
}

namespace {
// The cast is only valid for a context made from a TwlDriver pointer, as the table does; a pointer
// to one of its base classes could have a different address.
TwlDriver* Self(DWORD_PTR context) { return reinterpret_cast<TwlDriver*>(context); }
}  // namespace

// The table holds plain function pointers, which cannot carry an object, so static entries take it
// as the context and forward to the member function.
DWORD TwlDriver::EntryRead(DWORD_PTR c, DWORD address, void* buffer, DWORD size) {
    return Self(c)->Read(address, buffer, size);
}
BOOL TwlDriver::EntryWrite(DWORD_PTR c, DWORD address, const void* buffer, DWORD size) {
    return Self(c)->Write(address, buffer, size);
}
BOOL TwlDriver::EntryBindEvent(DWORD_PTR c, DWORD intrId, HANDLE event) { return Self(c)->BindEvent(intrId, event); }
BOOL TwlDriver::EntryEnableIntr(DWORD_PTR c, DWORD intrId, DWORD value) {
    return Self(c)->EnableInterrupt(intrId, value);
}
BOOL TwlDriver::EntrySetIntrFlag(DWORD_PTR c, DWORD intrId, DWORD value) {
    return Self(c)->SetInterruptFlag(intrId, value);
}

}  // namespace sim::board
