// "GIO1:", the stream driver of the board's GPIO lines (GpioBank, gpio.h).
//
// GpioDriver is "GIO1:": the direct-call table (a context and fourteen entries, with
// positions 1, 2, 3, 4, 6, 8 and 13 filled) and the GIO_IOCTL_* requests. Every
// operation is one transaction on its bus monitor (register = line; drives are writes,
// reads are reads, the rest requests).
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <memory>

#include "board/gpio.h"
#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class BusMonitor;

class GpioDriver final : public sim::ce::StreamDevice, public std::enable_shared_from_this<GpioDriver> {
public:
    static constexpr const char16_t* kDeviceName = u"GIO1:";

    // The table handed out by IOCTL_GET_DIRECT_TABLE.
    struct DirectTable {
        DWORD_PTR context;
        PFN_GIO_ENTRY entries[GIO_TABLE_ENTRIES];  // positions 1 to 14
    };
    static_assert(sizeof(DirectTable) == 15 * sizeof(DWORD_PTR), "a context and fourteen entries");

    GpioDriver(GpioBank& bank, BusMonitor& bus);
    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD access, DWORD share) override;

    void RefuseDirectTable(bool refuse) { refuseTable_.store(refuse); }
    // Leave a table position empty (0) in the tables handed out from now on.
    void ClearEntry(unsigned position, bool cleared);
    // The board is going away: every later call fails with ERROR_DEVICE_NOT_CONNECTED.
    void Detach() { bank_.Detach(); }
    size_t OpenHandles() const { return openHandles_.load(); }

    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned);

private:
    friend class device::DriverHandle<GpioDriver>;
    // One operation as both paths make it: counted on the bus monitor, refused when the
    // monitor says so (ERROR_GEN_FAILURE) or the line is unknown (ERROR_INVALID_PARAMETER).
    // One function per operation (a direct entry is one call, with nothing to decide).
    enum class Op { DriveHigh, DriveLow, SetMode, BindEvent, Rearm, SetWake };
    template <Op op>
    BOOL Do(DWORD line, DWORD_PTR arg);
    // A line read, the driver's most frequent request: inline at both of its paths (the
    // compiler would keep it a call of its own, which costs a read as much again as the
    // direct entry around it).
    [[gnu::always_inline]] inline BOOL ReadLine(DWORD line, uint32_t& level);
    DirectTable Table();

    static DWORD_PTR EntryDriveHigh(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntryDriveLow(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntryReadLevel(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntrySetMode(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntryBindEvent(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntryRearm(DWORD_PTR context, DWORD line, DWORD_PTR arg);
    static DWORD_PTR EntrySetWake(DWORD_PTR context, DWORD line, DWORD_PTR arg);

    device::PartLink<GpioBank> bank_;
    BusMonitor& bus_;
    std::atomic<bool> refuseTable_{false};
    std::atomic<uint32_t> clearedEntries_{0};  // bit n: position n left empty
    std::atomic<size_t> openHandles_{0};
};

}  // namespace sim::board
