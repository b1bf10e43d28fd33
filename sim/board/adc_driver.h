// "ADC1:", the companion chip's ADC driver, which measures the backup cell (BackupCell, backup_cell.h).
//
// AdcDriver is "ADC1:": the direct-call table {context, MADCReadValue,
// MADCConvertToVolts} (there is no request interface besides the table request). A
// channel selection is a mask of the 16 ADC inputs; raw values come back in channel
// order, one per selected channel, and the count must match. Input 0 (selection 1) is
// the backup cell behind the divide-by-3 divider; the other inputs are not connected
// and read 0. Raw values are 10-bit codes against the 1.5 V reference. Each channel
// converted is one Read transaction and each conversion to volts one Request
// transaction on the bus monitor (register = input number).
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <array>
#include <atomic>
#include <bit>
#include <memory>

#include "board/backup_cell.h"
#include "board/device_util.h"
#include "ce/devices.h"
#include <vector>

namespace sim::board {

class BusMonitor;

class AdcDriver final : public sim::ce::StreamDevice, public std::enable_shared_from_this<AdcDriver> {
public:
    static constexpr const char16_t* kDeviceName = u"ADC1:";
    static constexpr DWORD kInputs = 16;

    struct DirectTable {
        DWORD_PTR context;
        PFN_MADC_READ_VALUE readValue;
        PFN_MADC_CONVERT_TO_VOLTS convertToVolts;
    };
    static_assert(sizeof(DirectTable) == 3 * sizeof(DWORD_PTR), "three words");

    AdcDriver(BackupCell& cell, BusMonitor& bus);
    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD access, DWORD share) override;

    void RefuseDirectTable(bool refuse) { refuseTable_.store(refuse); }
    void Detach() { cell_.Detach(); }
    size_t OpenHandles() const { return openHandles_.load(); }

    BOOL ReadValue(DWORD channels, DWORD* raw, DWORD count);
    BOOL ConvertToVolts(DWORD channels, const DWORD* raw, DWORD* mv, DWORD count);

private:
    friend class device::DriverHandle<AdcDriver>;
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned);
    // At most one value per input: the buffers of a request live on the stack, and only
    // their first `count` entries are used (and set).
    using PerInput = std::array<DWORD, kInputs>;
    // The selected inputs in order (the first `count` of `inputs`); false when the
    // selection or the count is wrong.
    static bool Inputs(DWORD channels, DWORD count, PerInput& inputs) {
        if (channels == 0 || channels >= (1u << kInputs)) return false;
        // The set bits from the lowest up: at most kInputs of them.
        DWORD n = 0;
        for (DWORD bits = channels; bits != 0; bits &= bits - 1)
            inputs[n++] = static_cast<DWORD>(std::countr_zero(bits));
        return n == count;
    }

    static BOOL EntryReadValue(DWORD_PTR context, DWORD channels, DWORD* raw, DWORD count);
    static BOOL EntryConvertToVolts(DWORD_PTR context, DWORD channels, const DWORD* raw, DWORD* mv, DWORD count);

    device::PartLink<BackupCell> cell_;
    BusMonitor& bus_;
    std::atomic<bool> refuseTable_{false};
    std::atomic<size_t> openHandles_{0};
};

}  // namespace sim::board
