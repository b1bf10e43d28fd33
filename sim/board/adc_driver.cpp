/*
 * Turns the backup cell's voltage into ADC codes and codes back into millivolts, through two
 * functions that clients reach by a table fetched with IoControl. Both check that the cell is
 * still linked and that the selection matches the count, then work in stack arrays, one bus
 * transaction per channel. Results are copied out only after every channel has succeeded, so a bus
 * failure midway writes nothing to the caller.
 */
#include "board/adc_driver.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "board/bus.h"
#include "board/half_away.h"

namespace sim::board {

AdcDriver::AdcDriver(BackupCell& cell, BusMonitor& bus) : cell_(cell), bus_(bus) {}

std::unique_ptr<sim::ce::DeviceHandle> AdcDriver::Open(DWORD, DWORD) {
    return device::OpenDriver<device::DriverHandle<AdcDriver>>(shared_from_this(), cell_.get() != nullptr);
}

BOOL AdcDriver::IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) {
    if (!device::StartRequest(bytesReturned, cell_.get() != nullptr)) return FALSE;
    if (code != IOCTL_GET_DIRECT_TABLE) return device::Fail(ERROR_NOT_SUPPORTED);
    // The context is this object's bare address and holds no reference, so the driver must outlive
    // every client that keeps the table.
    const DirectTable table{reinterpret_cast<DWORD_PTR>(this), &EntryReadValue, &EntryConvertToVolts};
    return device::AnswerDirectTable(bus_, BSP_ADC_GUID, refuseTable_.load(), in, inLen, out, outLen, bytesReturned,
                                     &table, sizeof table);
}

BOOL AdcDriver::ReadValue(DWORD channels, DWORD* raw, DWORD count) {
    BackupCell* cell = cell_.get();
    if (!cell) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    PerInput inputs;
    // Inputs also bounds count to 16, which keeps the loops and copies inside the fixed arrays.
    if (!Inputs(channels, count, inputs) || raw == nullptr) return device::Fail(ERROR_INVALID_PARAMETER);
    const BackupCellParams& p = cell->params();
    PerInput values;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD input = inputs[i];
        if (!bus_.Begin(input, BusKind::Read)) return device::Fail(ERROR_GEN_FAILURE);
        const double mv = input == 0 ? cell->VoltageMv() / p.dividerRatio : 0.0;
        // A 3900 mV cell gives 1300 mV behind the divider, and 1300 / 1500 * 1023 = 886.6 rounds
        // to 887.
        const double code = RoundHalfAway(mv / p.adcReferenceMv * p.adcFullScale);
        // A cell above 4500 mV saturates at 1023.
        values[i] = static_cast<DWORD>(std::clamp(code, 0.0, static_cast<double>(p.adcFullScale)));
    }
    if (!CeSafeCopyMemory(raw, values.data(), count * sizeof(DWORD))) return device::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL AdcDriver::ConvertToVolts(DWORD channels, const DWORD* raw, DWORD* mv, DWORD count) {
    BackupCell* cell = cell_.get();
    if (!cell) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    PerInput inputs;
    if (!Inputs(channels, count, inputs) || raw == nullptr || mv == nullptr)
        return device::Fail(ERROR_INVALID_PARAMETER);
    const BackupCellParams& p = cell->params();
    PerInput codes, volts;
    if (!CeSafeCopyMemory(codes.data(), raw, count * sizeof(DWORD))) return device::Fail(ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < count; ++i) {
        if (!bus_.Begin(inputs[i], BusKind::Request)) return device::Fail(ERROR_GEN_FAILURE);
        if (codes[i] > p.adcFullScale) return device::Fail(ERROR_INVALID_PARAMETER);
        // Gives the voltage at the ADC input, without undoing the divider: code 887 becomes 1301
        // mV.
        volts[i] = static_cast<DWORD>(LroundHalfAway(codes[i] * p.adcReferenceMv / p.adcFullScale));
    }
    if (!CeSafeCopyMemory(mv, volts.data(), count * sizeof(DWORD))) return device::Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL AdcDriver::EntryReadValue(DWORD_PTR context, DWORD channels, DWORD* raw, DWORD count) {
    return reinterpret_cast<AdcDriver*>(context)->ReadValue(channels, raw, count);
}

BOOL AdcDriver::EntryConvertToVolts(DWORD_PTR context, DWORD channels, const DWORD* raw, DWORD* mv, DWORD count) {
    return reinterpret_cast<AdcDriver*>(context)->ConvertToVolts(channels, raw, mv, count);
}

}  // namespace sim::board
