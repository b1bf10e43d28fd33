#include "board/bus.h"

namespace sim::board {

const char* BusKindName(BusKind kind) {
    switch (kind) {
        case BusKind::Read: return "read";
        case BusKind::Write: return "write";
        case BusKind::Request: return "request";
    }
    return "?";
}

BusMonitor::BusMonitor(std::string name) : name_(std::move(name)) {}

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
    switch (kind) {
        case Kind::Read: return faults_.Fails("transaction", u"read");
        case Kind::Write: return faults_.Fails("transaction", u"write");
        case Kind::Request: return faults_.Fails("transaction", u"request");
    }
    return faults_.Fails("transaction", u"?");
}

void BusMonitor::SetPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

void BusMonitor::ClearFaults() {
    std::lock_guard lock(mutex_);
    present_ = true;
    faults_.ClearAll();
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
    total_ = 0;
    failures_ = 0;
}

}  // namespace sim::board
