#include "board/hdq_driver.h"

#include <cstring>

#include "board/bq27541.h"
#include "board/bus.h"
#include "ce/kernel.h"

namespace sim::board {

// One open of "HDQ1:": the table request and the file interface with its position.
class HdqDriver::Handle final : public sim::ce::DeviceHandle {
public:
    explicit Handle(std::shared_ptr<HdqDriver> driver) : keep_(std::move(driver)), driver_(*keep_) {
        ++driver_.openHandles_;
    }
    ~Handle() override { --driver_.openHandles_; }

    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) override {
        if (bytesReturned) *bytesReturned = 0;
        if (code != IOCTL_GET_DIRECT_TABLE) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        driver_.bus_.Begin(code, BusKind::Request);
        if (!in || inLen < sizeof(GUID) || std::memcmp(in, &BSP_HDQ_GUID, sizeof(GUID)) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (driver_.refuseTable_.load()) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        if (!out || outLen < sizeof(DirectTable)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        const DirectTable table{reinterpret_cast<DWORD_PTR>(&driver_), &HdqDriver::WriteEntry, &HdqDriver::ReadEntry};
        std::memcpy(out, &table, sizeof table);
        if (bytesReturned) *bytesReturned = sizeof table;
        return TRUE;
    }

    DWORD Seek(LONG distance, PLONG high, DWORD method) override {
        if (high && *high != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        int64_t pos = distance;
        if (method == FILE_CURRENT) pos += position_;
        else if (method != FILE_BEGIN) pos = -1;  // the register file has no end to seek from
        if (pos < 0 || pos > 0xFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
        }
        position_ = static_cast<uint32_t>(pos);
        return position_;
    }

    BOOL Read(void* buf, DWORD n, DWORD* read) override {
        if (read) *read = 0;
        if (!buf && n) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto* bytes = static_cast<uint8_t*>(buf);
        for (DWORD i = 0; i < n; ++i) {
            if (position_ > 0xFF || !driver_.Read(static_cast<uint8_t>(position_), bytes[i])) {
                SetLastError(ERROR_READ_FAULT);
                return FALSE;
            }
            ++position_;
            if (read) ++*read;
        }
        return TRUE;
    }

    BOOL Write(const void* buf, DWORD n, DWORD* written) override {
        if (written) *written = 0;
        if (!buf && n) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const auto* bytes = static_cast<const uint8_t*>(buf);
        for (DWORD i = 0; i < n; ++i) {
            if (position_ > 0xFF || !driver_.Write(static_cast<uint8_t>(position_), bytes[i])) {
                SetLastError(ERROR_WRITE_FAULT);
                return FALSE;
            }
            ++position_;
            if (written) ++*written;
        }
        return TRUE;
    }

private:
    const std::shared_ptr<HdqDriver> keep_;
    HdqDriver& driver_;
    uint32_t position_ = 0;
};

HdqDriver::HdqDriver(Bq27541& gauge, BusMonitor& bus) : gauge_(gauge), bus_(bus) {}

std::unique_ptr<sim::ce::DeviceHandle> HdqDriver::Open(DWORD, DWORD) {
    if (detached_.load()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return std::make_unique<Handle>(shared_from_this());
}

void HdqDriver::RefuseDirectTable(bool refuse) { refuseTable_.store(refuse); }

void HdqDriver::SetTransactionCostMs(DWORD ms) { costMs_.store(ms); }

void HdqDriver::ChargeTime() {
    const DWORD ms = costMs_.load();
    if (ms == 0) return;
    if (auto* kernel = sim::ce::Kernel::TryCurrent(); kernel && kernel->IsKernelThread()) kernel->Sleep(ms);
}

void HdqDriver::NoticeReattach() {
    const bool present = bus_.Present();
    if (wasPresent_.exchange(present) != present && present) gauge_.PowerCycle();
}

bool HdqDriver::Read(uint8_t addr, uint8_t& value) {
    if (detached_.load()) return false;
    NoticeReattach();
    const bool ok = bus_.Begin(addr, BusKind::Read) && gauge_.ReadRegister(addr, value);
    ChargeTime();
    return ok;
}

bool HdqDriver::Write(uint8_t addr, uint8_t value) {
    if (detached_.load()) return false;
    NoticeReattach();
    const bool ok = bus_.Begin(addr, BusKind::Write) && gauge_.WriteRegister(addr, value);
    ChargeTime();
    return ok;
}

BOOL HdqDriver::WriteEntry(DWORD_PTR context, BYTE* buffer, DWORD size) {
    auto* driver = reinterpret_cast<HdqDriver*>(context);
    if (!driver || !buffer || size < 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!driver->Write(buffer[0], buffer[1])) {
        SetLastError(driver->detached_.load() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL HdqDriver::ReadEntry(DWORD_PTR context, BYTE* buffer, DWORD size) {
    auto* driver = reinterpret_cast<HdqDriver*>(context);
    if (!driver || !buffer || size < 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!driver->Read(buffer[0], buffer[1])) {
        SetLastError(driver->detached_.load() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_READ_FAULT);
        return FALSE;
    }
    return TRUE;
}

}  // namespace sim::board
