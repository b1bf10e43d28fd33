// "HDQ1:", the board's one-wire HDQ bus driver, carrying the bq27541 gauge.
//
// Clients get its direct-call table with IOCTL_GET_DIRECT_TABLE and the HDQ interface
// identifier: three words {context, write entry, read entry}; both entries take the
// context, a two-byte buffer ([0] the gauge register, [1] the value written or the
// value read) and the length 2, and return non-zero on success. Without the table (a
// test can make the driver refuse it) the registers are reached as a file:
// SetFilePointer to the register address, then ReadFile/WriteFile, one register per
// byte, the position advancing with each byte.
//
// Every register access is one transaction on the HDQ bus monitor (register = gauge
// address; Read or Write); the table request counts as a Request. A gauge taken off the
// bus (BusMonitor::SetPresent(false)) loses power: the first transaction after it is
// back finds it freshly powered up (sealed, nothing open). A transaction can be
// given a virtual-time cost (the bus takes a few milliseconds a byte): the caller then
// sleeps that long in virtual time after the access, outside every board lock.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class Bq27541;
class BusMonitor;

class HdqDriver final : public sim::ce::StreamDevice, public std::enable_shared_from_this<HdqDriver> {
public:
    static constexpr const char16_t* kDeviceName = u"HDQ1:";

    HdqDriver(Bq27541& gauge, BusMonitor& bus);
    HdqDriver(const HdqDriver&) = delete;
    HdqDriver& operator=(const HdqDriver&) = delete;

    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD access, DWORD share) override;

    // Refuse IOCTL_GET_DIRECT_TABLE (FALSE, ERROR_NOT_SUPPORTED), so that clients use
    // the file interface.
    void RefuseDirectTable(bool refuse);
    // The board is going away: every later access fails (ERROR_DEVICE_NOT_CONNECTED
    // from the table entries and the file interface). Opens keep the driver object
    // alive, not the gauge.
    void Detach() { detached_.store(true); }
    // Virtual milliseconds each register access takes (0, the default: none).
    void SetTransactionCostMs(DWORD ms);

    // One register access through the bus monitor, as every path of the driver makes
    // it. False when the transaction fails (fault injected, gauge absent).
    bool Read(uint8_t addr, uint8_t& value);
    bool Write(uint8_t addr, uint8_t value);

    size_t OpenHandles() const { return openHandles_.load(); }

    // The table handed to clients (context first).
    struct DirectTable {
        DWORD_PTR context;
        PFN_HDQ_ACCESS write;
        PFN_HDQ_ACCESS read;
    };
    static_assert(sizeof(DirectTable) == 3 * sizeof(DWORD_PTR));

private:
    class Handle;
    friend class device::DriverHandle<HdqDriver>;
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned);
    static BOOL WriteEntry(DWORD_PTR context, BYTE* buffer, DWORD size);
    static BOOL ReadEntry(DWORD_PTR context, BYTE* buffer, DWORD size);
    // Read and Write, and the table's entries: one access from the driver's entry to
    // the gauge (`value` is written for a write, read into for a read). Inline in each,
    // with the direction fixed: the table's read is every gauge read the driver makes.
    [[gnu::always_inline]] inline bool Access(uint8_t addr, uint8_t& value, bool write);
    // The access's cost: `ms` of virtual time slept by the calling kernel thread.
    void ChargeTime(DWORD ms);
    // Powers the gauge up again when it is back on the bus after being off it.
    void NoticeReattach();

    Bq27541& gauge_;
    BusMonitor& bus_;
    std::atomic<bool> refuseTable_{false};
    std::atomic<DWORD> costMs_{0};
    std::atomic<size_t> openHandles_{0};
    std::atomic<bool> wasPresent_{true};
    std::atomic<bool> detached_{false};
};

}  // namespace sim::board
