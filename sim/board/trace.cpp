/*
 * Keeps a bounded, time-stamped log of board events and passes each new event to an optional live
 * sink. Add stamps and stores an event under the mutex, evicting the oldest when the log is full,
 * and calls the sink after the lock is released. The queries scan or copy the deque under the same
 * mutex, so the vectors they return are unaffected by later adds.
 */
#include "board/trace.h"

namespace sim::board {

// A capacity of 0 is raised to 1: with 0, the first Add would find size equal to capacity and pop
// from an empty deque.
BoardTrace::BoardTrace(Clock clock, size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity == 0 ? 1 : capacity) {}

void BoardTrace::SetClock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void BoardTrace::SetSink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void BoardTrace::Add(std::string source, std::string text) {
    // The event is moved into the record; only a live sink gets a copy of it (it runs
    // outside the lock, when the record may already have dropped the event).
    Sink sink;
    BoardEvent copy;
    {
        std::lock_guard lock(mutex_);
        if (events_.size() == capacity_) {
            events_.pop_front();
            ++dropped_;
        }
        // The clock runs with the mutex held, so events are stamped in the order they are stored.
        const BoardEvent& event = events_.emplace_back(BoardEvent{clock_ ? clock_() : 0, std::move(source), std::move(text)});
        if (sink_) {
            sink = sink_;
            copy = event;
        }
    }
    if (sink) sink(copy);
}

std::vector<BoardEvent> BoardTrace::Events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::vector<BoardEvent> BoardTrace::EventsFrom(std::string_view source) const {
    std::lock_guard lock(mutex_);
    std::vector<BoardEvent> out;
    for (const auto& e : events_)
        if (e.source == source) out.push_back(e);
    return out;
}

bool BoardTrace::Contains(std::string_view needle, std::string_view source) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
        // An empty source matches events of every part.
        if (!source.empty() && e.source != source) continue;
        if (e.text.find(needle) != std::string::npos) return true;
    }
    return false;
}

size_t BoardTrace::Size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

uint64_t BoardTrace::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void BoardTrace::Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    dropped_ = 0;
}

}  // namespace sim::board
