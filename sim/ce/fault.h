// Failures a test injects at the seam, in one shape for every part that can fail: the
// kernel's allocations, threads and events, the file system's opens and writes, the
// shell's LED calls and every board bus. A part keeps fault plans by the platform name
// of the call they fail and a target pattern: what the call names (an event name, a
// thread's start routine, a file path, an LED number; * and ? match, without case, and
// "*" matches every call). A plan fails the Nth matching call, the next N, or each one
// at a seeded rate:
//
//     kernel().faults("CreateThread", sim::ce::RoutineTarget(PackPollThread)).FailNext();
//     files().faults("CreateFileW", u"\\Temp\\*.txt").WithError(ERROR_DISK_FULL).FailNext(2);
//     board().bus(BoardBus::Hdq).faults().FailAtRate(0.05, seed);
//
// The order a plan decides in: the calls FailNth lets through go through, then the
// budget of FailNext/FailNth fails, then the seeded rate draws. A call taken from the
// budget or let through does not draw, so a seeded run stays reproducible. Plans of one
// call are asked in the order they were made, up to the first that fails the call.
// Plans are thread-safe; a part with no plan pays one atomic load per call.
#pragma once

#include <ceapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::ce {

class FaultPlan {
public:
    FaultPlan(std::string call, std::u16string target);
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    const std::string& call() const { return call_; }
    const std::u16string& target() const { return target_; }
    // The last error a failing call reports; without one, the call's usual error for a
    // lack of resources (each part says which).
    FaultPlan& WithError(DWORD error);
    // Adds `n` to the budget of matching calls that fail next.
    FaultPlan& FailNext(uint32_t n = 1);
    // The Nth matching call from now fails (n >= 1; the n - 1 before it go through), in
    // place of any budget.
    FaultPlan& FailNth(uint32_t n);
    // Each later matching call fails with probability `probability` (clamped to 0..1;
    // 0 turns the rate off), drawn from a generator seeded with `seed`.
    FaultPlan& FailAtRate(double probability, uint64_t seed);
    // Back to a plan that fails nothing, with the usual error.
    void Clear();

    // One call that names `target`: true when the plan fails it.
    bool Check(std::u16string_view target);
    bool Armed() const { return armed_.load(std::memory_order_acquire); }
    // The error a failing call reports: the plan's, else `usual`.
    DWORD Error(DWORD usual) const;
    uint64_t Failures() const;  // calls this plan failed

private:
    void Rearm();  // with mutex_ held

    const std::string call_;
    const std::u16string target_;
    mutable std::mutex mutex_;
    std::atomic<bool> armed_{false};
    DWORD error_ = 0;
    uint32_t through_ = 0;  // matching calls that go through before the budget
    uint32_t budget_ = 0;
    double rate_ = 0.0;
    std::mt19937_64 rng_;
    uint64_t failures_ = 0;
};

// The plans of one part. Asking for a call the part does not have is a mistake in the
// test: it aborts with the list of calls.
class FaultPlans {
public:
    explicit FaultPlans(std::initializer_list<const char*> calls);
    FaultPlans(const FaultPlans&) = delete;
    FaultPlans& operator=(const FaultPlans&) = delete;

    // The plan of `call` for `target` (a pattern), made at its first use.
    FaultPlan& operator()(std::string_view call, std::u16string_view target = u"*");
    // Every plan back to failing nothing.
    void ClearAll();

    // The part asks before each call of `call` that names `target`: true when a plan
    // fails it, with the error it reports (the plan's, else `usual`) in *error.
    bool Fails(std::string_view call, std::u16string_view target, DWORD usual = 0, DWORD* error = nullptr);
    // True when a plan of `call` could fail it: a part that makes up a target at a
    // cost asks first.
    bool Armed(std::string_view call) const;

private:
    std::vector<std::string> calls_;
    mutable std::mutex mutex_;
    std::atomic<bool> any_{false};  // a plan was made
    std::deque<FaultPlan> plans_;
};

// Case-insensitive glob with * and ?.
bool GlobMatchNoCase(std::u16string_view pattern, std::u16string_view s);

// The target a CreateThread call names: its start routine's symbol when the dynamic
// linker knows it, else its module and offset.
std::u16string RoutineTarget(LPTHREAD_START_ROUTINE start);

}  // namespace sim::ce
