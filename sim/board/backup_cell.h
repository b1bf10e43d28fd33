// The backup cell and the companion chip's ADC "ADC1:" that measures it.
//
// BackupCell: a small rechargeable lithium cell. Its voltage is a function of virtual
// time: while its charger is on (GPIO 186 high) it rises towards the charge target,
// otherwise it sags slowly towards its rest voltage, both exponentially (time constants
// in BackupCellParams); it is brought up to date whenever it is read and before each
// switch of the charger. GPIO 167 reads non-zero while the cell charges, that is with
// the charger on and the cell below its charged voltage.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board_config.h"
#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class BoardTrace;
class BusMonitor;

class BackupCell {
public:
    using Clock = std::function<uint64_t()>;

    BackupCell(Clock clock, BoardTrace& trace, BackupCellParams params = {});
    BackupCell(const BackupCell&) = delete;
    BackupCell& operator=(const BackupCell&) = delete;

    const BackupCellParams& params() const { return params_; }

    double VoltageMv();  // 0 when the cell is out
    bool Charging();     // the charge-status line (GPIO 167)
    bool ChargerOn() const;
    bool Present() const;

    void SetChargerOn(bool on);  // GPIO 186
    void SetVoltage(double mv);
    void SetPresent(bool present);

private:
    double VoltageAtLocked(uint64_t t) const;
    void SyncLocked();

    const Clock clock_;
    BoardTrace& trace_;
    const BackupCellParams params_;
    mutable std::mutex mutex_;
    uint64_t sinceMs_ = 0;  // voltage_ holds at sinceMs_
    double voltage_;
    bool chargerOn_ = false;
    bool present_ = true;
};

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
    class Handle;
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned);
    // The selected inputs in order; false when the selection or the count is wrong.
    static bool Inputs(DWORD channels, DWORD count, std::vector<DWORD>& inputs);

    static BOOL EntryReadValue(DWORD_PTR context, DWORD channels, DWORD* raw, DWORD count);
    static BOOL EntryConvertToVolts(DWORD_PTR context, DWORD channels, const DWORD* raw, DWORD* mv, DWORD count);

    device::PartLink<BackupCell> cell_;
    BusMonitor& bus_;
    std::atomic<bool> refuseTable_{false};
    std::atomic<size_t> openHandles_{0};
};

}  // namespace sim::board
