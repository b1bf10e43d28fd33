// A record of the last entries of something a caller can repeat without end (requests,
// line writes, event reports): once it holds `capacity` entries, each new entry pushes
// out the oldest, so a long run or a caller in a loop cannot make it grow. Total()
// counts every entry ever added, Dropped() those pushed out. Not synchronised: the
// owner keeps it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim::ce {

// How many entries the simulator's records keep unless the System is booted with another
// SystemOptions::recordCapacity: far more than any scenario or test looks back over, few
// enough to stay small in a long run.
inline constexpr size_t kRecordCapacity = 4096;

template <class T>
class RecordRing {
public:
    explicit RecordRing(size_t capacity = kRecordCapacity) : capacity_(capacity ? capacity : 1) {}

    void Add(T entry) {
        if (entries_.size() == capacity_) entries_.pop_front();
        entries_.push_back(std::move(entry));
        ++total_;
    }
    void Clear() { entries_.clear(); }

    // The kept entries, oldest first.
    const std::deque<T>& entries() const { return entries_; }
    std::vector<T> ToVector() const { return {entries_.begin(), entries_.end()}; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    size_t capacity() const { return capacity_; }
    uint64_t Total() const { return total_; }
    uint64_t Dropped() const { return total_ - entries_.size(); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    size_t capacity_;
    std::deque<T> entries_;
    uint64_t total_ = 0;
};

}  // namespace sim::ce
