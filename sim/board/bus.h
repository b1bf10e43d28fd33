// Transaction accounting and fault injection for one board bus (I2C, HDQ, TWL, ADC,
// GPIO requests). Every board driver asks its bus monitor before each transaction:
// Begin() counts the transaction under its register and kind and says whether it must
// fail, so a test can make the Nth or the next N transactions fail, fail at a seeded
// rate (the fault plans every part of the simulated system has, see ce/fault.h), or take
// the device off the bus altogether, and can afterwards say how much traffic a driver
// made, register by register.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board_lock.h"
#include "ce/fault.h"

namespace sim::board {

enum class BusKind : uint8_t {
    Read,     // a register (or line) read
    Write,    // a register (or line) write
    Request,  // any other request: configuration, event binding, table look-up
};

const char* BusKindName(BusKind kind);

// One fault plan of a bus: the same plan, asked in the same order, as every part of the
// simulated system has (ce/fault.h), over the transactions of the kinds its target
// matches. The calls FailNth lets through go through, then the budget of FailNext/FailNth
// fails, then the seeded rate draws (a transaction taken from the budget or let through
// does not draw, so a seeded run stays reproducible; the generator and its draw are those
// of ce/fault.h, so a seed fails the same transactions as there). The plan lives under its
// bus monitor's lock: the monitor asks it with that lock held on every transaction, which
// with the fiber scheduler is a flag, not a mutex (board_lock.h), and with the kinds it
// matches worked out once, when it is made, so that a transaction compares no call name
// or target. Made by BusMonitor::faults.
class BusFaultPlan {
public:
    BusFaultPlan(const BusFaultPlan&) = delete;
    BusFaultPlan& operator=(const BusFaultPlan&) = delete;

    const std::u16string& target() const { return target_; }
    // Adds `n` to the budget of matching transactions that fail next.
    BusFaultPlan& FailNext(uint32_t n = 1);
    // The Nth matching transaction from now fails (the n - 1 before it go through), in
    // place of any budget.
    BusFaultPlan& FailNth(uint32_t n);
    // Each later matching transaction fails with probability `probability` (clamped to
    // 0..1; 0 turns the rate off), drawn from a generator seeded with `seed`.
    BusFaultPlan& FailAtRate(double probability, uint64_t seed);
    // Back to a plan that fails nothing.
    void Clear();
    uint64_t Failures() const;  // transactions this plan failed

private:
    friend class BusMonitor;
    BusFaultPlan(BoardMutex& mutex, uint32_t& attention, std::u16string target, uint8_t kinds)
        : mutex_(mutex), attention_(attention), target_(std::move(target)), kinds_(kinds) {}
    // Whether the plan's target matches transactions of `kind` (a bit per kind).
    bool Matches(BusKind kind) const { return kinds_ & (1u << static_cast<unsigned>(kind)); }
    // One matching transaction: true when the plan fails it. The monitor's lock is held.
    inline bool CheckLocked();
    void ClearLocked();
    inline void RearmLocked();

    BoardMutex& mutex_;
    uint32_t& attention_;  // the monitor's count, one of them while the plan is armed
    const std::u16string target_;
    const uint8_t kinds_;
    bool armed_ = false;
    sim::ce::FailureSchedule schedule_;
};

class BusMonitor {
public:
    using Kind = BusKind;

    explicit BusMonitor(std::string name);
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    const std::string& name() const { return name_; }

    // Counts one transaction on `reg` of `kind` and returns false when it must fail:
    // the device is off the bus, or a fault plan fails it (checked in that order).
    // Inline: every board request starts here, and with its register counted before,
    // the device on the bus and no plan armed (one test) it is a few instructions.
    bool Begin(uint32_t reg, Kind kind) {
        std::lock_guard lock(mutex_);
        const auto k = static_cast<size_t>(kind);
        uint64_t* counter = reg < kFastRegisters ? fast_[k][reg] : (recent_[k].reg == reg ? recent_[k].counter : nullptr);
        if (counter)
            ++*counter;
        else
            CountLocked(reg, kind);
        total_.Add();
        CountOnEveryBus();
        const bool fail = attention_ != 0 && (!present_ || PlanFailsLocked(kind));
        if (fail) ++failures_;
        return !fail;
    }

    // Fault injection. The bus's fault plans: the call is the transaction, the target
    // its kind ("read", "write", "request"; a pattern with * and ?, without case; "*",
    // the default, every transaction):
    //     bus.faults().FailNext(2);              bus.faults(u"write").FailNth(3);
    //     bus.faults().FailAtRate(0.05, seed);
    // A transaction asks the plans of its kind in the order they were made, up to the
    // first that fails it. SetPresent(false) makes every transaction fail until the
    // device is back. ClearFaults undoes both.
    BusFaultPlan& faults(std::u16string_view kind = u"*");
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
    // Read without the lock: the power meter asks at every thread switch.
    uint64_t Total() const { return total_.Get(); }
    // Moves at every transaction any bus monitor of the process counts, and at every
    // Reset: while it reads the same, no monitor's Total has changed. (The power meter
    // reads the board's totals at a thread switch only when it has moved.)
    static uint64_t TotalsChanges() {
#if SIM_BOARD_SERIAL_LOCKS
        return totalsChanges_;
#else
        return totalsChanges_.load(std::memory_order_relaxed);
#endif
    }
    uint64_t Failures() const;  // transactions Begin() refused
    uint64_t OtherRegisters() const;  // transactions past the register limit
    std::map<std::pair<uint32_t, Kind>, uint64_t> Counts() const;
    // Clears the counters (not the faults).
    void Reset();

private:
    // Counts a transaction on a register that has no fast counter yet (or none at all).
    void CountLocked(uint32_t reg, Kind kind);
    // Asks the plans of `kind` about a transaction, up to the first that fails it (some
    // plan is armed).
    bool PlanFailsLocked(Kind kind);
    // The device on the bus or off it, with attention_ kept in step.
    void SetPresentLocked(bool present);

    static void CountOnEveryBus() {
#if SIM_BOARD_SERIAL_LOCKS
        ++totalsChanges_;
#else
        totalsChanges_.fetch_add(1, std::memory_order_relaxed);
#endif
    }
    // See TotalsChanges. With the fiber scheduler one host thread makes every
    // transaction, so it is a plain number; with host threads the monitors' own locks
    // do not serialise its raises, so it is an atomic.
#if SIM_BOARD_SERIAL_LOCKS
    static uint64_t totalsChanges_;
#else
    static std::atomic<uint64_t> totalsChanges_;
#endif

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
    BoardCounter total_;
    uint64_t other_[3] = {};  // by kind: transactions on registers past the limit
    uint64_t failures_ = 0;
    bool present_ = true;
    // The fault plans in the order they were made (a plan never moves: callers keep
    // references).
    std::vector<std::unique_ptr<BusFaultPlan>> plans_;
    // What a transaction must look at besides its count: the armed plans, plus one while
    // the device is off the bus. While it is 0 every transaction goes through.
    uint32_t attention_ = 0;
};

}  // namespace sim::board
