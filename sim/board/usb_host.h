// Two small board parts the battery driver sends requests to, each behind its stream
// driver (RequestDevice, request_driver.h):
//  - "EHC1:", the USB host controller: VELTSD_IOCTL_SET_5VOLT_CTRL and
//    VELTSD_IOCTL_CLR_5VOLT_CTRL (input one 32-bit value, 1) switch the host port's 5 V
//    supply on and off; every request is recorded.
//  - "PXY1:", the power-management proxy: PXY_IOCTL_SET_SPEED_FLOOR (input one 32-bit
//    level) sets the processor speed floor; every request is recorded.
// A request with a short or unreadable input is refused with ERROR_INVALID_PARAMETER
// (and recorded as refused); other request codes with ERROR_NOT_SUPPORTED.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board_lock.h"
#include "ce/record_ring.h"

namespace sim::board {

class BoardTrace;

struct BoardRequest {
    uint64_t timeMs = 0;
    DWORD code = 0;
    std::optional<DWORD> value;  // the input word, when there was one
    bool accepted = false;
};

// What both drivers share: a clock, the trace and the request record, which keeps the
// last kRecordCapacity requests (Requests and Count look at those).
class RequestLog {
public:
    using Clock = std::function<uint64_t()>;
    RequestLog(Clock clock, BoardTrace& trace, size_t recordCapacity)
        : clock_(std::move(clock)), trace_(trace), requests_(recordCapacity) {}
    void Add(DWORD code, std::optional<DWORD> value, bool accepted);
    std::vector<BoardRequest> Requests() const;
    size_t Count(DWORD code) const;
    uint64_t Now() const { return clock_(); }
    BoardTrace& trace() { return trace_; }

private:
    const Clock clock_;
    BoardTrace& trace_;
    mutable BoardMutex mutex_;
    sim::ce::RecordRing<BoardRequest> requests_;
};

// The host port's 5 V supply switch of the USB host controller.
class UsbHostController {
public:
    using Listener = std::function<void(bool on)>;
    UsbHostController(RequestLog::Clock clock, BoardTrace& trace, size_t recordCapacity = sim::ce::kRecordCapacity);

    bool SupplyOn() const;
    void SetListener(Listener listener);  // called on every switch of the supply
    RequestLog& log() { return log_; }

    BOOL Request(DWORD code, const void* in, DWORD inLen);
    // The handheld lost its power: the supply switch is off again when it comes back.
    void PowerLost();

private:
    RequestLog log_;
    mutable BoardMutex mutex_;
    bool supplyOn_ = false;
    Listener listener_;
};

class PowerProxy {
public:
    PowerProxy(RequestLog::Clock clock, BoardTrace& trace, size_t recordCapacity = sim::ce::kRecordCapacity);

    // The floor last set (nullopt: none yet).
    std::optional<DWORD> SpeedFloor() const;
    RequestLog& log() { return log_; }

    BOOL Request(DWORD code, const void* in, DWORD inLen);

private:
    RequestLog log_;
    mutable BoardMutex mutex_;
    std::optional<DWORD> floor_;
};

}  // namespace sim::board
