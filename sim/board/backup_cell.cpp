/*
 * Models the cell's voltage as an exponential curve from a stored starting point, voltage_ at
 * sinceMs_, so reading it needs no periodic update. Setters first move that starting point to the
 * present and then change the state; the helpers ending in Locked expect mutex_ to be held.
 */
#include "board/backup_cell.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "board/bus.h"
#include "board/trace.h"

namespace sim::board {

// ---------------------------------------------------------------------------------
// The cell
// ---------------------------------------------------------------------------------

BackupCell::BackupCell(Clock clock, BoardTrace& trace, BackupCellParams params)
    : clock_(std::move(clock)), trace_(trace), params_(params), voltage_(params.initialMv) {
    sinceMs_ = clock_();
}

double BackupCell::VoltageAtLocked(uint64_t t) const {
    // An earlier t counts as no elapsed time, since the unsigned subtraction would wrap to a huge
    // value.
    const double dt = t > sinceMs_ ? static_cast<double>(t - sinceMs_) : 0.0;
    const double target = chargerOn_ ? params_.chargeTargetMv : params_.restMv;
    const double tau = chargerOn_ ? params_.chargeTimeConstantMs : params_.restTimeConstantMs;
    // Charging from 3900 mV towards 4200 for one time constant leaves 4200 - 300 * 0.368, about
    // 4090 mV.
    return target + (voltage_ - target) * std::exp(-dt / tau);
}

double BackupCell::VoltageNowLocked() {
    const uint64_t now = clock_();
    if (!nowKept_ || nowMs_ != now) {
        nowMv_ = VoltageAtLocked(now);
        nowMs_ = now;
        nowKept_ = true;
    }
    return nowMv_;
}

void BackupCell::SyncLocked() {
    const uint64_t now = clock_();
    voltage_ = VoltageAtLocked(now);
    sinceMs_ = now;
    nowKept_ = false;
}

double BackupCell::VoltageMv() {
    std::lock_guard lock(mutex_);
    return present_ ? VoltageNowLocked() : 0.0;
}

bool BackupCell::Charging() {
    std::lock_guard lock(mutex_);
    return present_ && chargerOn_ && VoltageNowLocked() < params_.chargedMv;
}

bool BackupCell::ChargerOn() const {
    std::lock_guard lock(mutex_);
    return chargerOn_;
}

bool BackupCell::Present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

void BackupCell::SetChargerOn(bool on) {
    {
        std::lock_guard lock(mutex_);
        if (on == chargerOn_) return;
        // Must precede the switch, or the time already elapsed would be computed with the new
        // target.
        SyncLocked();
        chargerOn_ = on;
    }
    trace_.Add("backup", on ? "charger on" : "charger off");
}

void BackupCell::SetVoltage(double mv) {
    std::lock_guard lock(mutex_);
    SyncLocked();
    voltage_ = mv;
}

void BackupCell::SetPresent(bool present) {
    {
        std::lock_guard lock(mutex_);
        // The curve ignores present_, so a removed cell keeps drifting while VoltageMv reports 0.
        SyncLocked();
        present_ = present;
    }
    trace_.Add("backup", present ? "cell inserted" : "cell removed");
}

}  // namespace sim::board
