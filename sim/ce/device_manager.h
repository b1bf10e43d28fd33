// The device manager of the simulated handheld: loads stream-interface driver modules
// (host shared libraries), gives each an active key under HKLM\Drivers\Active, calls
// its entry points and publishes it as a "XXXn:" device, so that programs reach it
// with CreateFileW/DeviceIoControl/ReadFile/WriteFile/SetFilePointer/CloseHandle.
//
// Entry points are resolved by their plain names ("Init", "Open", "IOControl", ...)
// with the target's stream-driver signatures below. Device and open contexts are
// 32-bit DWORDs, as on the 32-bit target, so a driver built for the target keeps its
// exact signatures here. Init and Deinit are required; any other entry may be missing
// (the matching call then fails with ERROR_NOT_SUPPORTED, or does nothing for the
// power entries). Entries are taken only from the module itself, never from a library
// it depends on. The library entry "DllMain" is called, when exported, with
// DLL_PROCESS_ATTACH when the library is first loaded and DLL_PROCESS_DETACH when the
// last driver loaded from it is gone (several drivers may share one library). A library
// that still has a thread of its own alive at that point (a Deinit or a failed Init
// that left a worker running) is neither detached nor unloaded: a warning on stderr
// names the threads and the library stays loaded.
//
// Threads: Init and Deinit run on the thread that calls LoadDriver/UnloadDriver (the
// controller); Open, IOControl, Read, Write, Seek and Close on the thread of the
// program making the call; PowerDown/PowerUp on the power manager's thread.
// Power order: PowerDownAll calls the drivers in reverse load order, PowerUpAll in
// load order, so a driver loaded after another (and possibly using it) goes down first
// and comes up last. Unloading at shutdown also goes in reverse load order.
#pragma once

#include <ceapi.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::ce {

class Kernel;
class Registry;
class Devices;
class LoadedDriver;
class DriverModule;

// Stream-driver entry points (target signatures; contexts are DWORDs, see above).
typedef DWORD (*PFN_DRV_INIT)(LPCWSTR activeKey);
typedef BOOL (*PFN_DRV_DEINIT)(DWORD deviceContext);
typedef DWORD (*PFN_DRV_OPEN)(DWORD deviceContext, DWORD access, DWORD share);
typedef BOOL (*PFN_DRV_CLOSE)(DWORD openContext);
typedef DWORD (*PFN_DRV_READ)(DWORD openContext, LPVOID buffer, DWORD count);
typedef DWORD (*PFN_DRV_WRITE)(DWORD openContext, LPCVOID buffer, DWORD count);
typedef DWORD (*PFN_DRV_SEEK)(DWORD openContext, LONG distance, DWORD method);
typedef BOOL (*PFN_DRV_IOCONTROL)(DWORD openContext, DWORD code, PBYTE in, DWORD inLen, PBYTE out,
                                  DWORD outLen, PDWORD bytesReturned);
typedef void (*PFN_DRV_POWER)(DWORD deviceContext);
typedef BOOL (*PFN_DLLMAIN)(HINSTANCE instance, DWORD reason, LPVOID reserved);

// What LoadDriver reports. On failure `error` says why (for a test or the simulator to
// print) and nothing of the attempt remains: no active key, no device, module unloaded.
struct DriverLoadResult {
    bool ok = false;
    std::string error;
    std::u16string name;       // "BAT1:"
    std::u16string activeKey;  // "Drivers\Active\01"
    explicit operator bool() const { return ok; }
};

// A loaded driver as the device manager lists it.
struct LoadedDriverInfo {
    std::u16string name;
    std::u16string activeKey;
    std::u16string driverKey;
    std::filesystem::path module;
    DWORD deviceContext = 0;  // what Init returned
    size_t openHandles = 0;
};

class DeviceManager {
public:
    static constexpr const char16_t* kBatteryApisReadyEvent = u"SYSTEM/BatteryAPIsReady";

    // Creates "SYSTEM/BatteryAPIsReady" (manual reset, not signalled). The event
    // belongs to the system; the battery driver opens and sets it.
    DeviceManager(Kernel& kernel, Registry& registry, Devices& devices);
    ~DeviceManager();  // unloads every driver, in reverse load order
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Loads `module` as the driver whose registry key is `driverKey` (for example
    // u"Drivers\\BuiltIn\\Battery"), to be published as prefix + index + ":" ("BAT1:").
    // Steps: active key "Drivers\Active\NN" with "Key" and "Name", dlopen, DllMain
    // attach, Init(active key) on this thread, device registration. Init returning 0
    // is a load failure: the module is unloaded and the active key removed.
    DriverLoadResult LoadDriver(const std::filesystem::path& module, std::u16string driverKey,
                                std::u16string prefix = u"BAT", unsigned index = 1);
    // Loads the driver its registry key describes, as the platform's device manager
    // does at boot: "Dll" names the module (found, without regard to case, in the
    // module folders), "Prefix" and "Index" the device name (index 1 when missing).
    // `driverKey` is a path below HKEY_LOCAL_MACHINE, e.g. u"Drivers\\BuiltIn\\Battery".
    DriverLoadResult LoadFromRegistry(const std::u16string& driverKey);
    // The folders searched for a module named by "Dll", in order. By default: the
    // running program's folder and the "lib" folder beside it (where the build puts
    // driver modules).
    void SetModuleFolders(std::vector<std::filesystem::path> folders);
    std::vector<std::filesystem::path> ModuleFolders() const;
    // The module file a "Dll" name resolves to, or an empty path.
    std::filesystem::path FindModule(std::u16string_view dllName) const;

    // Removes the device, closes the opens still held (Close for each), calls Deinit,
    // removes the active key and unloads the module (at once, or when the last call
    // still running inside the driver returns). False when no such driver is loaded.
    bool UnloadDriver(const std::u16string& name);
    // Unloads every driver, in reverse load order.
    void UnloadAll();

    bool IsLoaded(const std::u16string& name) const;
    std::vector<LoadedDriverInfo> Drivers() const;  // in load order

    // Power transitions of every loaded driver (see the header comment for the order).
    void PowerDownAll();
    void PowerUpAll();

    // Whether "SYSTEM/BatteryAPIsReady" is set.
    bool BatteryApisReady() const;

    // The system time was set `delta100ns` (FILETIME units) forward or back: the platform
    // tells every battery driver (device "BATn:") with IOCTL_BATTERY_NOTIFYOFTIMECHANGE,
    // the size of the step as the 8-byte input and a 32-bit direction flag (1 forward,
    // 0 back) in the 4-byte output buffer, on the calling thread through an open of its
    // own. The caller's last error is kept. Nothing is sent for a step of 0.
    void NotifyTimeChange(int64_t delta100ns);

private:
    std::vector<std::shared_ptr<LoadedDriver>> Snapshot() const;
    std::shared_ptr<LoadedDriver> FindLocked(const std::u16string& name) const;  // mutex_ held
    // One DriverModule per library, shared by the drivers loaded from it, so that its
    // library entry sees one attach and one detach.
    std::shared_ptr<DriverModule> OpenModule(const std::filesystem::path& path, std::string& error);
    std::u16string NextActiveKey();
    void RemoveActiveKey(const std::u16string& key);

    Kernel& kernel_;
    Registry& registry_;
    Devices& devices_;
    HANDLE batteryApisReady_ = nullptr;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LoadedDriver>> drivers_;  // in load order
    unsigned nextActiveIndex_ = 1;
    std::vector<std::filesystem::path> moduleFolders_;
    std::mutex modulesMutex_;
    std::map<void*, std::weak_ptr<DriverModule>> modules_;  // by dlopen handle
};

}  // namespace sim::ce
