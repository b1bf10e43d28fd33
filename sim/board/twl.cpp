/*
 * Models a register file, a hardware-conditions byte and one power interrupt behind a single
 * mutex. The board side calls SetConditions, which stores the new bits and decides under the lock
 * what to signal, then traces, sets the bound event and runs the wake handler once the lock is
 * released. The driver side reads and writes registers and sets up the interrupt through three
 * calls that each change one field, so their order does not matter. A change that arrives while
 * the interrupt is masked is not remembered for later.
 */
#include "board/twl.h"

#include <cstdio>
#include <vector>

#include "board/bus.h"
#include "board/trace.h"
#include "ce/textconv.h"

namespace sim::board {

using sim::ce::text::Hex;

Twl::Twl(Clock clock, BoardTrace& trace) : clock_(std::move(clock)), trace_(trace) {}

void Twl::SetConditions(uint8_t bits) {
    bits &= kSourceMask;
    HANDLE event = nullptr;
    bool wake = false;
    WakeHandler wakeHandler;
    uint8_t old = 0;
    {
        std::lock_guard lock(mutex_);
        old = conditions_;
        // Unchanged source bits end here with no trace line and no interrupt. With conditions
        // 0x80, a call with 0x81 is masked to 0x80 and does nothing.
        if (bits == old) return;
        conditions_ = bits;
        if (power_.enabled && power_.event) {
            event = power_.event;
            ++power_.fired;
        }
        // Waking needs the interrupt enabled and flag bit 0 set, but no bound event; such a wake
        // does not count in fired.
        if (power_.enabled && (power_.flag & 1)) {
            wake = true;
            wakeHandler = wake_;
        }
    }
    trace_.Add("twl", "hardware conditions " + Hex(old, 2) + " -> " + Hex(bits, 2) +
                          (event ? ": power interrupt" : ""));
    if (event) EventModify(event, EVENT_SET);
    if (wake && wakeHandler) wakeHandler();
}

uint8_t Twl::Conditions() const {
    std::lock_guard lock(mutex_);
    return conditions_;
}

void Twl::SetWakeHandler(WakeHandler handler) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(handler);
}

TwlInterruptState Twl::PowerInterrupt() const {
    std::lock_guard lock(mutex_);
    return power_;
}

bool Twl::ReadRegister(uint32_t address, uint8_t& value) const {
    if (!ValidAddress(address)) return false;
    std::lock_guard lock(mutex_);
    if (address == TWL_HW_CONDITION) {
        value = conditions_;
        return true;
    }
    // A lookup by find keeps this const method from inserting an entry for a register that was
    // never written.
    auto it = registers_.find(address);
    value = it == registers_.end() ? 0 : it->second;
    return true;
}

bool Twl::WriteRegister(uint32_t address, uint8_t value) {
    if (!ValidAddress(address)) return false;
    std::lock_guard lock(mutex_);
    // The hardware-conditions byte is a status register: writes are acknowledged and
    // change nothing.
    if (address != TWL_HW_CONDITION) registers_[address] = value;
    return true;
}

bool Twl::BindEvent(DWORD intrId, HANDLE event) {
    if (intrId != TWL_INTR_POWER) return false;
    std::lock_guard lock(mutex_);
    power_.event = event;
    return true;
}

bool Twl::EnableInterrupt(DWORD intrId, DWORD value) {
    if (intrId != TWL_INTR_POWER) return false;
    std::lock_guard lock(mutex_);
    power_.enabled = value == 0;
    return true;
}

bool Twl::SetInterruptFlag(DWORD intrId, DWORD value) {
    if (intrId != TWL_INTR_POWER) return false;
    std::lock_guard lock(mutex_);
    power_.flag = value;
    return true;
}

}  // namespace sim::board
