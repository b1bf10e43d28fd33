// Transaction accounting and fault injection for one board bus (I2C, HDQ, TWL, ADC,
// GPIO requests). Every board driver asks its bus monitor before each transaction:
// Begin() counts the transaction under its register and kind and says whether it must
// fail, so a test can make the Nth or the next N transactions fail, fail at a seeded
// rate (the fault plans every part of the simulated system has, see ce/fault.h), or take
// the device off the bus altogether, and can afterwards say how much traffic a driver
// made, register by register.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ce/fault.h"
#include "board/board_lock.h"

namespace sim::board {

enum class BusKind : uint8_t {
    Read,     // a register (or line) read
    Write,    // a register (or line) write
    Request,  // any other request: configuration, event binding, table look-up
};

const char* BusKindName(BusKind kind);

class BusMonitor {
public:
    using Kind = BusKind;

    explicit BusMonitor(std::string name);
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    const std::string& name() const { return name_; }

    // Counts one transaction on `reg` of `kind` and returns false when it must fail:
    // the device is off the bus, or a fault plan fails it (checked in that order).
    // Inline: every board request starts here, and with its register counted before
    // and no plan armed it is a few instructions.
    bool Begin(uint32_t reg, Kind kind) {
        std::lock_guard lock(mutex_);
        const auto k = static_cast<size_t>(kind);
        uint64_t* counter = reg < kFastRegisters ? fast_[k][reg] : (recent_[k].reg == reg ? recent_[k].counter : nullptr);
        if (counter)
            ++*counter;
        else
            CountLocked(reg, kind);
        ++total_;
        const bool fail = !present_ || (faults_.AnyArmed() && PlanFailsLocked(kind));
        if (fail) ++failures_;
        return !fail;
    }

    // Fault injection. The bus's fault plans: the call is the transaction, the target
    // its kind ("read", "write", "request"; "*", the default, every transaction):
    //     bus.faults().FailNext(2);              bus.faults(u"write").FailNth(3);
    //     bus.faults().FailAtRate(0.05, seed);
    // SetPresent(false) makes every transaction fail until the device is back.
    // ClearFaults undoes both.
    sim::ce::FaultPlan& faults(std::u16string_view kind = u"*") { return faults_("transaction", kind); }
    void SetPresent(bool present);
    bool Present() const {
        std::lock_guard lock(mutex_);
        return present_;
    }
    void ClearFaults();

    // Counters (attempts, failed ones included). Registers get a counter of their own
    // in the order they are first used, up to kRegisterLimit (register, kind) pairs,
    // far more than any bus has registers; transactions on registers past that (a
    // caller trying line or address numbers that do not exist) are counted in Total,
    // Count(kind) and OtherRegisters only, so the record stays bounded.
    static constexpr size_t kRegisterLimit = 4096;
    uint64_t Count(uint32_t reg, Kind kind) const;
    uint64_t Count(Kind kind) const;
    uint64_t Total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    uint64_t Failures() const;  // transactions Begin() refused
    uint64_t OtherRegisters() const;  // transactions past the register limit
    std::map<std::pair<uint32_t, Kind>, uint64_t> Counts() const;
    // Clears the counters (not the faults).
    void Reset();

private:
    // Counts a transaction on a register that has no fast counter yet (or none at all).
    void CountLocked(uint32_t reg, Kind kind);
    // Asks the fault plans about a transaction of `kind` (some plan is armed).
    bool PlanFailsLocked(Kind kind);

    const std::string name_;
    mutable BoardMutex mutex_;
    std::map<std::pair<uint32_t, Kind>, uint64_t> counts_;
    // The counters of the low registers by kind and number, pointing into counts_ (its
    // nodes stay put): a transaction counts without a search of the map.
    static constexpr uint32_t kFastRegisters = 256;
    std::array<std::array<uint64_t*, kFastRegisters>, 3> fast_{};
    // By kind, the counter of the register past those that was counted last (a device
    // whose registers have long addresses reads the same few in turn): its map node.
    struct Recent {
        uint32_t reg = 0;
        uint64_t* counter = nullptr;
    };
    std::array<Recent, 3> recent_{};
    uint64_t total_ = 0;
    uint64_t other_[3] = {};  // by kind: transactions on registers past the limit
    uint64_t failures_ = 0;
    bool present_ = true;
    sim::ce::FaultPlans faults_{"transaction"};
};

}  // namespace sim::board
