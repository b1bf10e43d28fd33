// The board's event trace: what happened on the board (a source plugged in, a block
// committed to the gauge's data flash, a fault injected, ...) with the virtual time it
// happened at. Tests read it back; the simulator prints it as a timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_lock.h"

namespace sim::board {

struct BoardEvent {
    uint64_t timeMs = 0;  // virtual milliseconds since boot
    std::string source;   // the part that reported it: "gauge", "charger", "pack", ...
    std::string text;
};

class BoardTrace {
public:
    using Clock = std::function<uint64_t()>;  // virtual ms
    using Sink = std::function<void(const BoardEvent&)>;

    static constexpr size_t kDefaultCapacity = 100000;

    // Without a clock every event is stamped 0.
    explicit BoardTrace(Clock clock = {}, size_t capacity = kDefaultCapacity);
    BoardTrace(const BoardTrace&) = delete;
    BoardTrace& operator=(const BoardTrace&) = delete;

    void SetClock(Clock clock);
    // Called for every event as it is added (outside the trace's lock), for live output.
    void SetSink(Sink sink);

    void Add(std::string source, std::string text);

    // The events kept, oldest first. When more than the capacity have been added, the
    // oldest are dropped (Dropped() says how many).
    std::vector<BoardEvent> Events() const;
    std::vector<BoardEvent> EventsFrom(std::string_view source) const;
    // True when some event's text contains `needle` (and its source is `source`, when given).
    bool Contains(std::string_view needle, std::string_view source = {}) const;
    size_t Size() const;
    uint64_t Dropped() const;
    void Clear();

private:
    mutable BoardMutex mutex_;
    Clock clock_;
    Sink sink_;
    const size_t capacity_;
    std::deque<BoardEvent> events_;
    uint64_t dropped_ = 0;
};

}  // namespace sim::board
