// Transaction accounting and fault injection for one board bus (I2C, HDQ, TWL, ADC,
// GPIO requests). Every board driver asks its bus monitor before each transaction:
// Begin() counts the transaction under its register and kind and says whether it must
// fail, so a test can make the next N transactions fail, fail at a seeded rate, or take
// the device off the bus altogether, and can afterwards say how much traffic a driver
// made, register by register.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>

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
    // the device is off the bus, a FailNext budget is left, or the seeded rate says so
    // (checked in that order; a failure taken from FailNext does not draw from the
    // rate generator, so a seeded run stays reproducible).
    bool Begin(uint32_t reg, Kind kind);

    // Fault injection. FailNext adds to the budget of transactions that fail;
    // FailAtRate makes each later transaction fail with probability p (0 turns the rate
    // off) drawn from a generator seeded with `seed`; SetPresent(false) makes every
    // transaction fail until the device is back. ClearFaults undoes all three.
    void FailNext(uint32_t n);
    void FailAtRate(double probability, uint64_t seed);
    void SetPresent(bool present);
    bool Present() const;
    void ClearFaults();

    // Counters (attempts, failed ones included). Registers get a counter of their own
    // in the order they are first used, up to kRegisterLimit (register, kind) pairs,
    // far more than any bus has registers; transactions on registers past that (a
    // caller trying line or address numbers that do not exist) are counted in Total,
    // Count(kind) and OtherRegisters only, so the record stays bounded.
    static constexpr size_t kRegisterLimit = 4096;
    uint64_t Count(uint32_t reg, Kind kind) const;
    uint64_t Count(Kind kind) const;
    uint64_t Total() const;
    uint64_t Failures() const;  // transactions Begin() refused
    uint64_t OtherRegisters() const;  // transactions past the register limit
    std::map<std::pair<uint32_t, Kind>, uint64_t> Counts() const;
    // Clears the counters (not the faults).
    void Reset();

private:
    const std::string name_;
    mutable BoardMutex mutex_;
    std::map<std::pair<uint32_t, Kind>, uint64_t> counts_;
    // The counters of the low registers by kind and number, pointing into counts_ (its
    // nodes stay put): a transaction counts without a search of the map.
    static constexpr uint32_t kFastRegisters = 256;
    std::array<std::array<uint64_t*, kFastRegisters>, 3> fast_{};
    uint64_t total_ = 0;
    uint64_t other_[3] = {};  // by kind: transactions on registers past the limit
    uint64_t failures_ = 0;
    bool present_ = true;
    uint32_t failNext_ = 0;
    double failRate_ = 0.0;
    std::mt19937_64 rng_;
};

}  // namespace sim::board
