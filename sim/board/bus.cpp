/*
 * Counts bus transactions by register and kind and decides which of them fail. BusMonitor::Begin,
 * inline in the header, counts through cached pointers, comes to CountLocked on a miss, and asks
 * the plans only while attention_ is not 0. The plans share the monitor's mutex and that count, so
 * a change to a plan's schedule has to be followed by RearmLocked under the same lock.
 */
#include "board/bus.h"

#include "ce/fault.h"

namespace sim::board {

namespace {
// The kinds as a plan's target names them.
constexpr std::pair<BusKind, std::u16string_view> kKindTargets[] = {
    {BusKind::Read, u"read"}, {BusKind::Write, u"write"}, {BusKind::Request, u"request"}};
}  // namespace

const char* BusKindName(BusKind kind) {
    switch (kind) {
        case BusKind::Read: return "read";
        case BusKind::Write: return "write";
        case BusKind::Request: return "request";
    }
    return "?";
}

// ---- Fault plans ---------------------------------------------------------------------

inline void BusFaultPlan::RearmLocked() {
    // Only a change of state moves attention_, so a plan adds at most one to it: FailNext(1) and
    // then FailNext(5) raise it once.
    const bool armed = schedule_.Armed();
    if (armed != armed_) armed ? ++attention_ : --attention_;
    armed_ = armed;
}

BusFaultPlan& BusFaultPlan::FailNext(uint32_t n) {
    std::lock_guard lock(mutex_);
    schedule_.FailNext(n);
    RearmLocked();
    return *this;
}

BusFaultPlan& BusFaultPlan::FailNth(uint32_t n) {
    std::lock_guard lock(mutex_);
    schedule_.FailNth(n);
    RearmLocked();
    return *this;
}

BusFaultPlan& BusFaultPlan::FailAtRate(double probability, uint64_t seed) {
    std::lock_guard lock(mutex_);
    schedule_.FailAtRate(probability, seed);
    RearmLocked();
    return *this;
}

void BusFaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
}

void BusFaultPlan::ClearLocked() {
    schedule_.Clear();
    RearmLocked();
}

uint64_t BusFaultPlan::Failures() const {
    std::lock_guard lock(mutex_);
    return schedule_.failures();
}

inline bool BusFaultPlan::CheckLocked() {
    if (!armed_) return false;
    const bool fail = schedule_.Decide();
    // The decision may have used up the schedule; without this attention_ would stay raised and
    // Begin would go on asking the plans.
    RearmLocked();
    return fail;
}

// ---- The monitor -----------------------------------------------------------------------

#if SIM_BOARD_SERIAL_LOCKS
uint64_t BusMonitor::totalsChanges_ = 0;
#else
std::atomic<uint64_t> BusMonitor::totalsChanges_{0};
#endif

BusMonitor::BusMonitor(std::string name) : name_(std::move(name)) {}

BusFaultPlan& BusMonitor::faults(std::u16string_view kind) {
    const std::u16string target = kind.empty() ? std::u16string(u"*") : std::u16string(kind);
    std::lock_guard lock(mutex_);
    // Targets are compared exactly here though they match kinds without case, so "read" and "READ"
    // are two plans with separate schedules.
    for (const auto& plan : plans_)
        if (plan->target() == target) return *plan;
    uint8_t kinds = 0;
    // One bit per kind: "*" gives 7, "re*" matches read and request and gives 1 | 4 = 5, and a
    // target that matches no kind gives 0, a plan that is never asked.
    for (const auto& [k, name] : kKindTargets)
        if (sim::ce::GlobMatchNoCase(target, name))
            kinds |= static_cast<uint8_t>(1u << static_cast<unsigned>(k));
    std::unique_ptr<BusFaultPlan> plan(new BusFaultPlan(mutex_, attention_, target, kinds));
    return *plans_.emplace_back(std::move(plan));
}

void BusMonitor::CountLocked(uint32_t reg, Kind kind) {
    const std::pair<uint32_t, Kind> key{reg, kind};
    auto it = counts_.find(key);
    if (it != counts_.end())
        ++it->second;
    else if (counts_.size() < kRegisterLimit)
        it = counts_.emplace(key, 1).first;
    else
        ++other_[static_cast<size_t>(kind)];
    // Past the limit there is no node to point at, so such a register comes back here on its next
    // transaction.
    if (it == counts_.end()) return;
    if (reg < kFastRegisters)
        fast_[static_cast<size_t>(kind)][reg] = &it->second;
    else
        recent_[static_cast<size_t>(kind)] = {reg, &it->second};
}

bool BusMonitor::PlanFailsLocked(Kind kind) {
    // The first failure ends the search, so the plans after it are not asked and keep their
    // budgets for other transactions.
    for (const auto& plan : plans_)
        if (plan->Matches(kind) && plan->CheckLocked()) return true;
    return false;
}

void BusMonitor::SetPresentLocked(bool present) {
    // A repeated call must not move attention_ twice.
    if (present == present_) return;
    present_ = present;
    present ? --attention_ : ++attention_;
}

void BusMonitor::SetPresent(bool present) {
    std::lock_guard lock(mutex_);
    SetPresentLocked(present);
}

void BusMonitor::ClearFaults() {
    std::lock_guard lock(mutex_);
    SetPresentLocked(true);
    for (const auto& plan : plans_) plan->ClearLocked();
}

uint64_t BusMonitor::Count(uint32_t reg, Kind kind) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find({reg, kind});
    return it == counts_.end() ? 0 : it->second;
}

uint64_t BusMonitor::Count(Kind kind) const {
    std::lock_guard lock(mutex_);
    uint64_t sum = other_[static_cast<size_t>(kind)];
    for (const auto& [key, n] : counts_)
        if (key.second == kind) sum += n;
    return sum;
}

uint64_t BusMonitor::Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

uint64_t BusMonitor::OtherRegisters() const {
    std::lock_guard lock(mutex_);
    return other_[0] + other_[1] + other_[2];
}

std::map<std::pair<uint32_t, BusKind>, uint64_t> BusMonitor::Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void BusMonitor::Reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
    // These point into the map nodes just freed; left in place, Begin would count through dangling
    // pointers.
    fast_ = {};
    recent_ = {};
    for (auto& n : other_) n = 0;
    total_.Reset();
    CountOnEveryBus();
    failures_ = 0;
}

}  // namespace sim::board
