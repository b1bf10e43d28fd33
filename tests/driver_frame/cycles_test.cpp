// The driver loaded and unloaded over and over: every Deinit leaves no thread, handle,
// event or allocation of the driver behind, and the simulator's records of what the
// driver did stay within their bounds however many cycles run.
//
// The records are booted small (64 entries) so that a few hundred cycles fill them. The
// normal run makes 300 cycles; BATT_LOAD_CYCLES sets another number, for example the
// long form:
//   BATT_LOAD_CYCLES=10000 build/default/bin/test_driver_frame --gtest_filter='LoadCycles.*'
#include "support/module_fixture.h"

#include <cstdlib>
#include <functional>
#include <string>

#include "board/bq24160.h"
#include "board/bus.h"
#include "board/gpio.h"
#include "board/trace.h"
#include "board/usb_host.h"
#include "ce/system.h"

namespace {

int Cycles()
{
    const char* text = std::getenv("BATT_LOAD_CYCLES");
    const int cycles = text ? std::atoi(text) : 0;
    return cycles > 0 ? cycles : 300;
}

class LoadCycles : public ModuleFixture {};

TEST_F(LoadCycles, EveryDeinitLeavesNothingBehindAndNoRecordGrowsPastItsBound)
{
    // Records of 64 entries, so that 300 cycles fill every record that grows with them
    // and one that is not bounded stands out.
    constexpr size_t kRecords = 64;
    sim::ce::SystemOptions options;
    options.recordCapacity = kRecords;
    Boot(DefaultConfig(), options);
    log().SetCaptureLimit(10000);
    const size_t allocations = kernel().LiveAllocations();
    const size_t notifications = shell().Notifications().size();
    const size_t powerOnEvents = power().PendingPowerOnEvents();

    struct Record {
        const char* name;
        std::function<size_t()> size;
        size_t bound;
    };
    using sim::board::BoardBus;
    const Record records[] = {
        {"shell event reports", [&] { return shell().EventReports().size(); }, kRecords},
        {"shell event log", [&] { return shell().CeLogRecords().size(); }, kRecords},
        {"shell LED calls", [&] { return shell().LedCalls().size(); }, kRecords},
        {"shell keys", [&] { return shell().KeyEvents().size(); }, kRecords},
        {"power manager notifications", [&] { return power().Messages().size(); }, kRecords},
        {"power manager state requests", [&] { return power().StateRequests().size(); }, kRecords},
        {"power manager transitions", [&] { return power().Transitions().size(); }, kRecords},
        {"GPIO writes", [&] { return board().gpio().Writes().size(); }, kRecords},
        {"charger writes", [&] { return board().charger().Writes().size(); }, sim::board::Bq24160::kMaxWrites},
        {"proxy requests", [&] { return board().proxy().log().Requests().size(); }, kRecords},
        {"USB host requests", [&] { return board().usbHost().log().Requests().size(); }, kRecords},
        {"board trace", [&] { return board().trace().Size(); }, sim::board::BoardTrace::kDefaultCapacity},
        {"debug output", [&] { return log().Lines().size(); }, 10000},
    };
    const int cycles = Cycles();
    for (int i = 0; i < cycles; i++) {
        ASSERT_TRUE(Load()) << "cycle " << i;
        Advance(2s);
        Unload();
        ASSERT_FALSE(HasFailure()) << "cycle " << i;
        ASSERT_EQ(kernel().LiveAllocations(), allocations) << "cycle " << i << ": an allocation outlived Deinit";
        ASSERT_EQ(shell().Notifications().size(), notifications) << "cycle " << i;
        ASSERT_EQ(power().PendingPowerOnEvents(), powerOnEvents) << "cycle " << i;
        for (auto bus : {BoardBus::I2c, BoardBus::Hdq, BoardBus::Twl, BoardBus::Adc, BoardBus::Gpio}) {
            ASSERT_LE(board().bus(bus).Counts().size(), sim::board::BusMonitor::kRegisterLimit);
        }
    }
    for (const auto& r : records) {
        EXPECT_LE(r.size(), r.bound) << r.name;
    }
}

}  // namespace
