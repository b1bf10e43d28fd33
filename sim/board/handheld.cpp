/*
 * Builds a simulated handheld from its configuration and keeps its parts in step. Actions from
 * outside change the power sources, the pack or the injected faults, then call Propagate or
 * Refresh. Propagate hands the source state to the charger and the TWL part and then refreshes;
 * Refresh samples the board-driven GPIO inputs again. In the other direction, GPIO observers, the
 * wake handlers and the listeners of the charger and the USB host call back into this object.
 * Because parts hold references to one another and callbacks capture this object, the order of
 * construction and teardown matters.
 */
#include "board/handheld.h"

#include <cstdio>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "board/adc_driver.h"
#include "board/board_memory.h"
#include "board/board_timer.h"
#include "board/bq27541.h"
#include "board/bus.h"
#include "board/hdq_driver.h"
#include "board/i2c.h"
#include "board/libraries_board.h"
#include "board/pack.h"
#include "board/trace.h"
#include "board/twl_driver.h"
#include "board/request_driver.h"
#include "board/usb_host.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/system.h"

namespace sim::board {

namespace {

// The lines as the board's start-up software leaves them: the charger enabled (disable
// pin low), the host-port supply off (GPIO 141 high), the host PHY out of reset, the
// backup charger off, the board-driven inputs released.
const std::vector<GpioPowerOn> kPowerOn = {
    {GPIO_NUM_CHG_CTRL, GIO_MODE_OUTPUT, 0},
    {GPIO_NUM_CHG_STAT, GIO_MODE_INPUT, 1},
    {GPIO_NUM_BATT_DOOR, GIO_MODE_INPUT, 0},
    {GPIO_NUM_VBAT_nLOW1, GIO_MODE_INPUT, 1},
    {VBUS_HOST_EN, GIO_MODE_OUTPUT, 1},
    {HSUSB1_RST, GIO_MODE_OUTPUT, 1},
    {GPIO_NUM_BKBAT_CHG_STAT, GIO_MODE_INPUT, 0},
    {GPIO_NUM_LINE172, GIO_MODE_OUTPUT, 0},
    {GPIO_NUM_USBHOST_DET, GIO_MODE_INPUT, 1},
    {GPIO_NUM_BKBAT_CHG_EN, GIO_MODE_OUTPUT, 0},
};

// Used for both registering and unregistering, which must name the same device.
constexpr const char16_t* kHdqDeviceName = u"HDQ1:";

// There is no default case, so a compiler can warn when a new fault has no text. The final return
// answers values outside the enumeration.
const char* FaultName(ChargerFault f) {
    switch (f) {
        case ChargerFault::ThermalShutdown: return "thermal shutdown";
        case ChargerFault::InOverVoltage: return "IN over-voltage";
        case ChargerFault::InWeakSource: return "IN weak source";
        case ChargerFault::InUnderVoltage: return "IN under-voltage";
        case ChargerFault::UsbOverVoltage: return "USB over-voltage";
        case ChargerFault::UsbWeakSource: return "USB weak source";
        case ChargerFault::UsbUnderVoltage: return "USB under-voltage";
        case ChargerFault::BatteryOverVoltage: return "battery over-voltage";
        case ChargerFault::BatteryAbsent: return "battery absent";
        case ChargerFault::TemperatureColdOrHot: return "temperature cold or hot";
        case ChargerFault::TemperatureCool: return "temperature cool";
        case ChargerFault::TemperatureWarm: return "temperature warm";
    }
    return "?";
}

}  // namespace

// Each part is built after the ones it refers to, then the parts are wired, and the drivers are
// registered last, so a device cannot be opened on a half-built board. The members after config_
// read config_ and not the parameter, which has been moved from. Throws std::runtime_error when
// the registry file does not load.
Handheld::Handheld(BoardConfig config)
    : config_(std::move(config)),
      system_(sim::ce::System::Current()),
      sources_(config_),
      comparator_(config_.comparator) {
    sim::ce::Kernel& kernel = system_.kernel();
    // Captures the kernel by reference, so the kernel must outlive the parts that keep this
    // closure.
    auto clock = [&kernel] { return kernel.clock().NowMs(); };
    // The chips read the kernel's clock in place: every query of theirs starts with it.
    const BoardClock chipClock(kernel.clock());

    // An empty path skips loading. A failure is thrown here, before any part has been made.
    if (!config_.registryFile.empty()) {
        if (auto error = system_.registry().LoadRegFile(config_.registryFile))
            throw std::runtime_error("board registry: " + error->ToString());
    }

    trace_ = std::make_unique<BoardTrace>(clock);
    memory_ = std::make_unique<BoardMemory>();
    memory_->SetBoardRevision(config_.boardRevision);
    // Clears the boot-done bit and keeps the other status bits as BoardMemory set them.
    if (!config_.bootCompleted) memory_->SetBootStatus(memory_->BootStatus() & ~kBootStatusBootDone);
    memory_->SetPressEnterBeforeSuspend(config_.pressEnterBeforeSuspend);
    timer_ = std::make_unique<BoardTimer>(kernel);

    // The drivers and the I2C bus take these monitors by reference, so they come first.
    i2cBus_ = std::make_unique<BusMonitor>("i2c");
    hdqBus_ = std::make_unique<BusMonitor>("hdq");
    twlBus_ = std::make_unique<BusMonitor>("twl");
    adcBus_ = std::make_unique<BusMonitor>("adc");
    gpioBus_ = std::make_unique<BusMonitor>("gpio");

    pack_ = std::make_unique<BatteryPack>(chipClock, config_.pack);
    // A missing pack is a state of the BatteryPack object, not a null pointer, so the references
    // the gauge and the charger receive below are valid either way.
    if (!config_.packInserted) pack_->Remove();
    gauge_ = std::make_unique<Bq27541>(*pack_, *trace_, chipClock, config_.gauge);
    charger_ = std::make_unique<Bq24160>(*pack_, *trace_, chipClock, config_.charger);
    twl_ = std::make_unique<Twl>(clock, *trace_);
    const size_t records = system_.options().recordCapacity;  // the System's record size
    gpio_ = std::make_unique<GpioBank>(clock, *trace_, memory_.get(), records);
    backup_ = std::make_unique<BackupCell>(chipClock, *trace_, config_.backup);
    usbFunction_ = std::make_unique<UsbFunction>(*memory_, *timer_, *trace_, clock, config_.usb);
    usbHost_ = std::make_unique<UsbHostController>(clock, *trace_, records);
    proxy_ = std::make_unique<PowerProxy>(clock, *trace_, records);
    i2c_ = std::make_unique<I2cBus>(BQ2416X_I2C_BUS_BASE, *i2cBus_);

    // Wiring.
    i2c_->Attach(bq24160::kI2cAddress, *charger_);
    // Runs before the observers are attached, so these first levels do not call into them.
    gpio_->PowerOn(kPowerOn);
    // A high level disables the charger, so the level goes to the disable pin without inversion.
    gpio_->SetObserver(GPIO_NUM_CHG_CTRL, [this](uint32_t level) { charger_->SetDisablePin(level != 0); });
    gpio_->SetObserver(GPIO_NUM_BKBAT_CHG_EN, [this](uint32_t level) { backup_->SetChargerOn(level != 0); });
    // Active low: driving the line to 0 asks for the supply. UpdateHostSupply combines this flag
    // with the host controller's own request.
    gpio_->SetObserver(VBUS_HOST_EN, [this](uint32_t level) {
        hostSupplyGpio_.store(level == 0);
        UpdateHostSupply();
    });
    gpio_->SetSampler(*this);
    gpio_->SetWakeHandler([this](DWORD line) {
        const std::string why = "GPIO " + std::to_string(line);
        Wake(why.c_str());
    });
    twl_->SetWakeHandler([this] { Wake("TWL power interrupt"); });
    // The argument is ignored because UpdateHostSupply asks the controller for its state itself.
    usbHost_->SetListener([this](bool) { UpdateHostSupply(); });
    // A change in the charger can alter its status pin, so that one line is sampled again at once.
    charger_->SetListener([this] { SampleLine(GPIO_NUM_CHG_STAT); });

    // Needs the parts and the wiring above. It gives the charger and the TWL part their first
    // inputs and sets the sampled lines to match the configuration.
    Propagate();
    // A PC configured as attached from the start is reported as present at boot; ConnectPc reports
    // a later one through HostArrived.
    if (sources_.State().usb == UsbAttachment::Pc) usbFunction_->HostPresentAtBoot();

    // Drivers and libraries.
    gpioDriver_ = std::make_shared<GpioDriver>(*gpio_, *gpioBus_);
    twlDriver_ = std::make_shared<TwlDriver>(*twl_, *twlBus_);
    adcDriver_ = std::make_shared<AdcDriver>(*backup_, *adcBus_);
    hdqDriver_ = std::make_shared<HdqDriver>(*gauge_, *hdqBus_);
    usbHostDriver_ = std::make_shared<RequestDevice<UsbHostController>>(*usbHost_);
    proxyDriver_ = std::make_shared<RequestDevice<PowerProxy>>(*proxy_);
    gpioDriver_->RefuseDirectTable(config_.gpioRefusesTable);
    twlDriver_->RefuseDirectTable(config_.twlRefusesTable);
    adcDriver_->RefuseDirectTable(config_.adcRefusesTable);
    hdqDriver_->RefuseDirectTable(config_.hdqRefusesTable);

    sim::ce::Devices& devices = system_.devices();
    devices.Register(GpioDriver::kDeviceName, gpioDriver_);
    devices.Register(TwlDriver::kDeviceName, twlDriver_);
    devices.Register(AdcDriver::kDeviceName, adcDriver_);
    devices.Register(kHdqDeviceName, hdqDriver_);
    devices.Register(kUsbHostDeviceName, usbHostDriver_);
    devices.Register(kPowerProxyDeviceName, proxyDriver_);
    ceddk_ = std::make_unique<CeddkLibrary>(system_.libraries(), *i2c_);
    libraries_ = std::make_unique<BoardLibraries>(system_.libraries(), *memory_, *trace_, clock);

    // The callback captures this object, so the destructor removes it before it takes anything
    // apart.
    system_.power().SetSuspendWatch(std::chrono::milliseconds(config_.suspendSampleMs), [this] { Refresh(); });
    trace_->Add("board", "boot");
}

// Takes the board apart from the outside in: first the suspend callback, then the device names,
// the drivers' links, the libraries, and the parts at the end. Freeing parts earlier would leave
// callbacks or drivers pointing at destroyed objects.
Handheld::~Handheld() {
    system_.power().SetSuspendWatch(std::chrono::milliseconds(0), {});
    sim::ce::Devices& devices = system_.devices();
    for (const char16_t* name : {GpioDriver::kDeviceName, TwlDriver::kDeviceName, AdcDriver::kDeviceName,
                                 kHdqDeviceName, kUsbHostDeviceName, kPowerProxyDeviceName})
        devices.Unregister(name);
    // Unregistering a name does not destroy a driver that something else still shares. Detaching
    // cuts its link to a part that is about to go.
    gpioDriver_->Detach();
    twlDriver_->Detach();
    adcDriver_->Detach();
    hdqDriver_->Detach();
    usbHostDriver_->Detach();
    proxyDriver_->Detach();
    libraries_.reset();
    ceddk_.reset();
    // Timed actions refer to the parts: stop them first.
    timer_.reset();
    usbFunction_.reset();
    charger_.reset();  // leaves the pack without a charge source
    // The gauge was built on a reference to the pack, which still exists at this point.
    gauge_.reset();
}

// Looks for default.reg in the folder named by the environment variable, then in a config folder
// beside the executable or above it, then in the source tree if the build defines one. The first
// file found wins. A variable that points to a folder without the file does not end the search.
// The result is empty when nothing is found, and the constructor takes an empty path as no
// registry file.
std::filesystem::path Handheld::DefaultRegistryFile() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const char* dir = std::getenv("BATTSIM_CONFIG_DIR")) {
        fs::path p = fs::path(dir) / "default.reg";
        if (fs::exists(p, ec)) return p;
    }
    // If the link cannot be read, the path is empty and the loop is skipped. For an executable
    // /a/build/sim/tool, the folders tried are /a/build/sim/config, /a/build/config, /a/config and
    // /config.
    fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !here.empty(); here = here.parent_path()) {
        fs::path p = here / "config" / "default.reg";
        if (fs::exists(p, ec)) return p;
        // The parent of the root is the root itself, so the path would never become empty and the
        // loop would not end without this break.
        if (here == here.root_path()) break;
    }
#ifdef BATTSIM_SOURCE_CONFIG_DIR
    // A build folder outside the source tree: the tree it was built from.
    if (fs::path p = fs::path(BATTSIM_SOURCE_CONFIG_DIR) / "default.reg"; fs::exists(p, ec)) return p;
#endif
    return {};
}

inline uint64_t Handheld::Now() const { return system_.kernel().clock().NowMs(); }

BusMonitor& Handheld::bus(BoardBus which) {
    switch (which) {
        case BoardBus::I2c: return *i2cBus_;
        case BoardBus::Hdq: return *hdqBus_;
        case BoardBus::Twl: return *twlBus_;
        case BoardBus::Adc: return *adcBus_;
        // Leaves the switch for the return below, so the function also has an answer for a value
        // outside the enumeration.
        case BoardBus::Gpio: break;
    }
    return *gpioBus_;
}

// ---------------------------------------------------------------------------------
// Wiring
// ---------------------------------------------------------------------------------

inline bool Handheld::SampleComparator() {
    // The driver samples this line at instants nothing else asks the pack about: a floor
    // under the voltage from the last answer settles it while the battery is well above
    // the trip level, without a fresh answer. The floor of one answer stays under the
    // voltage at every later instant while the pack's generation stays (later answers
    // give floors of their own, no less true), so the comparator keeps the instants over
    // which one settles it, and a sample among them looks at neither the pack's answer
    // nor its floor; past them the floor of the pack's last answer is asked for again.
    const uint64_t now = Now();
    // Read once and passed on, so the quick check and the query of the pack judge the same
    // generation and the same instant.
    const uint64_t packGeneration = pack_->Generation();
    bool low = false;
    if (comparator_.SettledBySpan(packGeneration, now, low)) return low;
    return SampleComparatorFromPack(packGeneration, now);
}

// Works out the present level of an input the board drives and hands it to the bank. Other lines
// are left untouched, so a caller may pass any line number. A new sampled line needs a case here
// and an entry in Refresh.
void Handheld::SampleLine(DWORD line) {
    switch (line) {
        case GPIO_NUM_CHG_STAT: {
            const Bq24160::StatPin pin = charger_->TakeStatPin();
            gpio_->DriveInput(line, pin.high ? 1 : 0);
            // Pulses are replayed after the line has been driven high; with the pin low, the count
            // goes unused.
            if (pin.high)
                for (unsigned i = 0; i < pin.pulses; ++i) gpio_->PulseInput(line);
            break;
        }
        case GPIO_NUM_BATT_DOOR: gpio_->DriveInput(line, sources_.DoorOpen() ? 1 : 0); break;
        case GPIO_NUM_VBAT_nLOW1: {
            const bool low = SampleComparator();
            // Revisions 0-2 read 0 when the battery is fine; from revision 3 the line is
            // inverted and reads 1 when fine.
            const bool inverted = memory_->BoardRevision() >= 3;
            // The comparison acts as an exclusive or. With a low battery, revision 2 gives true !=
            // false and the line reads 1, while revision 3 gives true != true and it reads 0.
            gpio_->DriveInput(line, (low != inverted) ? 1 : 0);
            break;
        }
        case GPIO_NUM_BKBAT_CHG_STAT: gpio_->DriveInput(line, backup_->Charging() ? 1 : 0); break;
        // Active low: an attached device reads 0.
        case GPIO_NUM_USBHOST_DET: gpio_->DriveInput(line, sources_.HostDeviceAttached() ? 0 : 1); break;
        default: break;
    }
}

// The slower path, for an instant that no kept span settles. While the comparator is not tripped,
// it first asks the pack for a voltage floor at or above the trip level, which spares a full
// answer. Once tripped, or without a usable floor, it samples the actual terminal voltage.
bool Handheld::SampleComparatorFromPack(uint64_t packGeneration, uint64_t now) {
    if (!comparator_.Tripped()) {
        if (const std::optional<BatteryPack::FloorSpan> span = pack_->TerminalFloorAtLeast(comparator_.TripMv())) {
            comparator_.KeepSpan(*span);
            // The new span must still match this generation and cover this instant; if it does
            // not, the voltage is asked for below.
            if (bool low = false; comparator_.SettledBySpan(packGeneration, now, low)) return low;
        }
    }
    const std::optional<double> mv = pack_->TerminalMvIfPresent();
    // An absent pack passes false; the 0.0 beside it just fills the argument and is not a measured
    // voltage.
    return comparator_.Sample(mv.has_value(), mv.value_or(0.0));
}

void Handheld::Refresh() {
    for (DWORD line : {GPIO_NUM_CHG_STAT, GPIO_NUM_BATT_DOOR, GPIO_NUM_VBAT_nLOW1, GPIO_NUM_BKBAT_CHG_STAT,
                       GPIO_NUM_USBHOST_DET})
        SampleLine(line);
}

// Moves the handheld between powered and unpowered, and returns whether it has power after the
// call. Power is lost when no usable external source exists and the pack, present and in use with
// the system awake, is below the cut-off voltage or is empty under load. It returns through an
// external source alone; charge in the pack does not bring it back.
bool Handheld::UpdatePower() {
    // A plugged-in source with a bad supply state, such as over-voltage, does not count as power.
    const auto usable = [](const ChargerInputState& in) { return in.present && in.state == SupplyState::Normal; };
    const bool external = usable(sources_.InInput()) || usable(sources_.UsbInput());
    if (powered_.load()) {
        // Asleep, the handheld's memory is held by the backup cell: a flat main pack does
        // not lose it (waking on one does).
        if (external || !pack_->Present() || system_.power().IsSuspended()) return true;
        // Both values come from one call, so they describe the same moment of the pack.
        const auto [mv, socPercent] = pack_->TerminalMvAndSocPercent();
        // An empty pack cuts out at any voltage, but just while current is drawn. With a cut-off
        // of 3000 mV, a pack at 3100 mV and 0 percent loses power at a 200 mA load and keeps it at
        // 0 mA.
        const bool cutByProtection = socPercent <= 0.0 && pack_->LoadMa() > 0.0;
        if (mv >= config_.supply.cutoffMv && !cutByProtection) return true;
        powered_.store(false);
        ++powerLosses_;
        // Saved before the load is set to zero; in the other order, 0 would be restored when power
        // returns.
        loadBeforeLossMa_ = pack_->LoadMa();
        pack_->SetLoad(0.0);
        char text[128];
        std::snprintf(text, sizeof text, "power lost: pack at %.0f mV under load (cut-off %.0f mV)%s", mv,
                      config_.supply.cutoffMv, cutByProtection ? ", empty" : "");
        trace_->Add("supply", text);
        // Removing the load can change the pack's voltage, so the comparator line and the others
        // are sampled again.
        Refresh();
        return false;
    }
    if (!external) return false;
    powered_.store(true);
    // Nothing the handheld drove outlives the loss: the start-up software sets its lines
    // as at power-on (the host-port supply off among them) before anything loads.
    usbHost_->PowerLost();
    // Uses the same table as the constructor, so a restart and a first start give the outputs the
    // same levels.
    gpio_->RestartOutputs(kPowerOn);
    // Restores the load saved at the loss, replacing one set while the power was off.
    pack_->SetLoad(loadBeforeLossMa_);
    trace_->Add("supply", "power back from an external source");
    Refresh();
    return true;
}

// Call this after a change to the sources; until then, the charger and the TWL part work with the
// old inputs. Refresh comes last because the charger status line is read from the charger, which
// must have its new inputs by then.
void Handheld::Propagate() {
    charger_->SetInput(ChargerInput::In, sources_.InInput());
    charger_->SetInput(ChargerInput::Usb, sources_.UsbInput());
    twl_->SetConditions(sources_.TwlConditions(hostSupplyOn_.load()));
    Refresh();
}

// The port is supplied when the host controller or the GPIO line asks for it, so switching one off
// has no effect while the other is on.
void Handheld::UpdateHostSupply() {
    const bool on = usbHost_->SupplyOn() || hostSupplyGpio_.load();
    // The exchange returns the previous value, so a change is traced and passed on once, even if
    // two callers arrive together. A call that changes nothing ends here.
    if (hostSupplyOn_.exchange(on) == on) return;
    trace_->Add("usb-host", on ? "host port supply on" : "host port supply off");
    twl_->SetConditions(sources_.TwlConditions(on));
}

// Wake-up events on a handheld that is already awake are dropped without a trace entry.
void Handheld::Wake(const char* why) {
    sim::ce::PowerManager& power = system_.power();
    if (!power.IsSuspended()) return;
    trace_->Add("board", std::string("wake-up by ") + why);
    power.RequestWake();
}

// ---------------------------------------------------------------------------------
// Controller
// ---------------------------------------------------------------------------------

void Handheld::PlugAdapter(std::optional<SupplyState> state) {
    sources_.Update([&](SourceState& s) {
        s.adapter = true;
        // Without a given state the adapter keeps its last one, since unplugging leaves
        // adapterState alone. An adapter set to over-voltage is still in over-voltage when plugged
        // in again.
        if (state) s.adapterState = *state;
    });
    trace_->Add("sources", "wall adapter plugged in");
    Propagate();
}

void Handheld::UnplugAdapter() {
    sources_.Update([](SourceState& s) { s.adapter = false; });
    trace_->Add("sources", "wall adapter unplugged");
    Propagate();
}

// Ends the earlier attachment first, so connecting a PC twice is seen as one host leaving and
// another arriving. The USB function hears of the host after Propagate, when the charger and the
// TWL part already have the new source.
void Handheld::ConnectPc() {
    DisconnectUsb();
    sources_.Update([](SourceState& s) {
        s.usb = UsbAttachment::Pc;
        s.pcBusSuspended = false;
    });
    trace_->Add("sources", "PC connected to the USB port");
    Propagate();
    usbFunction_->HostArrived();
}

// The USB function is not told of an arrival, because no host is there to talk to it.
void Handheld::ConnectDumbCharger() {
    DisconnectUsb();
    sources_.Update([](SourceState& s) { s.usb = UsbAttachment::DumbCharger; });
    trace_->Add("sources", "USB supply without a host connected");
    Propagate();
}

// Differs from the supply without a host in the attachment recorded, which the charger input and
// the TWL conditions are then derived from.
void Handheld::ConnectUsbCharger() {
    DisconnectUsb();
    sources_.Update([](SourceState& s) { s.usb = UsbAttachment::UsbCharger; });
    trace_->Add("sources", "USB charger connected");
    Propagate();
}

// Attaching a device while another is in place disconnects that one first, because the exception
// below covers a bare cable alone.
void Handheld::AttachHostDevice() {
    // A device plugged into a host cable already in keeps the cable's state.
    if (sources_.State().usb != UsbAttachment::HostCable) DisconnectUsb();
    sources_.Update([](SourceState& s) { s.usb = UsbAttachment::HostDevice; });
    trace_->Add("sources", "USB device attached to the host port");
    Propagate();
}

// The counterpart of AttachHostDevice: going from device to cable skips the disconnected state,
// while any other attachment is ended first.
void Handheld::AttachHostCable() {
    // A device taken off a host cable leaves the cable in.
    if (sources_.State().usb != UsbAttachment::HostDevice) DisconnectUsb();
    sources_.Update([](SourceState& s) { s.usb = UsbAttachment::HostCable; });
    trace_->Add("sources", "host cable plugged into the USB port");
    Propagate();
}

// Does nothing when the port is already empty, so the connecting methods can call it without a
// check and no stray trace entry appears.
void Handheld::DisconnectUsb() {
    // Kept from before the update, which erases it; it decides below whether a host has left.
    const UsbAttachment was = sources_.State().usb;
    if (was == UsbAttachment::None) return;
    sources_.Update([](SourceState& s) {
        s.usb = UsbAttachment::None;
        // Cleared so that the next PC does not start with a suspended bus.
        s.pcBusSuspended = false;
    });
    trace_->Add("sources", "USB port disconnected");
    if (was == UsbAttachment::Pc) usbFunction_->HostLeft();
    Propagate();
}

// Acts when a PC is attached and its bus is running; a repeated call, or another attachment,
// changes nothing. The test and the change happen within one Update, and the USB function is told
// after it has finished.
void Handheld::SuspendUsbBus() {
    bool changed = false;
    sources_.Update([&](SourceState& s) {
        changed = s.usb == UsbAttachment::Pc && !s.pcBusSuspended;
        if (changed) s.pcBusSuspended = true;
    });
    if (changed) usbFunction_->BusSuspended();
}

// The reverse of SuspendUsbBus, with the same rule: it reports a resume just when a suspended PC
// bus was found.
void Handheld::ResumeUsbBus() {
    bool changed = false;
    sources_.Update([&](SourceState& s) {
        changed = s.usb == UsbAttachment::Pc && s.pcBusSuspended;
        if (changed) s.pcBusSuspended = false;
    });
    if (changed) usbFunction_->BusResumed();
}

// The state is stored whatever is attached and survives a disconnect, so it also applies to the
// next USB source.
void Handheld::SetVbusState(SupplyState state) {
    sources_.Update([&](SourceState& s) { s.vbusState = state; });
    Propagate();
}

// The door affects a GPIO input and no charger or TWL input, so Refresh is enough here.
void Handheld::OpenDoor() {
    sources_.Update([](SourceState& s) { s.doorOpen = true; });
    trace_->Add("sources", "battery door opened");
    Refresh();
}

void Handheld::CloseDoor() {
    sources_.Update([](SourceState& s) { s.doorOpen = false; });
    trace_->Add("sources", "battery door closed");
    Refresh();
}

// An empty value returns the comparator to the pack's voltage, true forces low and false forces
// fine. Refresh makes the line show the choice at once.
void Handheld::ForceLowBattery(std::optional<bool> low) {
    comparator_.Force(low);
    trace_->Add("sources", !low ? "low-battery comparator follows the pack" : *low ? "low-battery comparator forced low"
                                                                                 : "low-battery comparator forced fine");
    Refresh();
}

// Goes through Propagate and not just Refresh, so the charger gets its inputs again with the pack
// gone before the lines are sampled.
void Handheld::RemovePack() {
    pack_->Remove();
    trace_->Add("pack", "removed");
    Propagate();
}

void Handheld::InsertPack() {
    pack_->Insert();
    trace_->Add("pack", "inserted");
    Propagate();
}

// Changes the contents of the existing pack and gauge objects, so references held by other parts
// stay valid. The gauge is reconfigured after the pack it measures has been replaced.
void Handheld::ReplacePack(const PackParams& pack, const GaugeConfig& gauge) {
    pack_->Replace(pack);
    gauge_->Reconfigure(gauge);
    trace_->Add("pack", "replaced");
    Propagate();
}

// The charge level influences the voltage behind the comparator line, so the lines are sampled
// again.
void Handheld::SetCharge(double socPercent) {
    pack_->SetSoc(socPercent);
    Refresh();
}

void Handheld::SetLoad(double loadMa) {
    pack_->SetLoad(loadMa);
    Refresh();
}

void Handheld::SetLoad(LoadLevel level) {
    pack_->SetLoad(level);
    Refresh();
}

void Handheld::SetLoadProfile(std::vector<LoadStep> steps, bool repeat) {
    pack_->SetLoadProfile(std::move(steps), repeat);
    Refresh();
}

void Handheld::SetPackTemperature(uint32_t deciK) {
    pack_->SetTemperature(deciK);
    Refresh();
}

// Marks the bus as empty while the gauge object stays, because the HDQ driver and other code still
// refer to it.
void Handheld::DetachGauge() {
    hdqBus_->SetPresent(false);
    trace_->Add("gauge", "taken off the HDQ bus");
}

// Time off the bus counts as a loss of power: the gauge is restarted and does not carry on from
// where it was.
void Handheld::AttachGauge() {
    hdqBus_->SetPresent(true);
    gauge_->PowerCycle();
    trace_->Add("gauge", "back on the HDQ bus");
}

void Handheld::SetRtcSeconds(uint32_t seconds) {
    system_.kernel().clock().SetRtcSeconds(seconds);
    trace_->Add("rtc", "set to " + std::to_string(seconds) + " s");
}

void Handheld::JumpRtc(int64_t seconds) {
    sim::ce::Clock& clock = system_.kernel().clock();
    // Signed 64-bit arithmetic lets a backward jump go below zero without wrapping, and the result
    // is then held at 0. From 100 s, a jump of -300 s gives -200 and sets the clock to 0. The
    // trace records the requested jump, not the one made.
    const int64_t to = static_cast<int64_t>(clock.RtcSeconds()) + seconds;
    clock.SetRtcSeconds(static_cast<uint32_t>(to < 0 ? 0 : to));
    trace_->Add("rtc", "jumped by " + std::to_string(seconds) + " s");
}

// Supply faults are stored as the state of the adapter or of VBUS, and the others as flags in the
// charger. A supply holds one state, so a new fault replaces the earlier one, and clearing any
// fault of that input returns it to Normal.
void Handheld::InjectFault(ChargerFault fault, bool active) {
    // Computed for every fault but used for the supply faults alone; for the others, the
    // UnderVoltage result has no effect.
    const SupplyState bad = !active ? SupplyState::Normal
                            : (fault == ChargerFault::InOverVoltage || fault == ChargerFault::UsbOverVoltage)
                                ? SupplyState::OverVoltage
                            : (fault == ChargerFault::InWeakSource || fault == ChargerFault::UsbWeakSource)
                                ? SupplyState::WeakSource
                                : SupplyState::UnderVoltage;
    // Starts from the faults already set, so that changing one leaves the rest in force.
    ChargerFaults f = charger_->Faults();
    switch (fault) {
        case ChargerFault::InOverVoltage:
        case ChargerFault::InWeakSource:
        case ChargerFault::InUnderVoltage:
            sources_.Update([&](SourceState& s) { s.adapterState = bad; });
            break;
        case ChargerFault::UsbOverVoltage:
        case ChargerFault::UsbWeakSource:
        case ChargerFault::UsbUnderVoltage:
            sources_.Update([&](SourceState& s) { s.vbusState = bad; });
            break;
        case ChargerFault::ThermalShutdown: f.thermalShutdown = active; break;
        case ChargerFault::BatteryOverVoltage: f.batteryOverVoltage = active; break;
        case ChargerFault::BatteryAbsent: f.batteryAbsent = active; break;
        case ChargerFault::TemperatureColdOrHot:
        case ChargerFault::TemperatureCool:
        case ChargerFault::TemperatureWarm: {
            const TsBand band = fault == ChargerFault::TemperatureColdOrHot ? TsBand::ColdOrHot
                                : fault == ChargerFault::TemperatureCool    ? TsBand::Cool
                                                                            : TsBand::Warm;
            if (active)
                f.forcedTsBand = band;
            else if (f.forcedTsBand == band)
                f.forcedTsBand.reset();
            break;
        }
    }
    charger_->SetFaults(f);
    trace_->Add("faults", std::string(active ? "injected: " : "cleared: ") + FaultName(fault));
    // Supply states changed above reach the charger through this call, and the status line is
    // sampled after that.
    Propagate();
}

// Resets both places where InjectFault stores faults; clearing one of them would leave the other
// kind active.
void Handheld::ClearChargerFaults() {
    charger_->SetFaults({});
    sources_.Update([](SourceState& s) {
        s.adapterState = SupplyState::Normal;
        s.vbusState = SupplyState::Normal;
    });
    trace_->Add("faults", "charger faults cleared");
    Propagate();
}

std::optional<sim::ce::LedState> Handheld::Led(UINT ledNum) const { return system_.shell().Led(ledNum); }

uint8_t Handheld::ChargerRegister(uint8_t reg) {
    // Starts at 0, so a read that writes nothing answers 0.
    uint8_t v = 0;
    charger_->ReadRegister(reg, v);
    return v;
}

std::array<uint8_t, bq24160::kRegisterCount> Handheld::ChargerRegisters() { return charger_->ReadRegisters(); }

// Samples before reading, so an input reflects the board at this moment. For a line SampleLine
// does not handle, the answer is what the bank already holds.
uint32_t Handheld::Line(DWORD line) {
    SampleLine(line);
    return gpio_->Pin(line);
}

// Returns the combined result last stored by UpdateHostSupply, without asking the controller or
// the line again.
bool Handheld::HostSupplyOn() const { return hostSupplyOn_.load(); }

}  // namespace sim::board
