// The Handheld as a whole: what it registers with the system and removes again, the
// state it boots into, and the default registry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "board/board_memory.h"
#include "board/pack.h"
#include "board/trace.h"
#include "board/gpio.h"
#include "board/twl.h"
#include "board/request_driver.h"
#include "board/usb_host.h"
#include "board/bus.h"
#include "board_fixture.h"
#include "ce/devices.h"
#include "ce/libraries.h"
#include "ce/registry.h"
#include "ce/shell.h"
#include "ce/textconv.h"

namespace sim::board {
namespace {

using namespace testing;

// Checked twice, once while the Handheld lives and once after it is gone, so a name added to
// either list is tested for registration and for removal.
const char16_t* const kDevices[] = {u"GIO1:", u"TWL1:", u"HDQ1:", u"ADC1:", u"EHC1:", u"PXY1:"};
const char16_t* const kLibraries[] = {u"ceddk.dll", u"\\Windows\\DrvDll.dll", u"RTC.dll", u"Tarn_DeviceApi.dll"};

// The System is declared outside the inner scope, so it outlives the Handheld and can still be
// asked what is left of the registrations.
TEST(Handheld, RegistersItsDriversAndLibrariesForItsLifetime) {
    sim::ce::System sys;
    {
        Handheld hh;
        for (auto name : kDevices) EXPECT_TRUE(sys.devices().IsRegistered(name)) << sim::ce::text::ToUtf8(name);
        for (auto path : kLibraries) EXPECT_TRUE(sys.libraries().IsRegistered(path)) << sim::ce::text::ToUtf8(path);
        // The bus that serves this base address has id 3, the same id that I2COpen asks for after
        // the Handheld is gone.
        EXPECT_EQ(I2CGetDeviceIdFromMembase(BQ2416X_I2C_BUS_BASE), 3u);
    }
    for (auto name : kDevices) EXPECT_FALSE(sys.devices().IsRegistered(name)) << sim::ce::text::ToUtf8(name);
    for (auto path : kLibraries) EXPECT_FALSE(sys.libraries().IsRegistered(path)) << sim::ce::text::ToUtf8(path);
    // Clearing the last error first proves that the code read below was set by I2COpen itself.
    // With no Handheld there is no bus 3, so the call gives a null handle rather than a stale one.
    SetLastError(0);
    EXPECT_EQ(I2COpen(3), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A Handheld that left a thread behind would go on running against destroyed drivers; the
    // count must be back to zero while the System still stands.
    EXPECT_EQ(sys.kernel().LiveThreadCount(), 0u);
}

// Every board driver answers *lpBytesReturned alike: the bytes it put in the output on
// success (0 for a request without output), 0 on failure; it never leaves the caller's
// word as it was.
TEST(Handheld, EveryDriverSetsTheBytesReturned) {
    // One board serves all the rows, and they run in table order. Only the result and the byte
    // count are checked here, not what a request does to the board.
    Board b;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const DWORD line = GPIO_NUM_LINE172;
    // The GPIO bind request carries its event as a plain 32-bit word, so the handle is narrowed by
    // way of uintptr_t. This holds only while handle values fit in a DWORD.
    const DWORD narrowEvent = static_cast<DWORD>(reinterpret_cast<uintptr_t>(event));
    const TWL_BIND_EVENT_IN bind{GetCurrentProcessId(), TWL_INTR_POWER, event};
    const TWL_ENABLE_INTR_IN enable{TWL_INTR_POWER, 1, 0};
    const TWL_SET_INTR_FLAG_IN flag{TWL_INTR_POWER, 0};
    struct Case {
        const char* what;
        const char16_t* device;
        DWORD code;
        std::vector<BYTE> in;
        DWORD outLen;
        bool ok;
        DWORD returned;
    };
    // Lays the words end to end as a request's input: words({line, 0}) gives 8 bytes,
    // words({line}) gives 4.
    auto words = [](std::initializer_list<DWORD> w) {
        std::vector<BYTE> bytes(w.size() * sizeof(DWORD));
        std::memcpy(bytes.data(), std::data(w), bytes.size());
        return bytes;
    };
    // Copies the raw bytes of a structure, handles included, so it suits only plain structures
    // without owned memory.
    auto bytesOf = [](const auto& v) {
        const auto* p = reinterpret_cast<const BYTE*>(&v);
        return std::vector<BYTE>(p, p + sizeof v);
    };
    // GPIO read is the one row with output on success: 4 bytes of room, 4 returned. The other
    // successes return 0. The failures cover a line number equal to the line count, request codes
    // the driver does not know, and a direct-table request with another driver's GUID, which must
    // report 0 although 64 bytes of room were offered.
    const Case cases[] = {
        {"GPIO drive high", u"GIO1:", GIO_IOCTL_DRIVE_HIGH, words({line}), 0, true, 0},
        {"GPIO drive low", u"GIO1:", GIO_IOCTL_DRIVE_LOW, words({line}), 0, true, 0},
        {"GPIO rearm", u"GIO1:", GIO_IOCTL_REARM, words({line}), 0, true, 0},
        {"GPIO mode", u"GIO1:", GIO_IOCTL_SET_MODE, words({line, GIO_MODE_INPUT}), 0, true, 0},
        {"GPIO wake", u"GIO1:", GIO_IOCTL_SET_WAKE, words({line, 0}), 0, true, 0},
        {"GPIO bind", u"GIO1:", GIO_IOCTL_BIND_EVENT, words({line, narrowEvent}), 0, true, 0},
        {"GPIO read", u"GIO1:", GIO_IOCTL_READ_LEVEL, words({line}), 4, true, 4},
        {"GPIO unknown line", u"GIO1:", GIO_IOCTL_DRIVE_HIGH, words({kGpioLineCount}), 0, false, 0},
        {"GPIO unknown request", u"GIO1:", 0x00220C99, words({line}), 0, false, 0},
        {"TWL bind", u"TWL1:", TWL_IOCTL_BIND_EVENT, bytesOf(bind), 0, true, 0},
        {"TWL enable", u"TWL1:", TWL_IOCTL_ENABLE_INTR, bytesOf(enable), 0, true, 0},
        {"TWL flag", u"TWL1:", TWL_IOCTL_SET_INTR_FLAG, bytesOf(flag), 0, true, 0},
        {"TWL unknown request", u"TWL1:", 0x00220C99, words({0}), 0, false, 0},
        {"HDQ unknown request", u"HDQ1:", 0x00220C99, words({0}), 0, false, 0},
        {"ADC unknown request", u"ADC1:", 0x00220C99, words({0}), 0, false, 0},
        {"ADC other interface", u"ADC1:", IOCTL_GET_DIRECT_TABLE, bytesOf(BSP_HDQ_GUID), 64, false, 0},
        {"USB host supply", u"EHC1:", VELTSD_IOCTL_SET_5VOLT_CTRL, words({1}), 0, true, 0},
        {"USB host unknown request", u"EHC1:", 0x00220C99, words({1}), 0, false, 0},
        {"proxy speed floor", u"PXY1:", PXY_IOCTL_SET_SPEED_FLOOR, words({2}), 0, true, 0},
        {"proxy unknown request", u"PXY1:", 0x00220C99, words({2}), 0, false, 0},
    };
    for (const auto& c : cases) {
        Device dev(c.device);
        ASSERT_TRUE(dev.ok()) << c.what;
        // DeviceIoControl takes a writable input pointer and the table is const, so each row works
        // on its own copy.
        std::vector<BYTE> in = c.in;
        // 64 bytes is the largest outLen in the table; a row that needs more must enlarge this
        // buffer too.
        BYTE out[64] = {};
        // A start value that no row expects: a driver that leaves the word alone fails the
        // comparison, even where 0 is the right answer.
        DWORD returned = 0xDEADBEEF;
        // Rows without output pass a null pointer along with length 0. Comparing with FALSE turns
        // any nonzero BOOL into true before it meets c.ok.
        EXPECT_EQ(DeviceIoControl(dev.get(), c.code, in.data(), static_cast<DWORD>(in.size()), c.outLen ? out : nullptr,
                                  c.outLen, &returned, nullptr) != FALSE,
                  c.ok)
            << c.what;
        EXPECT_EQ(returned, c.returned) << c.what;
    }
    CloseHandle(event);
}

// What the board and the shell record of a caller's calls stops growing when the caller
// repeats a call for ever: after 20,000 calls and after 40,000 each record holds as
// many entries, fewer than the calls made, and keeps counting them.
TEST(Handheld, RecordsStopGrowingUnderRepetition) {
    // All the records belong to this one board and fill up side by side, which is why the totals
    // at the end add up over several rows.
    Board b;
    auto& shell = b.sys().shell();
    Device gio(GpioDriver::kDeviceName);
    auto table = gio.GetTable<GpioDriver::DirectTable>(BSP_GPIO_GUID);
    ASSERT_TRUE(table);
    Device proxy(kPowerProxyDeviceName);
    Device host(kUsbHostDeviceName);
    BusMonitor& gpioBus = b.hh().bus(BoardBus::Gpio);
    // Pairs a call to repeat with a way to read the size of the record it feeds. The loop index
    // goes to the call so that it can vary its arguments.
    struct Case {
        const char* what;
        std::function<void(DWORD i)> call;
        std::function<size_t()> size;
    };
    // Entry numbers start at 1 and the array at 0, hence the minus one; adding i & 1 alternates
    // between two neighbouring entries. The second row never repeats a line number: i runs from 0
    // to 39,999, so a counter kept per line would grow with every call unless it were bounded.
    const Case cases[] = {
        {"GPIO output writes",
         [&](DWORD i) { table->entries[GIO_ENTRY_DRIVE_HIGH - 1 + (i & 1)](table->context, GPIO_NUM_LINE172, 0); },
         [&] { return b.hh().gpio().Writes().size(); }},
        {"GPIO bus counters of lines that do not exist",
         [&](DWORD i) { table->entries[GIO_ENTRY_DRIVE_HIGH - 1](table->context, kGpioLineCount + i, 0); },
         [&] { return gpioBus.Counts().size(); }},
        {"proxy requests", [&](DWORD i) { EXPECT_TRUE(proxy.Words(PXY_IOCTL_SET_SPEED_FLOOR, {i & 3})); },
         [&] { return b.hh().proxy().log().Requests().size(); }},
        {"USB host requests", [&](DWORD) { EXPECT_TRUE(host.Words(VELTSD_IOCTL_CLR_5VOLT_CTRL, {1})); },
         [&] { return b.hh().usbHost().log().Requests().size(); }},
        {"shell event reports", [&](DWORD) { CeEventHasOccurred(NOTIFICATION_EVENT_ON_AC_POWER, nullptr); },
         [&] { return shell.EventReports().size(); }},
        {"shell event log", [&](DWORD i) { CeLogData(TRUE, 0x15, &i, sizeof i, 0, 0, 0, FALSE); },
         [&] { return shell.CeLogRecords().size(); }},
        {"shell keys", [&](DWORD) { keybd_event(0x0D, 0, 0, 0); }, [&] { return shell.KeyEvents().size(); }},
        {"shell LED calls",
         [&](DWORD i) {
             // The setting alternates between 0 and 1, so successive calls are not identical and
             // could not be merged as duplicates.
             NLED_SETTINGS_INFO led{};
             led.LedNum = 1;
             led.OffOnBlink = static_cast<INT>(i & 1);
             NLedSetDevice(NLED_SETTINGS_INFO_ID, &led);
         },
         [&] { return shell.LedCalls().size(); }},
    };
    // Must stay above the capacity of every record tested; otherwise a record that is bounded but
    // not yet full would fail the first check.
    constexpr DWORD kCalls = 20000;
    for (const auto& c : cases) {
        // The first round fills the record. The second carries the index on from 20,000 instead of
        // starting again, so the line numbers that do not exist stay new.
        for (DWORD i = 0; i < kCalls; ++i) c.call(i);
        const size_t kept = c.size();
        for (DWORD i = kCalls; i < 2 * kCalls; ++i) c.call(i);
        // An unbounded record with one entry per call would hold 20,000 here and fail. The
        // equality after it shows that the record had already levelled off.
        EXPECT_LT(kept, kCalls) << c.what;
        EXPECT_EQ(c.size(), kept) << c.what;
    }
    // Two rows write over the GPIO bus, 2 * 20,000 calls each, which makes 80,000. Writes to lines
    // that do not exist are thus counted as well, and another row that writes GPIO would change
    // this figure.
    EXPECT_EQ(gpioBus.Count(BusKind::Write), 4 * uint64_t{kCalls}) << "every transaction still counted";
    // The request log counts over the entries it still holds, unlike the bus monitor's running
    // total: after 40,000 requests of this one code, the count equals the number kept.
    EXPECT_EQ(b.hh().proxy().log().Count(PXY_IOCTL_SET_SPEED_FLOOR), b.hh().proxy().log().Requests().size());
}

// Everything is set before construction and read back without advancing time, so these are the
// states the board starts in, not ones it settles into.
TEST(Handheld, BootsIntoTheConfiguredState) {
    BoardConfig cfg;
    cfg.boardRevision = 2;
    cfg.bootCompleted = false;
    cfg.pressEnterBeforeSuspend = 1;
    cfg.adapterPlugged = true;
    cfg.usbAttached = UsbAttachment::HostDevice;
    cfg.doorOpen = true;
    cfg.packInserted = false;
    cfg.pack.initialSocPercent = 35;
    Board b(cfg);
    Handheld& hh = b.hh();
    EXPECT_EQ(hh.memory().BoardRevision(), 2u);
    EXPECT_EQ(hh.memory().BootStatus() & kBootStatusBootDone, 0u);
    EXPECT_EQ(hh.memory().PressEnterBeforeSuspend(), 1u);
    // A host device alone brings the host-cable bit but no VBUS, since the host-port supply is
    // still off.
    EXPECT_EQ(hh.twl().Conditions(), TWL_HW_COND_CHARGER | TWL_HW_COND_HOST);
    // The detect line is active low: 0 means a device is attached.
    EXPECT_EQ(hh.Line(GPIO_NUM_USBHOST_DET), 0u);
    EXPECT_EQ(hh.Line(GPIO_NUM_BATT_DOOR), 1u);
    EXPECT_FALSE(hh.pack().Present());
    // The pack's parameters are kept although it is absent at boot, so the one inserted later
    // starts at the configured 35 percent.
    hh.InsertPack();
    EXPECT_NEAR(hh.pack().SocPercent(), 35, 0.5);
    EXPECT_TRUE(hh.trace().Contains("boot", "board"));

    // Output lines as the board leaves them: charger enabled, host-port supply off,
    // backup charger off.
    EXPECT_EQ(hh.gpio().Pin(GPIO_NUM_CHG_CTRL), 0u);
    // This enable is active low, so 1 means off, in agreement with HostSupplyOn below.
    EXPECT_EQ(hh.gpio().Pin(VBUS_HOST_EN), 1u);
    EXPECT_EQ(hh.gpio().Pin(GPIO_NUM_BKBAT_CHG_EN), 0u);
    EXPECT_FALSE(hh.HostSupplyOn());
}

// The registry file is needed here because the name of the notification event comes from it.
TEST(Handheld, APcAtBootIsFoundConnected) {
    sim::ce::System sys;
    BoardConfig cfg;
    cfg.registryFile = Handheld::DefaultRegistryFile();
    cfg.usbAttached = UsbAttachment::Pc;
    Handheld hh(cfg);
    EXPECT_TRUE(hh.memory().UsbSoftConnected());
    EXPECT_EQ(sys.kernel().LiveThreadCount(), 0u);  // nothing left to sequence
    const auto name = sys.registry().GetString(u"Drivers\\BuiltIn\\MUSBOTG\\USBFN", u"USBChargerNotify");
    ASSERT_TRUE(name);
    // Created unsignalled and only after the Handheld, so a signal and data found under this name
    // were left there during boot. The code is the connection itself, not the bus reset that
    // ConnectPc reports first.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, name->c_str());  // the driver opens it later
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetEventData(ev), static_cast<DWORD>(BATTERY_USBHOST_CONNECT));
    CloseHandle(ev);
}

TEST(Handheld, LoadsTheDefaultRegistry) {
    const auto file = Handheld::DefaultRegistryFile();
    ASSERT_FALSE(file.empty());
    sim::ce::System sys;
    BoardConfig cfg;
    cfg.registryFile = file;
    Handheld hh(cfg);
    auto& reg = sys.registry();
    const std::u16string battery = u"Drivers\\BuiltIn\\Battery";
    struct Value {
        const char16_t* name;
        DWORD value;
    };
    // GetDword gives an optional, so a missing value fails instead of passing for 0. The unseal
    // key is compared with the simulated gauge's own configuration, which keeps the file and the
    // gauge in step.
    for (auto v : {Value{u"PollInterval", 500}, Value{u"PollPriority256", 249}, Value{u"DebugZone", 1},
                   Value{u"BattLowThd", 20}, Value{u"BattCriticalThd", 10}, Value{u"SkipMeasAfterResumeTime", 2},
                   Value{u"GaugeUnsealKey", hh.config().gauge.unsealKey}})
        EXPECT_EQ(reg.GetDword(battery, v.name), std::optional<DWORD>(v.value)) << sim::ce::text::ToUtf8(v.name);
    EXPECT_EQ(reg.GetDword(u"SOFTWARE\\Tarn\\PowerStatus", u"USBHiPowerMode"), std::optional<DWORD>(1));
    EXPECT_EQ(reg.GetString(u"ControlPanel\\Power", u"BCDLogFileName"),
              std::optional<std::u16string>(u"\\Temp\\BatteryLogFile.txt"));
    EXPECT_TRUE(reg.KeyExists(u"Software\\Microsoft\\RIL"));
    // The key exists but this value must not; even a stored 0 would give a filled optional and
    // fail.
    EXPECT_FALSE(reg.GetDword(u"Software\\Microsoft\\RIL", u"DMPortEnable"));

    // The USB function finds its notification event through it.
    const auto name = reg.GetString(u"Drivers\\BuiltIn\\MUSBOTG\\USBFN", u"USBChargerNotify");
    ASSERT_TRUE(name);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, name->c_str());
    hh.ConnectPc();
    // No time has passed since ConnectPc, so only the bus reset can have been reported yet. The
    // event is manual-reset, so the wait does not consume the signal.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetEventData(ev), static_cast<DWORD>(BATTERY_USBDEV_RESET));
    CloseHandle(ev);
}

TEST(Handheld, RefusesABrokenRegistryFile) {
    sim::ce::System sys;
    const auto path = std::filesystem::temp_directory_path() / "board-power-broken.reg";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // Handheld reads the file. The key line lacks its closing bracket and the dword is not
    // hexadecimal.
    std::ofstream(path) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\n\"x\"=dword:zz\n";
    BoardConfig cfg;
    cfg.registryFile = path;
    EXPECT_THROW(Handheld{cfg}, std::runtime_error);
    std::filesystem::remove(path);
    // The destructor of a Handheld whose constructor threw does not run, so this checks that the
    // failed construction itself leaves no device registered.
    EXPECT_FALSE(sys.devices().IsRegistered(u"GIO1:"));
}

}  // namespace
}  // namespace sim::board
