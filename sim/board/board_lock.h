// The lock of a board part.
//
// With the fiber scheduler every simulated thread and the controller run on one host
// thread, and a thread is switched out only inside kernel calls (its blocking calls and,
// under seeded preemption, the seam's synchronisation calls). Mutual exclusion between
// them is then given by the scheduler itself, and the board's locks compile to a flag:
// as mutexes they were a fifth of the simulator's instructions. Should a part ever
// reach such a kernel call with its lock held and another thread take the same lock
// before the holder runs again, a mutex would deadlock the host thread; the flag stops
// the run with a message instead (BoardMutex::lock). With host threads (the
// ThreadSanitizer builds) the locks are real mutexes, so TSan checks every access
// across the hand-over.
//
// Board parts are called only from simulated threads and the controller; a host thread
// of its own that calls into the board needs the host-thread backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Set by the simboard library for everything that links it: a part's layout depends on it.
#ifndef SIM_BOARD_SERIAL_LOCKS
#error "SIM_BOARD_SERIAL_LOCKS is not defined: link the simboard library"
#endif

namespace sim::board {

#if SIM_BOARD_SERIAL_LOCKS
// Holds a flag instead of a mutex. Taking it while it is held is the overlap a real
// mutex would have deadlocked the host thread on (a holder switched out inside a
// kernel call, or a part re-entering itself): that aborts with a message instead.
class BoardMutex {
public:
    BoardMutex() = default;
    BoardMutex(const BoardMutex&) = delete;
    BoardMutex& operator=(const BoardMutex&) = delete;
    void lock() {
        if (held_) Overlap();
        held_ = true;
    }
    bool try_lock() {
        if (held_) return false;
        held_ = true;
        return true;
    }
    void unlock() { held_ = false; }

private:
    [[noreturn]] static void Overlap() {
        std::fputs("board: a part's lock was taken while it was held (see board_lock.h)\n", stderr);
        std::abort();
    }
    bool held_ = false;
};
#else
using BoardMutex = std::mutex;
#endif

// A count a part raises with its lock held and anyone reads without it (a bus's
// transaction total, read at every thread switch by the power meter). With the fiber
// scheduler it is a plain number, as the lock is a flag; with host threads it is an
// atomic, so a read from another thread sees a whole value (the raises are serialised by
// the part's lock, so none is lost).
class BoardCounter {
public:
#if SIM_BOARD_SERIAL_LOCKS
    void Add(uint64_t n = 1) { value_ += n; }
    uint64_t Get() const { return value_; }
    void Reset() { value_ = 0; }

private:
    uint64_t value_ = 0;
#else
    void Add(uint64_t n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }
    void Reset() { value_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
#endif
};

}  // namespace sim::board
