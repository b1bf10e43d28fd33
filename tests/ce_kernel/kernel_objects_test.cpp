// Kernel objects and waits: events (auto, manual, pulse, named, data), wait-any,
// time-outs, bad handles, critical sections, threads, last error, memory, the clock.
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "ce/handle_table.h"
#include "kernel_fixture.h"

namespace sim::ce::test {
namespace {

// A waiter on an event that also watches a quit event, so every test can end it.
struct EventWaiters {
    HANDLE event = nullptr;
    // Created as manual-reset by the tests, so a single SetEvent ends all waiters that are still
    // blocked.
    HANDLE quit = nullptr;
    std::vector<DWORD> released;  // ids, in release order
};

DWORD WaitOnEvent(LPVOID p) {
    auto* w = static_cast<EventWaiters*>(p);
    // The quit event comes first because a wait for any returns the lowest signalled index: with
    // both set, the thread quits and leaves the event's signal alone.
    HANDLE hs[] = {w->quit, w->event};
    // Index 1 is the event under test. A release by quit records nothing, so ending the leftover
    // threads does not disturb the list.
    if (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        w->released.push_back(GetCurrentThreadId());
    }
    return 0;
}

// One row of the table: how the event is made, what is done to it, and what the waiters and a
// later zero wait must see.
struct EventCase {
    const char* name;
    BOOL manualReset;
    BOOL initial;
    DWORD op;  // applied with three threads waiting (0: none)
    int waiters;
    size_t expectReleased;
    bool expectSignalledAfter;  // seen by a zero wait from the controller afterwards
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of EventCase.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventSemantics : public KernelTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventSemantics, ReleasesTheRightWaitersAndLeavesTheRightState) {
    const EventCase& c = GetParam();
    EventWaiters w;
    w.event = CreateEventW(nullptr, c.manualReset, c.initial, nullptr);
    w.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < c.waiters; ++i) threads.push_back(Start(WaitOnEvent, &w));
    // Brings the waiters to their wait before the operation. A pulse releases just the threads
    // already waiting, so without this step the pulse rows would depend on timing. In the rows
    // with op 0 the releases happen here.
    k().Settle();
    if (c.op) {
        ASSERT_TRUE(EventModify(w.event, c.op));
    }
    k().Settle();
    EXPECT_EQ(w.released.size(), c.expectReleased);
    // The check is itself a wait: on an auto-reset event a success takes the signal away, which
    // the block below confirms with a second wait.
    EXPECT_EQ(WaitForSingleObject(w.event, 0) == WAIT_OBJECT_0, c.expectSignalledAfter);
    if (c.expectSignalledAfter && !c.manualReset) {
        // The controller's wait consumed the signal.
        EXPECT_EQ(WaitForSingleObject(w.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // Ends the threads the event did not release, two of three in AutoSetReleasesOneAndStaysReset.
    // They must be gone before the test returns, because they point at w on this stack and
    // TearDown expects no live threads.
    SetEvent(w.quit);
    k().Settle();
    for (HANDLE h : threads) CloseHandle(h);
    CloseHandle(w.event);
    CloseHandle(w.quit);
}

// The first two rows show the rule for auto-reset events. With three waiters one set is used up by
// the first release, so the later zero wait times out; with no waiter the same set stays pending
// and the zero wait takes it. A pulse differs in the second case: with nobody waiting it is lost.
INSTANTIATE_TEST_SUITE_P(
    Table, EventSemantics,
    ::testing::Values(
        EventCase{.name = "AutoSetReleasesOneAndStaysReset", .manualReset = FALSE, .initial = FALSE, .op = EVENT_SET,
                  .waiters = 3, .expectReleased = 1, .expectSignalledAfter = false},
        EventCase{.name = "AutoSetWithoutWaitersStaysSet", .manualReset = FALSE, .initial = FALSE, .op = EVENT_SET,
                  .waiters = 0, .expectReleased = 0, .expectSignalledAfter = true},
        EventCase{.name = "AutoInitiallySetReleasesOneWaiter", .manualReset = FALSE, .initial = TRUE, .op = 0,
                  .waiters = 3, .expectReleased = 1, .expectSignalledAfter = false},
        EventCase{.name = "ManualSetReleasesAllAndStaysSet", .manualReset = TRUE, .initial = FALSE, .op = EVENT_SET,
                  .waiters = 3, .expectReleased = 3, .expectSignalledAfter = true},
        EventCase{.name = "ManualInitiallySetNeverBlocks", .manualReset = TRUE, .initial = TRUE, .op = 0, .waiters = 3,
                  .expectReleased = 3, .expectSignalledAfter = true},
        EventCase{.name = "ManualPulseReleasesAllAndLeavesReset", .manualReset = TRUE, .initial = FALSE,
                  .op = EVENT_PULSE, .waiters = 3, .expectReleased = 3, .expectSignalledAfter = false},
        EventCase{.name = "AutoPulseReleasesOneAndLeavesReset", .manualReset = FALSE, .initial = FALSE,
                  .op = EVENT_PULSE, .waiters = 3, .expectReleased = 1, .expectSignalledAfter = false},
        EventCase{.name = "PulseWithoutWaitersLeavesReset", .manualReset = TRUE, .initial = FALSE, .op = EVENT_PULSE,
                  .waiters = 0, .expectReleased = 0, .expectSignalledAfter = false},
        EventCase{.name = "PulseOfASetEventLeavesItReset", .manualReset = TRUE, .initial = TRUE, .op = EVENT_PULSE,
                  .waiters = 0, .expectReleased = 0, .expectSignalledAfter = false},
        EventCase{.name = "ResetClearsAManualEvent", .manualReset = TRUE, .initial = TRUE, .op = EVENT_RESET,
                  .waiters = 0, .expectReleased = 0, .expectSignalledAfter = false},
        EventCase{.name = "ResetClearsAnAutoEvent", .manualReset = FALSE, .initial = TRUE, .op = EVENT_RESET,
                  .waiters = 0, .expectReleased = 0, .expectSignalledAfter = false}),
    CaseName());

TEST_F(KernelTest, AutoResetReleasesByPriorityThenArrivalOneSetAtATime) {
    EventWaiters w;
    w.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD ids[3] = {};
    HANDLE hs[3];
    for (int i = 0; i < 3; ++i) hs[i] = CreateThread(nullptr, 0, WaitOnEvent, &w, 0, &ids[i]);
    // 200 ranks above the default priority the other two threads keep, so the thread created last
    // is released first. Those two then follow in order of arrival, giving ids[2], ids[0], ids[1].
    ASSERT_TRUE(CeSetThreadPriority(hs[2], 200));
    k().Settle();
    for (int i = 0; i < 3; ++i) {
        SetEvent(w.event);
        // Lets the released thread record its id before the next set, so that the list keeps the
        // order of release.
        k().Settle();
    }
    EXPECT_EQ(w.released, (std::vector<DWORD>{ids[2], ids[0], ids[1]}));
    for (HANDLE h : hs) CloseHandle(h);
    CloseHandle(w.event);
    CloseHandle(w.quit);
}

TEST_F(KernelTest, NamedEventsAreSharedByNameAndLiveAsLongAsAHandle) {
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/Test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A stale error that a successful create must overwrite: callers tell a new object from an
    // existing one by the last error, as both return a valid handle.
    SetLastError(1234);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/Test");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A second create finds the object; its own reset mode and state are ignored.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"SYSTEM/Test");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/Test");
    ASSERT_NE(opened, nullptr);
    // Three different handle values, one object behind them, as the next line shows.
    EXPECT_EQ(std::set<HANDLE>({first, second, opened}).size(), 3u);
    EXPECT_EQ(k().Lookup<Event>(first), k().Lookup<Event>(opened));
    // The second create asked for an initially set event. The time-out proves that the existing
    // state was kept.
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);  // manual reset: still set

    // Names are exact: another spelling is another event.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, u"system/test");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    // Event data belongs to the object, whichever handle wrote it.
    EXPECT_TRUE(SetEventData(second, 0xCAFE));
    EXPECT_EQ(GetEventData(opened), 0xCAFEu);
    // 0 is also what GetEventData returns for a bad handle, so the last error checked next is
    // needed to tell "no data yet" from a failure.
    EXPECT_EQ(GetEventData(other), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    // The name lasts until the last of the three handles is closed; after that an open fails as it
    // did at the start.
    for (HANDLE h : {first, second, opened}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/Test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"SYSTEM/Test");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The old object held 0xCAFE, so 0 shows that this is a new object and not the former one
    // found again.
    EXPECT_EQ(GetEventData(fresh), 0u);
    CloseHandle(fresh);
    CloseHandle(other);
}

// ---- waits ---------------------------------------------------------------------------

struct AnyWaiter {
    HANDLE events[4] = {};
    DWORD result = 0;
    uint64_t at = 0;
};

// Blocks without a time-out and notes the index and the tick at which it was released. The test
// must signal one of the four events, or the thread stays alive into TearDown.
DWORD WaitAny(LPVOID p) {
    auto* a = static_cast<AnyWaiter*>(p);
    a->result = WaitForMultipleObjects(4, a->events, FALSE, INFINITE);
    a->at = GetTickCount();
    return 0;
}

TEST_F(KernelTest, WaitAnyReturnsTheLowestSignalledIndexAndConsumesOnlyThatOne) {
    AnyWaiter a;
    // Auto-reset, so that each successful wait visibly consumes the signal it returned for.
    for (HANDLE& e : a.events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetEvent(a.events[3]);
    SetEvent(a.events[1]);
    // Event 3 was set before event 1, yet 1 comes back first: the index decides, not the order of
    // setting. The second wait still finds 3, so the first one did not consume it, and the third
    // finds nothing.
    EXPECT_EQ(WaitForMultipleObjects(4, a.events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(4, a.events, FALSE, 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(4, a.events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE t = Start(WaitAny, &a);
    // Lets the thread block and moves the clock, so the release is seen at tick 40 and not at 0.
    k().Advance(milliseconds{40});
    SetEvent(a.events[2]);
    k().Settle();
    EXPECT_EQ(a.result, WAIT_OBJECT_0 + 2);
    EXPECT_EQ(a.at, 40u);
    // The blocked wait left no trace on the other events.
    SetEvent(a.events[0]);
    EXPECT_EQ(WaitForSingleObject(a.events[0], 0), WAIT_OBJECT_0);
    CloseHandle(t);
    for (HANDLE e : a.events) CloseHandle(e);
}

TEST_F(KernelTest, WaitArgumentsAndHandlesAreValidated) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // A bare KObject has a valid handle but is not a Waitable, which separates "wrong kind of
    // object" from "no such handle".
    HANDLE notWaitable = k().AddHandle(std::make_shared<KObject>());
    // One more than the limit. Each entry is the same signalled event, so nothing but the count
    // can be the reason for the refusal.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = e;
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    };
    HANDLE pair[] = {e, closed};
    HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x12345), notWaitable};
    const Case cases[] = {
        {"closed handle among good ones", 2, pair, FALSE, ERROR_INVALID_HANDLE},
        {"NULL", 1, &bad[0], FALSE, ERROR_INVALID_HANDLE},
        {"INVALID_HANDLE_VALUE", 1, &bad[1], FALSE, ERROR_INVALID_HANDLE},
        {"never issued", 1, &bad[2], FALSE, ERROR_INVALID_HANDLE},
        {"not a waitable object", 1, &bad[3], FALSE, ERROR_INVALID_HANDLE},
        {"wait for all", 1, &e, TRUE, ERROR_INVALID_PARAMETER},
        {"no handles", 0, &e, FALSE, ERROR_INVALID_PARAMETER},
        {"NULL array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // The time-out is INFINITE on purpose: a bad call has to fail at once and must not block,
        // even where a good, signalled handle stands beside the bad one.
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, INFINITE), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        // Repeats the bad handles through the single-handle call. The rows about the count, the
        // array pointer and wait-for-all are left out, as that call has no such arguments.
        if (c.count == 1 && c.handles && !c.waitAll) {
            SetLastError(0);
            EXPECT_EQ(WaitForSingleObject(c.handles[0], INFINITE), WAIT_FAILED) << c.what << " (one handle)";
            EXPECT_EQ(GetLastError(), c.error) << c.what << " (one handle)";
        }
    }
    // Exactly the limit is accepted, and one handle may appear many times; the lowest index is
    // returned.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(EventModify(closed, EVENT_SET));
    EXPECT_FALSE(EventModify(notWaitable, EVENT_SET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The handle is good and the operation is not, so the error is about the parameter instead of
    // the handle.
    EXPECT_FALSE(EventModify(e, 99));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetEventData(closed, 1));
    EXPECT_EQ(GetEventData(closed), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(k().Lookup<Event>(notWaitable), nullptr);  // wrong type
    CloseHandle(notWaitable);
    CloseHandle(e);
}

// A waitable object of another component: a counter that lets one waiter through per unit.
class Tokens final : public Waitable {
public:
    // The kernel releases waiters while this is true, so one change can let several through.
    bool IsSignalled() const override { return count > 0; }
    // Takes one unit for each wait that succeeds. Without it a positive count would release all
    // waiters, as a manual-reset event does.
    void OnAcquired() override { --count; }
    int count = 0;  // changed only inside Kernel::Modify
};

// The exit code carries the outcome: 1 for a token, 0 for a time-out. The limit of 1000 ms makes a
// thread that gets no token end by itself.
DWORD TakeToken(LPVOID p) {
    HANDLE h = p;
    return WaitForSingleObject(h, 1000) == WAIT_OBJECT_0 ? 1 : 0;
}

TEST_F(KernelTest, OtherComponentsWaitablesReleaseWaitersThroughModify) {
    auto tokens = std::make_shared<Tokens>();
    HANDLE h = k().AddHandle(tokens);
    HANDLE threads[3];
    for (HANDLE& t : threads) t = Start(TakeToken, h);
    k().Settle();
    // One change raises the count to 2. The first waiter takes it to 1, the second to 0, and the
    // third stays blocked. Changing count outside Modify would not make the kernel look at the
    // waiters.
    k().Modify(*tokens, [&] { tokens->count = 2; });
    // Reaches the time-out of the third thread, so that all three have exit codes to read.
    k().Advance(milliseconds{1000});
    DWORD codes[3];
    for (int i = 0; i < 3; ++i) GetExitCodeThread(threads[i], &codes[i]);
    EXPECT_EQ(codes[0] + codes[1] + codes[2], 2u);
    EXPECT_EQ(codes[2], 0u) << "the last to arrive timed out";
    EXPECT_EQ(tokens->count, 0);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(h);
}

#if BATT_TEST_SERIAL_KERNEL_LOCK
// With every simulated thread on one host thread the kernel's lock is a flag: taking it
// while it is held (where a mutex would deadlock the host thread) stops the run.
TEST(KernelDeathTest, AChangeInsideModifyThatCallsTheKernelStopsTheRun) {
#ifdef BATT_TEST_EMULATED
    GTEST_FLAG_SET(death_test_style, "fast");  // see ADeadlockNamesTheBlockedThreadsAndAborts
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    // The kernel is built inside the statement that is expected to die, which is why this is a
    // plain TEST without the fixture's kernel.
    const auto reentry = [] {
        Kernel kernel{SystemOptions{}};
        Tokens tokens;
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // SetEvent takes the kernel's lock, which Modify already holds while it runs this
        // function.
        kernel.Modify(tokens, [&] { SetEvent(e); });
    };
    EXPECT_DEATH(reentry(), "the kernel's lock was taken while it was held");
}
#endif

// A waitable that notes when it is destroyed.
class Watched final : public Waitable {
public:
    // The flag is the caller's and must outlive the object, since the destructor writes to it.
    explicit Watched(bool* destroyed) : destroyed_(destroyed) {}
    ~Watched() override { *destroyed_ = true; }
    // Never signalled, so a wait on it can end by time-out alone.
    bool IsSignalled() const override { return false; }

private:
    bool* destroyed_;
};

// The tests fill this by position, as in {h, many, 0, 150}, so the order of the fields matters.
struct ClosedWhileWaited {
    HANDLE handle = nullptr;
    bool many = false;
    DWORD result = 0;
    DWORD timeoutMs = 100;
};

DWORD WaitOnWatched(LPVOID p) {
    auto* w = static_cast<ClosedWhileWaited*>(p);
    // The same handle twice, so that the wait for many holds the object through two entries and
    // has to let go of both.
    HANDLE two[] = {w->handle, w->handle};
    w->result = w->many ? WaitForMultipleObjects(2, two, FALSE, w->timeoutMs) : WaitForSingleObject(w->handle, w->timeoutMs);
    return 0;
}

// A blocked wait keeps its object alive when the object's only handle is closed under
// it, whichever call made the wait.
TEST_F(KernelTest, ABlockedWaitHoldsItsObjectWhenItsHandleIsClosed) {
    for (bool many : {false, true}) {
        bool destroyed = false;
        // The test keeps no shared_ptr of its own: the handle and the blocked wait are the owners.
        // The wait runs for 100 ms, the handle is closed after 50, and the object must survive
        // until the wait times out at 100 and be gone right after.
        ClosedWhileWaited w{k().AddHandle(std::make_shared<Watched>(&destroyed)), many};
        HANDLE t = Start(WaitOnWatched, &w);
        k().Advance(milliseconds{50});
        ASSERT_TRUE(CloseHandle(w.handle));
        EXPECT_FALSE(destroyed) << "many " << many;
        k().Advance(milliseconds{50});
        EXPECT_EQ(w.result, static_cast<DWORD>(WAIT_TIMEOUT)) << "many " << many;
        EXPECT_TRUE(destroyed) << "many " << many;
        CloseHandle(t);
    }
    // Two waits on the closed object: it lasts until the later one has ended.
    for (bool many : {false, true}) {
        bool destroyed = false;
        const HANDLE h = k().AddHandle(std::make_shared<Watched>(&destroyed));
        // The waits end after 100 and 150 ms and the handle is closed at 50. At 125 the first has
        // ended and the second still holds the object; at 175 both have ended and it must be
        // destroyed.
        ClosedWhileWaited first{h, false, 0, 100}, second{h, many, 0, 150};
        HANDLE t1 = Start(WaitOnWatched, &first);
        HANDLE t2 = Start(WaitOnWatched, &second);
        k().Advance(milliseconds{50});
        ASSERT_TRUE(CloseHandle(h));
        k().Advance(milliseconds{75});
        EXPECT_EQ(first.result, static_cast<DWORD>(WAIT_TIMEOUT)) << "many " << many;
        EXPECT_FALSE(destroyed) << "many " << many;
        k().Advance(milliseconds{50});
        EXPECT_EQ(second.result, static_cast<DWORD>(WAIT_TIMEOUT)) << "many " << many;
        EXPECT_TRUE(destroyed) << "many " << many;
        CloseHandle(t1);
        CloseHandle(t2);
    }
}

TEST_F(KernelTest, HandlesAreNeverReused) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 2000; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // The handle of the previous round is already closed, so a table that handed out plain
        // slot numbers would fail here on the second round.
        ASSERT_TRUE(seen.insert(h).second) << "handle value issued twice";
        CloseHandle(h);
    }
    EXPECT_EQ(k().HandleCount(), 0u);
}

// The table behind the handles: closing a handle frees its slot for the next one, under
// a value of the slot's next generation, so a table with few handles open at once stays
// small however many are made, and a closed handle never finds the object now in its slot.
TEST(HandleTableTest, ClosedSlotsAreReusedAndAClosedHandleStaysBad) {
    struct Thing : KObject {};
    HandleTable<KObject, int> table;
    // The int stored beside the object comes back as extra, which lets the test tell which entry a
    // handle reaches. Handles start at 0x100 and go up in steps of 4, so the second is 0x104.
    const uintptr_t first = table.Add(std::make_shared<Thing>(), 1);
    const uintptr_t second = table.Add(std::make_shared<Thing>(), 2);
    EXPECT_EQ(first, 0x100u);
    EXPECT_EQ(second, 0x104u);
    auto* fp = reinterpret_cast<void*>(first);
    ASSERT_NE(table.Find(fp), nullptr);
    EXPECT_EQ(table.Find(fp)->extra, 1);
    // Values that are no handle, some of them naming an open slot by their index bits:
    // null, below the first, between steps, a slot never used, INVALID_HANDLE_VALUE, and
    // the first slot's value in its next generation.
    using Table = HandleTable<KObject, int>;
    // The entry first - kStep is 0xFC and 0x108 is the third slot, not yet used. The last entry
    // adds one to the part above the index bits: it names the open first slot, but in a generation
    // not issued yet, so comparing the index alone would wrongly accept it.
    const uintptr_t notHandles[] = {0,         1,        first - Table::kStep, first + 1,     first + 2,
                                    first + 3, 0x108,    ~uintptr_t{0},        first + (Table::kStep << Table::kIndexBits)};
    for (uintptr_t v : notHandles) EXPECT_EQ(table.Find(reinterpret_cast<void*>(v)), nullptr) << std::hex << v;

    // Remove returns the object it took out and null when the handle is not open, so a second
    // close is detected.
    EXPECT_NE(table.Remove(fp), nullptr);
    EXPECT_EQ(table.Remove(fp), nullptr) << "closed twice";
    const uintptr_t third = table.Add(std::make_shared<Thing>(), 3);
    EXPECT_NE(third, first) << "the reused slot has a new value";
    EXPECT_EQ(table.Find(fp), nullptr) << "the closed handle does not reach the slot's new object";
    ASSERT_NE(table.Find(reinterpret_cast<void*>(third)), nullptr);
    EXPECT_EQ(table.Find(reinterpret_cast<void*>(third))->extra, 3);
    // The third object went into the slot the first one left, so there are still two slots for
    // three objects made.
    EXPECT_EQ(table.slots(), 2u);

    // Many handles made and closed with a few open: the slots stay as many as were
    // open at once, and no value comes round again.
    std::set<uintptr_t> seen{first, second, third};
    std::vector<uintptr_t> open;
    for (int i = 0; i < 3000; ++i) {
        open.push_back(table.Add(std::make_shared<Thing>(), i));
        ASSERT_TRUE(seen.insert(open.back()).second) << "value issued twice at " << i;
        // From the third round on, each round opens one handle and closes the oldest, so two stay
        // open between rounds and three for a moment inside one.
        if (open.size() == 3) {
            ASSERT_NE(table.Remove(reinterpret_cast<void*>(open.front())), nullptr);
            open.erase(open.begin());
        }
    }
    // Four are open: second, third and the two left in the list. At the peak the list held three,
    // so five slots were needed at once, and 3000 additions did not make it more.
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.slots(), 5u);
}

TEST_F(KernelTest, TheHandleTableStaysAsLargeAsTheMostHandlesOpenAtOnce) {
    HANDLE keep = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::set<HANDLE> seen{keep};
    for (int i = 0; i < 500; ++i) {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(seen.insert(h).second) << "handle value issued twice";
        ASSERT_TRUE(CloseHandle(h));
        // The second close comes while the slot is empty. The next round's create then takes the
        // slot again, and it must not get this value back.
        EXPECT_FALSE(CloseHandle(h)) << "a closed handle stays bad";
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    }
    EXPECT_EQ(WaitForSingleObject(keep, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the open handle still reaches its event";
    EXPECT_EQ(k().HandleCount(), 1u);
    // 500 events were made, but at most two handles were open at a time: keep and the one of the
    // current round.
    EXPECT_EQ(k().HandleSlots(), 2u);
    CloseHandle(keep);
}

// Shared by the waiting and the sleeping thread. returnedAt stays 0 until the call has returned,
// so 0 means "still blocked" as long as the test does not start at time 0.
struct TimedWait {
    HANDLE event = nullptr;
    DWORD timeout = 0;
    DWORD result = 0;
    uint64_t startedAt = 0;
    uint64_t returnedAt = 0;
};

DWORD WaitWithTimeout(LPVOID p) {
    auto* t = static_cast<TimedWait*>(p);
    // A thread function has no access to the fixture and reaches the running kernel through
    // Kernel::Current().
    t->startedAt = Kernel::Current().clock().NowMs();
    t->result = WaitForSingleObject(t->event, t->timeout);
    t->returnedAt = Kernel::Current().clock().NowMs();
    return 0;
}

DWORD SleepFor(LPVOID p) {
    auto* t = static_cast<TimedWait*>(p);
    t->startedAt = Kernel::Current().clock().NowMs();
    Sleep(t->timeout);
    t->returnedAt = Kernel::Current().clock().NowMs();
    return 0;
}

TEST_F(KernelTest, TimeOutsAndSleepsEndAtExactlyTheRightVirtualTime) {
    // Starting away from 0 makes a deadline that is wrongly taken as absolute show up, and keeps 0
    // free to mean "not returned".
    k().Advance(milliseconds{333});
    // Has to stay in ascending order: the loop below moves the clock forward to each deadline in
    // turn, and an earlier one after a later one would make its unsigned difference wrap. The last
    // entry is one day, which virtual time passes at once.
    const DWORD timeouts[] = {1, 100, 500, 1234, 10000, 86400000};
    // Sized before the threads start, because each thread keeps a pointer to its element and
    // growing the vector would move them.
    std::vector<TimedWait> waits(std::size(timeouts)), sleeps(std::size(timeouts));
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> threads;
    for (size_t i = 0; i < std::size(timeouts); ++i) {
        waits[i] = TimedWait{never, timeouts[i]};
        sleeps[i] = TimedWait{never, timeouts[i]};
        threads.push_back(Start(WaitWithTimeout, &waits[i]));
        threads.push_back(Start(SleepFor, &sleeps[i]));
    }
    for (size_t i = 0; i < std::size(timeouts); ++i) {
        // Stops one millisecond short of the deadline. For the time-out of 100 the clock stands at
        // 334, so it advances 333 + 100 - 1 - 334 = 98 to 432, where nothing may have returned;
        // one more step gives 433. For the time-out of 1 this first advance is 0.
        k().Advance(milliseconds{333 + timeouts[i] - 1 - Now()});
        EXPECT_EQ(waits[i].returnedAt, 0u) << "returned early: " << timeouts[i];
        k().Advance(milliseconds{1});
        EXPECT_EQ(waits[i].result, static_cast<DWORD>(WAIT_TIMEOUT)) << timeouts[i];
        EXPECT_EQ(waits[i].returnedAt, 333u + timeouts[i]);
        EXPECT_EQ(sleeps[i].returnedAt, 333u + timeouts[i]);
    }
    for (HANDLE h : threads) CloseHandle(h);
    CloseHandle(never);
}

// ---- critical sections ------------------------------------------------------------------

struct CsProbe {
    CRITICAL_SECTION cs{};
    std::vector<std::string> log;
    // Starts as TRUE, so that FALSE afterwards shows the attempt was made and refused.
    BOOL tried = TRUE;
};

DWORD ContendForCs(LPVOID p) {
    auto* c = static_cast<CsProbe*>(p);
    c->tried = TryEnterCriticalSection(&c->cs);
    // Logged before the blocking call, so one entry in the log means the thread has got this far
    // and does not own the section yet.
    c->log.push_back("contender blocks");
    EnterCriticalSection(&c->cs);
    c->log.push_back("contender owns");
    EnterCriticalSection(&c->cs);  // recursive for this owner too
    LeaveCriticalSection(&c->cs);
    LeaveCriticalSection(&c->cs);
    return 0;
}

TEST_F(KernelTest, CriticalSectionsAreRecursiveAndHandOverToAWaiterOnTheLastLeave) {
    CsProbe c;
    InitializeCriticalSection(&c.cs);
    EnterCriticalSection(&c.cs);
    EnterCriticalSection(&c.cs);
    // The third level of ownership: a successful try counts like an enter and needs its own leave,
    // hence the three leaves below.
    EXPECT_TRUE(TryEnterCriticalSection(&c.cs));  // the owner may enter again
    HANDLE t = Start(ContendForCs, &c);
    k().Settle();
    EXPECT_FALSE(c.tried);
    EXPECT_EQ(c.log, (std::vector<std::string>{"contender blocks"}));
    // These two leaves take the count from 3 to 1, so the contender must stay blocked.
    LeaveCriticalSection(&c.cs);
    LeaveCriticalSection(&c.cs);
    k().Settle();
    EXPECT_EQ(c.log.size(), 1u) << "still held once";
    LeaveCriticalSection(&c.cs);
    // The waiter owns it now, before it has even run: the controller cannot take it back.
    EXPECT_FALSE(TryEnterCriticalSection(&c.cs));
    // The contender now runs, enters once more and leaves twice. Its section is free again when
    // the controller tries next.
    k().Settle();
    EXPECT_EQ(c.log.back(), "contender owns");
    EXPECT_TRUE(TryEnterCriticalSection(&c.cs));
    LeaveCriticalSection(&c.cs);
    DeleteCriticalSection(&c.cs);
    // Deleting clears the pointer to the kernel's side of the section.
    EXPECT_EQ(c.cs.impl, nullptr);
    CloseHandle(t);
}

// Enters the section and holds it until its quit event is set.
struct CsHolder {
    CRITICAL_SECTION* cs = nullptr;
    HANDLE quit = nullptr;
};

// The death test never sets quit, so the thread still owns the section when the controller tries
// to leave it.
DWORD HoldCs(LPVOID p) {
    auto* h = static_cast<CsHolder*>(p);
    EnterCriticalSection(h->cs);
    WaitForSingleObject(h->quit, INFINITE);
    LeaveCriticalSection(h->cs);
    return 0;
}

TEST(KernelDeathTest, LeavingACriticalSectionTheCallerDoesNotOwnAborts) {
#ifdef BATT_TEST_EMULATED
    GTEST_FLAG_SET(death_test_style, "fast");  // see ADeadlockNamesTheBlockedThreadsAndAborts
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    struct Case {
        const char* name;
        int enters;             // by the controller, before its leaves
        int leaves;
        bool heldByAnother;     // a simulated thread owns the section first
    };
    // Second row: two enters and three leaves. The first two leaves are legal and give up
    // ownership, and the third is then made by a thread that owns nothing.
    const Case cases[] = {
        {"never entered", 0, 1, false},
        {"left once more than entered", 2, 3, false},
        {"owned by another thread", 0, 1, true},
    };
    for (const Case& c : cases) {
        const auto misuse = [&c] {
            Kernel kernel{SystemOptions{}};
            CRITICAL_SECTION cs{};
            InitializeCriticalSection(&cs);
            CsHolder holder{&cs, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
            if (c.heldByAnother) {
                Start(HoldCs, &holder);
                // Lets the holder enter first. Without this the section could still be free, and
                // the row would repeat "never entered".
                kernel.Settle();
            }
            for (int i = 0; i < c.enters; ++i) EnterCriticalSection(&cs);
            for (int i = 0; i < c.leaves; ++i) LeaveCriticalSection(&cs);
        };
        EXPECT_DEATH(misuse(), "LeaveCriticalSection by a thread that does not own the critical section") << c.name;
    }
}

// ---- threads --------------------------------------------------------------------------------

struct ExitProbe {
    // Auto-reset in the test, so each set lets one thread go on and return.
    HANDLE go = nullptr;
    DWORD lastErrorSeen = 0;
};

DWORD ReturnFortyTwo(LPVOID p) {
    auto* e = static_cast<ExitProbe*>(p);
    // Set before blocking and read after it, while the controller keeps its own value 5. A last
    // error shared between threads would mix the two.
    SetLastError(6);
    WaitForSingleObject(e->go, INFINITE);
    e->lastErrorSeen = GetLastError();
    return 42;
}

TEST_F(KernelTest, ThreadsEndByReturningAndTheirHandlesTellSo) {
    ExitProbe e;
    e.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetLastError(5);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnFortyTwo, &e, 0, &id);
    ASSERT_NE(t, nullptr);
    // A copy of the handle value and not a second handle: closing t closes this one too.
    HANDLE copyKeeper = t;
    k().Settle();
    EXPECT_EQ(k().LiveThreadCount(), 1u);
    EXPECT_EQ(k().ThreadsCreated(), 1u);
    auto live = k().LiveThreads();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, id);
    EXPECT_EQ(live[0].startAddress, reinterpret_cast<void*>(&ReturnFortyTwo));
    EXPECT_EQ(live[0].priority, Kernel::kDefaultPriority);
    EXPECT_NE(live[0].state.find("blocked waiting for auto-reset event"), std::string::npos) << live[0].state;

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    // A running thread has no exit code yet; STILL_ACTIVE stands in for it.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Closing the only handle does not stop the thread.
    HANDLE second = CreateThread(nullptr, 0, ReturnFortyTwo, &e, 0, nullptr);
    CloseHandle(second);
    k().Settle();
    EXPECT_EQ(k().LiveThreadCount(), 2u);

    // Both threads are blocked by now, so each set releases one of them directly. Had neither been
    // waiting, two sets of an auto-reset event would have counted as one.
    SetEvent(e.go);
    SetEvent(e.go);
    EXPECT_EQ(WaitForSingleObject(copyKeeper, INFINITE), WAIT_OBJECT_0);
    // The wait above covers the first thread; this lets the second, whose handle is closed, run to
    // its end before the live count is read.
    k().Settle();
    EXPECT_EQ(k().LiveThreadCount(), 0u);
    EXPECT_EQ(k().ThreadsCreated(), 2u);
    // The exit code outlasts the thread for as long as a handle to it is open.
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(e.lastErrorSeen, 6u);  // last error is per thread
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CeSetThreadPriority(t, 10));  // an ended thread's handle is still a thread handle
    EXPECT_FALSE(GetExitCodeThread(t, nullptr));
    CloseHandle(t);
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KernelTest, ThreadCreationRefusesWhatThePlatformCannotDo) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The null argument does no harm: the thread function would dereference it, but a refused
    // thread never runs.
    EXPECT_EQ(CreateThread(nullptr, 0, ReturnFortyTwo, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // From here on each creation fails, which stands for a system out of resources.
    k().faults("CreateThread").FailAtRate(1.0, 0);
    EXPECT_EQ(CreateThread(nullptr, 0, ReturnFortyTwo, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // Refused creations are not counted, so the counter tells how many threads really came to
    // exist.
    EXPECT_EQ(k().ThreadsCreated(), 0u);
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_EQ(GetCurrentProcessId(), GetCurrentProcessId());
}

// ---- memory ----------------------------------------------------------------------------------

TEST_F(KernelTest, LocalAllocZeroFillsTracksAndRefusesBadFrees) {
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
    // Zero bytes is a valid request: it gives a real pointer that is counted and has to be freed,
    // hence two live allocations.
    HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(k().LiveAllocations(), 2u);
    EXPECT_EQ(LocalFree(p), nullptr);
    // LocalFree returns null on success and its argument on failure. The second free is refused
    // because the kernel tracks its live allocations; the pointer is compared and not followed.
    EXPECT_EQ(LocalFree(p), p);  // already freed: refused
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int onStack = 0;
    // An address that LocalAlloc never returned is refused the same way, while null counts as a
    // success.
    EXPECT_EQ(LocalFree(&onStack), &onStack);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 8), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The plan is narrowed to requests of 56 bytes and fails the second of them, so the first
    // below succeeds and the next returns null.
    k().faults("LocalAlloc", u"56").FailNth(2);
    HLOCAL a = LocalAlloc(LPTR, 56);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(LocalAlloc(LPTR, 56), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    LocalFree(a);
    LocalFree(empty);
    EXPECT_EQ(k().LiveAllocations(), 0u);

    // This plan is narrowed by event name and brings its own error, in place of the one a refused
    // creation would otherwise report.
    k().faults("CreateEvent", u"Refused").WithError(ERROR_OUTOFMEMORY).FailAtRate(1.0, 0);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Refused"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY)) << "the plan's error";
    EXPECT_NE(CreateEventW(nullptr, FALSE, FALSE, u"Other"), nullptr) << "another name is not refused";
}

// ---- the clock -----------------------------------------------------------------------------------

TEST_F(KernelTest, TickCountWrapsAt32BitsAndElapsedTimesStayRight) {
    SystemOptions o;
    o.initialTickCount = 0xFFFFFF00u;
    // Replaces the kernel SetUp made, so it must come before the first handle or thread of the
    // test.
    Boot(o);
    EXPECT_EQ(GetTickCount(), 0xFFFFFF00u);
    TimedWait w;
    w.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The wait spans the wrap: it starts at 0xFFFFFF00, passes 0 after 0x100 ms and ends 0x80 ms
    // later.
    w.timeout = 0x180;
    DWORD before = GetTickCount();
    HANDLE t = Start(WaitWithTimeout, &w);
    k().Advance(milliseconds{0x100});
    EXPECT_EQ(GetTickCount(), 0u);
    k().Advance(milliseconds{0x80});
    EXPECT_EQ(GetTickCount(), 0x80u);
    EXPECT_EQ(w.result, static_cast<DWORD>(WAIT_TIMEOUT));
    // Unsigned subtraction undoes the wrap: 0x80 - 0xFFFFFF00 is 0x180 in 32 bits.
    EXPECT_EQ(static_cast<DWORD>(GetTickCount() - before), 0x180u);
    // The kernel's own clock counts in 64 bits from boot, so neither the initial tick count nor
    // the wrap shows in it.
    EXPECT_EQ(Now(), 0x180u);
    CloseHandle(t);
    CloseHandle(w.event);
}

TEST_F(KernelTest, WallTimeAndRtcMoveWithTheClockAndJumpIndependently) {
    SystemOptions o;
    o.initialRtcSeconds = 5000;
    o.initialTickCount = 77;
    Boot(o);
    Clock& c = k().clock();
    const uint64_t boot = o.bootWallTime100ns;
    EXPECT_EQ(c.WallTime100ns(), boot);
    k().Advance(milliseconds{2500});
    // Wall time counts in units of 100 ns, 10000 to the millisecond.
    EXPECT_EQ(c.WallTime100ns(), boot + 2500 * 10000ULL);
    // 2.5 s have passed and the RTC shows whole seconds, rounded down: 5000 + 2.
    EXPECT_EQ(c.RtcSeconds(), 5002u);
    EXPECT_EQ(c.TickCount(), 77u + 2500);

    // The user moves the clock back an hour: wall time only.
    c.StepWallTime(-3600LL * 10000000);
    EXPECT_EQ(c.WallTime100ns(), boot + 2500 * 10000ULL - 3600ULL * 10000000);
    EXPECT_EQ(c.TickCount(), 77u + 2500);
    EXPECT_EQ(c.RtcSeconds(), 5002u);

    // The RTC jumps: neither ticks nor wall time follow, and it counts on from there.
    c.SetRtcSeconds(100);
    k().Advance(milliseconds{1999});
    // 1.999 s after being set to 100 the RTC shows 101, so its seconds start afresh at the moment
    // of setting. Had it kept the half second already begun, it would show 102 here; as it is, the
    // one millisecond below brings that step.
    EXPECT_EQ(c.RtcSeconds(), 101u);
    EXPECT_EQ(c.TickCount(), 77u + 4499);

    c.SetWallTime100ns(boot);
    k().Advance(milliseconds{1});
    // The clock was set to the boot time one millisecond ago, and so stands 10000 units past it;
    // the earlier step back of an hour is gone.
    EXPECT_EQ(c.WallTime100ns(), boot + 10000);
    EXPECT_EQ(c.RtcSeconds(), 102u);
    // 2500 + 1999 + 1 ms of virtual time; none of the jumps moved it.
    EXPECT_EQ(Now(), 4500u);
}

}  // namespace
}  // namespace sim::ce::test
