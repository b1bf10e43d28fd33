// The driver's load, requests and unload as the device manager and applications see them.
#include "support/module_fixture.h"
#include "support/named_event.h"
#include "support/case_name.h"

#include <cstring>
#include <ostream>
#include <tuple>
#include <vector>

#include "board/bq24160.h"
#include "board/bq27541.h"

namespace {

class Lifecycle : public ModuleFixture {
protected:
    // A standard command of the gauge model, read the way the bus reads it.
    uint32_t GaugeWord(uint8_t command)
    {
        uint8_t lo = 0, hi = 0;
        EXPECT_TRUE(board().gauge().ReadRegister(command, lo) && board().gauge().ReadRegister(command + 1, hi));
        return lo | (hi << 8);
    }
};

TEST_F(Lifecycle, BootOnBatteryPublishesTheGaugeStatusAndNotifiesOnce)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 50;
    Boot(config);
    ASSERT_TRUE(Load());
    auto drivers = sys().deviceManager().Drivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].deviceContext, 1u);
    EXPECT_TRUE(sys().deviceManager().BatteryApisReady());
    Advance(1s);
    EXPECT_EQ(power().Count(PPN_POWERCHANGE), 1u);
    auto st = Status();
    EXPECT_EQ(st.ACLineStatus, 0);
    EXPECT_EQ(st.BatteryFlag, BATTERY_FLAG_HIGH);
    EXPECT_EQ(st.BatteryChemistry, BATTERY_CHEMISTRY_LION);
    // The driver reserves the gauge's bottom 5 % and scales the rest to 0-100.
    EXPECT_EQ(st.BatteryLifePercent, (GaugeWord(0x2C) - 5) * 100 / 95) << "StateOfCharge of the gauge";
    EXPECT_EQ(st.BatteryVoltage, GaugeWord(0x08)) << "Voltage of the gauge";
    // The first evaluation reads the gauge before its poll thread starts; the poll
    // thread's first pass keeps those readings rather than reading them again at once.
    Advance(10s);
    EXPECT_TRUE(board().gauge().RateFindings().empty());
}

}  // namespace

namespace {

class Policy : public ModuleFixture {
protected:
    int LedOn(UINT led)
    {
        auto state = board().Led(led);
        return state ? state->settings.OffOnBlink : 0;
    }
    size_t ControlWrites()
    {
        size_t n = 0;
        for (const auto& w : board().charger().Writes()) n += (w.reg == 3);
        return n;
    }
};

TEST_F(Policy, AdapterChargeToDoneAndBack)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 90;
    Boot(config);
    ASSERT_TRUE(Load());
    Advance(1s);
    size_t notified = power().Count(PPN_POWERCHANGE);
    board().charger().ClearWrites();

    board().PlugAdapter();
    Advance(600ms);
    auto st = Published();
    EXPECT_EQ(st.ACLineStatus, 1);
    EXPECT_EQ(st.BatteryFlag, BATTERY_FLAG_CHARGING);
    EXPECT_EQ(LedOn(4), 1) << "red: charging";
    EXPECT_EQ(LedOn(1), 0);
    EXPECT_GT(power().Count(PPN_POWERCHANGE), notified);
    EXPECT_EQ(ControlWrites(), 1u) << "the charger is programmed once";

    ASSERT_TRUE(RunUntil([&] { return Published().BatteryFlag == BATTERY_FLAG_HIGH; }, 4h));
    st = Published();
    EXPECT_EQ(st.BatteryLifePercent, 100);
    EXPECT_EQ(st.ACLineStatus, 1);
    EXPECT_EQ(LedOn(1), 1) << "green: done";
    EXPECT_EQ(LedOn(4), 0);
    EXPECT_EQ(ControlWrites(), 1u) << "still programmed once for the whole charge";

    board().UnplugAdapter();
    Advance(600ms);
    st = Published();
    EXPECT_EQ(st.ACLineStatus, 0);
    EXPECT_EQ(st.BatteryFlag, BATTERY_FLAG_HIGH);
    EXPECT_EQ(LedOn(1), 0);
    EXPECT_TRUE(LogContains("AC out. Use battery "));
}

TEST_F(Policy, DischargeThroughTheThresholdsSignalsEachLevelOnce)
{
    auto config = DefaultConfig();
    config.pack.initialSocPercent = 40;
    Boot(config);
    registry().SetDword(DriverKey(), u"BatteryWarningLEDIndicator", 1);
    NamedEvent high(u"Battery_High"), low(u"Battery_Low"), veryLow(u"Battery_Very_Low"),
        workaround(u"Battery_Very_Low_WorkAround");
    ASSERT_TRUE(Load());
    Advance(1s);
    EXPECT_TRUE(high.Taken());
    EXPECT_EQ(Published().BatteryFlag, BATTERY_FLAG_HIGH);

    // Gauge percentages that the driver scales to 15 % and 10 %.
    struct Step {
        double soc;
        BYTE flag;
        NamedEvent* event;
        int red;  // LED 4: 1 on, 2 blinking
    } steps[] = {{19.3, BATTERY_FLAG_LOW, &low, 1}, {14.5, BATTERY_FLAG_CRITICAL, &veryLow, 2}};
    for (const Step& step : steps) {
        board().SetCharge(step.soc);
        Advance(12s);  // one gauge pass and the polls after it
        EXPECT_EQ(Published().BatteryFlag, step.flag);
        EXPECT_TRUE(step.event->Taken());
        EXPECT_EQ(LedOn(4), step.red);
        Advance(5s);
        EXPECT_FALSE(step.event->Taken()) << "signalled once per level change";
    }
    EXPECT_TRUE(workaround.Taken());
    EXPECT_FALSE(high.Taken());
}

TEST_F(Policy, SuspendAndResumeRunTheResumeBranchOnce)
{
    Boot();
    NamedEvent high(u"Battery_High");
    ASSERT_TRUE(Load());
    Advance(1s);
    ASSERT_TRUE(high.Taken());
    ClearLog();
    power().Suspend();
    Advance(10min);
    ASSERT_TRUE(power().IsSuspended());
    power().Wake();
    Advance(2s);
    EXPECT_EQ(LogCount("++[BATT] BatteryPDDResume++"), 1u);
    EXPECT_TRUE(LogContains("After resume, still BATT supply power "));
    EXPECT_TRUE(high.Taken()) << "the level is signalled again after a resume";
}

// With the pack out on the adapter the charger reports AC only: after a resume the
// AC-only programming waits for the set number of evaluations.
TEST_F(Policy, AcOnlyProgrammingWaitsAfterAResume)
{
    Boot();
    board().PlugAdapter();
    board().RemovePack();
    ASSERT_TRUE(Load());
    Advance(2s);
    auto st = Published();
    EXPECT_EQ(st.ACLineStatus, 1);
    EXPECT_EQ(st.BatteryFlag, BATTERY_FLAG_NO_BATTERY);
    EXPECT_EQ(st.BatteryChemistry, BATTERY_CHEMISTRY_UNKNOWN);

    power().Suspend();
    Advance(1min);
    board().charger().ClearWrites();
    power().Wake();
    // The resume branch, then two evaluations that leave the charger alone.
    Advance(1100ms);
    EXPECT_TRUE(board().charger().Writes().empty());
    Advance(500ms);
    EXPECT_FALSE(board().charger().Writes().empty()) << "AC-only mode applied at the third evaluation";
}

TEST_F(Policy, LifetimeFollowsTheSourceAndTheClock)
{
    Boot();
    ASSERT_TRUE(Load());
    auto lifetime = [&] {
        BYTE info[24] = {};
        EXPECT_TRUE(Ioctl(kGetLifetime, nullptr, 0, info, 24));
        SYSTEMTIME st;
        DWORD usage, previous;
        std::memcpy(&st, info, 16);
        std::memcpy(&usage, info + 16, 4);
        std::memcpy(&previous, info + 20, 4);
        return std::make_tuple(st, usage, previous);
    };
    auto [loaded, usage0, previous0] = lifetime();
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(loaded.wHour, now.wHour);
    EXPECT_EQ(loaded.wMinute, now.wMinute);
    EXPECT_LE(usage0, 100u);

    // On battery the usage runs (from the last status change on: every change of the
    // gauge's readings restarts it); on the adapter it stands.
    Advance(10min);
    auto usageOnBattery = std::get<1>(lifetime());
    EXPECT_GT(usageOnBattery, 0u);
    EXPECT_LE(usageOnBattery, 10u * 60000u);
    Advance(200ms);
    board().PlugAdapter();
    Advance(1s);
    // Plugging in changed the status: the usage so far moved to the previous figure.
    auto [changed, usagePlugged, previousPlugged] = lifetime();
    EXPECT_GE(previousPlugged, usageOnBattery);
    EXPECT_EQ(usagePlugged, 0u);
    Advance(30min);
    EXPECT_EQ(std::get<1>(lifetime()), 0u) << "no battery use on the adapter";

    // The clock set back one hour and forward two: the change time moves with it.
    auto before = std::get<0>(lifetime());
    uint64_t hour = 36000000000ULL;
    DWORD back = 0, fwd = 1;
    ASSERT_TRUE(Ioctl(kNotifyTimeChange, &hour, 8, &back, 4));
    EXPECT_EQ((std::get<0>(lifetime()).wHour + 1) % 24, before.wHour);
    uint64_t twoHours = 2 * hour;
    ASSERT_TRUE(Ioctl(kNotifyTimeChange, &twoHours, 8, &fwd, 4));
    EXPECT_EQ(std::get<0>(lifetime()).wHour, (before.wHour + 1) % 24);
}

struct BufferSizeCase {
    const char* name;
    DWORD setting;
    DWORD outLen;
    DWORD returned;
};
void PrintTo(const BufferSizeCase& c, std::ostream* os) { *os << c.name; }

class BufferSize : public ModuleFixture, public ::testing::WithParamInterface<BufferSizeCase> {};

TEST_P(BufferSize, TakenOnlyWhenLargerThanTheRecord)
{
    Boot();
    registry().SetDword(DriverKey(), u"PddBufferSize", GetParam().setting);
    ASSERT_TRUE(Load());
    std::vector<BYTE> out(GetParam().outLen, 0xCC);
    DWORD flag = 1, returned = 0;
    ASSERT_TRUE(Ioctl(kGetStatusEx2, &flag, 4, out.data(), GetParam().outLen, &returned));
    EXPECT_EQ(returned, GetParam().returned);
    for (DWORD i = 56; i < returned; i++) EXPECT_EQ(out[i], 0) << "byte " << i << " past the record";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BufferSize,
    ::testing::Values(BufferSizeCase{.name = "setting_below_the_record", .setting = 40, .outLen = 100, .returned = 56},
                      BufferSizeCase{.name = "setting_above_the_record", .setting = 100, .outLen = 100, .returned = 100},
                      BufferSizeCase{.name = "caller_buffer_below_the_setting", .setting = 100, .outLen = 80, .returned = 80}),
    CaseName());

// The poll interval counts only as a REG_DWORD: the number of evaluations in 10 s
// shows which interval the poll thread uses.
TEST_F(Policy, PollIntervalOnlyAsADword)
{
    for (bool asString : {false, true}) {
        Boot();
        if (asString) {
            registry().SetString(DriverKey(), u"PollInterval", u"100");
        } else {
            registry().SetDword(DriverKey(), u"PollInterval", 100);
        }
        registry().SetDword(DriverKey(), u"DebugZone", 0x3);
        ASSERT_TRUE(Load());
        ClearLog();
        Advance(10s);
        size_t evaluations = LogCount("[BATT]BatteryPDDGetStatus: chg_mode");
        if (asString) {
            EXPECT_NEAR(evaluations, 20, 1) << "the default 500 ms";
        } else {
            EXPECT_NEAR(evaluations, 100, 1);
        }
        TearDown();
    }
}

TEST_F(Policy, ASecondInstanceIsRefusedAndTheFirstRunsOn)
{
    Boot();
    ASSERT_TRUE(Load());
    auto second = sys().deviceManager().LoadDriver(sys().deviceManager().FindModule(u"BATTDRVR.dll"), DriverKey(),
                                                   u"BAT", 2);
    EXPECT_FALSE(second.ok);
    board().PlugAdapter();
    Advance(1s);
    EXPECT_EQ(Published().ACLineStatus, 1) << "the first instance still polls";
}

TEST_F(Policy, UnloadAndLoadAHundredTimes)
{
    Boot();
    size_t allocations = kernel().LiveAllocations();
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(Load());
        Advance(i % 2 ? 700ms : 100ms);
        EXPECT_EQ(Status().BatteryChemistry, BATTERY_CHEMISTRY_LION);
        Unload();
        ASSERT_FALSE(HasFailure()) << "round " << i;
    }
    EXPECT_EQ(kernel().LiveAllocations(), allocations);
}

}  // namespace

namespace {

// Loads the driver with the k-th thread creation (or memory allocation) failing, for
// every k until the load succeeds: each failed load must leave no thread, handle or
// allocation behind, whichever step failed (a failure inside the battery interface,
// the policy, or the frame after the policy started).
class FailedStart : public ModuleFixture {
protected:
    // Fails the first, then the second, ... call of `call` in a load of the driver.
    void EveryFailingStep(const char* call)
    {
        Boot();
        const size_t threads = kernel().LiveThreadCount();
        const size_t handles = kernel().HandleCount();
        const size_t allocations = kernel().LiveAllocations();
        // What a complete start leaves running. The history service is optional: a load
        // whose service could not start succeeds without it, and the steps after it
        // are still to be tried.
        ASSERT_TRUE(sys().deviceManager().LoadFromRegistry(DriverKey()));
        Settle();
        const size_t fullThreads = kernel().LiveThreadCount();
        sys().deviceManager().UnloadDriver(u"BAT1:");
        Settle();
        int failures = 0;
        for (int k = 1; k < 200; k++) {
            kernel().faults(call).FailNth(k);
            auto result = sys().deviceManager().LoadFromRegistry(DriverKey());
            kernel().ClearFaults();
            if (result) {
                Settle();
                const bool complete = kernel().LiveThreadCount() == fullThreads;
                sys().deviceManager().UnloadDriver(u"BAT1:");
                Settle();
                ASSERT_EQ(kernel().LiveThreadCount(), threads) << "step " << k;
                ASSERT_EQ(kernel().HandleCount(), handles) << "step " << k;
                ASSERT_EQ(kernel().LiveAllocations(), allocations) << "step " << k;
                if (complete) {
                    break;
                }
                continue;
            }
            failures++;
            Settle();
            ASSERT_EQ(kernel().LiveThreadCount(), threads) << "step " << k;
            ASSERT_EQ(kernel().HandleCount(), handles) << "step " << k;
            ASSERT_EQ(kernel().LiveAllocations(), allocations) << "step " << k;
        }
        EXPECT_GT(failures, 3) << "the steps were reached";
    }
};

TEST_F(FailedStart, AnyThreadThatCannotStartUndoesTheLoad)
{
    EveryFailingStep("CreateThread");
}

TEST_F(FailedStart, AnyAllocationThatFailsUndoesTheLoad)
{
    EveryFailingStep("LocalAlloc");
}

}  // namespace
