// The device manager loading the test stream driver and serving its device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ce/device_manager.h"
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "test_driver.h"
#include "test_support.h"

namespace sim::ce {
namespace {

using ::testing::ElementsAre;
using test_support::DriverLines;

// Loads a test driver library through the device manager and checks which driver entry points run,
// in what order and with what values. The driver reports its calls as debug output; DriverLines
// collects them, and the tests compare whole sequences, so an extra or misplaced call fails.
// Programs are imitated with file calls on names such as "BAT1:", which lead through the device
// table to the driver. Registry values such as FailInit and KeepWorker steer the driver and have
// to be set before it is loaded. The last two tests build their own System, as they also check
// what its destruction does.
constexpr const char16_t* kDriverKey = u"Drivers\\BuiltIn\\TestDrv";

class DeviceManagerTest : public ::testing::Test {
protected:
    // The driver opens this key while it initializes, and a load with a missing key fails, so it
    // has to exist before Load.
    void SetUp() override { system.registry().CreateKeyPath(kDriverKey); }

    // Prefix and index form the device name: "BAT" and 1 give "BAT1:".
    DriverLoadResult Load(unsigned index = 1) { return dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", index); }
    // The two access bits together are the c0000000 seen in the driver's Open lines.
    static HANDLE OpenDevice(const char16_t* name = u"BAT1:") {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Asks the driver which contexts it was called with: first the device's, then the one
    // belonging to this open. If the call fails, the test is marked failed and the pair stays
    // zero.
    static std::pair<DWORD, DWORD> Contexts(HANDLE h) {
        DWORD out[2] = {0, 0};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_TESTDRV_CONTEXTS, nullptr, 0, out, sizeof out, &returned, nullptr));
        EXPECT_EQ(returned, sizeof out);
        return {out[0], out[1]};
    }

    System system;
    // Has to be declared after system, since members are initialized in declaration order.
    DeviceManager& dm = system.deviceManager();
};

TEST_F(DeviceManagerTest, BatteryApisReadyIsTheSystemsManualResetEvent) {
    HANDLE h = OpenEventW(EVENT_ALL_ACCESS, FALSE, DeviceManager::kBatteryApisReadyEvent);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(dm.BatteryApisReady());
    EXPECT_TRUE(SetEvent(h));
    // The zero timeout only polls. An auto-reset event would be cleared by this wait, and the
    // second one would time out.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // stays set
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(dm.BatteryApisReady());  // the system still holds it
    HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, DeviceManager::kBatteryApisReadyEvent);
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
}

TEST_F(DeviceManagerTest, LoadsTheModuleAndServesItsDevice) {
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(loaded.name, u"BAT1:");
    EXPECT_EQ(loaded.activeKey, u"Drivers\\Active\\01");
    // The active key leads back to the driver's own key and gives the device name; it is the path
    // the driver receives in Init.
    EXPECT_EQ(system.registry().GetString(loaded.activeKey, u"Key"), std::u16string(kDriverKey));
    EXPECT_EQ(system.registry().GetString(loaded.activeKey, u"Name"), std::u16string(u"BAT1:"));
    HKEY deviceKey = OpenDeviceKey(loaded.activeKey.c_str());
    EXPECT_NE(deviceKey, nullptr);
    RegCloseKey(deviceKey);
    // Device names match whatever their case, here and in the second open below.
    EXPECT_TRUE(dm.IsLoaded(u"bat1:"));
    EXPECT_TRUE(system.devices().IsRegistered(u"BAT1:"));

    HANDLE first = OpenDevice();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = OpenDevice(u"bat1:");
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Both opens share the device context, but each gets an open context of its own, counted up by
    // one.
    EXPECT_EQ(Contexts(first), std::make_pair(TESTDRV_DEVICE_CONTEXT, TESTDRV_FIRST_OPEN_CONTEXT));
    EXPECT_EQ(Contexts(second), std::make_pair(TESTDRV_DEVICE_CONTEXT, TESTDRV_FIRST_OPEN_CONTEXT + 1));

    char in[] = "abc", out[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(first, IOCTL_TESTDRV_ECHO, in, 3, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_STREQ(out, "abc");
    // Three bytes don't fit in two, so the echo fails instead of returning a part.
    EXPECT_FALSE(DeviceIoControl(first, IOCTL_TESTDRV_ECHO, in, 3, out, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The unknown code still reaches the driver, as the log below shows, and the driver's refusal
    // comes back as this error.
    EXPECT_FALSE(DeviceIoControl(first, 0x12345678, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    BYTE buffer[4] = {};
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(first, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 4u);
    // The open context is 0x100, so index 3 gives 0x103, whose low byte is 3.
    EXPECT_EQ(buffer[3], 3);  // the driver fills open context + index
    EXPECT_TRUE(WriteFile(first, buffer, 2, &count, nullptr));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(WriteFile(first, buffer, 0, &count, nullptr));  // the driver returns -1
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetFilePointer(first, 12, nullptr, FILE_BEGIN), 12u);

    // This is a copy taken with both handles open, which is why Drivers is called again after the
    // close.
    auto info = dm.Drivers();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].deviceContext, TESTDRV_DEVICE_CONTEXT);
    EXPECT_EQ(info[0].openHandles, 2u);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(dm.Drivers()[0].openHandles, 1u);
    EXPECT_TRUE(CloseHandle(second));

    // The numbers are hexadecimal: 5a10 is the device context, and 100 and 101 are the two opens.
    // Calls that failed are listed too, since they got as far as the driver.
    EXPECT_THAT(DriverLines(system),
                ElementsAre("DllMain 1", "Init Drivers\\Active\\01", "Open 5a10 c0000000 0",
                            "Open 5a10 c0000000 0", "IOControl 100 222004", "IOControl 101 222004",
                            "IOControl 100 222000", "IOControl 100 222000", "IOControl 100 12345678",
                            "Read 100 4", "Write 100 2", "Write 100 0", "Seek 100 12 0", "Close 100",
                            "Close 101"));
}

// Setting the system time, local or UTC, tells the battery driver ("BATn:") the size and
// direction of the step; other drivers hear nothing, and the caller's last error stays.
TEST_F(DeviceManagerTest, SettingTheClockTellsTheBatteryDriver) {
    ASSERT_TRUE(Load());
    // A second device from the same library would write to the same log, so the single Open per
    // step shows that it wasn't told.
    ASSERT_TRUE(dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"TST", 1));
    struct Step {
        bool local;
        int64_t seconds;
        std::vector<std::string> lines;
    };
    // 3600 s is 36,000,000,000 units of 100 ns. The driver gets the size without a sign and the
    // direction apart, 1 forward and 0 back, so -30 s arrives as 0 and 300000000. The second step
    // shows 101 because open contexts go on counting after a close. A step of zero sends nothing.
    const Step steps[] = {
        {true, 3600, {"Open 5a10 0 0", "IOControl 100 290414", "time change 1 36000000000", "Close 100"}},
        {false, -30, {"Open 5a10 0 0", "IOControl 101 290414", "time change 0 300000000", "Close 101"}},
        {false, 0, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seconds);
        system.debug().Clear();
        SYSTEMTIME st;
        FILETIME ft;
        if (step.local)
            GetLocalTime(&st);
        else
            GetSystemTime(&st);
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        ULARGE_INTEGER v;
        v.u.LowPart = ft.dwLowDateTime;
        v.u.HighPart = ft.dwHighDateTime;
        // For a negative step the sum wraps modulo 2^64, which amounts to a subtraction. The
        // virtual clock doesn't move between reading and setting the time, so the driver sees
        // exactly this step.
        v.QuadPart += step.seconds * 10000000;
        ft = FILETIME{v.u.LowPart, v.u.HighPart};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        // Telling the driver involves an open, a control call and a close inside the setter, and
        // none of these may leave a trace in the caller's last error.
        SetLastError(1234);
        EXPECT_TRUE(step.local ? SetLocalTime(&st) : SetSystemTime(&st));
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_EQ(DriverLines(system), step.lines);
    }
}

TEST_F(DeviceManagerTest, ARefusedOpenFailsWithTheDriversError) {
    ASSERT_TRUE(Load());
    auto device = system.devices().Find(u"BAT1:");
    ASSERT_NE(device, nullptr);
    SetLastError(ERROR_SUCCESS);
    // Goes to the device object directly to pass an access value that the driver refuses.
    EXPECT_EQ(device->Open(TESTDRV_REFUSED_ACCESS, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A refused open must not count as a handle, or the driver would seem to be in use.
    EXPECT_EQ(dm.Drivers()[0].openHandles, 0u);
}

// The program's handle is left open on purpose, so that the device manager has to close it itself.
// Close must come before Deinit because the open context belongs to a device that Deinit tears
// down, and the library goes last, once no driver code is left to run.
TEST_F(DeviceManagerTest, UnloadClosesOpensBeforeDeinitAndRemovesEverything) {
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error;
    HANDLE h = OpenDevice();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(system.kernel().LiveThreadCount(), 1u);  // the driver's worker
    system.debug().Clear();

    EXPECT_TRUE(dm.UnloadDriver(u"bat1:"));
    EXPECT_THAT(DriverLines(system), ElementsAre("Close 100", "Deinit 5a10", "DllMain 0"));
    EXPECT_FALSE(system.registry().KeyExists(loaded.activeKey));
    EXPECT_FALSE(system.devices().IsRegistered(u"BAT1:"));
    EXPECT_FALSE(dm.IsLoaded(u"BAT1:"));
    // The worker has ended by the time the unload returns; a thread still running would keep the
    // library loaded.
    EXPECT_EQ(system.kernel().LiveThreadCount(), 0u);

    // The program's handle outlives the driver but reaches nothing.
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TESTDRV_ECHO, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(h));
    // The handle's Close was delivered during the unload, so closing it now must not call a driver
    // that is gone.
    EXPECT_EQ(DriverLines(system).size(), 3u);  // no second Close
    EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(dm.UnloadDriver(u"BAT1:"));
}

// A call still inside the driver when it is unloaded keeps the library mapped under it:
// the library goes (DllMain 0) when that call returns, and later calls fail.
TEST_F(DeviceManagerTest, ACallInsideTheDriverKeepsItsLibraryLoadedUntilItReturns) {
    ASSERT_TRUE(Load());
    // Carries the handles into the simulated thread and the outcome back. The thread holds a
    // pointer to it, so it has to outlive the thread. The braces below fill device and release by
    // position, so these two must stay first.
    struct Call {
        HANDLE device;
        HANDLE release;
        BOOL result = FALSE;
        bool done = false;
        static DWORD Run(LPVOID param) {
            auto* call = static_cast<Call*>(param);
            DWORD returned = 0;
            // The input buffer holds the event's handle, and the driver waits on that event inside
            // its control call.
            call->result = DeviceIoControl(call->device, IOCTL_TESTDRV_WAIT, &call->release, sizeof call->release,
                                           nullptr, 0, &returned, nullptr);
            call->done = true;
            return 0;
        }
    } call{OpenDevice(), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    ASSERT_NE(call.device, INVALID_HANDLE_VALUE);
    HANDLE thread = CreateThread(nullptr, 0, &Call::Run, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Gives the thread virtual time to enter the driver and block there; done still being false
    // shows that it hasn't come back.
    system.kernel().Advance(std::chrono::milliseconds(10));
    ASSERT_FALSE(call.done);
    system.debug().Clear();

    EXPECT_TRUE(dm.UnloadDriver(u"BAT1:"));
    // The unload returns without waiting for the blocked call. Close and Deinit have run, but
    // DllMain 0 is held back.
    EXPECT_THAT(DriverLines(system), ElementsAre("Close 100", "Deinit 5a10"));
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(call.device, IOCTL_TESTDRV_ECHO, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    EXPECT_TRUE(SetEvent(call.release));
    // SetEvent makes the thread ready, and advancing the clock gives it its turn.
    system.kernel().Advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(call.done);
    EXPECT_TRUE(call.result);
    // "waited" is written by driver code after Deinit, so the library had to be in memory until
    // then. The detach follows once the call has left it.
    EXPECT_THAT(DriverLines(system), ElementsAre("Close 100", "Deinit 5a10", "waited", "DllMain 0"));
    EXPECT_FALSE(DeviceIoControl(call.device, IOCTL_TESTDRV_ECHO, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE h : {thread, call.device, call.release}) EXPECT_TRUE(CloseHandle(h));
}

// The cases share one System, so anything a failed load left behind would show up in the next.
// Their order matters too: each attempt uses up an active key number, even one whose module
// doesn't exist, which is why the third case logs 03 and the fourth 04.
TEST_F(DeviceManagerTest, LoadFailuresLeaveNothingBehind) {
    // setup, where given, changes the registry before the load, and lines is the driver's whole
    // log for that case. How far the log gets shows the stage at which the load stopped.
    struct Case {
        const char* what;
        const char* module;
        const char16_t* driverKey;
        std::function<void(Registry&)> setup;
        std::vector<std::string> lines;
    } cases[] = {
        {"no such module", "/nonexistent/battsim-no-module.so", kDriverKey, nullptr, {}},
        {"no stream entry points of its own", BARE_MODULE, kDriverKey, nullptr, {}},
        {"Init fails", TEST_DRIVER_MODULE, kDriverKey,
         [](Registry& r) { r.SetDword(kDriverKey, u"FailInit", 1); },
         {"DllMain 1", "Init Drivers\\Active\\03", "DllMain 0"}},
        {"no device key", TEST_DRIVER_MODULE, u"Drivers\\BuiltIn\\Nowhere", nullptr,
         {"DllMain 1", "Init Drivers\\Active\\04", "no device key", "DllMain 0"}},
        {"library entry refuses", TEST_DRIVER_MODULE, kDriverKey,
         [](Registry& r) { r.SetDword(u"Tests\\TestDriver", u"RefuseAttach", 1); },
         {"DllMain 1", "DllMain 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        system.debug().Clear();
        if (c.setup) c.setup(system.registry());
        auto result = dm.LoadDriver(c.module, c.driverKey, u"BAT", 1);
        EXPECT_FALSE(result);
        EXPECT_FALSE(result.error.empty());
        EXPECT_EQ(DriverLines(system), c.lines);
        EXPECT_TRUE(system.registry().SubKeyNames(u"Drivers\\Active").empty());
        EXPECT_FALSE(system.devices().IsRegistered(u"BAT1:"));
        EXPECT_TRUE(dm.Drivers().empty());
        // Undoes what a setup may have set, so that the next case fails for its own reason.
        system.registry().RemoveValue(kDriverKey, u"FailInit");
        system.registry().RemoveKey(u"Tests");
    }
    EXPECT_EQ(system.kernel().LiveThreadCount(), 0u);

    // Active keys keep counting; a name in use and a malformed name are refused.
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error;
    // The five failed attempts used 01 to 05.
    EXPECT_EQ(loaded.activeKey, u"Drivers\\Active\\06");
    // "BAT1:" is taken by the load above. Of the next two, "B1" is too short for a three-letter
    // prefix and 10 is not a single digit.
    EXPECT_FALSE(Load());
    EXPECT_FALSE(dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"B1", 1));
    EXPECT_FALSE(dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", 10));
    EXPECT_EQ(dm.Drivers().size(), 1u);
}

TEST(DeviceManagerShutdown, DestroyingTheSystemUnloadsEveryDriverInReverseLoadOrder) {
    // The log goes to a file because the lines of interest are written while the System is being
    // destroyed, when its debug output can no longer be asked. The process id keeps parallel runs
    // apart.
    auto log = std::filesystem::temp_directory_path() / ("battsim-dm-shutdown-" + std::to_string(::getpid()) + ".txt");
    {
        System system;
        // Set before the first load so that the library's attach line is captured as well.
        ASSERT_TRUE(system.debug().SetFile(log));
        system.registry().CreateKeyPath(kDriverKey);
        auto& dm = system.deviceManager();
        ASSERT_TRUE(dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", 1));
        ASSERT_TRUE(dm.LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", 2));
        HANDLE h = CreateFileW(u"BAT2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);  // left open on purpose
    }
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("testdrv: ", 0) == 0) lines.push_back(line.substr(9));
    std::filesystem::remove(log);
    // One library attach and detach for both instances.
    EXPECT_THAT(lines, ElementsAre("DllMain 1", "Init Drivers\\Active\\01", "Init Drivers\\Active\\02",
                                   "Open 5a11 80000000 0", "Close 200", "Deinit 5a11", "Deinit 5a10",
                                   "DllMain 0"));
}

// A driver whose thread outlives its Deinit: unloading the library would pull the
// thread's code from under it, so the library stays loaded and the thread is named.
TEST(DeviceManagerLeftovers, ALibraryWhoseThreadOutlivesDeinitStaysLoaded) {
    // Capturing starts before the System exists and ends after it is gone, so messages from the
    // unload and from the shutdown are both included.
    testing::internal::CaptureStderr();
    {
        System system;
        // Setting the value also creates the driver key, so no CreateKeyPath is needed here.
        system.registry().SetDword(kDriverKey, u"KeepWorker", 1);
        ASSERT_TRUE(system.deviceManager().LoadDriver(TEST_DRIVER_MODULE, kDriverKey, u"BAT", 1));
        system.debug().Clear();
        EXPECT_TRUE(system.deviceManager().UnloadDriver(u"BAT1:"));
        EXPECT_THAT(DriverLines(system), ElementsAre("Deinit 5a10"));  // no library detach
        // The worker counted here is the reason the library stays: its code must remain in memory
        // until the thread ends.
        EXPECT_EQ(system.kernel().LiveThreadCount(), 1u);
    }  // the shutdown wakes the worker, which ends in its own code
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stays loaded: 1 thread(s) it started still run"), std::string::npos) << err;
    EXPECT_NE(err.find("ce_test_driver"), std::string::npos) << err;
}

}  // namespace
}  // namespace sim::ce
