/*
 * Runs callbacks at set clock times on a thread that the first queued one starts and that ends
 * once the queue is empty. At and After insert into a map ordered by due time; Run takes entries
 * from its front or sleeps on wake_ until the first is due. Queue, flags and thread pointer share
 * one mutex, and a change made while Run may be asleep sets wake_ so that it looks again.
 */
#include "board/board_timer.h"

#include "ce/kernel.h"

namespace sim::board {

namespace {
// Above every driver thread, below the power manager's thread.
constexpr int kTimerPriority = 16;
}  // namespace

BoardTimer::BoardTimer(sim::ce::Kernel& kernel)
    : kernel_(kernel), wake_(std::make_shared<sim::ce::Event>(false, false)) {}

BoardTimer::~BoardTimer() {
    std::shared_ptr<sim::ce::ThreadObject> thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        // Taken out under the lock so that the wait below happens unlocked: Run needs mutex_ to
        // see stopping_ and leave.
        thread = thread_;
    }
    kernel_.ModifyEvent(*wake_, EVENT_SET);
    if (thread && !thread->IsSignalled()) kernel_.WaitObjects({thread}, INFINITE);
}

void BoardTimer::At(uint64_t timeMs, std::function<void()> action) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.emplace(std::make_pair(timeMs, order_++), std::move(action));
        // Set in the same locked section as the insert, so of several callers just one creates the
        // thread. It also stays true during the fallback loop below, where an action that calls At
        // only queues and that loop runs the new entry.
        if (!running_) running_ = start = true;
    }
    if (!start) {
        kernel_.ModifyEvent(*wake_, EVENT_SET);
        return;
    }
    HANDLE h = kernel_.CreateThread(&ThreadMain, this, 0, nullptr);
    if (h) {
        kernel_.SetThreadPriority256(h, kTimerPriority);
        auto thread = kernel_.Lookup<sim::ce::ThreadObject>(h);
        kernel_.CloseHandle(h);
        std::lock_guard lock(mutex_);
        thread_ = std::move(thread);
        return;
    }
    // No thread: run what is queued now, in order.
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                return;
            }
            next = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
        }
        next();
    }
}

void BoardTimer::After(uint64_t delayMs, std::function<void()> action) {
    At(kernel_.clock().NowMs() + delayMs, std::move(action));
}

size_t BoardTimer::Pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void BoardTimer::Cancel() {
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
    }
    kernel_.ModifyEvent(*wake_, EVENT_SET);
}

DWORD BoardTimer::ThreadMain(LPVOID self) {
    static_cast<BoardTimer*>(self)->Run();
    return 0;
}

void BoardTimer::Run() {
    kernel_.MarkCurrentThreadExempt(true);
    for (;;) {
        std::function<void()> action;
        DWORD timeout = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.empty()) {
                // Cleared under the lock that saw the queue empty: a later At finds it false and
                // starts a new thread, so its entry is not stranded.
                running_ = false;
                return;
            }
            const uint64_t now = kernel_.clock().NowMs();
            auto first = queue_.begin();
            if (first->first.first <= now) {
                action = std::move(first->second);
                queue_.erase(first);
            } else {
                const uint64_t wait = first->first.first - now;
                // INFINITE would mean no time-out, so long waits are cut: 5,000,000,000 ms first
                // sleeps 4,294,967,294, then the loop computes the remaining 705,032,706.
                timeout = wait >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(wait);
            }
        }
        if (action) {
            action();
            continue;
        }
        const DWORD r = kernel_.WaitObjects({wake_}, timeout);
        if (r == WAIT_FAILED) {  // the kernel is shutting down
            std::lock_guard lock(mutex_);
            running_ = false;
            return;
        }
    }
}

}  // namespace sim::board
