// Timed board actions: things the board's hardware does a while after something
// happened (a PC host enumerating the USB function some time after the cable went in).
// An action runs on the board's timer thread, a simulated thread that exists only
// while actions are pending. Being a simulated thread, its time-outs take part in the
// virtual clock's jumps, so a pending action runs exactly at its virtual time; it is
// exempt from the suspend freeze, as hardware keeps running while the system sleeps.
// Actions due at the same instant run in the order they were scheduled.
//
// Actions run outside the timer's lock and must not block. Should the thread not be
// creatable (the kernel is told to refuse threads), the action runs at once.
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "board/board_lock.h"

namespace sim::ce {
class Kernel;
class Event;
class ThreadObject;
}  // namespace sim::ce

namespace sim::board {

class BoardTimer {
public:
    explicit BoardTimer(sim::ce::Kernel& kernel);
    // Drops what is pending and waits for the thread to end (controller thread).
    ~BoardTimer();
    BoardTimer(const BoardTimer&) = delete;
    BoardTimer& operator=(const BoardTimer&) = delete;

    void At(uint64_t timeMs, std::function<void()> action);
    void After(uint64_t delayMs, std::function<void()> action);
    size_t Pending() const;
    // Drops every pending action.
    void Cancel();

private:
    static DWORD ThreadMain(LPVOID self);
    void Run();

    sim::ce::Kernel& kernel_;
    const std::shared_ptr<sim::ce::Event> wake_;
    mutable BoardMutex mutex_;
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> queue_;  // (time, order)
    uint64_t order_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::shared_ptr<sim::ce::ThreadObject> thread_;
};

}  // namespace sim::board
