#include "ce/device_manager.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <set>

#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/textconv.h"

namespace sim::ce {

// ---------------------------------------------------------------------------------
// DriverModule: one dlopen of a driver library, with its library entry.
// ---------------------------------------------------------------------------------
class DriverModule {
public:
    // Takes over one dlopen reference and runs DllMain(DLL_PROCESS_ATTACH). Returns
    // false when the entry refuses the attach; the entry is then called with
    // DLL_PROCESS_DETACH when the module is destroyed, as the platform does.
    DriverModule(Kernel& kernel, void* handle) : kernel_(kernel), handle_(handle) {
        if (dlinfo(handle_, RTLD_DI_LINKMAP, &map_) != 0) map_ = nullptr;
        dllMain_ = Entry<PFN_DLLMAIN>("DllMain");
    }
    bool Attach() { return !dllMain_ || dllMain_(Instance(), DLL_PROCESS_ATTACH, nullptr); }

    // A thread the library started that is still alive would be left running in code
    // that is no longer there: such a library is not detached or unloaded at all (it
    // stays loaded for the rest of the process) and the threads are named, so that the
    // fault shows as a warning here and the thread's name at the kernel's shutdown
    // instead of a crash in unmapped code.
    ~DriverModule() {
        if (std::string threads = ThreadsStartedHere(); !threads.empty()) {
            std::fprintf(stderr, "sim: warning: %s stays loaded: %s\n", map_->l_name, threads.c_str());
            return;
        }
        if (dllMain_) dllMain_(Instance(), DLL_PROCESS_DETACH, nullptr);
        dlclose(handle_);
    }
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    void* handle() const { return handle_; }

    // An entry is taken only from the module itself: dlsym also searches the libraries
    // the module depends on, and one of them may export the same plain name.
    template <class Fn>
    Fn Entry(const char* name) const {
        void* symbol = dlsym(handle_, name);
        Dl_info info;
        struct link_map* owner = nullptr;
        if (!symbol || !map_ || !dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
            owner != map_)
            return nullptr;
        return reinterpret_cast<Fn>(symbol);
    }

private:
    HINSTANCE Instance() const { return static_cast<HINSTANCE>(handle_); }

    // "N thread(s) it started still run: name, name", or empty.
    std::string ThreadsStartedHere() const {
        if (!map_) return {};
        std::string names;
        size_t count = 0;
        for (const ThreadInfo& t : kernel_.LiveThreads()) {
            Dl_info info;
            struct link_map* owner = nullptr;
            if (!dladdr1(t.startAddress, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) || owner != map_)
                continue;
            names += (count++ ? ", " : " ") + t.name;
        }
        return count ? std::to_string(count) + " thread(s) it started still run:" + names : std::string();
    }

    Kernel& kernel_;
    void* handle_;
    struct link_map* map_ = nullptr;
    PFN_DLLMAIN dllMain_ = nullptr;
};

struct StreamEntries {
    PFN_DRV_INIT init = nullptr;
    PFN_DRV_DEINIT deinit = nullptr;
    PFN_DRV_OPEN open = nullptr;
    PFN_DRV_CLOSE close = nullptr;
    PFN_DRV_READ read = nullptr;
    PFN_DRV_WRITE write = nullptr;
    PFN_DRV_SEEK seek = nullptr;
    PFN_DRV_IOCONTROL ioControl = nullptr;
    PFN_DRV_POWER powerUp = nullptr;
    PFN_DRV_POWER powerDown = nullptr;

    explicit StreamEntries(const DriverModule& m)
        : init(m.Entry<PFN_DRV_INIT>("Init")),
          deinit(m.Entry<PFN_DRV_DEINIT>("Deinit")),
          open(m.Entry<PFN_DRV_OPEN>("Open")),
          close(m.Entry<PFN_DRV_CLOSE>("Close")),
          read(m.Entry<PFN_DRV_READ>("Read")),
          write(m.Entry<PFN_DRV_WRITE>("Write")),
          seek(m.Entry<PFN_DRV_SEEK>("Seek")),
          ioControl(m.Entry<PFN_DRV_IOCONTROL>("IOControl")),
          powerUp(m.Entry<PFN_DRV_POWER>("PowerUp")),
          powerDown(m.Entry<PFN_DRV_POWER>("PowerDown")) {}
};

// ---------------------------------------------------------------------------------
// ModuleInUse: a driver's library, kept mapped while calls run inside it.
// ---------------------------------------------------------------------------------
// Every call into the driver is a Call: it enters (refused once the driver is
// unloaded) and leaves when it returns. Unload lets the library go at once when no call
// is inside, else the last call to leave lets it go, so that a call still running when
// the driver is unloaded returns into code that is still there. A count of the calls
// inside rather than a reference taken by each of them: every request of an open comes
// this way, and a call costs two atomic steps.
class ModuleInUse {
public:
    explicit ModuleInUse(std::shared_ptr<DriverModule> module) : module_(std::move(module)) {}
    ModuleInUse(const ModuleInUse&) = delete;
    ModuleInUse& operator=(const ModuleInUse&) = delete;

    // One call inside the library for the lifetime of the object; false when refused.
    class Call {
    public:
        explicit Call(ModuleInUse& use) : use_(use.Enter() ? &use : nullptr) {}
        ~Call() {
            if (use_) use_->Leave();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        explicit operator bool() const { return use_ != nullptr; }

    private:
        ModuleInUse* const use_;
    };

    // No call enters from now on; the library goes now, or when the last call inside
    // leaves.
    void Unload() {
        if (state_.fetch_or(kUnloaded, std::memory_order_acq_rel) == 0) Release();
    }

private:
    bool Enter() {
        if (!(state_.fetch_add(kCall, std::memory_order_acquire) & kUnloaded)) return true;
        Leave();  // refused: its step back may be the one that leaves no call inside
        return false;
    }
    void Leave() {
        if (state_.fetch_sub(kCall, std::memory_order_acq_rel) == kCall + kUnloaded) Release();
    }
    // Whoever first finds the driver unloaded with no call inside lets the library go; a
    // call refused after that finds the same and leaves it.
    void Release() {
        if (!released_.exchange(true, std::memory_order_acq_rel)) module_.reset();
    }

    static constexpr uint64_t kUnloaded = 1;  // the low bit: Unload has run
    static constexpr uint64_t kCall = 2;      // the calls inside, counted above it
    std::atomic<uint64_t> state_{0};
    std::atomic<bool> released_{false};
    std::shared_ptr<DriverModule> module_;
};

class DriverOpen;

// ---------------------------------------------------------------------------------
// LoadedDriver: a driver between Init and Deinit, published as a stream device.
// ---------------------------------------------------------------------------------
class LoadedDriver final : public StreamDevice, public std::enable_shared_from_this<LoadedDriver> {
public:
    LoadedDriver(std::shared_ptr<DriverModule> module, std::filesystem::path path, std::u16string name,
                 std::u16string activeKey, std::u16string driverKey)
        : entries_(*module),
          module_(std::move(module)),
          path_(std::move(path)),
          name_(std::move(name)),
          activeKey_(std::move(activeKey)),
          driverKey_(std::move(driverKey)) {}

    const StreamEntries& entries() const { return entries_; }
    const std::u16string& name() const { return name_; }
    const std::u16string& activeKey() const { return activeKey_; }
    DWORD deviceContext() const { return deviceContext_; }
    void SetDeviceContext(DWORD context) { deviceContext_ = context; }

    LoadedDriverInfo Info() const {
        std::lock_guard lock(mutex_);
        return LoadedDriverInfo{name_, activeKey_, driverKey_, path_, deviceContext_, opens_.size()};
    }

    std::unique_ptr<DeviceHandle> Open(DWORD access, DWORD share) override;

    // The library, for the calls into the driver: each holds a ModuleInUse::Call for
    // its length, refused after Unload.
    ModuleInUse& module() { return module_; }

    // Closes every open still held, then calls Deinit and lets the module go.
    void Unload();

    void PowerDown() { CallPower(entries_.powerDown); }
    void PowerUp() { CallPower(entries_.powerUp); }

    // Called by a DriverOpen when it is destroyed; true when it still had to be closed.
    bool Forget(DriverOpen* open) {
        std::lock_guard lock(mutex_);
        return opens_.erase(open) != 0;
    }

private:
    void CallPower(PFN_DRV_POWER fn) {
        const ModuleInUse::Call call(module_);
        if (call && fn) fn(deviceContext_);
    }

    mutable std::mutex mutex_;  // guards opens_
    const StreamEntries entries_;
    ModuleInUse module_;
    const std::filesystem::path path_;
    const std::u16string name_;
    const std::u16string activeKey_;  // Init's context string: lives as long as the driver
    const std::u16string driverKey_;
    DWORD deviceContext_ = 0;
    std::set<DriverOpen*> opens_;
};

// One CreateFileW of the driver's device: the driver's open context.
class DriverOpen final : public DeviceHandle {
public:
    DriverOpen(std::shared_ptr<LoadedDriver> driver, DWORD openContext)
        : driver_(std::move(driver)), openContext_(openContext) {}

    ~DriverOpen() override {
        if (driver_->Forget(this)) {
            if (const ModuleInUse::Call call(driver_->module()); call && driver_->entries().close)
                driver_->entries().close(openContext_);
        }
    }

    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) override {
        const ModuleInUse::Call call(driver_->module());
        if (!Usable(call)) return FALSE;
        auto fn = driver_->entries().ioControl;
        if (!fn) return Unsupported();
        return fn(openContext_, code, static_cast<PBYTE>(in), inLen, static_cast<PBYTE>(out), outLen,
                  bytesReturned);
    }

    // A stream Read or Write returns the byte count, or 0xFFFFFFFF for a failure.
    BOOL Read(void* buf, DWORD n, DWORD* read) override {
        if (read) *read = 0;
        const ModuleInUse::Call call(driver_->module());
        if (!Usable(call)) return FALSE;
        auto fn = driver_->entries().read;
        if (!fn) return Unsupported();
        DWORD got = fn(openContext_, buf, n);
        if (got == 0xFFFFFFFF) return FALSE;
        if (read) *read = got;
        return TRUE;
    }

    BOOL Write(const void* buf, DWORD n, DWORD* written) override {
        if (written) *written = 0;
        const ModuleInUse::Call call(driver_->module());
        if (!Usable(call)) return FALSE;
        auto fn = driver_->entries().write;
        if (!fn) return Unsupported();
        DWORD put = fn(openContext_, buf, n);
        if (put == 0xFFFFFFFF) return FALSE;
        if (written) *written = put;
        return TRUE;
    }

    // Stream drivers take a 32-bit distance: a high part, when given, is answered 0.
    DWORD Seek(LONG distance, PLONG high, DWORD method) override {
        const ModuleInUse::Call call(driver_->module());
        if (!Usable(call)) return INVALID_SET_FILE_POINTER;
        auto fn = driver_->entries().seek;
        if (!fn) {
            Unsupported();
            return INVALID_SET_FILE_POINTER;
        }
        if (high) *high = 0;
        return fn(openContext_, distance, method);
    }

    DWORD openContext() const { return openContext_; }

private:
    // Whether a call entered the driver; false (ERROR_INVALID_HANDLE) once the driver
    // has been unloaded under this open.
    static bool Usable(const ModuleInUse::Call& call) {
        if (!call) SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<bool>(call);
    }
    static BOOL Unsupported() {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }

    std::shared_ptr<LoadedDriver> driver_;
    const DWORD openContext_;
};

std::unique_ptr<DeviceHandle> LoadedDriver::Open(DWORD access, DWORD share) {
    const ModuleInUse::Call call(module_);
    if (!call) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    if (!entries_.open) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    DWORD context = entries_.open(deviceContext_, access, share);
    if (context == 0) {
        // A refused open must not read as success to the caller of CreateFileW.
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto open = std::make_unique<DriverOpen>(shared_from_this(), context);
    std::lock_guard lock(mutex_);
    opens_.insert(open.get());
    return open;
}

void LoadedDriver::Unload() {
    // Every Open is matched by a Close before Deinit. The program's handles stay valid
    // handles, but every later call on them fails with ERROR_INVALID_HANDLE (and their
    // CloseHandle no longer reaches the driver).
    std::vector<DWORD> stillOpen;
    {
        std::lock_guard lock(mutex_);
        for (auto* open : opens_) stillOpen.push_back(open->openContext());
        opens_.clear();
    }
    if (entries_.close)
        for (DWORD context : stillOpen) entries_.close(context);
    entries_.deinit(deviceContext_);
    // The library closes here, unless a call is still running inside the driver; then
    // it closes when that call returns.
    module_.Unload();
}

// ---------------------------------------------------------------------------------
// DeviceManager
// ---------------------------------------------------------------------------------
namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool SameDeviceName(std::u16string_view a, std::u16string_view b) {
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return up(x) == up(y);
           });
}

std::string Narrow(std::u16string_view s) { return text::NarrowAscii(s); }

std::vector<std::filesystem::path> DefaultModuleFolders() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto dir = exe.parent_path();
    return {dir, dir.parent_path() / "lib"};
}

}  // namespace

DeviceManager::DeviceManager(Kernel& kernel, Registry& registry, Devices& devices)
    : kernel_(kernel), registry_(registry), devices_(devices), moduleFolders_(DefaultModuleFolders()) {
    batteryApisReady_ = kernel_.CreateEvent(TRUE, FALSE, kBatteryApisReadyEvent);
    if (!batteryApisReady_) {
        std::fprintf(stderr, "sim: the device manager cannot create SYSTEM/BatteryAPIsReady\n");
        std::abort();
    }
}

DeviceManager::~DeviceManager() {
    UnloadAll();
    kernel_.CloseHandle(batteryApisReady_);
}

void DeviceManager::UnloadAll() {
    for (;;) {
        std::u16string last;
        {
            std::lock_guard lock(mutex_);
            if (drivers_.empty()) break;
            last = drivers_.back()->name();
        }
        UnloadDriver(last);
    }
}

std::shared_ptr<DriverModule> DeviceManager::OpenModule(const std::filesystem::path& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + path.string() + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    std::shared_ptr<DriverModule> refused;  // released after the lock
    std::lock_guard lock(modulesMutex_);
    std::erase_if(modules_, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = modules_.find(handle); it != modules_.end()) {
        if (auto shared = it->second.lock()) {
            dlclose(handle);  // the module holds its own reference
            return shared;
        }
    }
    auto module = std::make_shared<DriverModule>(kernel_, handle);
    if (!module->Attach()) {
        error = "DllMain of " + path.string() + " refused DLL_PROCESS_ATTACH";
        refused = std::move(module);  // its destructor detaches and closes
        return nullptr;
    }
    modules_[handle] = module;
    return module;
}

std::u16string DeviceManager::NextActiveKey() {
    unsigned n;
    {
        std::lock_guard lock(mutex_);
        n = nextActiveIndex_++;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02u", n);
    std::u16string key = u"Drivers\\Active\\";
    for (const char* p = digits; *p; ++p) key.push_back(static_cast<char16_t>(*p));
    return key;
}

void DeviceManager::RemoveActiveKey(const std::u16string& key) { registry_.RemoveKey(key); }

DriverLoadResult DeviceManager::LoadDriver(const std::filesystem::path& module, std::u16string driverKey,
                                           std::u16string prefix, unsigned index) {
    DriverLoadResult result;
    if (prefix.size() != 3 || !std::all_of(prefix.begin(), prefix.end(), IsLetter) || index > 9) {
        result.error = "a device name is three letters and one digit";
        return result;
    }
    std::u16string name = prefix + static_cast<char16_t>(u'0' + index) + u':';
    if (devices_.IsRegistered(name)) {
        result.error = "the device " + Narrow(name) + " already exists";
        return result;
    }

    // The active key comes first: Init receives its path.
    std::u16string activeKey = NextActiveKey();
    registry_.SetString(activeKey, u"Key", driverKey);
    registry_.SetString(activeKey, u"Name", name);

    auto dll = OpenModule(module, result.error);
    if (!dll) {
        RemoveActiveKey(activeKey);
        return result;
    }
    auto driver = std::make_shared<LoadedDriver>(std::move(dll), module, name, activeKey, std::move(driverKey));
    if (!driver->entries().init || !driver->entries().deinit) {
        result.error = module.string() + " does not export Init and Deinit";
        driver.reset();
        RemoveActiveKey(activeKey);
        return result;
    }
    DWORD context = driver->entries().init(driver->activeKey().c_str());
    if (context == 0) {
        result.error = "Init of " + module.string() + " failed";
        driver.reset();  // detaches and closes the library
        RemoveActiveKey(activeKey);
        return result;
    }
    driver->SetDeviceContext(context);
    {
        std::lock_guard lock(mutex_);
        drivers_.push_back(driver);
    }
    devices_.Register(name, driver);
    result.ok = true;
    result.name = std::move(name);
    result.activeKey = std::move(activeKey);
    return result;
}

std::shared_ptr<LoadedDriver> DeviceManager::FindLocked(const std::u16string& name) const {
    auto it = std::find_if(drivers_.begin(), drivers_.end(),
                           [&](const auto& d) { return SameDeviceName(d->name(), name); });
    return it == drivers_.end() ? nullptr : *it;
}

void DeviceManager::SetModuleFolders(std::vector<std::filesystem::path> folders) {
    std::lock_guard lock(mutex_);
    moduleFolders_ = std::move(folders);
}

std::vector<std::filesystem::path> DeviceManager::ModuleFolders() const {
    std::lock_guard lock(mutex_);
    return moduleFolders_;
}

std::filesystem::path DeviceManager::FindModule(std::u16string_view dllName) const {
    // A plain file name only: a "Dll" value cannot reach outside the module folders.
    if (dllName.empty() || dllName.find_first_of(u"/\\:") != std::u16string_view::npos || dllName == u"." ||
        dllName == u"..")
        return {};
    const std::string wanted = Narrow(dllName);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& folder : ModuleFolders()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (entry.is_regular_file(ec) && lower(entry.path().filename().string()) == lower(wanted))
                return entry.path();
        }
    }
    return {};
}

DriverLoadResult DeviceManager::LoadFromRegistry(const std::u16string& driverKey) {
    DriverLoadResult result;
    auto dll = registry_.GetString(driverKey, u"Dll");
    auto prefix = registry_.GetString(driverKey, u"Prefix");
    if (!dll || !prefix) {
        result.error = "the driver key " + Narrow(driverKey) + " has no \"Dll\" and \"Prefix\"";
        return result;
    }
    auto module = FindModule(*dll);
    if (module.empty()) {
        result.error = "the module " + Narrow(*dll) + " of " + Narrow(driverKey) + " is not in the module folders";
        return result;
    }
    DWORD index = registry_.GetDword(driverKey, u"Index").value_or(1);
    return LoadDriver(module, driverKey, *prefix, index);
}

bool DeviceManager::UnloadDriver(const std::u16string& name) {
    std::shared_ptr<LoadedDriver> driver;
    {
        std::lock_guard lock(mutex_);
        driver = FindLocked(name);
        if (!driver) return false;
        drivers_.erase(std::find(drivers_.begin(), drivers_.end(), driver));
    }
    devices_.Unregister(driver->name());  // no new opens from here on
    driver->Unload();
    RemoveActiveKey(driver->activeKey());
    return true;
}

bool DeviceManager::IsLoaded(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    return FindLocked(name) != nullptr;
}

std::vector<LoadedDriverInfo> DeviceManager::Drivers() const {
    std::vector<LoadedDriverInfo> out;
    for (const auto& d : Snapshot()) out.push_back(d->Info());
    return out;
}

std::vector<std::shared_ptr<LoadedDriver>> DeviceManager::Snapshot() const {
    std::lock_guard lock(mutex_);
    return drivers_;
}

void DeviceManager::PowerDownAll() {
    auto drivers = Snapshot();
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) (*it)->PowerDown();
}

void DeviceManager::PowerUpAll() {
    for (const auto& d : Snapshot()) d->PowerUp();
}

bool DeviceManager::BatteryApisReady() const {
    return kernel_.WaitForMultiple(1, &batteryApisReady_, FALSE, 0) == WAIT_OBJECT_0;
}

void DeviceManager::NotifyTimeChange(int64_t delta100ns) {
    constexpr DWORD kNotifyOfTimeChange = CTL_CODE(FILE_DEVICE_BATTERY, 0x105, METHOD_BUFFERED, FILE_ANY_ACCESS);
    if (delta100ns == 0) return;
    const DWORD callersError = GetLastError();
    for (const auto& driver : Snapshot()) {
        if (!SameDeviceName(driver->name().substr(0, 3), u"BAT")) continue;
        auto open = driver->Open(0, 0);
        if (!open) continue;
        uint64_t step = delta100ns > 0 ? static_cast<uint64_t>(delta100ns) : 0 - static_cast<uint64_t>(delta100ns);
        DWORD forward = delta100ns > 0 ? 1 : 0;
        DWORD returned = 0;
        open->IoControl(kNotifyOfTimeChange, &step, sizeof step, &forward, sizeof forward, &returned);
    }
    SetLastError(callersError);
}

}  // namespace sim::ce
