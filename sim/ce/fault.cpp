#include "ce/fault.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ce/textconv.h"

namespace sim::ce {

FaultPlan::FaultPlan(std::string call, std::u16string target) : call_(std::move(call)), target_(std::move(target)) {}

void FaultPlan::Rearm() {
    armed_.store(through_ > 0 || budget_ > 0 || rate_ > 0.0, std::memory_order_release);
}

FaultPlan& FaultPlan::WithError(DWORD error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    return *this;
}

FaultPlan& FaultPlan::FailNext(uint32_t n) {
    std::lock_guard lock(mutex_);
    budget_ += n;
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::FailNth(uint32_t n) {
    std::lock_guard lock(mutex_);
    through_ = n > 0 ? n - 1 : 0;
    budget_ = 1;
    Rearm();
    return *this;
}

FaultPlan& FaultPlan::FailAtRate(double probability, uint64_t seed) {
    std::lock_guard lock(mutex_);
    rate_ = probability < 0.0 ? 0.0 : (probability > 1.0 ? 1.0 : probability);
    rng_.seed(seed);
    Rearm();
    return *this;
}

void FaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    error_ = 0;
    through_ = budget_ = 0;
    rate_ = 0.0;
    Rearm();
}

bool FaultPlan::Check(std::u16string_view target) {
    if (!Armed()) return false;
    std::lock_guard lock(mutex_);
    if (target_ != u"*" && !GlobMatchNoCase(target_, target)) return false;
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
    Rearm();
    return fail;
}

DWORD FaultPlan::Error(DWORD usual) const {
    std::lock_guard lock(mutex_);
    return error_ != 0 ? error_ : usual;
}

uint64_t FaultPlan::Failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

FaultPlans::FaultPlans(std::initializer_list<const char*> calls) : calls_(calls.begin(), calls.end()) {}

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
    for (FaultPlan& plan : plans_) {
        if (plan.call() == call && plan.target() == pattern) return plan;
    }
    FaultPlan& plan = plans_.emplace_back(std::string(call), pattern);
    any_.store(true, std::memory_order_release);
    return plan;
}

void FaultPlans::ClearAll() {
    std::lock_guard lock(mutex_);
    for (FaultPlan& plan : plans_) plan.Clear();
}

bool FaultPlans::Fails(std::string_view call, std::u16string_view target, DWORD usual, DWORD* error) {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex_);
    for (FaultPlan& plan : plans_) {
        if (plan.call() != call || !plan.Armed()) continue;
        if (plan.target() != u"*" && !GlobMatchNoCase(plan.target(), target)) continue;
        if (!plan.Check(target)) continue;
        if (error) *error = plan.Error(usual);
        return true;
    }
    return false;
}

bool FaultPlans::Armed(std::string_view call) const {
    if (!any_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mutex_);
    for (const FaultPlan& plan : plans_) {
        if (plan.call() == call && plan.Armed()) return true;
    }
    return false;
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
