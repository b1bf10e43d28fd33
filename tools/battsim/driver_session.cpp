#include "driver_session.h"

#include "board/handheld.h"
#include "board/pack.h"
#include "ce/device_manager.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/system.h"

namespace battsim {
namespace {
constexpr char16_t kDriverKey[] = u"Drivers\\BuiltIn\\Battery";
constexpr char16_t kDevice[] = u"BAT1:";
constexpr DWORD kGetStatusEx2 = 0x00290404;
constexpr DWORD kGpioChargerStat = 42;
}  // namespace

DriverSession::DriverSession(sim::board::Handheld& board) : board_(board) {}

DriverSession::~DriverSession() { Stop(); }

bool DriverSession::Start(std::string& error) {
    auto& devices = board_.system().deviceManager();
    auto result = devices.LoadFromRegistry(kDriverKey);
    if (!result) {
        error = "the battery driver did not load: " + result.error;
        return false;
    }
    loaded_ = true;
    device_ = CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) {
        device_ = nullptr;
        error = "BAT1: cannot be opened";
        return false;
    }
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &DriverSession::SamplerThread, this, 0, nullptr);
    if (stopEvent_ == nullptr || thread_ == nullptr) {
        error = "the sampler could not be started";
        return false;
    }
    return true;
}

void DriverSession::Stop() {
    // A handheld still asleep at the end is woken (the power button): its threads, the
    // sampler among them, stand still until then, and the driver unloads only on a
    // running system.
    if (board_.system().power().IsSuspended()) {
        board_.system().power().Wake();
        board_.system().kernel().Settle();
    }
    if (thread_ != nullptr) {
        SetEvent(stopEvent_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    if (device_ != nullptr) {
        CloseHandle(device_);
        device_ = nullptr;
    }
    if (loaded_) {
        board_.system().deviceManager().UnloadDriver(kDevice);
        loaded_ = false;
    }
}

std::vector<Sample> DriverSession::Samples() const {
    std::lock_guard lk(mutex_);
    return samples_;
}

DWORD DriverSession::SamplerThread(LPVOID self) {
    auto* session = static_cast<DriverSession*>(self);
    session->TakeSample();
    while (WaitForSingleObject(session->stopEvent_, kSampleMs) == WAIT_TIMEOUT) session->TakeSample();
    return 0;
}

void DriverSession::TakeSample() {
    Sample s;
    s.timeMs = board_.system().kernel().clock().NowMs();
    DWORD update = 0, returned = 0;
    if (!DeviceIoControl(device_, kGetStatusEx2, &update, sizeof update, &s.status, sizeof s.status, &returned,
                         nullptr))
        return;
    s.online = s.status.ACLineStatus == AC_LINE_ONLINE;
    s.batteryDetected = s.status.BatteryFlag != BATTERY_FLAG_NO_BATTERY;
    s.charger = ChargerActivity(board_.ChargerRegister(0), board_.ChargerRegister(2));
    s.statLow = board_.Line(kGpioChargerStat) == 0;
    s.discharging = board_.pack().CurrentMa() < 0;
    s.lowBattery = board_.comparator().Low();
    std::lock_guard lk(mutex_);
    samples_.push_back(s);
}

const char* DriverSession::ChargerActivity(uint8_t status, uint8_t control) {
    const uint8_t stat = (status >> 4) & 0x07;
    const bool disabled = (control & 0x02) != 0;
    switch (stat) {
    case 0: return "no source";
    case 1: return disabled ? "adapter, charging off" : "adapter, not charging";
    case 2: return disabled ? "USB, charging off" : "USB, not charging";
    case 3: return "charging from adapter";
    case 4: return "charging from USB";
    case 5: return "charge done";
    case 7: return "charger fault";
    default: return "charger state unknown";
    }
}

}  // namespace battsim
