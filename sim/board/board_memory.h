// The board's memory that drivers map through the register-access library: the two
// areas the board's start-up software shares with its drivers (driver globals, BSP
// arguments) and the register blocks the battery driver maps (GPIO, the USB
// controller's POWER byte, the delay timer). Each range is a zero-filled byte array;
// Map() hands out pointers into it, so the driver's plain loads and stores and the
// board side's typed accessors see the same bytes. Little-endian, like the target.
//
// No lock: as on the board, the areas are plain shared memory. The simulated kernel
// runs one thread at a time and orders every hand-over, which keeps the driver's
// stores and the board side's reads apart.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace sim::board {

enum class Area : uint8_t { DriverGlobals, BspArgs, GpioRegs, UsbPower, DelayTimer };
constexpr size_t kAreaCount = 5;

struct AreaInfo {
    Area area;
    DWORD physAddr;
    DWORD size;
    const char* name;
};

// Fields the board and the battery driver share (offsets in their area).
namespace field {
// Driver-globals area.
constexpr uint32_t kCritSuspendLatched = 0x19C;      // 8 bits
constexpr uint32_t kCritSuspendPending = 0x1B4;      // 32 bits
constexpr uint32_t kBattPresentOrAc = 0x1F4;         // 8 bits
constexpr uint32_t kBattDoorRemoved = 0x1F6;         // 8 bits
constexpr uint32_t kBoardRevision = 0x200;           // 32 bits, low 3 bits used
constexpr uint32_t kUsbHostVbusOn = 0x508;           // 32 bits
constexpr uint32_t kPressEnterBeforeSuspend = 0xB08; // 32 bits
// BSP-argument area.
constexpr uint32_t kBootStatus = 0x44;               // 32 bits
constexpr uint32_t kSkipPowerButton = 0x48;          // 32 bits
constexpr uint32_t kMinOpm = 0x88;                   // 32 bits
constexpr uint32_t kMinOpmRequest = 0x8C;            // 8 x 8 bits, user ids 0..7
constexpr uint32_t kMinOpmUsers = 8;
}  // namespace field

// Bits of dwBootStatus.
constexpr uint32_t kBootStatusBootDone = 0x80;
constexpr uint32_t kBootStatusExternalPower = 0x20;
constexpr uint32_t kBootStatusUsbPc = 0x200;
// Bit of skipPowerButton: the host port's 5 V supply has just been switched on.
constexpr uint32_t kSkipPowerButtonHostVbus = 0x10;

class BoardMemory {
public:
    // A freshly booted board: everything zero except boot done in dwBootStatus, no
    // operating-point request (1) from any user and a published minimum of 1.
    BoardMemory();
    BoardMemory(const BoardMemory&) = delete;
    BoardMemory& operator=(const BoardMemory&) = delete;

    static const std::array<AreaInfo, kAreaCount>& Areas();
    static const AreaInfo& Info(Area area);

    // The board address of [pa, pa + size) when the range lies inside one known area;
    // nullptr otherwise (also for size 0).
    void* Map(DWORD pa, DWORD size);

    std::span<uint8_t> Bytes(Area area);
    std::span<const uint8_t> Bytes(Area area) const;

    // Typed access at an offset of an area; an access that does not fit aborts with a
    // message (a wrong offset is a bug of the board side, not a run-time condition).
    uint8_t Read8(Area area, uint32_t offset) const;
    uint16_t Read16(Area area, uint32_t offset) const;
    uint32_t Read32(Area area, uint32_t offset) const;
    void Write8(Area area, uint32_t offset, uint8_t value);
    void Write16(Area area, uint32_t offset, uint16_t value);
    void Write32(Area area, uint32_t offset, uint32_t value);

    // ---- Named fields --------------------------------------------------------------
    uint32_t BoardRevision() const;          // low 3 bits of dwBoardRevision
    void SetBoardRevision(uint32_t revision);
    bool UsbSoftConnected() const;           // POWER_SOFTCONN of the USB POWER byte
    void SetUsbSoftConnect(bool on);
    uint32_t BootStatus() const;
    void SetBootStatus(uint32_t value);
    uint32_t SkipPowerButton() const;
    void SetSkipPowerButton(uint32_t value);
    uint32_t MinOpm() const;
    void SetMinOpm(uint32_t value);
    uint8_t MinOpmRequest(uint32_t user) const;  // user 0..7
    void SetMinOpmRequest(uint32_t user, uint8_t opm);
    uint32_t CritSuspendPending() const;
    void SetCritSuspendPending(uint32_t value);
    uint8_t CritSuspendLatched() const;
    uint8_t BattPresentOrAc() const;
    uint8_t BattDoorRemoved() const;
    uint32_t UsbHostVbusOn() const;
    void SetUsbHostVbusOn(uint32_t value);
    uint32_t PressEnterBeforeSuspend() const;
    void SetPressEnterBeforeSuspend(uint32_t value);

private:
    const uint8_t* At(Area area, uint32_t offset, uint32_t width) const;
    uint8_t* At(Area area, uint32_t offset, uint32_t width);

    // 8-byte aligned storage, so that the driver's word accesses are aligned.
    std::array<std::unique_ptr<uint64_t[]>, kAreaCount> storage_;
};

}  // namespace sim::board
