#include "board/hdq_driver.h"

#include "board/bq27541.h"
#include "board/bus.h"
#include "board/device_util.h"
#include "ce/kernel.h"

namespace sim::board {

// One open of "HDQ1:": the table request and the file interface with its position.
// The caller's buffers are reached only through guarded copies: a bad one fails the
// request (ERROR_INVALID_PARAMETER) instead of the board.
class HdqDriver::Handle final : public device::DriverHandle<HdqDriver> {
public:
    using DriverHandle::DriverHandle;

    // The register file is 256 bytes: a high word must be 0, and 0 is what it gets back.
    DWORD Seek(LONG distance, PLONG high, DWORD method) override {
        LONG highWord = 0;
        if (!device::LoadHighWord(high, highWord) || highWord != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        int64_t pos = distance;
        if (method == FILE_CURRENT) pos += position_;
        else if (method != FILE_BEGIN) pos = -1;  // the register file has no end to seek from
        if (pos < 0 || pos > 0xFF || !device::StoreHighWord(high, 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        position_ = static_cast<uint32_t>(pos);
        return position_;
    }

    // The registers read so far go to the caller's buffer in one guarded copy; a read
    // stops at the first register that fails or at the end of the register file.
    BOOL Read(void* buf, DWORD n, DWORD* read) override {
        device::SetReturned(read, 0);
        if (!buf && n) return device::Fail(ERROR_INVALID_PARAMETER);
        uint8_t bytes[kRegisters];
        DWORD got = 0;
        bool ok = true;
        for (; got < n; ++got) {
            if (position_ >= kRegisters || !driver().Read(static_cast<uint8_t>(position_), bytes[got])) {
                ok = false;
                break;
            }
            ++position_;
        }
        if (!device::CopyOut(buf, n, bytes, got)) return device::Fail(ERROR_INVALID_PARAMETER);
        device::SetReturned(read, got);
        return ok ? TRUE : device::Fail(ERROR_READ_FAULT);
    }

    // The bytes that fit below the end of the register file are taken from the caller in
    // one guarded copy before any register is written.
    BOOL Write(const void* buf, DWORD n, DWORD* written) override {
        device::SetReturned(written, 0);
        if (!buf && n) return device::Fail(ERROR_INVALID_PARAMETER);
        uint8_t bytes[kRegisters];
        const DWORD room = position_ < kRegisters ? kRegisters - position_ : 0;
        const DWORD take = n < room ? n : room;
        if (!device::CopyIn(bytes, buf, n, take)) return device::Fail(ERROR_INVALID_PARAMETER);
        DWORD put = 0;
        bool ok = true;
        for (; put < n; ++put) {
            if (put >= take || !driver().Write(static_cast<uint8_t>(position_), bytes[put])) {
                ok = false;
                break;
            }
            ++position_;
        }
        device::SetReturned(written, put);
        return ok ? TRUE : device::Fail(ERROR_WRITE_FAULT);
    }

private:
    static constexpr DWORD kRegisters = 0x100;  // one-byte register addresses

    uint32_t position_ = 0;
};

HdqDriver::HdqDriver(Bq27541& gauge, BusMonitor& bus) : gauge_(gauge), bus_(bus) {}

std::unique_ptr<sim::ce::DeviceHandle> HdqDriver::Open(DWORD, DWORD) {
    return device::OpenDriver<Handle>(shared_from_this(), !detached_.load());
}

BOOL HdqDriver::IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) {
    if (!device::StartRequest(bytesReturned, !detached_.load())) return FALSE;
    if (code != IOCTL_GET_DIRECT_TABLE) return device::Fail(ERROR_NOT_SUPPORTED);
    const DirectTable table{reinterpret_cast<DWORD_PTR>(this), &HdqDriver::WriteEntry, &HdqDriver::ReadEntry};
    return device::AnswerDirectTable(bus_, BSP_HDQ_GUID, refuseTable_.load(), in, inLen, out, outLen, bytesReturned,
                                     &table, sizeof table);
}

void HdqDriver::RefuseDirectTable(bool refuse) { refuseTable_.store(refuse); }

void HdqDriver::SetTransactionCostMs(DWORD ms) { costMs_.store(ms); }

void HdqDriver::ChargeTime(DWORD ms) {
    if (auto* kernel = sim::ce::Kernel::TryCurrent(); kernel && kernel->IsKernelThread()) kernel->Sleep(ms);
}

void HdqDriver::NoticeReattach() {
    const bool present = bus_.Present();
    if (wasPresent_.exchange(present) != present && present) gauge_.PowerCycle();
}

inline bool HdqDriver::Access(uint8_t addr, uint8_t& value, bool write) {
    if (detached_.load()) return false;
    // A gauge that was off the bus is powered up again at the first access after it.
    if (!bus_.Present() || !wasPresent_.load()) NoticeReattach();
    const bool ok = write ? bus_.Begin(addr, BusKind::Write) && gauge_.WriteRegister(addr, value)
                          : bus_.Begin(addr, BusKind::Read) && gauge_.ReadRegister(addr, value);
    if (const DWORD ms = costMs_.load()) ChargeTime(ms);
    return ok;
}

bool HdqDriver::Read(uint8_t addr, uint8_t& value) { return Access(addr, value, false); }

bool HdqDriver::Write(uint8_t addr, uint8_t value) { return Access(addr, value, true); }

// The caller's two-byte buffer is reached through guarded copies, as on every other
// path: a buffer that cannot be read (or, for a read, written) fails the call with
// ERROR_INVALID_PARAMETER; a read whose value cannot be handed back has still made its
// bus transaction.
BOOL HdqDriver::WriteEntry(DWORD_PTR context, BYTE* buffer, DWORD size) {
    auto* driver = reinterpret_cast<HdqDriver*>(context);
    BYTE bytes[2] = {};
    if (!driver || size < 2 || !device::CopyIn(bytes, buffer, size, sizeof bytes))
        return device::Fail(ERROR_INVALID_PARAMETER);
    if (!driver->Access(bytes[0], bytes[1], true))
        return device::Fail(driver->detached_.load() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_WRITE_FAULT);
    return TRUE;
}

BOOL HdqDriver::ReadEntry(DWORD_PTR context, BYTE* buffer, DWORD size) {
    auto* driver = reinterpret_cast<HdqDriver*>(context);
    BYTE addr = 0;
    if (!driver || size < 2 || !device::CopyIn(&addr, buffer, size, sizeof addr))
        return device::Fail(ERROR_INVALID_PARAMETER);
    uint8_t value = 0;
    if (!driver->Access(addr, value, false))
        return device::Fail(driver->detached_.load() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_READ_FAULT);
    if (!device::CopyOut(buffer + 1, size - 1, &value, sizeof value)) return device::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

}  // namespace sim::board
