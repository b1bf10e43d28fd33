// The board's I2C bus that carries the charger, and the CEDDK I2C client library
// "ceddk.dll" through which drivers reach it, by ordinal: 149 bus look-up by the
// controller's physical base, 141 open, 142 close, 143 read, 144 write, 146 sub-address
// mode, 147 slave address.
//
// The controllers are the handheld's three I2C blocks (0x48070000, 0x48072000 and
// 0x48060000: ids 1, 2, 3); the charger is on the third. A transfer is one bus
// transaction, counted on the bus monitor under its first register; a device answers
// consecutive registers of a multi-byte transfer. A transfer fails (0 bytes) when the
// monitor injects a fault, no device answers the slave address, a register does not
// exist, or the connection uses 16-bit sub-addresses (the charger takes one register
// byte). With sub-address mode 0 the transfer starts at the register the device was
// last addressed at.
//
// I2CRead answers the number of bytes read and I2CWrite the number written, 0 on
// failure with the last error set. Connection handles are checked: a handle that is not
// open (closed, or from a board that is gone) is refused with ERROR_INVALID_HANDLE.
#pragma once

#include <bsp.h>
#include <ceapi.h>

#include <cstdint>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board_lock.h"
#include "board/i2c_device.h"

namespace sim::ce {
class Libraries;
}

namespace sim::board {

class BusMonitor;
enum class BusKind : uint8_t;


class I2cBus {
public:
    I2cBus(DWORD controllerBase, BusMonitor& monitor);
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    DWORD controllerBase() const { return base_; }
    // `device` answers `address` (7-bit) from now on; it outlives the bus or is never
    // transferred to after it is gone.
    void Attach(uint8_t address, I2cDevice& device);

    // One transfer of `count` bytes starting at `reg` (nullopt: the device's current
    // register). False when it fails.
    bool Read(uint8_t address, std::optional<uint8_t> reg, uint8_t* data, DWORD count) {
        return Transfer(address, reg, data, count, false);
    }
    bool Write(uint8_t address, std::optional<uint8_t> reg, const uint8_t* data, DWORD count) {
        return Transfer(address, reg, const_cast<uint8_t*>(data), count, true);
    }

private:
    // One transfer each way: `data` is read from for a write, written to for a read.
    bool Transfer(uint8_t address, std::optional<uint8_t> reg, uint8_t* data, DWORD count, bool write);
    struct Device {
        I2cDevice* device = nullptr;  // nullptr: nobody answers the address
        uint8_t pointer = 0;          // register addressed last
    };
    static constexpr size_t kAddressCount = 0x80;  // 7-bit slave addresses
    const DWORD base_;
    BusMonitor& monitor_;
    BoardMutex mutex_;  // one transfer at a time, as the controller serialises them
    std::array<Device, kAddressCount> devices_{};  // by slave address
};

class CeddkLibrary {
public:
    static constexpr const char16_t* kPath = u"ceddk.dll";

    // Registers "ceddk.dll" serving `bus` (the charger's controller); the other two
    // controllers exist with nothing on them. One CeddkLibrary exists at a time.
    CeddkLibrary(sim::ce::Libraries& libraries, I2cBus& bus);
    ~CeddkLibrary();
    CeddkLibrary(const CeddkLibrary&) = delete;
    CeddkLibrary& operator=(const CeddkLibrary&) = delete;

    size_t OpenConnections() const;

private:
    struct Connection {
        DWORD busId = 0;
        uint8_t slave = 0;
        bool slaveSet = false;
        DWORD subAddressMode = I2C_SUBADDRESS_MODE_8;
    };

    static DWORD GetDeviceIdFromMembase(DWORD memBase);
    static HANDLE Open(DWORD deviceId);
    static void Close(HANDLE context);
    // Each is one function, its transfer and the bus's inline in it with the direction
    // fixed: every register access of the charger's driver is one of them.
    [[gnu::flatten]] static DWORD Read(HANDLE context, DWORD subAddr, VOID* buffer, DWORD count);
    [[gnu::flatten]] static DWORD Write(HANDLE context, DWORD subAddr, const VOID* buffer, DWORD count);
    static BOOL SetSubAddressMode(HANDLE context, DWORD mode);
    static BOOL SetSlaveAddress(HANDLE context, DWORD address);

    // The live library and connection; they return with the library's mutex held.
    static CeddkLibrary* Lock(std::unique_lock<BoardMutex>& lock);
    Connection* Find(HANDLE context) const {
        for (const auto& c : connections_)
            if (c.get() == context) return c.get();
        return nullptr;
    }
    // Locks the library and finds the connection; nullptr with ERROR_INVALID_HANDLE
    // when there is none (or no library).
    static Connection* LockConnection(std::unique_lock<BoardMutex>& lock, HANDLE context);
    // One I2CRead/I2CWrite: the connection's checks, then the transfer on it.
    static DWORD Transfer(HANDLE context, DWORD subAddr, void* buffer, DWORD count, bool write);

    sim::ce::Libraries& libraries_;
    I2cBus& bus_;
    DWORD busId_ = 0;
    // The open connections (a driver keeps one or two): a handle is the address of its
    // connection, valid while it is in this list.
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace sim::board
