// Every setting and default of the simulated handheld's power side in one place: the
// charger, the backup cell, the USB port, the low-battery comparator, the line levels
// at power-on and the state the board boots into. The pack and the gauge keep their
// own defaults beside their models (PackParams in pack.h, GaugeConfig in bq27541.h);
// BoardConfig gathers them all, so that one value describes a whole board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "board/bq27541.h"
#include "board/pack.h"

namespace sim::board {

// Temperature bands of the charger's thermistor input (register 7, TS_FAULT).
enum class TsBand : uint8_t {
    Normal = 0,     // TCOOL .. TWARM
    ColdOrHot = 1,  // below TCOLD or above THOT: charging suspended
    Cool = 2,       // TCOLD .. TCOOL: charge current halved
    Warm = 3,       // TWARM .. THOT: regulation voltage 140 mV lower
};

// The bq24160 charger model.
struct ChargerParams {
    // Thermistor band limits, 0.1 K. The family's usual thresholds with the pack's
    // thermistor network: 0 degC, 10 degC, 45 degC, 60 degC.
    uint32_t tColdDeciK = 2732;
    uint32_t tCoolDeciK = 2832;
    uint32_t tWarmDeciK = 3182;
    uint32_t tHotDeciK = 3332;
    double warmVoltageDropMv = 140.0;
    // Register values after power-up and after a register reset: no source preference,
    // USB limit 100 mA with STAT and termination on and charging enabled; 3.60 V
    // regulation with the IN limit at 1.5 A; 1000 mA fast charge, 150 mA termination;
    // lowest DPM thresholds; 6-hour safety timer with the thermistor watched.
    uint8_t resetControl = 0x0C;
    uint8_t resetVoltage = 0x14;
    uint8_t resetCurrent = 0x32;
    uint8_t resetDpm = 0x00;
    uint8_t resetSafety = 0x28;
    // The board's start-up software programs the regulation voltage before the system
    // runs (4.20 V, IN limit 1.5 A), so that a pack above the chip's 3.60 V default is
    // charged rather than found done; a register reset or a watchdog expiry goes back
    // to the chip's default. Empty: the chip keeps its power-up value.
    std::optional<uint8_t> bootVoltage = 0x8C;
    // Register 4: vendor 010, part number 01, revision 010.
    uint8_t partRevision = 0x4A;
    // The 32-second host-mode watchdog: when on, a host that writes a register and then
    // does not write TMR_RST within the period sees the chip fall back to its defaults
    // with FAULT 011. Off by default: the battery driver never writes register 0.
    bool watchdog = false;
    uint32_t watchdogMs = 32000;
    // The chip's own fast-charge safety timer (register 7 TMR, TMR2X). Off by default:
    // the battery driver writes register 7 = 0x08, which selects the 27-minute limit and
    // would end every charge early on a chip that enforces it; the driver supervises
    // charging time itself.
    bool safetyTimer = false;
};

// The backup cell behind the companion chip's ADC.
struct BackupCellParams {
    double initialMv = 3900.0;
    // Charging (GPIO 186 high) pulls the cell towards chargeTargetMv with this time
    // constant; GPIO 167 reads non-zero while the cell is below chargedMv.
    double chargeTargetMv = 4200.0;
    double chargeTimeConstantMs = 3600.0 * 1000.0;
    double chargedMv = 4150.0;
    // Not charging, the cell sags towards restMv with this (long) time constant.
    double restMv = 3000.0;
    double restTimeConstantMs = 400.0 * 3600.0 * 1000.0;
    // The ADC: 10 bits against a 1.5 V reference, behind a divide-by-3 divider.
    double adcReferenceMv = 1500.0;
    uint32_t adcFullScale = 1023;
    double dividerRatio = 3.0;
};

// The USB port.
struct UsbParams {
    // A PC host resets the bus as soon as the handheld soft-connects and finishes
    // enumeration this long after; the function driver reports the reset and then the
    // connection through the notification event.
    uint32_t enumerationMs = 200;
    // The registry value that names the notification event.
    const char16_t* notifyKey = u"Drivers\\BuiltIn\\MUSBOTG\\USBFN";
    const char16_t* notifyValue = u"USBChargerNotify";
};

// The low-main-battery comparator on GPIO 140.
struct ComparatorParams {
    // The comparator trips when the pack's terminal voltage falls below tripMv and
    // releases above tripMv + hysteresisMv (unless forced by the controller).
    double tripMv = 3400.0;
    double hysteresisMv = 100.0;
};

// The board's supply from the pack.
struct SupplyParams {
    // The pack is published as empty at 3.3 V (the first point of its curve,
    // PackParams::ocvCurve): it is not to be discharged below that, and its protection
    // stops the current once it is empty. The board browns out when, with no adapter or
    // USB source feeding the system, the pack's terminal voltage under load falls below
    // this, or the empty pack's protection has cut the load off. The low-battery
    // comparator (ComparatorParams::tripMv, 3.4 V) trips before it.
    double cutoffMv = 3300.0;
};

// How the USB port is used at boot and later.
enum class UsbAttachment : uint8_t {
    None,
    Pc,           // a PC host: VBUS, then bus reset and enumeration
    DumbCharger,  // VBUS from a supply that is no host, data lines open (a bare 5 V
                  // supply, or a PC cable whose host has not started talking)
    UsbCharger,   // a dedicated USB charger: VBUS, D+ shorted to D-, no host ever talks
    HostCable,    // a host (OTG) cable with no device detected on it yet
    HostDevice,   // a host cable with a USB device on it: the handheld is the host
};

// What the handheld spends on behalf of its battery driver, for the simulator's power
// accounting (nothing in the board's behaviour depends on it). Currents are drawn from
// the pack at its terminals. An OMAP3-class processor with a companion power chip:
struct PowerModel {
    // The processor running (OPP at its lowest step, memory in self-refresh off) and in
    // its retention sleep between wake-ups.
    double cpuAwakeMa = 120.0;
    double cpuAsleepMa = 3.0;
    // How long one wake-up of a thread keeps the processor out of sleep: the exit
    // latency from retention, the scheduler and the thread's own few hundred
    // instructions, and the way back in.
    double wakeAwakeUs = 400.0;
    // How long one bus transaction keeps the processor awake, per bus: a register
    // transfer at 400 kHz on I2C (the charger) and on the companion chip's I2C (TWL);
    // a command and a data byte at 190 us a bit plus the break on HDQ (the gauge); one
    // conversion of the companion chip's ADC with its request; a GPIO request is a few
    // register accesses in the GPIO driver.
    double i2cTransactionUs = 100.0;
    double hdqTransactionUs = 3300.0;
    double twlTransactionUs = 100.0;
    double adcTransactionUs = 500.0;
    double gpioTransactionUs = 5.0;
    // Each LED lit (a blinking one is lit half the time): the charge LED and its
    // neighbours behind their series resistors.
    double ledMa = 5.0;
    // A raised processor speed floor keeps the core at a higher voltage step: more
    // leakage in every idle moment and a faster clock in the awake ones. The extra
    // draw, averaged over a mostly idle handheld, while it is held above the lowest level.
    double speedFloorExtraMa = 3.0;
    // The host port's 5 V supply for a device on it (100 mA at 5 V through the boost
    // converter, about 85 % efficient, from a pack near 3.7 V).
    double hostPortPackMa = 160.0;
};

struct BoardConfig {
    PackParams pack;
    GaugeConfig gauge;
    ChargerParams charger;
    BackupCellParams backup;
    UsbParams usb;
    ComparatorParams comparator;
    SupplyParams supply;
    PowerModel power;

    // Board software's shared fields.
    uint32_t boardRevision = 3;  // revisions 3-7: the low-battery line reads 1 when fine
    bool bootCompleted = true;   // dwBootStatus bit 0x80
    uint32_t pressEnterBeforeSuspend = 0;

    // While the handheld is suspended nobody reads the board, so the lines that change
    // with time alone (STAT at the end of a charge, the low-battery comparator) are
    // sampled this often, and their edges wake the system like any wake source.
    uint32_t suspendSampleMs = 10000;

    // What is attached at boot.
    bool packInserted = true;
    bool adapterPlugged = false;
    UsbAttachment usbAttached = UsbAttachment::None;
    bool doorOpen = false;

    // Board drivers that refuse IOCTL_GET_DIRECT_TABLE from the start, so that their
    // clients take the request or file interface.
    bool gpioRefusesTable = false;
    bool twlRefusesTable = false;
    bool adcRefusesTable = false;
    bool hdqRefusesTable = false;

    // A registry file (REGEDIT4 text) loaded at boot; empty: the registry is left as it
    // is. Handheld::DefaultRegistryFile() finds config/default.reg.
    std::filesystem::path registryFile;
};

}  // namespace sim::board
