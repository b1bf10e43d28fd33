// The TWL power-management companion chip; its stream driver "TWL1:" is TwlDriver
// (twl_driver.h).
//
// Twl is the chip as the battery driver uses it: a register file addressed by 32-bit
// addresses (I2C group 0x48-0x4B in the upper half, register 0x00-0xFF in the lower),
// the read-only hardware-conditions byte at 0x004B0045 (bit 7 VBUS present, bit 2 a
// host (OTG) cable on the USB port, bit 1 a wall adapter present), which the board
// sets from the power sources, and the power interrupt TWL_INTR_POWER, which sets its
// bound event on every change of those bits while it is enabled.
//
// Interrupt requests, as this chip's driver defines them:
//  - bind: the event to set (NULL unbinds);
//  - enable: the value is a mask flag, 0 unmasks (enables) the interrupt and any
//    other value masks it;
//  - interrupt flag: bit 0 makes the interrupt a wake-up source, so a source change
//    during a suspend wakes the system.
// Only TWL_INTR_POWER exists; other interrupt ids are refused.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board_lock.h"
#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class BoardTrace;
class BusMonitor;

struct TwlInterruptState {
    HANDLE event = nullptr;
    bool enabled = false;
    DWORD flag = 0;
    uint64_t fired = 0;  // times the bound event was set
};

class Twl {
public:
    using Clock = std::function<uint64_t()>;
    using WakeHandler = std::function<void()>;

    static constexpr uint32_t kSourceMask = TWL_HW_COND_VBUS | TWL_HW_COND_HOST | TWL_HW_COND_CHARGER;

    Twl(Clock clock, BoardTrace& trace);
    Twl(const Twl&) = delete;
    Twl& operator=(const Twl&) = delete;

    // ---- Board side -------------------------------------------------------------------
    // New hardware conditions (only the source bits are kept); a change fires the power
    // interrupt.
    void SetConditions(uint8_t bits);
    uint8_t Conditions() const;
    // Called when an enabled wake-up interrupt fires.
    void SetWakeHandler(WakeHandler handler);
    TwlInterruptState PowerInterrupt() const;

    // ---- Registers (false: no such register) ---------------------------------------------
    bool ReadRegister(uint32_t address, uint8_t& value) const;
    bool WriteRegister(uint32_t address, uint8_t value);

    // ---- Interrupts (false: no such interrupt) -------------------------------------------
    bool BindEvent(DWORD intrId, HANDLE event);
    bool EnableInterrupt(DWORD intrId, DWORD value);
    bool SetInterruptFlag(DWORD intrId, DWORD value);

private:
    static bool ValidAddress(uint32_t address) {
        const uint32_t group = address >> 16;
        return group >= 0x48 && group <= 0x4B && (address & 0xFFFF) <= 0xFF;
    }

    const Clock clock_;
    BoardTrace& trace_;
    mutable BoardMutex mutex_;
    uint8_t conditions_ = 0;
    std::map<uint32_t, uint8_t> registers_;  // written registers; others read 0
    TwlInterruptState power_;
    WakeHandler wake_;
};

}  // namespace sim::board
