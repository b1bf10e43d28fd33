/*
 * Boots the simulated system by building its services in dependency order, and takes them down in
 * an order of its own. An atomic pointer marks the live instance: the constructor claims it before
 * building anything, and the destructor clears it as its last step. A second instance, a failed
 * search for a temporary folder or a call with no instance prints to stderr and aborts.
 */
#include "ce/system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "ce/debug_output.h"
#include "ce/device_manager.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/libraries.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/shell.h"

namespace sim::ce {
namespace {
// create_directory returns false both for a name already taken and for an error, so the folder
// returned is one this call made itself and may later be deleted whole.
std::filesystem::path MakeTempRoot() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto dir = base / ("battsim-root-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    std::fprintf(stderr, "sim: cannot create a temporary file root\n");
    std::abort();
}
}  // namespace

System::System(SystemOptions options) : options_(std::move(options)) {
    System* expected = nullptr;
    // Claiming the slot in one atomic step means that of two threads constructing at once, one
    // aborts.
    if (!current_.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "sim: a System already exists; only one may run at a time\n");
        std::abort();
    }
    if (options_.fileRoot.empty()) {
        // ownedRoot_ stays empty for a caller's own folder, which is how the destructor knows to
        // leave that folder alone.
        ownedRoot_ = MakeTempRoot();
        options_.fileRoot = ownedRoot_;
    }
    // Each service takes references to those built above it, so moving a line up could dereference
    // a null pointer.
    kernel_ = std::make_unique<Kernel>(options_);
    debug_ = std::make_unique<DebugOutput>();
    registry_ = std::make_unique<Registry>(*kernel_);
    devices_ = std::make_unique<Devices>();
    files_ = std::make_unique<FileSystem>(*kernel_, *devices_, options_.fileRoot);
    libraries_ = std::make_unique<Libraries>();
    shell_ = std::make_unique<Shell>(*kernel_, options_.recordCapacity);
    deviceManager_ = std::make_unique<DeviceManager>(*kernel_, *registry_, *devices_);
    power_ = std::make_unique<PowerManager>(*kernel_, *deviceManager_, options_.recordCapacity);
}

System::~System() {
    // Drivers first (they may still hold threads and handles; the power manager unloads
    // them, waking a suspended handheld first), then any simulated thread still alive is
    // ended while the services it may call still exist, then the services, the kernel
    // last.
    power_.reset();
    deviceManager_.reset();
    kernel_->StopThreads();
    shell_.reset();
    libraries_.reset();
    files_.reset();
    devices_.reset();
    registry_.reset();
    debug_.reset();
    kernel_.reset();
    if (!ownedRoot_.empty()) {
        // The error_code overload reports failure without throwing a filesystem_error out of the
        // destructor; a folder that cannot be removed is left behind.
        std::error_code ec;
        std::filesystem::remove_all(ownedRoot_, ec);
    }
    current_.store(nullptr);
}

std::atomic<System*> System::current_{nullptr};

void System::NoCurrentSystem() {
    std::fprintf(stderr, "sim: a platform function was called with no System running\n");
    std::abort();
}

}  // namespace sim::ce
