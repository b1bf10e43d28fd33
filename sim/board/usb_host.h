// Two small board drivers the battery driver sends requests to:
//  - "EHC1:", the USB host controller driver: VELTSD_IOCTL_SET_5VOLT_CTRL and
//    VELTSD_IOCTL_CLR_5VOLT_CTRL (input one 32-bit value, 1) switch the host port's 5 V
//    supply on and off; every request is recorded.
//  - "PXY1:", the power-management proxy: PXY_IOCTL_SET_SPEED_FLOOR (input one 32-bit
//    level) sets the processor speed floor; every request is recorded.
// A request with a short or unreadable input is refused with ERROR_INVALID_PARAMETER
// (and recorded as refused); other request codes with ERROR_NOT_SUPPORTED.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/device_util.h"
#include "ce/devices.h"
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
    RequestLog(Clock clock, BoardTrace& trace) : clock_(std::move(clock)), trace_(trace) {}
    void Add(DWORD code, std::optional<DWORD> value, bool accepted);
    std::vector<BoardRequest> Requests() const;
    size_t Count(DWORD code) const;
    uint64_t Now() const { return clock_(); }
    BoardTrace& trace() { return trace_; }

private:
    const Clock clock_;
    BoardTrace& trace_;
    mutable std::mutex mutex_;
    sim::ce::RecordRing<BoardRequest> requests_;
};

// The host port's 5 V supply switch of the USB host controller.
class UsbHostController {
public:
    using Listener = std::function<void(bool on)>;
    UsbHostController(RequestLog::Clock clock, BoardTrace& trace);

    bool SupplyOn() const;
    void SetListener(Listener listener);  // called on every switch of the supply
    RequestLog& log() { return log_; }

    BOOL Request(DWORD code, const void* in, DWORD inLen);

private:
    RequestLog log_;
    mutable std::mutex mutex_;
    bool supplyOn_ = false;
    Listener listener_;
};

class PowerProxy {
public:
    PowerProxy(RequestLog::Clock clock, BoardTrace& trace);

    // The floor last set (nullopt: none yet).
    std::optional<DWORD> SpeedFloor() const;
    RequestLog& log() { return log_; }

    BOOL Request(DWORD code, const void* in, DWORD inLen);

private:
    RequestLog log_;
    mutable std::mutex mutex_;
    std::optional<DWORD> floor_;
};

// A stream device that hands every request of its opens to a part's Request().
template <class Part>
class RequestDevice final : public sim::ce::StreamDevice,
                            public std::enable_shared_from_this<RequestDevice<Part>> {
public:
    explicit RequestDevice(Part& part) : part_(part) {}

    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD, DWORD) override {
        if (!part_.get()) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return nullptr;
        }
        return std::make_unique<Handle>(this->shared_from_this());
    }
    void Detach() { part_.Detach(); }
    size_t OpenHandles() const { return openHandles_.load(); }

private:
    class Handle final : public sim::ce::DeviceHandle {
    public:
        explicit Handle(std::shared_ptr<RequestDevice> device) : device_(std::move(device)) { ++device_->openHandles_; }
        ~Handle() override { --device_->openHandles_; }
        BOOL IoControl(DWORD code, void* in, DWORD inLen, void*, DWORD, DWORD* bytesReturned) override {
            Part* part = device_->part_.get();
            if (!device::StartRequest(bytesReturned, part != nullptr)) return FALSE;
            return part->Request(code, in, inLen);
        }

    private:
        std::shared_ptr<RequestDevice> device_;
    };

    device::PartLink<Part> part_;
    std::atomic<size_t> openHandles_{0};
};

using UsbHostDriver = RequestDevice<UsbHostController>;
using PowerProxyDriver = RequestDevice<PowerProxy>;
inline constexpr const char16_t* kUsbHostDeviceName = u"EHC1:";
inline constexpr const char16_t* kPowerProxyDeviceName = u"PXY1:";

}  // namespace sim::board
