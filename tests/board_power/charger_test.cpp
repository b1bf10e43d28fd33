// The bq24160 charger through the CEDDK I2C client, as the charger control reaches it:
// the bus connection, the registers and their fields, charging from each input, the
// injected faults, a whole charge on the wall adapter and the discharge after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board/bq27541.h"
#include "board/bus.h"
#include "board/pack.h"
#include "board/trace.h"
#include "board_fixture.h"

namespace sim::board {
namespace {

using namespace testing;

TEST(CeddkI2c, ConnectionsAndTransfers) {
    Board b;
    struct IdCase {
        DWORD base, id;
    };
    for (auto c : {IdCase{0x48070000, 1}, IdCase{0x48072000, 2}, IdCase{0x48060000, 3}, IdCase{0x12345678, 0}})
        EXPECT_EQ(I2CGetDeviceIdFromMembase(c.base), c.id) << std::hex << c.base;
    EXPECT_EQ(I2COpen(0), nullptr);
    EXPECT_EQ(I2COpen(4), nullptr);

    ChargerBus chg;
    ASSERT_NE(chg.get(), nullptr);
    BYTE regs[8] = {};
    EXPECT_EQ(I2CRead(chg.get(), 0, regs, 8), 8u);  // one transfer over consecutive registers
    EXPECT_EQ(regs[4], 0x4A);
    EXPECT_EQ(regs[2], 0x0C);
    EXPECT_EQ(b.hh().bus(BoardBus::I2c).Count(0, BusKind::Read), 1u);
    EXPECT_FALSE(chg.Read(8));  // no register 8
    // More than a one-byte sub-address reaches is refused before anything is transferred.
    const uint64_t before = b.hh().bus(BoardBus::I2c).Total();
    for (const DWORD count : {0x101u, 0xFFFFFFFFu}) {
        SetLastError(0);
        EXPECT_EQ(I2CRead(chg.get(), 0, regs, count), 0u) << count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
        EXPECT_EQ(I2CWrite(chg.get(), 0, regs, count), 0u) << count;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << count;
    }
    EXPECT_EQ(b.hh().bus(BoardBus::I2c).Total(), before);

    // Sub-address mode 0 continues at the register addressed last.
    EXPECT_TRUE(chg.Read(3));
    ASSERT_TRUE(I2CSetSubAddressMode(chg.get(), I2C_SUBADDRESS_MODE_0));
    BYTE v = 0;
    EXPECT_EQ(I2CRead(chg.get(), 0x77, &v, 1), 1u);
    EXPECT_EQ(v, 0x4A);  // register 4
    // The charger takes one register byte: 16-bit sub-addresses do not reach it.
    ASSERT_TRUE(I2CSetSubAddressMode(chg.get(), I2C_SUBADDRESS_MODE_16));
    EXPECT_EQ(I2CRead(chg.get(), 2, &v, 1), 0u);
    ASSERT_TRUE(I2CSetSubAddressMode(chg.get(), I2C_SUBADDRESS_MODE_8));

    // Nobody at another address, nothing on another controller.
    HANDLE other = I2COpen(1);
    ASSERT_NE(other, nullptr);
    I2CSetSlaveAddress(other, BQ2416X_I2C_ADDRESS);
    I2CSetSubAddressMode(other, I2C_SUBADDRESS_MODE_8);
    EXPECT_EQ(I2CRead(other, 0, &v, 1), 0u);
    I2CSetSlaveAddress(chg.get(), 0x6A);
    EXPECT_EQ(I2CRead(chg.get(), 0, &v, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    I2CSetSlaveAddress(chg.get(), BQ2416X_I2C_ADDRESS);
    I2CClose(other);
    EXPECT_EQ(I2CRead(other, 0, &v, 1), 0u);  // closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(I2CSetSlaveAddress(other, BQ2416X_I2C_ADDRESS));

    // Bus faults.
    BusMonitor& bus = b.hh().bus(BoardBus::I2c);
    bus.faults().FailNext(1);
    EXPECT_FALSE(chg.Read(0));
    EXPECT_TRUE(chg.Read(0));
    bus.faults().FailNext(1);
    EXPECT_FALSE(chg.Write(2, 0x0E));
    EXPECT_EQ(chg.R(2), 0x0C);  // the failed write changed nothing
    bus.SetPresent(false);
    EXPECT_FALSE(chg.Read(1));
    bus.ClearFaults();
    bus.faults().FailAtRate(1.0, 7);
    EXPECT_FALSE(chg.Read(1));
    bus.ClearFaults();
    EXPECT_TRUE(chg.Read(1));
}

TEST(Bq24160, RegisterFieldsAndDefaults) {
    Board b;
    ChargerBus chg;
    // Power-up values (no source, pack at 25 degC), with the regulation voltage the
    // board's start-up software programs.
    const BYTE defaults[8] = {0x00, 0x00, 0x0C, 0x14, 0x4A, 0x32, 0x00, 0x28};
    for (DWORD r = 0; r < 8; ++r) EXPECT_EQ(chg.R(r), r == 3 ? 0x8C : defaults[r]) << r;

    struct Case {
        DWORD reg;
        BYTE written, read;
    };
    const Case cases[] = {
        {0, 0xFF, 0x08},  // TMR_RST reads 0, STAT and FAULT come from the chip; SUPPLY_SEL sticks
        {1, 0xFF, 0x09},  // OTG_LOCK and EN_NOBATOP stick; the states come from the chip
        {2, 0x7F, 0x7F},
        {3, 0x8E, 0x8E},
        {4, 0x00, 0x4A},  // read only
        {5, 0x52, 0x52},
        {6, 0xFF, 0x3F},  // MINSYS and DPM status come from the chip
        {7, 0xFF, 0xE9},  // TS_FAULT comes from the chip; bit 4 is not there
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(chg.Write(c.reg, c.written)) << c.reg;
        EXPECT_EQ(chg.R(c.reg), c.read) << c.reg;
    }
    // RESET restores every default and reads back 0.
    ASSERT_TRUE(chg.Write(2, 0x80));
    for (DWORD r = 0; r < 8; ++r) EXPECT_EQ(chg.R(r), defaults[r]) << r;
    EXPECT_EQ(b.hh().charger().Writes().size(), 9u);

    // Each write shows in the trace as the register in decimal and the value in hex.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        char text[32];
        std::snprintf(text, sizeof text, "reg %u <- 0x%02X", static_cast<unsigned>(c.reg), c.written);
        expected.emplace_back(text);
    }
    expected.emplace_back("reg 2 <- 0x80 (register reset)");
    std::vector<std::string> shown;
    for (const auto& e : b.hh().trace().EventsFrom("charger"))
        if (e.text.rfind("reg ", 0) == 0) shown.push_back(e.text);
    EXPECT_EQ(shown, expected);
}

TEST(Bq24160, ChargingFollowsTheControlRegistersAndTheInputs) {
    struct Case {
        const char* what;
        bool adapter, pc;
        std::vector<std::pair<DWORD, BYTE>> writes;
        double loadMa;
        uint8_t stat;  // register 0 STAT field
        bool statPinLow;
        double packMa;  // + into the pack
        bool dpm;
    };
    const Case cases[] = {
        {"no source", false, false, {}, 30, 0, false, -30, false},
        {"adapter, boot settings", true, false, {}, 30, 3, true, 1000, false},
        {"adapter, reset to 3.60 V: the pack is above it", true, false, {{2, 0x80}}, 30, 5, false, 0, false},
        {"adapter, charging disabled", true, false, {{2, 0x0E}}, 30, 1, false, 0, false},
        {"adapter, high impedance", true, false, {{2, 0x0D}}, 30, 1, false, -30, false},
        {"adapter, STAT output off", true, false, {{2, 0x04}, {3, 0x8C}}, 30, 3, false, 1000, false},
        {"adapter, AC mode", true, false, {{2, 0x0C}, {5, 0x52}, {3, 0x8E}}, 30, 3, true, 1300, false},
        {"adapter, 1.5 A input limit, busy", true, false, {{5, 0x52}, {3, 0x8C}}, 300, 3, true, 1200, true},
        {"PC, 500 mA", false, true, {{2, 0x2C}, {5, 0x38}, {3, 0x8C}}, 30, 4, true, 470, true},
        {"PC, 100 mA", false, true, {{2, 0x0C}, {5, 0x38}, {3, 0x8C}}, 30, 4, true, 70, true},
        {"PC, 100 mA, busy", false, true, {{2, 0x0C}, {5, 0x38}, {3, 0x8C}}, 300, 4, true, -200, true},
        {"PC, OTG_LOCK", false, true, {{1, 0x08}, {2, 0x2C}}, 30, 0, false, -30, false},
        {"both, IN preferred", true, true, {{2, 0x2C}, {5, 0x38}, {3, 0x8C}}, 30, 3, true, 1075, false},
        {"both, USB selected", true, true, {{0, 0x08}, {2, 0x2C}, {5, 0x38}, {3, 0x8C}}, 30, 4, true, 470, true},
        {"adapter, half current", true, false, {{5, 0x52}, {7, 0x09}, {3, 0x8C}}, 30, 3, true, 650, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig cfg;
        cfg.adapterPlugged = c.adapter;
        cfg.usbAttached = c.pc ? UsbAttachment::Pc : UsbAttachment::None;
        Board b(cfg);
        ChargerBus chg;
        b.hh().SetLoad(c.loadMa);
        for (auto [reg, v] : c.writes) ASSERT_TRUE(chg.Write(reg, v));
        EXPECT_EQ(StatField(chg.R(0)), c.stat);
        EXPECT_EQ(FaultField(chg.R(0)), 0);
        EXPECT_EQ(b.hh().Line(GPIO_NUM_CHG_STAT), c.statPinLow ? 0u : 1u);
        EXPECT_NEAR(b.hh().pack().CurrentMa(), c.packMa, 1.0);
        EXPECT_EQ((chg.R(6) & 0x40) != 0, c.dpm);
    }
}

TEST(Bq24160, InjectedFaultsShowInTheRegistersAndStopTheCharge) {
    struct Case {
        ChargerFault fault;
        bool onUsb;
        uint8_t code;    // register 0 FAULT
        BYTE reg1;       // register 1 without OTG_LOCK/EN_NOBATOP
        BYTE tsBits;     // register 7 bits 2-1
        double chargeMa; // after the fault
    };
    const Case cases[] = {
        {ChargerFault::ThermalShutdown, false, 1, 0x00, 0x00, 0},
        {ChargerFault::InOverVoltage, false, 5, 0x40, 0x00, 0},
        {ChargerFault::InWeakSource, false, 5, 0x80, 0x00, 0},
        {ChargerFault::InUnderVoltage, false, 5, 0xC0, 0x00, 0},
        {ChargerFault::UsbOverVoltage, true, 6, 0x10, 0x00, 0},
        {ChargerFault::UsbWeakSource, true, 6, 0x20, 0x00, 0},
        {ChargerFault::UsbUnderVoltage, true, 6, 0x30, 0x00, 0},
        {ChargerFault::BatteryOverVoltage, false, 7, 0x02, 0x00, 0},
        {ChargerFault::BatteryAbsent, false, 7, 0x04, 0x00, 0},
        {ChargerFault::TemperatureColdOrHot, false, 2, 0x00, 0x02, 0},
        {ChargerFault::TemperatureCool, false, 0, 0x00, 0x04, 650},  // half of 1300 mA
        {ChargerFault::TemperatureWarm, false, 0, 0x00, 0x06, 1300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        BoardConfig cfg;
        cfg.adapterPlugged = !c.onUsb;
        cfg.usbAttached = c.onUsb ? UsbAttachment::Pc : UsbAttachment::None;
        Board b(cfg);
        Handheld& hh = b.hh();
        ChargerBus chg;
        if (c.onUsb)
            chg.ProgramUsbCharging500();
        else
            chg.ProgramAcCharging();
        // The STAT line as the charger control watches it: rising edge, bound event.
        Device gio(GpioDriver::kDeviceName);
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(gio.Words(GIO_IOCTL_SET_MODE, {GPIO_NUM_CHG_STAT, 3}));
        ASSERT_TRUE(hh.gpio().BindEvent(GPIO_NUM_CHG_STAT, ev));
        ASSERT_EQ(hh.Line(GPIO_NUM_CHG_STAT), 0u);  // charging

        hh.InjectFault(c.fault);
        const BYTE r0 = chg.R(0);
        EXPECT_EQ(FaultField(r0), c.code);
        EXPECT_EQ(chg.R(1) & 0xF6, c.reg1);
        EXPECT_EQ(chg.R(7) & 0x06, c.tsBits);
        EXPECT_NEAR(hh.charger().Status().chargeMa, c.chargeMa, 1.0);
        const bool stopped = c.chargeMa == 0;
        EXPECT_EQ(StatField(r0), stopped ? 7 : 3);
        EXPECT_EQ(hh.Line(GPIO_NUM_CHG_STAT), stopped ? 1u : 0u);
        EXPECT_EQ(WaitForSingleObject(ev, 0) == WAIT_OBJECT_0, stopped);  // STAT rose

        // A source's fault stays with the source across unplugging and plugging.
        if (c.onUsb) {
            hh.DisconnectUsb();
            hh.ConnectPc();
            chg.ProgramUsbCharging500();
        } else {
            hh.UnplugAdapter();
            hh.PlugAdapter();
        }
        EXPECT_EQ(FaultField(chg.R(0)), c.code);

        // Live: the state clears with its cause and the charge resumes.
        hh.InjectFault(c.fault, false);
        EXPECT_EQ(FaultField(chg.R(0)), 0);
        EXPECT_EQ(chg.R(1) & 0xF6, 0x00);
        EXPECT_EQ(StatField(chg.R(0)), c.onUsb ? 4 : 3);
        CloseHandle(ev);
    }
}

TEST(Bq24160, AFaultWhileNotChargingPulsesTheStatLine) {
    BoardConfig cfg;
    cfg.adapterPlugged = true;
    Board b(cfg);
    ChargerBus chg;
    ASSERT_TRUE(chg.Write(2, 0x0E));  // STAT on, charging off
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(b.hh().gpio().SetMode(GPIO_NUM_CHG_STAT, 3));
    ASSERT_TRUE(b.hh().gpio().BindEvent(GPIO_NUM_CHG_STAT, ev));
    ASSERT_EQ(b.hh().Line(GPIO_NUM_CHG_STAT), 1u);
    b.hh().InjectFault(ChargerFault::ThermalShutdown);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(b.hh().Line(GPIO_NUM_CHG_STAT), 1u);
    // With the STAT output off there is no pulse.
    b.hh().ClearChargerFaults();
    ASSERT_TRUE(b.hh().gpio().Rearm(GPIO_NUM_CHG_STAT));
    ASSERT_TRUE(chg.Write(2, 0x06));
    b.hh().InjectFault(ChargerFault::ThermalShutdown);
    EXPECT_NE(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    CloseHandle(ev);
}

TEST(Bq24160, TheThermistorFollowsThePackTemperature) {
    // With no source the band still shows (a fault needs an input); the registers then
    // follow the pack's temperature and presence as they change, time passing or not.
    for (const bool adapter : {true, false}) {
        SCOPED_TRACE(adapter ? "adapter" : "no source");
        BoardConfig cfg;
        cfg.adapterPlugged = adapter;
        Board b(cfg);
        ChargerBus chg;
        chg.ProgramAcCharging();
        struct Case {
            double celsius;
            BYTE tsBits;
            uint8_t fault;
        };
        for (auto c : {Case{25, 0x00, 0}, Case{-5, 0x02, 2}, Case{5, 0x04, 0}, Case{50, 0x06, 0}, Case{65, 0x02, 2}}) {
            b.Advance(std::chrono::seconds(1));
            EXPECT_EQ(chg.R(7) & 0x06, 0x00) << c.celsius;  // back at 25 degC
            b.hh().SetPackTemperature(static_cast<uint32_t>(2731.5 + c.celsius * 10));
            EXPECT_EQ(chg.R(7) & 0x06, c.tsBits) << c.celsius;
            EXPECT_EQ(FaultField(chg.R(0)), adapter ? c.fault : 0) << c.celsius;
            b.Advance(std::chrono::seconds(1));
            EXPECT_EQ(chg.R(7) & 0x06, c.tsBits) << c.celsius;
            b.hh().SetPackTemperature(2982);
        }
        // A pack taken out shows as absent at once, and back in as there.
        EXPECT_EQ((chg.R(1) >> 1) & 0x03, 0);
        b.hh().RemovePack();
        EXPECT_EQ((chg.R(1) >> 1) & 0x03, 2);
        b.Advance(std::chrono::seconds(1));
        EXPECT_EQ((chg.R(1) >> 1) & 0x03, 2);
        b.hh().InsertPack();
        EXPECT_EQ((chg.R(1) >> 1) & 0x03, 0);
        // With TS_EN clear the charger ignores the thermistor.
        b.hh().SetPackTemperature(static_cast<uint32_t>(2731.5 - 50));
        ASSERT_TRUE(chg.Write(7, 0x00));
        EXPECT_EQ(chg.R(7) & 0x06, 0x00);
        EXPECT_EQ(StatField(chg.R(0)), adapter ? 3 : 0);
    }
}

TEST(Bq24160, AWallAdapterChargeFromTwentyPercentEndsInChargeDone) {
    BoardConfig cfg;
    cfg.pack.initialSocPercent = 20;
    cfg.adapterPlugged = true;
    Board b(cfg);
    Handheld& hh = b.hh();
    ChargerBus chg;
    chg.ProgramAcCharging();
    const auto writes = hh.charger().Writes();
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes.front().reg, 2);
    EXPECT_EQ(writes.back().reg, 3);

    // The STAT line as the charger control watches it.
    Device gio(GpioDriver::kDeviceName);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(gio.Words(GIO_IOCTL_SET_MODE, {GPIO_NUM_CHG_STAT, 3}));
    ASSERT_TRUE(hh.gpio().BindEvent(GPIO_NUM_CHG_STAT, ev));
    DWORD level = 9;
    ASSERT_TRUE(gio.Words(GIO_IOCTL_READ_LEVEL, {GPIO_NUM_CHG_STAT}, &level));
    EXPECT_EQ(level, 0u);
    EXPECT_NEAR(hh.pack().CurrentMa(), 1300, 1);

    const uint64_t start = b.now();
    const bool done = b.AdvanceUntil([&] { return (chg.R(0) & 0x70) == 0x50; }, std::chrono::hours(6));
    ASSERT_TRUE(done);
    const double hours = static_cast<double>(b.now() - start) / 3.6e6;
    EXPECT_GE(hours, 2.0);
    EXPECT_LE(hours, 4.0);
    EXPECT_EQ(FaultField(chg.R(0)), 0);
    ASSERT_TRUE(gio.Words(GIO_IOCTL_READ_LEVEL, {GPIO_NUM_CHG_STAT}, &level));
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // the rising edge interrupted
    EXPECT_NEAR(hh.pack().SocPercent(), 100.0, 0.5);
    EXPECT_NEAR(hh.pack().CurrentMa(), 0.0, 0.5);  // the adapter carries the load
    EXPECT_TRUE(hh.trace().Contains("charge done", "charger"));

    // Done lasts while the adapter stays.
    b.Advance(std::chrono::hours(2));
    EXPECT_EQ(StatField(chg.R(0)), 5);

    // Unplugged, the pack carries the system load and the gauge follows.
    hh.UnplugAdapter();
    hh.SetLoad(LoadLevel::Busy);
    b.Advance(std::chrono::minutes(30));
    EXPECT_EQ(StatField(chg.R(0)), 0);
    EXPECT_NEAR(hh.pack().CurrentMa(), -hh.pack().params().busyLoadMa, 1);
    const double soc30 = hh.pack().SocPercent();
    b.Advance(std::chrono::minutes(30));
    const double soc60 = hh.pack().SocPercent();
    EXPECT_NEAR(soc30 - soc60, 150.0 / hh.pack().FullChargeMah() * 100.0, 0.1);
    const auto current = static_cast<int16_t>(hh.gauge().StandardCommand(bq27541::kAverageCurrent));
    EXPECT_NEAR(current, -300, 15);
    EXPECT_NEAR(hh.gauge().StandardCommand(bq27541::kVoltage), hh.pack().TerminalMv(), 2);
    EXPECT_NEAR(hh.gauge().StandardCommand(bq27541::kStateOfCharge), soc60, 1);
    CloseHandle(ev);
}

// Every register at once (what the simulator reads per reading) gives the bytes a read
// of each gives, also on the first look after the watchdog expired.
TEST(Bq24160, AllRegistersAtOnceReadAsEachOnItsOwn) {
    BoardConfig cfg;
    cfg.adapterPlugged = true;
    cfg.charger.watchdog = true;
    Board b(cfg);
    ChargerBus chg;
    auto expectSame = [&](const char* what) {
        SCOPED_TRACE(what);
        const auto all = b.hh().ChargerRegisters();
        for (DWORD r = 0; r < 8; ++r) EXPECT_EQ(all[r], chg.R(r)) << r;
    };
    expectSame("boot");
    chg.ProgramAcCharging();
    expectSame("charging");
    b.Advance(45s);
    const auto expired = b.hh().ChargerRegisters();
    EXPECT_EQ(FaultField(expired[0]), 3);
    EXPECT_EQ(expired[5], 0x32);
    expectSame("watchdog expired");
    b.hh().InjectFault(ChargerFault::ThermalShutdown);
    expectSame("thermal shutdown");
}

// What the chip shows is worked out once per look at the pack: a change of the pack or
// of the charger at the same instant shows at once, in the bus's reads, in the board's
// and on the STAT line.
TEST(Bq24160, AChangeAtTheSameInstantShowsAtOnce) {
    BoardConfig cfg;
    cfg.adapterPlugged = true;
    Board b(cfg);
    ChargerBus chg;
    struct Case {
        const char* what;
        std::function<void()> change;
        bool minsys;     // register 6 bit 7
        int batstat;     // register 1 bits 2-1
        int fault;       // register 0 bits 2-0
        bool statLow;    // charging
    };
    const Case cases[] = {
        {"empty pack: the system held at its minimum", [&] { b.hh().SetCharge(0); }, true, 0, 0, true},
        {"half charge", [&] { b.hh().SetCharge(50); }, false, 0, 0, true},
        {"pack out", [&] { b.hh().RemovePack(); }, false, 2, 7, false},
        {"pack back", [&] { b.hh().InsertPack(); }, false, 0, 0, true},
        {"thermal shutdown", [&] { b.hh().InjectFault(ChargerFault::ThermalShutdown); }, false, 0, 1, false},
        {"faults cleared", [&] { b.hh().ClearChargerFaults(); }, false, 0, 0, true},
        {"charge disabled", [&] { ASSERT_TRUE(chg.Write(2, 0x0E)); }, false, 0, 0, false},
    };
    const uint64_t at = b.now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Looked at just before the change, twice, as the driver and the board do.
        for (int i = 0; i < 2; ++i) {
            (void)chg.R(6);
            (void)b.hh().ChargerRegisters();
            (void)b.hh().Line(GPIO_NUM_CHG_STAT);
        }
        c.change();
        ASSERT_EQ(b.now(), at);
        EXPECT_EQ((chg.R(6) & 0x80) != 0, c.minsys);
        EXPECT_EQ((chg.R(1) >> 1) & 3, c.batstat);
        EXPECT_EQ(chg.R(0) & 7, c.fault);
        EXPECT_EQ(b.hh().Line(GPIO_NUM_CHG_STAT) == 0, c.statLow);
        const auto all = b.hh().ChargerRegisters();
        EXPECT_EQ(all[0], chg.R(0));
        EXPECT_EQ(all[1], chg.R(1));
        EXPECT_EQ(all[6], chg.R(6));
    }
}

TEST(Bq24160, OptionalWatchdogAndSafetyTimer) {
    {
        BoardConfig cfg;
        cfg.adapterPlugged = true;
        cfg.charger.watchdog = true;
        Board b(cfg);
        ChargerBus chg;
        chg.ProgramAcCharging();
        b.Advance(20s);
        ASSERT_TRUE(chg.Write(0, 0x80));  // TMR_RST
        b.Advance(20s);
        EXPECT_EQ(chg.R(5), 0x52);  // 40 s, but reset after 20 s
        b.Advance(15s);
        EXPECT_EQ(chg.R(5), 0x32);  // back to defaults
        EXPECT_EQ(chg.R(3), 0x14);
        EXPECT_EQ(FaultField(chg.R(0)), 3);
        EXPECT_TRUE(b.hh().trace().Contains("watchdog expired"));
        ASSERT_TRUE(chg.Write(0, 0x80));
        EXPECT_EQ(FaultField(chg.R(0)), 0);
    }
    {
        BoardConfig cfg;
        cfg.adapterPlugged = true;
        cfg.pack.initialSocPercent = 10;
        cfg.charger.safetyTimer = true;
        Board b(cfg);
        ChargerBus chg;
        chg.ProgramAcCharging();  // register 7 = 0x08: the 27-minute limit
        b.Advance(std::chrono::minutes(26));
        EXPECT_EQ(StatField(chg.R(0)), 3);
        b.Advance(std::chrono::minutes(2));
        EXPECT_EQ(FaultField(chg.R(0)), 4);
        EXPECT_NEAR(b.hh().pack().CurrentMa(), 0.0, 0.5);
        ASSERT_TRUE(chg.Write(2, 0x0E));  // a new charge cycle restarts the timer
        ASSERT_TRUE(chg.Write(2, 0x0C));
        EXPECT_EQ(StatField(chg.R(0)), 3);
    }
}

}  // namespace
}  // namespace sim::board
