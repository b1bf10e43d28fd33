// Small helpers shared by the board's stream drivers: guarded copies of a caller's
// request buffers, the failure form of a request, the direct-table request, and the
// link from a driver object to the board part it serves, which the board cuts when it
// goes away so that a handle still open afterwards fails instead of reaching freed state.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "board/bus.h"
#include "ce/devices.h"

namespace sim::board::device {

// FALSE with `error` as the thread's last error.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Copies `n` bytes from a caller's buffer; false when the buffer is missing, too short
// or not readable.
inline bool CopyIn(void* to, const void* from, DWORD fromLen, DWORD n) {
    if (n == 0) return true;
    if (from == nullptr || fromLen < n) return false;
    return CeSafeCopyMemory(to, from, n) != FALSE;
}

// Copies `n` bytes into a caller's buffer; false when it is missing, too short or not
// writable.
inline bool CopyOut(void* to, DWORD toLen, const void* from, DWORD n) {
    if (n == 0) return true;
    if (to == nullptr || toLen < n) return false;
    return CeSafeCopyMemory(to, from, n) != FALSE;
}

inline void SetReturned(DWORD* bytesReturned, DWORD n) {
    if (bytesReturned) CeSafeCopyMemory(bytesReturned, &n, sizeof n);
}

// The high word of a SetFilePointer call: read from and written back to the caller
// through guarded copies. False when the caller's word cannot be reached; without a
// high word (nullptr) reading gives 0 and writing does nothing.
inline bool LoadHighWord(const LONG* high, LONG& value) {
    value = 0;
    return high == nullptr || CeSafeCopyMemory(&value, high, sizeof value) != FALSE;
}
inline bool StoreHighWord(LONG* high, LONG value) {
    return high == nullptr || CeSafeCopyMemory(high, &value, sizeof value) != FALSE;
}

inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The start of every request a board driver answers: *lpBytesReturned is cleared
// (through a guarded copy), then a driver whose board part is gone fails with
// ERROR_DEVICE_NOT_CONNECTED. False: the request has failed.
inline bool StartRequest(DWORD* bytesReturned, bool attached) {
    SetReturned(bytesReturned, 0);
    if (attached) return true;
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
}

// Answers IOCTL_GET_DIRECT_TABLE (after StartRequest), with every driver's checks in
// this order: the request is one Request transaction on the driver's bus monitor
// (register = the request code; ERROR_GEN_FAILURE when the monitor refuses it); the
// input must be a readable interface identifier (ERROR_INVALID_PARAMETER); a refused
// table or another identifier gives ERROR_NOT_SUPPORTED; an output that cannot take the
// whole table ERROR_INSUFFICIENT_BUFFER, one that cannot be written
// ERROR_INVALID_PARAMETER. On success *lpBytesReturned is the table's size.
inline BOOL AnswerDirectTable(BusMonitor& bus, const GUID& expected, bool refuse, const void* in, DWORD inLen,
                              void* out, DWORD outLen, DWORD* bytesReturned, const void* table, DWORD tableSize) {
    if (!bus.Begin(IOCTL_GET_DIRECT_TABLE, BusKind::Request)) return Fail(ERROR_GEN_FAILURE);
    GUID asked{};
    if (!CopyIn(&asked, in, inLen, sizeof asked)) return Fail(ERROR_INVALID_PARAMETER);
    if (refuse || !SameGuid(asked, expected)) return Fail(ERROR_NOT_SUPPORTED);
    if (out == nullptr || outLen < tableSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (!CopyOut(out, outLen, table, tableSize)) return Fail(ERROR_INVALID_PARAMETER);
    SetReturned(bytesReturned, tableSize);
    return TRUE;
}

// One open of a board driver: it keeps the driver object alive while it exists, counts
// itself in the driver's openHandles_ and hands requests to the driver's IoControl
// (drivers make it a friend). A driver with a file interface derives from it to add
// Read, Write and Seek.
template <class Driver>
class DriverHandle : public sim::ce::DeviceHandle {
public:
    explicit DriverHandle(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) { ++driver_->openHandles_; }
    ~DriverHandle() override { --driver_->openHandles_; }
    DriverHandle(const DriverHandle&) = delete;
    DriverHandle& operator=(const DriverHandle&) = delete;

    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) override {
        return driver_->IoControl(code, in, inLen, out, outLen, bytesReturned);
    }

protected:
    Driver& driver() const { return *driver_; }

private:
    const std::shared_ptr<Driver> driver_;
};

// Opens a board driver as every one does: refused with ERROR_DEVICE_NOT_CONNECTED once
// its board part is gone.
template <class Handle, class Driver>
std::unique_ptr<sim::ce::DeviceHandle> OpenDriver(std::shared_ptr<Driver> driver, bool attached) {
    if (!attached) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return std::make_unique<Handle>(std::move(driver));
}

// The board part a driver object serves, until the board detaches it.
template <class Part>
class PartLink {
public:
    explicit PartLink(Part& part) : part_(&part) {}
    Part* get() const { return part_.load(std::memory_order_acquire); }
    void Detach() { part_.store(nullptr, std::memory_order_release); }

private:
    std::atomic<Part*> part_;
};

}  // namespace sim::board::device
