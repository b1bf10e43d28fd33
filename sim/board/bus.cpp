#include "board/bus.h"

#include "ce/fault.h"

namespace sim::board {

namespace {
// The kinds as a plan's target names them.
constexpr std::pair<BusKind, std::u16string_view> kKindTargets[] = {
    {BusKind::Read, u"read"}, {BusKind::Write, u"write"}, {BusKind::Request, u"request"}};

// The draw of std::uniform_real_distribution<double>(0, 1) from a 64-bit generator, as
// the plans of the other parts make it: the generator's one word over 2^64 (a double's
// 53 bits take one word; the division by a power of two is exact), and the largest
// double below 1 should the rounding of the word reach 1. BusMonitor's tests hold it
// to the distribution's own draw.
double UnitDraw(std::mt19937_64& rng) {
    static_assert(std::mt19937_64::min() == 0 && std::mt19937_64::max() == ~uint64_t{0});
    constexpr double kBelowOne = 0x1.fffffffffffffp-1;  // std::nextafter(1.0, 0.0)
    const double u = static_cast<double>(rng()) / 0x1p64;
    return u < 1.0 ? u : kBelowOne;
}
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
    const bool armed = through_ > 0 || budget_ > 0 || rate_ > 0.0;
    if (armed != armed_) armed ? ++armedPlans_ : --armedPlans_;
    armed_ = armed;
}

BusFaultPlan& BusFaultPlan::FailNext(uint32_t n) {
    std::lock_guard lock(mutex_);
    budget_ += n;
    RearmLocked();
    return *this;
}

BusFaultPlan& BusFaultPlan::FailNth(uint32_t n) {
    std::lock_guard lock(mutex_);
    through_ = n > 0 ? n - 1 : 0;
    budget_ = 1;
    RearmLocked();
    return *this;
}

BusFaultPlan& BusFaultPlan::FailAtRate(double probability, uint64_t seed) {
    std::lock_guard lock(mutex_);
    rate_ = probability < 0.0 ? 0.0 : (probability > 1.0 ? 1.0 : probability);
    rng_.seed(seed);
    RearmLocked();
    return *this;
}

void BusFaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    ClearLocked();
}

void BusFaultPlan::ClearLocked() {
    through_ = budget_ = 0;
    rate_ = 0.0;
    RearmLocked();
}

uint64_t BusFaultPlan::Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

bool BusFaultPlan::TakeBudgetLocked() {
    bool fail = false;
    if (through_ > 0) {
        --through_;
    } else {
        --budget_;
        fail = true;
        ++failures_;
    }
    RearmLocked();
    return fail;
}

inline bool BusFaultPlan::CheckLocked() {
    if (!armed_) return false;
    if (through_ > 0 || budget_ > 0) return TakeBudgetLocked();
    // Only the rate is left: a plan that draws stays armed.
    const bool fail = UnitDraw(rng_) < rate_;
    if (fail) ++failures_;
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
    for (const auto& plan : plans_)
        if (plan->target() == target) return *plan;
    uint8_t kinds = 0;
    for (const auto& [k, name] : kKindTargets)
        if (sim::ce::GlobMatchNoCase(target, name))
            kinds |= static_cast<uint8_t>(1u << static_cast<unsigned>(k));
    std::unique_ptr<BusFaultPlan> plan(new BusFaultPlan(mutex_, armedPlans_, target, kinds));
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
    if (it == counts_.end()) return;
    if (reg < kFastRegisters)
        fast_[static_cast<size_t>(kind)][reg] = &it->second;
    else
        recent_[static_cast<size_t>(kind)] = {reg, &it->second};
}

bool BusMonitor::PlanFailsLocked(Kind kind) {
    for (const auto& plan : plans_)
        if (plan->Matches(kind) && plan->CheckLocked()) return true;
    return false;
}

void BusMonitor::SetPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

void BusMonitor::ClearFaults() {
    std::lock_guard lock(mutex_);
    present_ = true;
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
    fast_ = {};
    recent_ = {};
    for (auto& n : other_) n = 0;
    total_.Reset();
    CountOnEveryBus();
    failures_ = 0;
}

}  // namespace sim::board
