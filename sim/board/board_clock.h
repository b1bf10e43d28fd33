// The virtual clock a chip model reads. Every query of a chip starts by reading the
// time, so on the handheld the part reads the kernel's clock in place (one atomic
// load); a test gives any function of virtual ms instead (its own manual clock).
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "ce/kernel.h"

namespace sim::board {

class BoardClock {
public:
    // The handheld's clock, which outlives every part that reads it.
    explicit BoardClock(const sim::ce::Clock& clock) : kernel_(&clock) {}
    // Any callable giving virtual ms.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BoardClock> &&
                                                std::is_invocable_r_v<uint64_t, F&>>>
    BoardClock(F fn) : fn_(std::move(fn)) {}

    uint64_t operator()() const { return kernel_ ? kernel_->NowMs() : fn_(); }

private:
    const sim::ce::Clock* kernel_ = nullptr;
    std::function<uint64_t()> fn_;
};

}  // namespace sim::board
