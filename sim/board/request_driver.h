// The stream driver of the board parts that only take requests ("EHC1:" and "PXY1:",
// usb_host.h): every request of an open goes to the part's Request(); a part that is
// gone refuses opens and requests with ERROR_DEVICE_NOT_CONNECTED.
#pragma once

#include <ceapi.h>

#include <atomic>
#include <memory>

#include "board/device_util.h"
#include "board/usb_host.h"
#include "ce/devices.h"

namespace sim::board {

template <class Part>
class RequestDevice final : public sim::ce::StreamDevice,
                            public std::enable_shared_from_this<RequestDevice<Part>> {
public:
    explicit RequestDevice(Part& part) : part_(part) {}

    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD, DWORD) override {
        return device::OpenDriver<device::DriverHandle<RequestDevice>>(this->shared_from_this(), part_.get() != nullptr);
    }
    void Detach() { part_.Detach(); }
    size_t OpenHandles() const { return openHandles_.load(); }

private:
    friend class device::DriverHandle<RequestDevice>;
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void*, DWORD, DWORD* bytesReturned) {
        Part* part = part_.get();
        if (!device::StartRequest(bytesReturned, part != nullptr)) return FALSE;
        return part->Request(code, in, inLen);
    }

    device::PartLink<Part> part_;
    std::atomic<size_t> openHandles_{0};
};

using UsbHostDriver = RequestDevice<UsbHostController>;
using PowerProxyDriver = RequestDevice<PowerProxy>;
inline constexpr const char16_t* kUsbHostDeviceName = u"EHC1:";
inline constexpr const char16_t* kPowerProxyDeviceName = u"PXY1:";

}  // namespace sim::board
