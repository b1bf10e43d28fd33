#include "ce/fault.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ce/textconv.h"

namespace sim::ce {

FaultPlan::FaultPlan(std::string call, std::u16string target, bool partial, std::atomic<uint32_t>* armedPlans)
    : call_(std::move(call)), target_(std::move(target)), partial_(partial), armedPlans_(armedPlans) {}

void FaultPlan::Rearm() {
    const bool armed = schedule_.Armed() || !shorts_.empty() || !cuts_.empty();
    // The count goes up before the plan reads as armed and down after it reads as not
    // armed, so a caller that sees the count at 0 finds no armed plan.
    if (armed && !armed_.load(std::memory_order_relaxed)) {
        if (armedPlans_) armedPlans_->fetch_add(1, std::memory_order_acq_rel);
        armed_.store(true, std::memory_order_release);
    } else if (!armed && armed_.load(std::memory_order_relaxed)) {
        armed_.store(false, std::memory_order_release);
        if (armedPlans_) armedPlans_->fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool FaultPlan::Matches(std::u16string_view target) const {
    return target_ == u"*" || GlobMatchNoCase(target_, target);
}

void FaultPlan::RequirePartial(const char* method) const {
    if (partial_) return;
    std::fprintf(stderr, "sim: %s is for a call that moves bytes; \"%s\" does not\n", method, call_.c_str());
    std::fflush(stderr);
    std::abort();
}

FaultPlan& FaultPlan::WithError(DWORD error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    return *this;
}

FaultPlan& FaultPlan::FailNext(uint32_t n) {
    std::lock_guard lock(mutex_);
    schedule_.FailNext(n);
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::FailNth(uint32_t n) {
    std::lock_guard lock(mutex_);
    schedule_.FailNth(n);
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::FailAtRate(double probability, uint64_t seed) {
    std::lock_guard lock(mutex_);
    schedule_.FailAtRate(probability, seed);
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::ShortNext(DWORD bytes) {
    RequirePartial("ShortNext");
    std::lock_guard lock(mutex_);
    shorts_.push_back(bytes);
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::CutAfter(DWORD bytes, WriteCut mode) {
    RequirePartial("CutAfter");
    std::lock_guard lock(mutex_);
    cuts_.push_back({bytes, mode});
    Rearm();
    return *this;
}

void FaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    error_ = 0;
    schedule_.Clear();
    shorts_.clear();
    cuts_.clear();
    Rearm();
}

std::optional<DWORD> FaultPlan::TakeShort(std::u16string_view target) {
    if (!Armed()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (shorts_.empty() || !Matches(target)) return std::nullopt;
    const DWORD bytes = shorts_.front();
    shorts_.pop_front();
    Rearm();
    return bytes;
}

std::optional<PartialCall> FaultPlan::TakeCut(std::u16string_view target, DWORD count, DWORD usual) {
    if (!Armed()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (cuts_.empty() || !Matches(target)) return std::nullopt;
    Cut& cut = cuts_.front();
    const DWORD error = error_ != 0 ? error_ : usual;
    if (cut.done) {
        ++cutFailures_;
        return PartialCall{0, true, error};
    }
    if (count <= cut.remaining) {
        cut.remaining -= count;
        return PartialCall{count, false, 0};
    }
    const PartialCall partial{cut.remaining, cut.mode == WriteCut::Fail, cut.mode == WriteCut::Fail ? error : 0};
    if (cut.mode == WriteCut::Fail) {
        cut.done = true;
        ++cutFailures_;
    } else {
        cuts_.pop_front();
        Rearm();
    }
    return partial;
}

bool FaultPlan::Check(std::u16string_view target) {
    if (!Armed()) return false;
    std::lock_guard lock(mutex_);
    if (!Matches(target)) return false;
    const bool fail = schedule_.Decide();
    Rearm();
    return fail;
}

DWORD FaultPlan::Error(DWORD usual) const {
    std::lock_guard lock(mutex_);
    return error_ != 0 ? error_ : usual;
}

uint64_t FaultPlan::Failures() const {
    std::lock_guard lock(mutex_);
    return schedule_.failures() + cutFailures_;
}

FaultPlans::FaultPlans(std::initializer_list<const char*> calls, std::initializer_list<const char*> partialCalls)
    : calls_(calls.begin(), calls.end()), partialCalls_(partialCalls.begin(), partialCalls.end()) {}

FaultPlan& FaultPlans::operator()(std::string_view call, std::u16string_view target) {
    if (std::find(calls_.begin(), calls_.end(), call) == calls_.end()) {
        std::string known;
        for (const std::string& c : calls_) known += " " + c;
        std::fprintf(stderr, "sim: no fault plan for the call \"%.*s\" here; the calls that can fail are:%s\n",
                     static_cast<int>(call.size()), call.data(), known.c_str());
        std::fflush(stderr);
        std::abort();
    }
    const std::u16string pattern = target.empty() ? std::u16string(u"*") : std::u16string(target);
    std::lock_guard lock(mutex_);
    FaultPlan* found = nullptr;
    ForEachPlan([&](FaultPlan& plan) {
        if (plan.call() == call && plan.target() == pattern) found = &plan;
        return found != nullptr;
    });
    if (found) return *found;
    const bool partial = std::find(partialCalls_.begin(), partialCalls_.end(), call) != partialCalls_.end();
    Node& node = nodes_.emplace_back(std::string(call), pattern, partial, &armedPlans_);
    (last_ ? last_->next : first_).store(&node, std::memory_order_release);
    last_ = &node;
    return node.plan;
}

void FaultPlans::ClearAll() {
    std::lock_guard lock(mutex_);
    ForEachPlan([](FaultPlan& plan) {
        plan.Clear();
        return false;
    });
}

bool FaultPlans::FailsArmed(std::string_view call, std::u16string_view target, DWORD usual, DWORD* error) {
    bool failed = false;
    ForEachPlan([&](FaultPlan& plan) {
        if (plan.call() != call || !plan.Check(target)) return false;
        if (error) *error = plan.Error(usual);
        return failed = true;
    });
    return failed;
}

PartialCall FaultPlans::PartialArmed(std::string_view call, std::u16string_view target, DWORD count, DWORD usual) {
    PartialCall result{count, false, 0};
    std::lock_guard lock(mutex_);
    bool shortened = false;
    ForEachPlan([&](FaultPlan& plan) {
        if (plan.call() != call) return false;
        if (auto bytes = plan.TakeShort(target)) {
            result.bytes = std::min(count, *bytes);
            shortened = true;
        }
        return shortened;
    });
    if (!shortened) {
        std::optional<PartialCall> failed;
        ForEachPlan([&](FaultPlan& plan) {
            if (plan.call() != call || !plan.Check(target)) return false;
            failed = PartialCall{0, true, plan.Error(usual)};
            return true;
        });
        if (failed) return *failed;
    }
    std::optional<PartialCall> cut;
    ForEachPlan([&](FaultPlan& plan) {
        if (plan.call() == call) cut = plan.TakeCut(target, result.bytes, usual);
        return cut.has_value();
    });
    return cut ? *cut : result;
}

bool FaultPlans::ArmedCall(std::string_view call) const {
    bool armed = false;
    ForEachPlan([&](const FaultPlan& plan) { return armed = plan.call() == call && plan.Armed(); });
    return armed;
}

bool GlobMatchNoCase(std::u16string_view pattern, std::u16string_view s) {
    size_t p = 0, i = 0, star = std::u16string_view::npos, mark = 0;
    auto eq = [](char16_t a, char16_t b) { return text::EqualsNoCase({&a, 1}, {&b, 1}); };
    while (i < s.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || (pattern[p] != u'*' && eq(pattern[p], s[i])))) {
            ++p, ++i;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = i;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

}  // namespace sim::ce
