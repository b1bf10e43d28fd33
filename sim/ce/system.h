// The simulated operating system as one object. Constructing a System boots it and
// installs it as the system that the platform functions of the seam (CreateEventW,
// RegQueryValueExW, DeviceIoControl, ...) act on; destroying it shuts it down. One
// System exists at a time. The thread that constructs it is the controller: the test
// or simulator thread that drives the virtual clock (see Kernel).
#pragma once

#include <atomic>
#include <memory>

#include "ce/system_options.h"

namespace sim::ce {

class Kernel;
class DebugOutput;
class Registry;
class Devices;
class FileSystem;
class Libraries;
class Shell;
class DeviceManager;
class PowerManager;

class System {
public:
    explicit System(SystemOptions options = {});
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // The installed system; aborts with a message when there is none.
    // Inline: every platform function outside the kernel starts here.
    static System& Current() {
        System* s = current_.load(std::memory_order_acquire);
        if (!s) [[unlikely]] NoCurrentSystem();
        return *s;
    }
    static System* TryCurrent() { return current_.load(std::memory_order_acquire); }

    const SystemOptions& options() const { return options_; }
    Kernel& kernel() { return *kernel_; }
    DebugOutput& debug() { return *debug_; }
    Registry& registry() { return *registry_; }
    Devices& devices() { return *devices_; }
    FileSystem& files() { return *files_; }
    Libraries& libraries() { return *libraries_; }
    Shell& shell() { return *shell_; }
    DeviceManager& deviceManager() { return *deviceManager_; }
    PowerManager& power() { return *power_; }

private:
    [[noreturn]] static void NoCurrentSystem();

    static std::atomic<System*> current_;  // see Current
    SystemOptions options_;
    std::filesystem::path ownedRoot_;  // the temporary file root, when the System made one
    std::unique_ptr<Kernel> kernel_;
    std::unique_ptr<DebugOutput> debug_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<Devices> devices_;
    std::unique_ptr<FileSystem> files_;
    std::unique_ptr<Libraries> libraries_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<DeviceManager> deviceManager_;
    std::unique_ptr<PowerManager> power_;
};

}  // namespace sim::ce
