// The backup cell; the ADC that measures it, "ADC1:", is AdcDriver (adc_driver.h).
//
// BackupCell: a small rechargeable lithium cell. Its voltage is a function of virtual
// time: while its charger is on (GPIO 186 high) it rises towards the charge target,
// otherwise it sags slowly towards its rest voltage, both exponentially (time constants
// in BackupCellParams); it is brought up to date whenever it is read and before each
// switch of the charger. GPIO 167 reads non-zero while the cell charges, that is with
// the charger on and the cell below its charged voltage.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board_clock.h"
#include "board/board_lock.h"
#include "board/board_config.h"
#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class BoardTrace;
class BusMonitor;

class BackupCell {
public:
    using Clock = BoardClock;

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
    // VoltageAtLocked(now), kept for the instant: the charge-status line and the ADC
    // look at the same instant one after the other. Every change of the cell's state
    // syncs first (SyncLocked), which drops what was kept.
    double VoltageNowLocked();
    void SyncLocked();

    const Clock clock_;
    BoardTrace& trace_;
    const BackupCellParams params_;
    mutable BoardMutex mutex_;
    uint64_t sinceMs_ = 0;  // voltage_ holds at sinceMs_
    double voltage_;
    bool chargerOn_ = false;
    bool present_ = true;
    bool nowKept_ = false;
    uint64_t nowMs_ = 0;
    double nowMv_ = 0.0;
};

}  // namespace sim::board
