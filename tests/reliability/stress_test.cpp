// Concurrency stress of the loaded driver: application threads, each with its own open
// of "BAT1:", make status, lifetime, level and vendor requests back to back while the
// poll thread evaluates, the board's USB port connects, suspends, resumes and goes, the
// adapter comes and goes, and the registry watcher switches the history service off and
// on and sees other programs rewrite the thresholds. Every request must be answered as
// documented, and the driver must unload leaving no thread and no handle.
//
// Simulated threads run one at a time and hand over at kernel waits, so the interleaving
// is the platform's (and the same on every run); under ThreadSanitizer the host threads
// that carry them are checked for every access the hand-overs do not order.
#include "support/module_fixture.h"

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr DWORD kGetThreshold = BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD;
constexpr DWORD kSetThreshold = BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD;
constexpr DWORD kGetBatteryInfo = BATTERY_PDD_IOCTL_GET_BATTERY_INFO;
constexpr DWORD kGetLed = BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR;
constexpr DWORD kGetSerial = BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER;
constexpr const char16_t* kPowerKey = BATT_HISTORY_KEY;

struct Request {
    const char* name;
    DWORD code;
    DWORD inLen;
    DWORD outLen;
    DWORD update;  // the status requests' update flag
    bool mayFail;  // a gauge read that the bus may fail
};

const Request kRequests[] = {
    {"status, fresh", IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, 4, 56, 1, false},
    {"status, published", IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, 4, 56, 0, false},
    {"status EX, fresh", IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX, 4, 24, 1, false},
    {"lifetime", IOCTL_BATTERY_GETLIFETIMEINFO, 0, 24, 0, false},
    {"levels", IOCTL_BATTERY_GETLEVELS, 0, 4, 0, false},
    {"change notification", IOCTL_BATTERY_QUERYSUPPORTSCHANGENOTIFICATION, 0, 4, 0, false},
    {"thresholds", kGetThreshold, 0, 4, 0, false},
    {"set thresholds", kSetThreshold, 4, 0, 0, false},
    {"LED switch", kGetLed, 0, 4, 0, false},
    {"battery information", kGetBatteryInfo, 0, 104, 0, true},
    {"serial number", kGetSerial, 0, 32, 0, true},
};

// One application thread: its own open, a run of requests with short pauses between.
struct App {
    unsigned seed = 0;
    int requests = 0;
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::string firstFailure;

    static DWORD Main(LPVOID param) {
        auto* app = static_cast<App*>(param);
        std::mt19937 rng(app->seed);
        HANDLE device = CreateFileW(u"BAT1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return 1;
        for (int i = 0; i < app->requests; ++i) {
            const Request& r = kRequests[rng() % (sizeof kRequests / sizeof kRequests[0])];
            BYTE in[4] = {};
            const WORD thresholds[2] = {20, 10};  // the values the registry holds: the policy is unchanged
            if (r.code == kSetThreshold) std::memcpy(in, thresholds, sizeof thresholds);
            if (r.inLen == 4 && r.code != kSetThreshold) std::memcpy(in, &r.update, sizeof r.update);
            BYTE out[104];
            std::memset(out, 0xCC, sizeof out);
            DWORD returned = 0;
            SetLastError(0xDEAD);
            BOOL ok = DeviceIoControl(device, r.code, r.inLen ? in : nullptr, r.inLen, r.outLen ? out : nullptr,
                                      r.outLen, &returned, nullptr);
            if (ok || (r.mayFail && GetLastError() == ERROR_FUNCTION_FAILED)) {
                ++app->answered;
            } else {
                if (app->failed++ == 0) app->firstFailure = std::string(r.name) + ": " + std::to_string(GetLastError());
            }
            Sleep(rng() % 40);
        }
        CloseHandle(device);
        return 0;
    }
};

class Stress : public ModuleFixture {};

TEST_F(Stress, ApplicationsRequestWhileTheDriverWorks) {
    Boot();
    registry().SetDword(kPowerKey, u"BCDIntervalTime", 1);
    ASSERT_TRUE(Load());
    Advance(2s);

    constexpr int kApps = 12, kRequestsEach = 1000;
    std::vector<App> apps(kApps);
    std::vector<HANDLE> threads;
    for (int i = 0; i < kApps; ++i) {
        apps[i].seed = 1000 + i;
        apps[i].requests = kRequestsEach;
        HANDLE t = CreateThread(nullptr, 0, &App::Main, &apps[i], 0, nullptr);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }

    // The world changes under the applications, every 100 ms of virtual time.
    std::mt19937 rng(7);
    auto running = [&] {
        for (HANDLE t : threads)
            if (WaitForSingleObject(t, 0) != WAIT_OBJECT_0) return true;
        return false;
    };
    bool serviceOn = true;
    int steps = 0;
    while (running() && steps < 20000) {
        switch (rng() % 8) {
            case 0: board().ConnectPc(); break;
            case 1: board().SuspendUsbBus(); break;
            case 2: board().ResumeUsbBus(); break;
            case 3: board().DisconnectUsb(); break;
            case 4: rng() % 2 ? board().PlugAdapter() : board().UnplugAdapter(); break;
            case 5:
                serviceOn = !serviceOn;
                registry().SetDword(kPowerKey, u"BCDEnable", serviceOn ? 0x1F : 0);
                break;
            case 6: registry().SetDword(DriverKey(), u"BattLowThd", 20); break;
            default: board().AttachHostDevice(); break;
        }
        Advance(100ms);
        ++steps;
    }
    ASSERT_FALSE(running()) << "the applications did not finish";
    for (HANDLE t : threads) {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(t);
    }
    for (const App& app : apps) {
        EXPECT_EQ(app.failed.load(), 0) << app.firstFailure;
        EXPECT_EQ(app.answered.load(), kRequestsEach);
    }
    EXPECT_TRUE(Published().ACLineStatus <= 1);
}

}  // namespace
