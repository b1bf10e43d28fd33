// The gauge side of the board on a running simulated system, and a client of "HDQ1:"
// that reaches the gauge the way the battery driver does: through the driver's
// direct-call table, or through its file interface when the table is refused.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

#include "board/bq27541.h"
#include "board/bus.h"
#include "board/hdq_driver.h"
#include "board/pack.h"
#include "board/trace.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/system.h"

#include "support/no_access_page.h"

namespace sim::board::testing {

// Looks up the current System on each call, so a board part given this function follows the
// running system's clock, and a System must be current whenever it is called.
inline uint64_t NowMs() { return sim::ce::System::Current().kernel().clock().NowMs(); }

// System first, board parts after it, so they are torn down before it.
struct GaugeBoard {
    // Members are built in declaration order, not list order: the gauge takes the pack and the
    // trace, and the driver takes the gauge and the bus, so keep each declared after what it uses.
    explicit GaugeBoard(PackParams params = {}, GaugeConfig config = {})
        : trace(NowMs),
          pack(NowMs, std::move(params)),
          gauge(pack, trace, NowMs, std::move(config)),
          bus("HDQ"),
          hdq(std::make_shared<HdqDriver>(gauge, bus)) {
        system.devices().Register(HdqDriver::kDeviceName, hdq);
    }
    // Runs before any member is destroyed, so the name is gone from the device list while the
    // gauge and bus behind the driver still exist.
    ~GaugeBoard() { system.devices().Unregister(HdqDriver::kDeviceName); }

    void Advance(uint64_t ms) { system.kernel().Advance(std::chrono::milliseconds(ms)); }

    sim::ce::System system;
    BoardTrace trace;
    BatteryPack pack;
    Bq27541 gauge;
    BusMonitor bus;
    std::shared_ptr<HdqDriver> hdq;
};

using ::NoAccessPage;

enum class Path { Table, File };

inline const char* PathName(Path p) { return p == Path::Table ? "table" : "file"; }
// GoogleTest finds this by argument-dependent lookup and prints the path's name in place of raw
// bytes.
inline void PrintTo(Path p, std::ostream* os) { *os << PathName(p); }

// Check ok() before any transfer, since the transfer methods don't test the handle or the table
// themselves.
class HdqClient {
public:
    explicit HdqClient(Path path) : path_(path) {
        handle_ = CreateFileW(u"HDQ1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return;
        if (path == Path::Table) {
            DWORD returned = 0;
            GUID guid = BSP_HDQ_GUID;
            // A call that succeeds but returns fewer bytes than a whole table also leaves ok_
            // false.
            ok_ = DeviceIoControl(handle_, IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, &table_, sizeof table_,
                                  &returned, nullptr) &&
                  returned == sizeof table_;
        } else {
            ok_ = true;
        }
    }
    ~HdqClient() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    // A copy would close the same handle a second time.
    HdqClient(const HdqClient&) = delete;
    HdqClient& operator=(const HdqClient&) = delete;

    bool ok() const { return ok_; }

    bool Read8(uint8_t addr, uint8_t& value) {
        if (path_ == Path::Table) {
            BYTE buf[2] = {addr, 0};
            const BOOL r = table_.read(table_.context, buf, 2);
            // Copied even when the call fails, so only the return value tells whether the byte is
            // usable.
            value = buf[1];
            return r != FALSE;
        }
        DWORD n = 0;
        // The file position is the register address. A failed seek stops the chain before the
        // read, and n catches a read that succeeds with no data.
        return SetFilePointer(handle_, addr, nullptr, FILE_BEGIN) == addr &&
               ReadFile(handle_, &value, 1, &n, nullptr) && n == 1;
    }
    bool Write8(uint8_t addr, uint8_t value) {
        if (path_ == Path::Table) {
            BYTE buf[2] = {addr, value};
            return table_.write(table_.context, buf, 2) != FALSE;
        }
        DWORD n = 0;
        return SetFilePointer(handle_, addr, nullptr, FILE_BEGIN) == addr &&
               WriteFile(handle_, &value, 1, &n, nullptr) && n == 1;
    }
    // Little-endian pair: the address, then address + 1.
    std::optional<uint16_t> Read16(uint8_t addr) {
        uint8_t lo = 0, hi = 0;
        if (!Read8(addr, lo) || !Read8(static_cast<uint8_t>(addr + 1), hi)) return std::nullopt;
        // Bytes 0x34 at addr and 0x12 at addr + 1 give 0x1234.
        return static_cast<uint16_t>(lo | (hi << 8));
    }
    bool Write16(uint8_t addr, uint16_t value) {
        // The low byte goes first, and if it fails the high byte is not sent. A failure of the
        // second leaves the low byte already written.
        return Write8(addr, static_cast<uint8_t>(value)) && Write8(static_cast<uint8_t>(addr + 1),
                                                                    static_cast<uint8_t>(value >> 8));
    }
    // A control subcommand and its answer.
    std::optional<uint16_t> Control(uint16_t subcommand) {
        if (!Write16(bq27541::kControl, subcommand)) return std::nullopt;
        return Read16(bq27541::kControl);
    }

private:
    Path path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HdqDriver::DirectTable table_{};
    bool ok_ = false;
};

}  // namespace sim::board::testing
