// The scheduler and the virtual clock: long poll scenarios, determinism, priorities,
// RunUntil, suspend (frozen), zero time-out polling, shutdown, deadlock, real time.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernel_fixture.h"

namespace sim::ce::test {
namespace {

using Trace = std::vector<std::tuple<uint64_t, DWORD, std::string>>;

// The shared state of the poll scenario; only the token holder touches it.
struct Pollers {
    HANDLE stop = nullptr;
    Trace* trace = nullptr;
    int fastWakes = 0;   // wake-ups of the 500 ms poller
    int gaugeWakes = 0;  // wake-ups of the 100 ms / 10 s poller
    int gaugeReadings = 0;

    void Note(const char* what) { trace->emplace_back(GetTickCount(), GetCurrentThreadId(), what); }
};

DWORD PollEvery500(LPVOID p) {
    auto* s = static_cast<Pollers*>(p);
    while (WaitForSingleObject(s->stop, 500) == WAIT_TIMEOUT) {
        ++s->fastWakes;
        s->Note("poll");
    }
    return 1;
}

// Nine readings 100 ms apart, then 10 s until the next pass.
DWORD GaugePoller(LPVOID p) {
    auto* s = static_cast<Pollers*>(p);
    for (;;) {
        for (int reading = 0; reading < 9; ++reading) {
            if (reading > 0) {
                if (WaitForSingleObject(s->stop, 100) != WAIT_TIMEOUT) return 2;
                ++s->gaugeWakes;
            }
            ++s->gaugeReadings;
            s->Note("reading");
        }
        if (WaitForSingleObject(s->stop, 10000) != WAIT_TIMEOUT) return 2;
        ++s->gaugeWakes;
    }
}

struct ScenarioResult {
    Trace trace;
    std::vector<std::pair<uint64_t, DWORD>> switches;
    Pollers counts;
};

ScenarioResult RunPollScenario(milliseconds length) {
    ScenarioResult r;
    Kernel kernel{SystemOptions{}};
    kernel.SetSwitchObserver(
        [](void* switches, uint64_t now, DWORD id) {
            static_cast<std::vector<std::pair<uint64_t, DWORD>>*>(switches)->emplace_back(now, id);
        },
        &r.switches);
    Pollers s;
    s.trace = &r.trace;
    s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE a = Start(PollEvery500, &s);
    HANDLE b = Start(GaugePoller, &s);
    kernel.Advance(length);
    EXPECT_EQ(kernel.clock().NowMs(), static_cast<uint64_t>(length.count()));
    SetEvent(s.stop);
    kernel.Settle();
    EXPECT_EQ(kernel.LiveThreadCount(), 0u);
    DWORD codeA = 0, codeB = 0;
    EXPECT_TRUE(GetExitCodeThread(a, &codeA));
    EXPECT_TRUE(GetExitCodeThread(b, &codeB));
    EXPECT_EQ(codeA, 1u);
    EXPECT_EQ(codeB, 2u);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(s.stop);
    s.trace = nullptr;
    s.stop = nullptr;
    r.counts = s;
    return r;
}

TEST(KernelScheduler, TwelveHoursOfPollersGiveExactWakeUpsAndTheSameTraceEveryRun) {
    constexpr milliseconds kTwelveHours{12 * 3600 * 1000};
    ScenarioResult first = RunPollScenario(kTwelveHours);
    // One wake-up per 500 ms, the last exactly at the end.
    EXPECT_EQ(first.counts.fastWakes, 86400);
    // A pass is 8 x 100 ms + 10 s = 10.8 s, so 12 h hold exactly 4000 passes of nine
    // wake-ups; the reading at the very end starts pass 4001.
    EXPECT_EQ(first.counts.gaugeWakes, 36000);
    EXPECT_EQ(first.counts.gaugeReadings, 36001);
    ASSERT_GE(first.trace.size(), 3u);
    EXPECT_EQ(std::get<0>(first.trace[0]), 0u);  // the gauge's first reading, at boot
    EXPECT_EQ(std::get<2>(first.trace[0]), "reading");
    EXPECT_EQ(std::get<0>(first.trace.back()), static_cast<uint64_t>(kTwelveHours.count()));

    ScenarioResult second = RunPollScenario(kTwelveHours);
    EXPECT_TRUE(first.trace == second.trace) << "the same scenario gave a different trace";
    EXPECT_TRUE(first.switches == second.switches) << "the same scenario switched threads differently";
}

// ---- priorities and non-preemption ---------------------------------------------------

struct Order {
    std::vector<std::string> log;
    HANDLE wake = nullptr;
};

DWORD LogHigh(LPVOID p) {
    auto* o = static_cast<Order*>(p);
    o->log.push_back("high starts");
    WaitForSingleObject(o->wake, INFINITE);
    o->log.push_back("high woken");
    return 0;
}

DWORD LogLowSetter(LPVOID p) {
    auto* o = static_cast<Order*>(p);
    o->log.push_back("low starts");
    SetEvent(o->wake);
    o->log.push_back("low after set");  // the woken thread has not run yet
    Sleep(10);
    o->log.push_back("low after sleep");
    return 0;
}

TEST_F(KernelTest, HigherPriorityRunsFirstButNeverPreemptsTheRunningThread) {
    Order o;
    o.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE low = Start(LogLowSetter, &o);
    HANDLE high = Start(LogHigh, &o);
    ASSERT_TRUE(CeSetThreadPriority(high, 100));
    k().Settle();  // high blocks on the event without running the setter first
    EXPECT_EQ(o.log, (std::vector<std::string>{"high starts", "low starts", "low after set", "high woken"}));
    k().Advance(milliseconds{10});
    EXPECT_EQ(o.log.back(), "low after sleep");
    CloseHandle(low);
    CloseHandle(high);
    CloseHandle(o.wake);
}

// ---- seeded preemption -------------------------------------------------------------------

// With preemption on, the thread a call wakes runs at that call when it has the higher
// priority, as on a preemptive target.
TEST(KernelPreemption, AHigherPriorityThreadRunsAtTheCallThatWokeIt) {
    SystemOptions options;
    options.preemptionSeed = 7;
    Kernel kernel{options};
    EXPECT_EQ(kernel.PreemptionSeed(), 7u);
    Order o;
    o.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE low = Start(LogLowSetter, &o);
    HANDLE high = Start(LogHigh, &o);
    ASSERT_TRUE(CeSetThreadPriority(high, 100));
    kernel.Advance(milliseconds{10});
    EXPECT_EQ(o.log, (std::vector<std::string>{"high starts", "low starts", "high woken", "low after set",
                                               "low after sleep"}));
    CloseHandle(low);
    CloseHandle(high);
    CloseHandle(o.wake);
}

// Two threads of one priority taking turns at a critical section: where they hand over
// depends on the seed alone.
struct Turns {
    CRITICAL_SECTION cs;
    std::vector<DWORD> order;
};

DWORD TakeTurns(LPVOID p) {
    auto* t = static_cast<Turns*>(p);
    for (int i = 0; i < 50; ++i) {
        EnterCriticalSection(&t->cs);
        t->order.push_back(GetCurrentThreadId());
        LeaveCriticalSection(&t->cs);
    }
    return 0;
}

std::vector<DWORD> TurnsWithSeed(uint64_t seed) {
    SystemOptions options;
    options.preemptionSeed = seed;
    Kernel kernel{options};
    Turns t;
    InitializeCriticalSection(&t.cs);
    HANDLE a = Start(TakeTurns, &t);
    HANDLE b = Start(TakeTurns, &t);
    kernel.Settle();
    CloseHandle(a);
    CloseHandle(b);
    DeleteCriticalSection(&t.cs);
    return t.order;
}

TEST(KernelPreemption, ASeedGivesTheSameInterleavingEveryRunAndSeedsDiffer) {
    const auto first = TurnsWithSeed(11);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(TurnsWithSeed(11), first);
    // Without preemption the first thread runs all its turns before the second starts.
    const DWORD firstThread = first.front();
    EXPECT_NE(std::count(first.begin(), first.begin() + 50, firstThread), 50);
    EXPECT_NE(TurnsWithSeed(12), first);
}

DWORD AppendId(LPVOID p) {
    static_cast<std::vector<DWORD>*>(p)->push_back(GetCurrentThreadId());
    return 0;
}

TEST_F(KernelTest, RunnableThreadsOfEqualPriorityRunInTheOrderTheyBecameRunnable) {
    std::vector<DWORD> ran, expected;
    std::vector<HANDLE> hs;
    for (int i = 0; i < 5; ++i) {
        DWORD id = 0;
        hs.push_back(CreateThread(nullptr, 0, AppendId, &ran, 0, &id));
        expected.push_back(id);
    }
    k().Settle();
    EXPECT_EQ(ran, expected);
    for (HANDLE h : hs) CloseHandle(h);
}

TEST_F(KernelTest, PriorityCallsValidateAndMapTheEightLevels) {
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(CeGetThreadPriority(self), Kernel::kDefaultPriority);
    struct Case {
        int level;
        BOOL ok;
        int expected;
    };
    for (Case c : {Case{THREAD_PRIORITY_TIME_CRITICAL, TRUE, 248}, Case{THREAD_PRIORITY_NORMAL, TRUE, 251},
                   Case{THREAD_PRIORITY_IDLE, TRUE, 255}, Case{8, FALSE, 255}, Case{-1, FALSE, 255}}) {
        EXPECT_EQ(SetThreadPriority(self, c.level), c.ok) << c.level;
        EXPECT_EQ(CeGetThreadPriority(self), c.expected) << c.level;
    }
    EXPECT_FALSE(CeSetThreadPriority(self, 256));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CeSetThreadPriority(self, 0));
    EXPECT_EQ(CeGetThreadPriority(self), 0);
    EXPECT_FALSE(CeSetThreadPriority(reinterpret_cast<HANDLE>(0x7777), 10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- RunUntil ------------------------------------------------------------------------

struct Counter {
    HANDLE stop = nullptr;
    int wakes = 0;
    uint64_t lastWakeMs = 0;
};

DWORD CountEvery500(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    while (WaitForSingleObject(c->stop, 500) == WAIT_TIMEOUT) {
        ++c->wakes;
        c->lastWakeMs = GetTickCount();
    }
    return 0;
}

TEST_F(KernelTest, RunUntilStopsAtTheFirstQuiescentPointWhereThePredicateHolds) {
    Counter c;
    c.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = Start(CountEvery500, &c);
    EXPECT_TRUE(k().RunUntil([&] { return c.wakes == 75; }, milliseconds{3600 * 1000}));
    EXPECT_EQ(Now(), 37500u);
    EXPECT_EQ(c.lastWakeMs, 37500u);
    // A predicate that never holds: false, with the clock at the limit.
    EXPECT_FALSE(k().RunUntil([] { return false; }, milliseconds{1250}));
    EXPECT_EQ(Now(), 38750u);
    EXPECT_EQ(c.wakes, 77);
    // Already true: returns at once without moving the clock.
    EXPECT_TRUE(k().RunUntil([] { return true; }, milliseconds{1000}));
    EXPECT_EQ(Now(), 38750u);
    SetEvent(c.stop);
    k().Settle();
    CloseHandle(t);
    CloseHandle(c.stop);
}

// ---- the controller's own blocking calls ---------------------------------------------

DWORD SleepThenReturn(LPVOID p) {
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)));
    return 5;
}

TEST_F(KernelTest, ABlockingCallOnTheControllerLetsThreadsRunAndTheClockMove) {
    HANDLE t = Start(SleepThenReturn, reinterpret_cast<void*>(uintptr_t{2500}));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(Now(), 2500u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    Sleep(100);
    EXPECT_EQ(Now(), 2600u);
    CloseHandle(t);
}

// ---- suspend ---------------------------------------------------------------------------

struct FreezeProbe {
    HANDLE stop = nullptr;
    HANDLE kick = nullptr;
    std::vector<uint64_t> wakes;
    std::vector<uint64_t> kicks;
    std::vector<uint64_t> exemptRuns;
};

DWORD FreezePoller(LPVOID p) {
    auto* f = static_cast<FreezeProbe*>(p);
    while (WaitForSingleObject(f->stop, 500) == WAIT_TIMEOUT) f->wakes.push_back(GetTickCount());
    return 0;
}

DWORD KickWaiter(LPVOID p) {
    auto* f = static_cast<FreezeProbe*>(p);
    HANDLE both[] = {f->stop, f->kick};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) f->kicks.push_back(GetTickCount());
    return 0;
}

DWORD ExemptWorker(LPVOID p) {
    auto* f = static_cast<FreezeProbe*>(p);
    Kernel& kernel = Kernel::Current();
    kernel.MarkCurrentThreadExempt(true);
    while (WaitForSingleObject(f->stop, 2000) == WAIT_TIMEOUT) f->exemptRuns.push_back(kernel.clock().NowMs());
    return 0;
}

TEST_F(KernelTest, FrozenSystemRunsOnlyExemptThreadsWhileTicksAndTheOthersTimeOutsStandStill) {
    FreezeProbe f;
    f.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    f.kick = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE hs[] = {Start(FreezePoller, &f), Start(KickWaiter, &f), Start(ExemptWorker, &f)};
    k().Advance(milliseconds{1200});
    EXPECT_EQ(f.wakes, (std::vector<uint64_t>{500, 1000}));

    k().SetFrozen(true);
    SetEvent(f.kick);  // wakes the waiter, which must not run while frozen
    k().Advance(milliseconds{10000});
    EXPECT_EQ(Now(), 11200u);          // the virtual clock still advances
    EXPECT_EQ(GetTickCount(), 1200u);  // the tick count does not
    EXPECT_EQ(f.wakes.size(), 2u);
    EXPECT_TRUE(f.kicks.empty());
    EXPECT_EQ(f.exemptRuns, (std::vector<uint64_t>{2000, 4000, 6000, 8000, 10000}));

    k().SetFrozen(false);
    k().Settle();
    // The kick is delivered at the thaw; the poller's wait keeps the 300 ms it had left.
    EXPECT_EQ(f.kicks, (std::vector<uint64_t>{1200}));
    k().Advance(milliseconds{299});
    EXPECT_EQ(f.wakes.size(), 2u);
    k().Advance(milliseconds{1});
    EXPECT_EQ(f.wakes, (std::vector<uint64_t>{500, 1000, 1500}));
    EXPECT_EQ(Now(), 11500u);

    SetEvent(f.stop);
    k().Settle();
    for (HANDLE h : hs) CloseHandle(h);
    CloseHandle(f.stop);
    CloseHandle(f.kick);
}

// ---- polling with zero time-outs ---------------------------------------------------------

struct Spinner {
    HANDLE go = nullptr;
    uint64_t polls = 0;
};

DWORD SpinOnZeroWait(LPVOID p) {
    auto* s = static_cast<Spinner*>(p);
    while (WaitForSingleObject(s->go, 0) == WAIT_TIMEOUT) ++s->polls;
    return 0;
}

DWORD SpinOnSleepZero(LPVOID p) {
    auto* s = static_cast<Spinner*>(p);
    while (WaitForSingleObject(s->go, 0) == WAIT_TIMEOUT) Sleep(0);
    return 0;
}

TEST_F(KernelTest, ThreadsPollingWithZeroTimeOutsCannotStopVirtualTime) {
    Spinner a, b;
    a.go = b.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ta = Start(SpinOnZeroWait, &a);
    HANDLE tb = Start(SpinOnSleepZero, &b);
    k().Advance(milliseconds{20});
    EXPECT_EQ(Now(), 20u);
    // The free polls of the first instant, then one poll per charged millisecond.
    EXPECT_EQ(a.polls, Kernel::kSpinAllowance + 20);
    SetEvent(a.go);
    EXPECT_TRUE(k().RunUntil([&] { return k().LiveThreadCount() == 0; }, milliseconds{10}));
    EXPECT_LE(Now(), 22u);  // each sees the event after its charged millisecond
    CloseHandle(ta);
    CloseHandle(tb);
    CloseHandle(a.go);
}

TEST_F(KernelTest, TheControllersZeroWaitChecksBetweenRunsNeverMoveTheClock) {
    HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int run = 1; run <= 3; ++run) {
        for (unsigned i = 0; i < Kernel::kSpinAllowance; ++i)
            ASSERT_EQ(WaitForSingleObject(never, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(Now(), 10u * (run - 1)) << run;
        k().Advance(milliseconds{10});
    }
    CloseHandle(never);
}

// ---- shutdown and deadlock ------------------------------------------------------------

DWORD IgnoreFailuresForAWhile(LPVOID p) {
    HANDLE e = p;
    int failures = 0;
    while (failures < 3) {
        if (WaitForSingleObject(e, INFINITE) == WAIT_FAILED) ++failures;
    }
    return 7;
}

DWORD SleepForever(LPVOID) {
    Sleep(INFINITE);
    return 0;
}

TEST(KernelShutdown, LiveThreadsAreWokenWithFailuresJoinedAndNamed) {
    testing::internal::CaptureStderr();
    {
        Kernel kernel{SystemOptions{}};
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Start(IgnoreFailuresForAWhile, e);
        Start(SleepForever);
        kernel.Advance(milliseconds{100});
        EXPECT_EQ(kernel.LiveThreadCount(), 2u);
        auto live = kernel.LiveThreads();
        ASSERT_EQ(live.size(), 2u);
        EXPECT_EQ(live[0].startAddress, reinterpret_cast<void*>(&IgnoreFailuresForAWhile));
        EXPECT_NE(live[1].state.find("sleeping"), std::string::npos) << live[1].state;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2 simulated thread(s) still running"), std::string::npos) << err;
    EXPECT_NE(err.find("thread 0x1008"), std::string::npos) << err;  // the second thread started
}

TEST(KernelDeathTest, ADeadlockNamesTheBlockedThreadsAndAborts) {
#ifdef BATT_TEST_EMULATED
    // Under user-mode emulation the child cannot execute the program again (a foreign
    // binary needs the host's binfmt registration), so it forks without exec. The
    // statement builds its own kernel; no other thread is alive when it forks.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_DEATH(
        {
            Kernel kernel{SystemOptions{}};
            HANDLE never = CreateEventW(nullptr, FALSE, FALSE, u"NeverSet");
            Start(SleepForever);
            WaitForSingleObject(never, INFINITE);
        },
        "deadlock at virtual time 0 ms(.|\n)*auto-reset event \"NeverSet\"(.|\n)*thread 0x1004(.|\n)*sleeping");
}

// ---- real time -------------------------------------------------------------------------

TEST(KernelRealTime, ClockFollowsTheHostAndOtherHostThreadsMaySignalAndPost) {
    SystemOptions o;
    o.clockMode = ClockMode::RealTime;
    o.realTimeSpeed = 1000.0;  // one virtual second per host millisecond
    Kernel kernel{o};
    HANDLE kick = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = Start(SleepThenReturn, reinterpret_cast<void*>(uintptr_t{3000}));
    kernel.Advance(milliseconds{5000});
    EXPECT_GE(kernel.clock().NowMs(), 5000u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);

    std::atomic<bool> posted{false};
    DWORD foreignWait = 0, foreignError = 0;
    std::thread host([&] {
        foreignWait = WaitForSingleObject(kick, 10);  // refused: not a simulated thread
        foreignError = GetLastError();
        kernel.Post([&] { posted = kernel.IsKernelThread(); });
        SetEvent(kick);
    });
    EXPECT_TRUE(kernel.RunUntil([&] { return posted.load(); }, milliseconds{24 * 3600 * 1000}));
    host.join();
    EXPECT_EQ(foreignWait, WAIT_FAILED);
    EXPECT_EQ(foreignError, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(WaitForSingleObject(kick, 0), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(kick);
}

}  // namespace
}  // namespace sim::ce::test
