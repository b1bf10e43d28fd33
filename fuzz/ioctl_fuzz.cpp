// The battery driver's request entry as applications reach it: BATTDRVR.dll loaded by
// the simulated device manager from its registry key, "BAT1:" opened, and a few
// DeviceIoControl calls per input with every request code the driver serves and random
// ones, any length, and buffers that are missing, exact, read-only or inaccessible;
// virtual time moves between calls so that the poll thread and the other workers run
// alongside.
//
// What must hold for every call:
//  - the result is one of the driver's result codes (0, 31, 50, 87, 1627), and the call
//    returns TRUE exactly when it is 0;
//  - nothing is written outside the output buffer, and the input buffer is not written;
//  - the bytes-returned cell is left alone by the requests that never write it (those
//    the device policy serves, and the clock-change request), and otherwise holds at most
//    the output length;
//  - nothing crashes, trips a sanitizer or hangs (a deadlock aborts in the kernel).
//
// The handheld boots once per process and stays up: the module is never unloaded, so
// libFuzzer's coverage counters inside it stay valid. An input that suspends the
// handheld (thresholds raised above the charge) is followed by a wake.
#include <ceapi.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "battapi.h"
#include "board/board_config.h"
#include "board/handheld.h"
#include "ce/debug_output.h"
#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/system.h"
#include "fuzz_support.h"

namespace {

using fuzz::BufferKind;
using fuzz::CallerBuffer;

// The codes the driver serves: the frame's own six, the device policy's vendor range
// (one function of it unused and answered as unknown) and the process notification.
constexpr DWORD kFrameCodes[] = {IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX,  IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2,
                                 IOCTL_BATTERY_GETLIFETIMEINFO,         IOCTL_BATTERY_GETLEVELS,
                                 IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION, IOCTL_BATTERY_NOTIFYOFTIMECHANGE};
constexpr DWORD kVendorCodes[] = {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED,
                                  BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED,
                                  BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD,
                                  BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD,
                                  BATTERY_PDD_IOCTL_GET_BATTERY_INFO,
                                  BATTERY_PDD_IOCTL_UNUSED,
                                  BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR,
                                  BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR,
                                  BATTERY_PDD_IOCTL_SET_LINE172_HIGH,
                                  BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER,
                                  BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER,
                                  BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM,
                                  IOCTL_PSL_NOTIFY};
constexpr DWORD kNotifyTimeChange = IOCTL_BATTERY_NOTIFYOFTIMECHANGE;

// Lengths at the edges of the records the requests exchange.
const std::vector<uint32_t> kLengths = {0, 1, 2, 3, 4, 5, 7, 8, 9, 23, 24, 25, 31, 32, 33,
                                        55, 56, 57, 71, 72, 73, 100, 103, 104, 105, 4096};

bool IsFrameCode(DWORD code) {
    for (DWORD c : kFrameCodes)
        if (c == code) return true;
    return false;
}

bool IsResultCode(DWORD error) {
    return error == ERROR_SUCCESS || error == ERROR_GEN_FAILURE || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_PARAMETER || error == ERROR_FUNCTION_FAILED;
}

class LoadedDriver {
public:
    LoadedDriver() : board_(Config()) {
        // Nobody reads the driver's messages here; kept, they would grow with every input.
        system_.debug().EnableCapture(false);
        auto loaded = system_.deviceManager().LoadFromRegistry(BATT_DRIVER_KEY);
        FUZZ_REQUIRE(loaded, "the driver did not load: %s", loaded.error.c_str());
        device_ = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        FUZZ_REQUIRE(device_ != INVALID_HANDLE_VALUE && device_ != nullptr, "BAT1: did not open");
        system_.kernel().Advance(std::chrono::seconds(2));
    }

    void Run(FuzzedDataProvider& in) {
        int calls = in.ConsumeIntegralInRange(1, 8);
        for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
            Call(in);
            // Mostly short steps: every virtual second costs the poll loop's work.
            Advance(std::chrono::milliseconds(in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, 50)));
        }
        Advance(std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 2000)));
    }

    void Advance(std::chrono::milliseconds d) {
        system_.kernel().Advance(d);
        if (system_.power().IsSuspended()) {
            system_.power().Wake();
            system_.kernel().Settle();
        }
    }

private:
    static sim::board::BoardConfig Config() {
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        return config;
    }

    static DWORD PickCode(FuzzedDataProvider& in) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: return in.PickValueInArray(kFrameCodes);
            case 1:
            case 2: return in.PickValueInArray(kVendorCodes);
            default: return in.ConsumeIntegral<DWORD>();
        }
    }

    void Call(FuzzedDataProvider& in) {
        const DWORD code = PickCode(in);
        const BufferKind inKind = fuzz::PickKind(in), outKind = fuzz::PickKind(in);
        const uint32_t inLen = fuzz::PickLength(in, inKind, kLengths);
        const uint32_t outLen = fuzz::PickLength(in, outKind, kLengths);
        const BufferKind returnedKind = fuzz::PickKind(in);
        std::vector<uint8_t> inContent = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 16));
        std::vector<uint8_t> outContent = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4));

        CallerBuffer inBuf(inKind, inLen, inContent, readOnlyIn_, noAccess_);
        CallerBuffer outBuf(outKind, outLen, outContent, readOnlyOut_, noAccess_);
        constexpr DWORD kMarker = 0xA5A5A5A5;
        std::vector<uint8_t> cell(sizeof(DWORD));
        std::memcpy(cell.data(), &kMarker, sizeof kMarker);
        CallerBuffer returned(returnedKind == BufferKind::Null ? BufferKind::Null
                              : returnedKind == BufferKind::Valid ? BufferKind::Valid
                                                                  : BufferKind::NoAccess,
                              sizeof(DWORD), cell, readOnlyOut_, noAccess_);

        SetLastError(0xDEADBEEF);
        BOOL ok = DeviceIoControl(device_, code, inBuf.get(), inLen, outBuf.get(), outLen,
                                  static_cast<DWORD*>(returned.get()), nullptr);
        DWORD error = GetLastError();

        FUZZ_REQUIRE(IsResultCode(error), "request 0x%08X answered with result %u", code, error);
        FUZZ_REQUIRE((ok != FALSE) == (error == ERROR_SUCCESS), "request 0x%08X returned %d with result %u", code, ok,
                     error);
        inBuf.CheckFrame(true, "input buffer");
        outBuf.CheckFrame(false, "output buffer");
        returned.CheckFrame(false, "bytes-returned cell");
        if (returned.kind() == BufferKind::Valid) {
            DWORD count;
            std::memcpy(&count, returned.get(), sizeof count);
            if (!IsFrameCode(code) || code == kNotifyTimeChange)
                FUZZ_REQUIRE(count == kMarker, "request 0x%08X wrote %u to the bytes-returned cell", code, count);
            else
                FUZZ_REQUIRE(count == kMarker || count <= outLen,
                             "request 0x%08X reported %u bytes returned for a %u-byte buffer", code, count, outLen);
        }
    }

    sim::ce::System system_;
    sim::board::Handheld board_;
    HANDLE device_ = nullptr;
    fuzz::GuardedPage readOnlyIn_{true};
    fuzz::GuardedPage readOnlyOut_{true};
    fuzz::GuardedPage noAccess_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input, on libFuzzer's thread, which thereby becomes the
    // simulated system's controller; never destroyed (see the header comment).
    static LoadedDriver* driver = new LoadedDriver();
    FuzzedDataProvider in(data, size);
    driver->Run(in);
    return 0;
}
