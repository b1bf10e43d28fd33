// The policy's low-battery, door and USB workers end as soon as the policy stops,
// wherever they wait, and a suspend not issued yet is abandoned.
#include "protect_fixture.h"

#include <functional>

#include "ce/devices.h"
#include "ce/kernel.h"

namespace {

using sim::board::UsbAttachment;

class WorkerLifecycleTest : public ProtectFixture {};

TEST_F(WorkerLifecycleTest, StoppingEndsEveryWorkerWhereverItWaits)
{
    // configure changes the board before it boots, prepare runs during policy start-up, and act
    // brings the workers to the wait named by the case.
    struct Case {
        const char* name;
        std::function<void(sim::board::BoardConfig&)> configure;
        std::function<void()> prepare;  // before the battery interface starts
        std::function<void()> act;     // the workers are running
    };
    auto noConfig = [](sim::board::BoardConfig&) {};
    auto nothing = [] {};
    // The times put each stop inside a wait. With a forced low battery, 50 ms is still within the
    // debounce, while 600 ms is past it and in the pause after the Enter key.
    const Case cases[] = {
        {"waiting for their events", noConfig, nothing, [this] { Advance(1s); }},
        {"low-battery debounce", noConfig, nothing,
         [this] {
             board().ForceLowBattery(true);
             Advance(50ms);
         }},
        {"door debounce", noConfig, nothing,
         [this] {
             board().OpenDoor();
             Advance(50ms);
         }},
        {"pause after the Enter key", [](sim::board::BoardConfig& c) { c.pressEnterBeforeSuspend = 1; }, nothing,
         [this] {
             board().ForceLowBattery(true);
             Advance(600ms);
         }},
        {"power-button lock", noConfig, nothing,
         [this] {
             memory().SetSkipPowerButton(0x4);
             board().ForceLowBattery(true);
             Advance(2s);
         }},
        {"boot completion", [](sim::board::BoardConfig& c) { c.bootCompleted = false; }, nothing,
         [this] {
             board().OpenDoor();
             Advance(2s);
         }},
        {"shell start-up", noConfig, [this] { shell().SetShellReady(false); }, [this] { Advance(2s); }},
        {"host controller not loaded", noConfig, [this] { sys().devices().Unregister(u"EHC1:"); },
         [this] { Advance(3500ms); }},
        {"host line settling", [](sim::board::BoardConfig& c) { c.usbAttached = UsbAttachment::HostDevice; }, nothing,
         [this] { Advance(100ms); }},
        {"power-button lock hold time", [](sim::board::BoardConfig& c) { c.usbAttached = UsbAttachment::HostDevice; }, nothing,
         [this] { Advance(2s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = DefaultConfig();
        c.configure(config);
        StartPolicy(config, ZONE_ERROR, [&] { c.prepare(); });
        // Counted after the policy starts but before the workers do, so a return to this number
        // means that the workers and any thread they created are gone.
        const size_t base = kernel().LiveThreadCount();
        for (auto routine : {BattPDDBattLowThread, BattDoorRemovalThreadProc, UsbConnThread, UsbHostDetectThread}) {
            StartWorker(routine);
        }
        c.act();
        // If the suspend had already happened, the case would no longer show that stopping
        // abandons it.
        ASSERT_FALSE(Suspended());
        EXPECT_GT(kernel().LiveThreadCount(), base);

        const uint64_t stopAt = NowMs();
        // This one event has to release all four workers, so each of their waits must include it.
        SetEvent(dev->hPddExitEvent);
        Settle();
        for (HANDLE h : workers_) {
            EXPECT_EQ(WaitForSingleObject(h, 0), (DWORD)WAIT_OBJECT_0) << "ended at once";
        }
        // The simulated clock must not have moved: a worker that first finished a debounce or
        // delay would need time to pass before it ended.
        EXPECT_EQ(NowMs(), stopAt);
        EXPECT_EQ(kernel().LiveThreadCount(), base) << "the lock-release thread too";
        EXPECT_EQ(hUsbHostDetEvent, nullptr);
        EXPECT_TRUE(StateRequests().empty()) << "no suspend after the stop";
        EXPECT_EQ(memory().CritSuspendPending(), 0u);
        // Bit 0x10 is the workers' own power-button lock. The thread that would release it later
        // has ended too, so the lock must be cleared on the way out.
        EXPECT_EQ(memory().SkipPowerButton() & 0x10, 0u) << "a lock nobody would release is let go";
        StopPolicy();
        // The next case boots with its own configuration, so the board is taken down completely.
        Shutdown();
    }
}

}  // namespace
