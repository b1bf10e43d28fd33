// The simulated handheld's board as one object: it owns every board part (the pack and
// its gauge, the charger, the companion chip, the GPIO lines, the backup cell, the USB
// port, the shared memory areas), registers the board drivers ("GIO1:", "TWL1:",
// "HDQ1:", "ADC1:", "EHC1:", "PXY1:") and libraries ("ceddk.dll", "\Windows\DrvDll.dll",
// "RTC.dll", "Tarn_DeviceApi.dll") with the running System at construction and removes
// them at destruction, and is the controller's handle on the board: plug and unplug
// sources, open the door, drop the comparator, take out the pack, inject faults, and
// read back what the board shows.
//
// Construct it on the controller thread after the System and destroy it before the
// System; its controller calls are made from the controller thread too. Unload the
// drivers that use the board before destroying it: board drivers still open afterwards
// fail every call with ERROR_DEVICE_NOT_CONNECTED.
//
// Wiring the Handheld does between the parts:
//  - sources -> charger inputs (IN, USB VBUS), TWL hardware conditions (with the power
//    interrupt), GPIO 173 (host device), GPIO 107 (door);
//  - GPIO 38 (charger disable pin), GPIO 186 (backup charger), GPIO 141 and "EHC1:"
//    (host-port 5 V supply, low = on) -> the parts they drive;
//  - the charger's STAT pin -> GPIO 42 (with a short pulse on a new fault), the
//    comparator -> GPIO 140 (polarity by the board revision in the driver-globals
//    area: revisions 0-2 read 0 when the battery is fine, 3-7 read 1), the backup
//    charge status -> GPIO 167;
//  - an edge on a wake-enabled GPIO line or a wake-flagged TWL interrupt during a
//    suspend -> the power manager's wake request.
// Lines computed from virtual time (STAT at the end of a charge, the comparator as the
// pack drains) are brought up to date whenever a driver reads them, after every
// controller call, and every BoardConfig::suspendSampleMs while the handheld is
// suspended (so a charge that ends during a suspend wakes it through GPIO 42 when that
// line is a wake source); Refresh() does it on demand.
#pragma once

#include <ceapi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "board/board_config.h"
#include "board/bq24160.h"
#include "board/gpio.h"
#include "board/gpio_driver.h"
#include "board/power_sources.h"

namespace sim::ce {
class System;
struct LedState;
}  // namespace sim::ce

namespace sim::board {

class AdcDriver;
class BackupCell;
class BatteryPack;
class BoardLibraries;
class BoardMemory;
class BoardTimer;
class BoardTrace;
class Bq27541;
class BusMonitor;
class CeddkLibrary;
class HdqDriver;
class I2cBus;
class PowerProxy;
class Twl;
class TwlDriver;
class UsbHostController;
template <class Part>
class RequestDevice;

enum class BoardBus { I2c, Hdq, Twl, Adc, Gpio };

// Faults the controller can inject, each visible where the driver looks: a charger
// register bit (supply and battery states, temperature band, fault code), a line level
// (STAT) or a failed transaction (bus faults go through bus()).
enum class ChargerFault {
    ThermalShutdown,
    InOverVoltage,
    InWeakSource,
    InUnderVoltage,
    UsbOverVoltage,
    UsbWeakSource,
    UsbUnderVoltage,
    BatteryOverVoltage,
    BatteryAbsent,
    TemperatureColdOrHot,
    TemperatureCool,
    TemperatureWarm,
};

class Handheld final : private GpioSampler {
public:
    explicit Handheld(BoardConfig config = {});
    ~Handheld();
    Handheld(const Handheld&) = delete;
    Handheld& operator=(const Handheld&) = delete;

    // config/default.reg of the source tree: $BATTSIM_CONFIG_DIR/default.reg when that
    // is set, else the first config/default.reg found from the program's folder upwards,
    // else the one of the source tree the board was built from. Empty when there is none.
    static std::filesystem::path DefaultRegistryFile();

    const BoardConfig& config() const { return config_; }
    sim::ce::System& system() { return system_; }

    // ---- Parts -----------------------------------------------------------------------
    BoardTrace& trace() { return *trace_; }
    BoardMemory& memory() { return *memory_; }
    BatteryPack& pack() { return *pack_; }
    Bq27541& gauge() { return *gauge_; }
    Bq24160& charger() { return *charger_; }
    Twl& twl() { return *twl_; }
    GpioBank& gpio() { return *gpio_; }
    BackupCell& backup() { return *backup_; }
    UsbFunction& usbFunction() { return *usbFunction_; }
    UsbHostController& usbHost() { return *usbHost_; }
    PowerProxy& proxy() { return *proxy_; }
    BoardLibraries& libraries() { return *libraries_; }
    LowBatteryComparator& comparator() { return comparator_; }
    PowerSources& sources() { return sources_; }
    BusMonitor& bus(BoardBus which);
    GpioDriver& gpioDriver() { return *gpioDriver_; }
    TwlDriver& twlDriver() { return *twlDriver_; }
    AdcDriver& adcDriver() { return *adcDriver_; }
    HdqDriver& hdqDriver() { return *hdqDriver_; }

    // ---- Power sources ---------------------------------------------------------------
    // The adapter's supply state (as injected) stays with the adapter across plugging;
    // giving one here sets it.
    void PlugAdapter(std::optional<SupplyState> state = std::nullopt);
    void UnplugAdapter();
    // A PC host on the USB port: VBUS, then the function's soft-connect, bus reset and
    // (after the enumeration time) connection events.
    void ConnectPc();
    void ConnectDumbCharger();
    // A dedicated USB charger: VBUS with the data lines shorted, and no host.
    void ConnectUsbCharger();
    // A host cable with a USB device on it: GPIO 173 low, TWL host-cable bit.
    void AttachHostDevice();
    // A host cable alone: the TWL host-cable bit, GPIO 173 high.
    void AttachHostCable();
    void DisconnectUsb();
    void SuspendUsbBus();
    void ResumeUsbBus();
    // The supply state of VBUS from a PC or charger (kept across connections).
    void SetVbusState(SupplyState state);
    void OpenDoor();
    void CloseDoor();
    // Forces the low-main-battery comparator low (true) or fine (false); nullopt gives
    // it back to the pack's voltage.
    void ForceLowBattery(std::optional<bool> low);

    // ---- The pack --------------------------------------------------------------------
    void RemovePack();
    void InsertPack();
    void ReplacePack(const PackParams& pack, const GaugeConfig& gauge);
    void SetCharge(double socPercent);
    void SetLoad(double loadMa);
    void SetLoad(LoadLevel level);
    void SetLoadProfile(std::vector<LoadStep> steps, bool repeat);
    void SetPackTemperature(uint32_t deciK);
    // Takes the gauge off the HDQ bus (every transaction fails) or puts it back.
    void DetachGauge();
    void AttachGauge();

    // ---- Real-time clock ----------------------------------------------------------------
    // RtcGetSystemTimeSeconds answers from the kernel's clock; set it or make it jump.
    void SetRtcSeconds(uint32_t seconds);
    void JumpRtc(int64_t seconds);

    // ---- Faults ----------------------------------------------------------------------
    void InjectFault(ChargerFault fault, bool active = true);
    void ClearChargerFaults();

    // ---- Observation -----------------------------------------------------------------
    std::optional<sim::ce::LedState> Led(UINT ledNum) const;
    // A charger register as the bus reads it (not counted as a transaction).
    uint8_t ChargerRegister(uint8_t reg);
    // Every charger register at once, as ChargerRegister would give each.
    std::array<uint8_t, bq24160::kRegisterCount> ChargerRegisters();
    uint32_t Line(DWORD line);  // after bringing board-driven inputs up to date
    bool HostSupplyOn() const;
    // Brings every board-driven GPIO input up to date (edges interrupt as usual).
    void Refresh();

    // ---- Supply --------------------------------------------------------------------
    // Whether the handheld has power, brought up to date: it browns out when, running
    // (not suspended: asleep, the backup cell holds its memory) with no usable adapter or
    // USB source, the pack's terminal voltage under load falls below
    // BoardConfig::supply.cutoffMv or the empty pack's protection has cut the load off
    // (the system then draws nothing); it stays off until
    // an adapter or a USB source brings power back (the system load is then given back).
    // The controller polls this; what runs on the handheld is the controller's to stop
    // and to boot again.
    bool UpdatePower();
    bool Powered() const { return powered_.load(); }
    uint64_t PowerLosses() const { return powerLosses_.load(); }

private:
    uint64_t Now() const;
    // Drives the input level of a line the board computes (GpioSampler).
    void SampleLine(DWORD line) override;
    // The low-battery comparator's verdict now (what GPIO 140 shows): from the span the
    // comparator keeps when it settles it, else from the pack.
    bool SampleComparator();
    bool SampleComparatorFromPack(uint64_t packGeneration, uint64_t now);
    void Propagate();  // sources -> charger, TWL, lines
    void UpdateHostSupply();
    void Wake(const char* why);

    BoardConfig config_;
    sim::ce::System& system_;

    std::unique_ptr<BoardTrace> trace_;
    std::unique_ptr<BoardMemory> memory_;
    std::unique_ptr<BoardTimer> timer_;
    std::unique_ptr<BusMonitor> i2cBus_, hdqBus_, twlBus_, adcBus_, gpioBus_;
    std::unique_ptr<BatteryPack> pack_;
    std::unique_ptr<Bq27541> gauge_;
    std::unique_ptr<Bq24160> charger_;
    std::unique_ptr<Twl> twl_;
    std::unique_ptr<GpioBank> gpio_;
    std::unique_ptr<BackupCell> backup_;
    std::unique_ptr<UsbFunction> usbFunction_;
    std::unique_ptr<UsbHostController> usbHost_;
    std::unique_ptr<PowerProxy> proxy_;
    std::unique_ptr<I2cBus> i2c_;
    PowerSources sources_;
    LowBatteryComparator comparator_;

    std::shared_ptr<GpioDriver> gpioDriver_;
    std::shared_ptr<TwlDriver> twlDriver_;
    std::shared_ptr<AdcDriver> adcDriver_;
    std::shared_ptr<HdqDriver> hdqDriver_;
    std::shared_ptr<RequestDevice<UsbHostController>> usbHostDriver_;
    std::shared_ptr<RequestDevice<PowerProxy>> proxyDriver_;
    std::unique_ptr<CeddkLibrary> ceddk_;
    std::unique_ptr<BoardLibraries> libraries_;

    std::atomic<bool> hostSupplyGpio_{false};  // GPIO 141 driven low
    std::atomic<bool> hostSupplyOn_{false};
    std::atomic<bool> powered_{true};
    std::atomic<uint64_t> powerLosses_{0};
    double loadBeforeLossMa_ = 0.0;
};

}  // namespace sim::board
