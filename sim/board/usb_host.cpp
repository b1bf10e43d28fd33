/*
 * Handles the requests of two small board parts and records each one, accepted or refused, in the
 * part's RequestLog. Request extracts the input word, logs the outcome, and only for an accepted
 * request updates the part's state under its mutex and writes a trace line. The USB host part also
 * tells a listener about its supply switch, from Request and from PowerLost, once the lock is
 * released. The log has its own mutex, so recording never holds the part's lock.
 */
#include "board/usb_host.h"

#include <cstdio>
#include <string>

#include "board/device_util.h"
#include "board/trace.h"
#include "ce/textconv.h"

namespace sim::board {

using sim::ce::text::Hex;

namespace {
// The single 32-bit input word of a request, when it is there and readable.
std::optional<DWORD> Word(const void* in, DWORD inLen) {
    // An absent word stays distinct from a word of 0: the first gives nullopt and refuses the
    // request, the second is a valid value.
    DWORD v = 0;
    if (!device::CopyIn(&v, in, inLen, sizeof v)) return std::nullopt;
    return v;
}
}  // namespace

void RequestLog::Add(DWORD code, std::optional<DWORD> value, bool accepted) {
    std::lock_guard lock(mutex_);
    // The clock is read inside the lock, so records are stored in the order of their time stamps.
    requests_.Add(BoardRequest{clock_(), code, value, accepted});
}

std::vector<BoardRequest> RequestLog::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_.ToVector();
}

size_t RequestLog::Count(DWORD code) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_)
        if (r.code == code) ++n;
    return n;
}

UsbHostController::UsbHostController(RequestLog::Clock clock, BoardTrace& trace, size_t recordCapacity)
    : log_(std::move(clock), trace, recordCapacity) {}

bool UsbHostController::SupplyOn() const {
    std::lock_guard lock(mutex_);
    return supplyOn_;
}

void UsbHostController::SetListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void UsbHostController::PowerLost() {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        // A supply that is already off needs no trace line and no listener call, so repeated power
        // losses report once.
        if (!supplyOn_) return;
        supplyOn_ = false;
        // The listener is copied under the lock and called after it, so SetListener may replace it
        // meanwhile; the call in progress still uses the old one.
        listener = listener_;
    }
    log_.trace().Add("usb-host", "host port supply switch off: the handheld lost its power");
    if (listener) listener(false);
}

BOOL UsbHostController::Request(DWORD code, const void* in, DWORD inLen) {
    if (code != VELTSD_IOCTL_SET_5VOLT_CTRL && code != VELTSD_IOCTL_CLR_5VOLT_CTRL) {
        log_.Add(code, Word(in, inLen), false);
        return device::Fail(ERROR_NOT_SUPPORTED);
    }
    const auto value = Word(in, inLen);
    log_.Add(code, value, value.has_value());
    if (!value) return device::Fail(ERROR_INVALID_PARAMETER);
    // The request code alone decides the direction. The input word must be present, but its value
    // is only logged: a CLR request carrying 1 switches the supply off.
    const bool on = code == VELTSD_IOCTL_SET_5VOLT_CTRL;
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        supplyOn_ = on;
        listener = listener_;
    }
    log_.trace().Add("usb-host", on ? "host port 5 V on" : "host port 5 V off");
    // Unlike PowerLost, this reports every accepted request, even one that leaves the supply as it
    // was.
    if (listener) listener(on);
    return TRUE;
}

PowerProxy::PowerProxy(RequestLog::Clock clock, BoardTrace& trace, size_t recordCapacity)
    : log_(std::move(clock), trace, recordCapacity) {}

std::optional<DWORD> PowerProxy::SpeedFloor() const {
    std::lock_guard lock(mutex_);
    return floor_;
}

BOOL PowerProxy::Request(DWORD code, const void* in, DWORD inLen) {
    // The word is read before the code is checked so that the log can show the input of an
    // unsupported request too.
    const auto value = Word(in, inLen);
    if (code != PXY_IOCTL_SET_SPEED_FLOOR) {
        log_.Add(code, value, false);
        return device::Fail(ERROR_NOT_SUPPORTED);
    }
    log_.Add(code, value, value.has_value());
    if (!value) return device::Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard lock(mutex_);
        // Any 32-bit level is accepted and replaces the last one; a refused request leaves the
        // earlier floor in place.
        floor_ = *value;
    }
    log_.trace().Add("proxy", "speed floor " + std::to_string(*value) + " (" + Hex(code, 8) + ")");
    return TRUE;
}

}  // namespace sim::board
