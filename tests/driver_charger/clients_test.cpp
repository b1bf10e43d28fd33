// The GPIO and TWL clients against "GIO1:" and "TWL1:", through the direct-call tables
// and through the request and file interfaces.
#include "charger_fixture.h"

#include "board/bus.h"
#include "board/twl.h"
#include "ce/devices.h"
#include "ce/kernel.h"

namespace {

using sim::board::BoardBus;

// Runs the GPIO and TWL client calls on a simulated board and checks them both by what the client
// returns and by what the board's own models hold. A refusal flag in the config, set before the
// boot, decides whether the opened client gets a direct table. The looping tests repeat the same
// steps for both settings and shut the board down after each pass, so the next boot takes its own
// config. Failures are injected on the bus, which shows how a lost transfer looks to a caller.
class ClientTest : public ChargerFixture {};

// Every operation, on both paths, against the line model.
TEST_F(ClientTest, GpioOperationsOnBothPaths)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "requests" : "direct table");
        auto config = DefaultConfig();
        config.gpioRefusesTable = refuse;
        Boot(config);
        auto& gpio = board().gpio();

        GioClient* pGio = GioOpen();
        ASSERT_NE(pGio, nullptr);
        // A zero context marks a client without a direct table, so this proves the pass really
        // takes the path its trace names.
        EXPECT_EQ(pGio->context == 0, refuse);

        const DWORD line = GPIO_NUM_LINE172;
        EXPECT_TRUE(GioSetMode(pGio, line, GIO_MODE_OUTPUT));
        EXPECT_EQ(gpio.Line(line).mode, (uint32_t)GIO_MODE_OUTPUT);
        EXPECT_TRUE(GioDriveHigh(pGio, line));
        EXPECT_EQ(gpio.Pin(line), 1u);
        EXPECT_EQ(GioReadLevel(pGio, line), 1u);
        EXPECT_TRUE(GioDriveLow(pGio, line));
        EXPECT_EQ(gpio.Pin(line), 0u);
        EXPECT_EQ(GioReadLevel(pGio, line), 0u);

        // An input line bound to an event: one interrupt per edge until re-armed.
        const DWORD input = 100;
        // Auto-reset and initially unsignalled: a successful wait consumes the signal, so the
        // later timeout really means that no second interrupt came.
        HANDLE hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        EXPECT_TRUE(GioSetMode(pGio, input, GIO_MODE_INPUT | GIO_MODE_INT_RISING));
        EXPECT_TRUE(GioBindEvent(pGio, input, hEvent));
        EXPECT_TRUE(GioSetWake(pGio, input, 1));
        EXPECT_TRUE(gpio.Line(input).wake);
        gpio.DriveInput(input, 1);
        EXPECT_EQ(GioReadLevel(pGio, input), 1u);
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_OBJECT_0);
        gpio.DriveInput(input, 0);
        gpio.DriveInput(input, 1);
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_TIMEOUT) << "disarmed until re-armed";
        // The line is still high here, so it must go low and high again to give the re-armed input
        // a rising edge.
        EXPECT_TRUE(GioRearm(pGio, input));
        gpio.DriveInput(input, 0);
        gpio.DriveInput(input, 1);
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_OBJECT_0);
        EXPECT_TRUE(GioSetWake(pGio, input, 0));
        EXPECT_FALSE(gpio.Line(input).wake);

        // A failed read request reports level 0.
        gpio.DriveInput(input, 1);
        // The line is high, so the 0 read next can only come from the failure.
        board().bus(BoardBus::Gpio).faults().FailNext(1);
        EXPECT_EQ(GioReadLevel(pGio, input), 0u);

        CloseHandle(hEvent);
        GioClose(pGio);
        Shutdown();
    }
}

TEST_F(ClientTest, GpioTableWithoutReadEntryFallsBackToTheRequest)
{
    Boot();
    board().gpioDriver().ClearEntry(GIO_ENTRY_READ_LEVEL, true);
    GioClient* pGio = GioOpen();
    ASSERT_NE(pGio, nullptr);
    // A nonzero context with one null entry means the table was accepted and only the level read
    // has to go by request.
    EXPECT_NE(pGio->context, 0u);
    EXPECT_EQ(pGio->pfnEntry[GIO_ENTRY_READ_LEVEL - 1], nullptr);
    // Driven high because a failed read also gives 0; only a 1 proves that the request answered.
    board().gpio().DriveInput(100, 1);
    EXPECT_EQ(GioReadLevel(pGio, 100), 1u);
    GioClose(pGio);
}

// The checked read tells a failed read from a low line. Through the table an answer of 0
// is confirmed by the request, so only a failure of both is a failed read.
TEST_F(ClientTest, GpioCheckedReadTellsAFailureFromALowLine)
{
    struct Case {
        uint32_t pin;
        uint32_t failures;
    };
    const Case cases[] = {{1, 0}, {0, 0}, {1, 1}, {0, 1}, {1, 2}, {0, 2}};
    for (bool refuse : {false, true}) {
        auto config = DefaultConfig();
        config.gpioRefusesTable = refuse;
        Boot(config);
        GioClient* pGio = GioOpen();
        ASSERT_NE(pGio, nullptr);
        auto& bus = board().bus(BoardBus::Gpio);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (refuse ? "requests" : "direct table") << ", pin " << c.pin << ", "
                                              << c.failures << " failures");
            board().gpio().DriveInput(100, c.pin);
            bus.faults().FailNext(c.failures);
            // 0xAA is neither level, so it shows whether a failed read left the caller's variable
            // alone.
            DWORD level = 0xAA;
            // One failure is enough to lose a request, but the table path needs two. With pin 1
            // and one failure, the table's 0 is corrected to 1 by the request.
            const bool ok = c.failures < (refuse ? 1u : 2u);
            EXPECT_EQ(GioReadLevelChecked(pGio, 100, &level) != FALSE, ok);
            EXPECT_EQ(level, ok ? c.pin : 0xAAu);
            // A read may end before using up its armed failures, and a leftover one would spoil
            // the next case.
            bus.ClearFaults();
        }
        DWORD level = 0xAA;
        EXPECT_FALSE(GioReadLevelChecked(NULL, 100, &level));
        EXPECT_EQ(level, 0xAAu);
        GioClose(pGio);
        Shutdown();
    }
}

TEST_F(ClientTest, GpioNullRecordAndMissingDriver)
{
    Boot();
    auto& bus = board().bus(BoardBus::Gpio);
    // Clears the traffic counted since boot, so the zero total below covers just the calls with a
    // null record.
    bus.Reset();
    EXPECT_EQ(GioDriveHigh(NULL, 172), 0);
    EXPECT_EQ(GioDriveLow(NULL, 172), 0);
    EXPECT_EQ(GioReadLevel(NULL, 172), 0u);
    EXPECT_EQ(GioSetMode(NULL, 172, 0), 0);
    EXPECT_EQ(GioBindEvent(NULL, 172, NULL), 0);
    EXPECT_EQ(GioRearm(NULL, 172), 0);
    EXPECT_EQ(GioSetWake(NULL, 172, 1), 0);
    EXPECT_EQ(bus.Total(), 0u);

    sys().devices().Unregister(u"GIO1:");
    EXPECT_EQ(GioOpen(), nullptr);
}

TEST_F(ClientTest, TwlOperationsOnBothPaths)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "file interface" : "direct table");
        auto config = DefaultConfig();
        config.twlRefusesTable = refuse;
        Boot(config);

        TwlClient* pTwl = TwlOpen();
        ASSERT_NE(pTwl, nullptr);
        EXPECT_EQ(pTwl->pfnRead == nullptr, refuse);

        HANDLE hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        EXPECT_TRUE(TwlBindEvent(pTwl, TWL_INTR_POWER, hEvent));
        // The last argument is not an on/off switch: it is 0 here, yet the interrupt must read
        // back as enabled.
        EXPECT_TRUE(TwlEnableIntr(pTwl, TWL_INTR_POWER, 0));
        EXPECT_TRUE(TwlSetIntrFlag(pTwl, TWL_INTR_POWER, 1));
        auto intr = board().twl().PowerInterrupt();
        EXPECT_TRUE(intr.enabled);
        EXPECT_EQ(intr.flag, 1u);

        board().PlugAdapter();
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_OBJECT_0);

        // Alternating registers: each transfer lands on its own register.
        BYTE b = 0x04;
        EXPECT_TRUE(TwlWrite(pTwl, TWL_PWR_INT_CONFIG, &b, 1));
        // Two rounds also cover the step from the second register back to the first.
        for (int round = 0; round < 2; round++) {
            BYTE cond = 0, config33 = 0;
            EXPECT_EQ(TwlRead(pTwl, TWL_HW_CONDITION, &cond, 1), 1u);
            EXPECT_EQ(cond & TWL_HW_COND_CHARGER, TWL_HW_COND_CHARGER);
            EXPECT_EQ(TwlRead(pTwl, TWL_PWR_INT_CONFIG, &config33, 1), 1u);
            EXPECT_EQ(config33, 0x04);
        }
        EXPECT_EQ(board().twl().Conditions() & TWL_HW_COND_CHARGER, TWL_HW_COND_CHARGER);

        // A failed transfer reads as nothing.
        board().bus(BoardBus::Twl).faults().FailNext(1);
        BYTE cond = 0;
        // The result is a byte count, so 0 means that nothing was read, not that the register held
        // 0.
        EXPECT_EQ(TwlRead(pTwl, TWL_HW_CONDITION, &cond, 1), 0u);

        CloseHandle(hEvent);
        TwlClose(pTwl);
        Shutdown();
    }
}

}  // namespace
