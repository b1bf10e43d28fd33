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
//
// A call that moves bytes (the file system's WriteFile) can also go through in part: a
// plan shortens its next calls (ShortNext) or cuts them once a count of bytes has gone
// through (CutAfter), the way a full medium, a pulled card or a power cut stops a write:
//
//     files().faults("WriteFile", u"\\Temp\\BatteryLogFile.txt").CutAfter(264, WriteCut::Fail);
//
// Such a call asks, in this order: the shortened calls (the first plan with one left
// takes the call, and no failure is then asked for), the failures above, then the cut
// of the first plan that has one, which decides how much of what is left goes through.
// Plans are thread-safe; a part with no plan armed pays one atomic load per call (the
// check is inline, so the call's name and target are not even made up then).
#pragma once

#include <ceapi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::ce {

// What a cut does to the call that reaches it: Short returns success reporting the
// bytes that went through, and later calls go through again; Fail fails it (the bytes
// before the cut stay moved) and every later call the plan matches, until Clear.
enum class WriteCut { Short, Fail };

// How much of a call that moves `count` bytes goes through: `bytes` (at most count),
// after which the call fails with `error` when `fails`.
struct PartialCall {
    DWORD bytes;
    bool fails;
    DWORD error;
};

// What a plan fails, in the order above: the calls FailNth lets through, then the
// budget, then the seeded rate. It keeps no lock of its own: its owner holds one around
// every use (FaultPlan its mutex; a board bus's plan the bus monitor's lock).
class FailureSchedule {
public:
    void FailNext(uint32_t n) { budget_ += n; }
    void FailNth(uint32_t n) {
        through_ = n > 0 ? n - 1 : 0;
        budget_ = 1;
    }
    void FailAtRate(double probability, uint64_t seed) {
        rate_ = probability < 0.0 ? 0.0 : (probability > 1.0 ? 1.0 : probability);
        rng_.seed(seed);
    }
    void Clear() {
        through_ = budget_ = 0;
        rate_ = 0.0;
    }
    // Whether a later call may fail (a plan with a rate stays armed while it draws).
    bool Armed() const { return through_ > 0 || budget_ > 0 || rate_ > 0.0; }
    // One matching call: true when it fails. A call let through or taken from the
    // budget does not draw.
    bool Decide() {
        bool fail = false;
        if (through_ > 0) {
            --through_;
        } else if (budget_ > 0) {
            --budget_;
            fail = true;
        } else if (rate_ > 0.0) {
            fail = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rate_;
        }
        if (fail) ++failures_;
        return fail;
    }
    uint64_t failures() const { return failures_; }

private:
    uint32_t through_ = 0;  // matching calls that go through before the budget
    uint32_t budget_ = 0;
    double rate_ = 0.0;
    std::mt19937_64 rng_;
    uint64_t failures_ = 0;
};

class FaultPlan {
public:
    // `partial`: the call moves bytes, so ShortNext and CutAfter apply to it.
    // `armedPlans`, when given, counts this plan while it is armed (FaultPlans keeps one
    // such count for its plans, so that a call with no plan armed is answered at once).
    FaultPlan(std::string call, std::u16string target, bool partial = false,
              std::atomic<uint32_t>* armedPlans = nullptr);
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
    // For a call that moves bytes (asking it of another call aborts): the next matching
    // call moves only its first `bytes` bytes and succeeds, reporting that count; each
    // ShortNext shortens one more call.
    FaultPlan& ShortNext(DWORD bytes);
    // For a call that moves bytes: matching calls go through until `bytes` more bytes
    // have moved; the call that would pass that count moves only up to it, then `mode`
    // decides. A cut made while another is pending waits for it: a Short cut ends once
    // it has cut a call, a Fail cut lasts until Clear.
    FaultPlan& CutAfter(DWORD bytes, WriteCut mode);
    // Back to a plan that fails, shortens and cuts nothing, with the usual error.
    void Clear();

    // One call that names `target`: true when the plan fails it.
    bool Check(std::u16string_view target);
    // One call that names `target` and moves `count` bytes. TakeShort: the bytes it
    // moves when the plan shortens it. TakeCut: what goes through when the plan has a
    // cut (a Fail cut reports the plan's error, else `usual`), nullopt when it has none.
    std::optional<DWORD> TakeShort(std::u16string_view target);
    std::optional<PartialCall> TakeCut(std::u16string_view target, DWORD count, DWORD usual);
    bool Armed() const { return armed_.load(std::memory_order_acquire); }
    // The error a failing call reports: the plan's, else `usual`.
    DWORD Error(DWORD usual) const;
    uint64_t Failures() const;  // calls this plan failed

private:
    void Rearm();  // with mutex_ held
    bool Matches(std::u16string_view target) const;
    void RequirePartial(const char* method) const;

    struct Cut {
        DWORD remaining;  // bytes still moved before the cut
        WriteCut mode;
        bool done = false;  // a Fail cut has happened: every call fails
    };

    const std::string call_;
    const std::u16string target_;
    const bool partial_;
    std::atomic<uint32_t>* const armedPlans_;
    mutable std::mutex mutex_;
    std::atomic<bool> armed_{false};
    DWORD error_ = 0;
    FailureSchedule schedule_;
    std::deque<DWORD> shorts_;
    std::deque<Cut> cuts_;
    uint64_t cutFailures_ = 0;  // calls a Fail cut failed (the schedule counts its own)
};

// The plans of one part. Asking for a call the part does not have is a mistake in the
// test: it aborts with the list of calls. `partialCalls` names the calls among them
// that move bytes.
class FaultPlans {
public:
    explicit FaultPlans(std::initializer_list<const char*> calls, std::initializer_list<const char*> partialCalls = {});
    FaultPlans(const FaultPlans&) = delete;
    FaultPlans& operator=(const FaultPlans&) = delete;

    // The plan of `call` for `target` (a pattern), made at its first use.
    FaultPlan& operator()(std::string_view call, std::u16string_view target = u"*");
    // Every plan back to failing nothing.
    void ClearAll();

    // The part asks before each call of `call` that names `target`: true when a plan
    // fails it, with the error it reports (the plan's, else `usual`) in *error.
    bool Fails(std::string_view call, std::u16string_view target, DWORD usual = 0, DWORD* error = nullptr) {
        return AnyArmed() && FailsArmed(call, target, usual, error);
    }
    // The part asks before each call of `call` that names `target` and moves `count`
    // bytes: how much of it goes through (shortened, failed or cut, in that order).
    PartialCall Partial(std::string_view call, std::u16string_view target, DWORD count, DWORD usual) {
        return AnyArmed() ? PartialArmed(call, target, count, usual) : PartialCall{count, false, 0};
    }
    // True when a plan of `call` could fail it: a part that makes up a target at a
    // cost asks first.
    bool Armed(std::string_view call) const { return AnyArmed() && ArmedCall(call); }
    // True when any plan of this part is armed. A plan that is not armed fails,
    // shortens and cuts nothing, so with none armed every call goes through whole.
    bool AnyArmed() const { return armedPlans_.load(std::memory_order_acquire) != 0; }

private:
    bool FailsArmed(std::string_view call, std::u16string_view target, DWORD usual, DWORD* error);
    PartialCall PartialArmed(std::string_view call, std::u16string_view target, DWORD count, DWORD usual);
    bool ArmedCall(std::string_view call) const;

    // The plans in the order they were made, as a list that only grows: a call walks it
    // without the lock (a plan is linked in only once it is made, and never moves).
    struct Node {
        Node(std::string call, std::u16string target, bool partial, std::atomic<uint32_t>* armedPlans)
            : plan(std::move(call), std::move(target), partial, armedPlans) {}
        FaultPlan plan;
        std::atomic<Node*> next{nullptr};
    };
    template <class F>
    void ForEachPlan(F&& f) const {
        for (Node* n = first_.load(std::memory_order_acquire); n; n = n->next.load(std::memory_order_acquire))
            if (f(n->plan)) return;
    }

    std::vector<std::string> calls_;
    std::vector<std::string> partialCalls_;
    mutable std::mutex mutex_;  // held while a plan is made, cleared, or a partial call decided
    std::atomic<uint32_t> armedPlans_{0};  // plans armed now (each plan keeps it up to date)
    std::deque<Node> nodes_;               // owns the plans
    std::atomic<Node*> first_{nullptr};
    Node* last_ = nullptr;
};

// Case-insensitive glob with * and ?.
bool GlobMatchNoCase(std::u16string_view pattern, std::u16string_view s);

// The target a CreateThread call names: its start routine's symbol when the dynamic
// linker knows it, else its module and offset.
std::u16string RoutineTarget(LPTHREAD_START_ROUTINE start);

}  // namespace sim::ce
