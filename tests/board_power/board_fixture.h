// A booted handheld for the power-side board tests, and the small clients those tests
// use to reach the board the way a driver does: device opens, direct-call tables,
// device requests of 32-bit words, and an I2C connection to the charger.
#pragma once

#include <gtest/gtest.h>

#include <bsp.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board/handheld.h"
#include "ce/kernel.h"
#include "ce/system.h"

#include "support/booted_handheld.h"

namespace sim::board::testing {

using namespace std::chrono_literals;

// The handheld booted the tests' one way (booted_handheld.h), with the names these
// tests use: hh() for the board, now() for the virtual clock.
class Board : public BootedHandheld {
public:
    using BootedHandheld::BootedHandheld;
    Handheld& hh() { return board(); }
    uint64_t now() { return NowMs(); }
};

// An open board device, closed at the end.
class Device {
public:
    explicit Device(const char16_t* name) : h_(CreateFileW(name, 0, 0, nullptr, 0, 0, nullptr)) {}
    ~Device() {
        if (ok()) CloseHandle(h_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

    // The direct-call table of `Table` words, or nullopt when the driver refuses it.
    template <class Table>
    std::optional<Table> GetTable(const GUID& guid) {
        Table t{};
        DWORD got = 0;
        GUID g = guid;
        if (!DeviceIoControl(h_, IOCTL_GET_DIRECT_TABLE, &g, sizeof g, &t, sizeof t, &got, nullptr)) return std::nullopt;
        EXPECT_EQ(got, sizeof t);
        return t;
    }
    // A request whose input is 32-bit words and whose output (optional) is one word.
    BOOL Words(DWORD code, std::vector<DWORD> in, DWORD* out = nullptr) {
        return DeviceIoControl(h_, code, in.data(), static_cast<DWORD>(in.size() * sizeof(DWORD)), out,
                               out ? sizeof(DWORD) : 0, nullptr, nullptr);
    }

private:
    HANDLE h_;
};

// The charger's I2C connection as the charger control sets it up.
class ChargerBus {
public:
    ChargerBus() {
        h_ = I2COpen(I2CGetDeviceIdFromMembase(BQ2416X_I2C_BUS_BASE));
        if (h_) {
            I2CSetSlaveAddress(h_, BQ2416X_I2C_ADDRESS);
            I2CSetSubAddressMode(h_, I2C_SUBADDRESS_MODE_8);
        }
    }
    ~ChargerBus() {
        if (h_) I2CClose(h_);
    }
    ChargerBus(const ChargerBus&) = delete;
    ChargerBus& operator=(const ChargerBus&) = delete;
    HANDLE get() const { return h_; }

    std::optional<BYTE> Read(DWORD reg) {
        BYTE v = 0;
        if (I2CRead(h_, reg, &v, 1) != 1) return std::nullopt;
        return v;
    }
    BYTE R(DWORD reg) { return Read(reg).value_or(0xEE); }
    bool Write(DWORD reg, BYTE v) { return I2CWrite(h_, reg, &v, 1) == 1; }
    // The wall-adapter charge mode as the charger control programs it.
    void ProgramAcCharging() {
        Write(2, 0x0C);
        Write(1, 0x00);
        Write(5, 0x52);
        Write(6, 0x00);
        Write(7, 0x08);
        Write(3, 0x8E);
    }
    // USB charging at 500 mA as the charger control programs it.
    void ProgramUsbCharging500() {
        Write(1, 0x00);
        Write(5, 0x38);
        Write(7, 0x08);
        Write(6, 0x00);
        Write(3, 0x8C);
        Write(1, 0x00);
        Write(2, 0x2C);
    }

private:
    HANDLE h_ = nullptr;
};

constexpr uint8_t StatField(uint8_t reg0) { return (reg0 >> 4) & 0x07; }
constexpr uint8_t FaultField(uint8_t reg0) { return reg0 & 0x07; }

}  // namespace sim::board::testing
