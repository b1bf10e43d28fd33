// "HDQ1:" itself: its table request, its file interface, bus accounting, injected
// faults and bus time.
#include <gtest/gtest.h>

#include <cstring>

#include "gauge_board.h"

namespace sim::board::testing {
namespace {

using namespace bq27541;

// Holds a board but no client, so that tests can work on the raw handle and choose when and how a
// client opens the bus.
class HdqDriverTest : public ::testing::Test {
protected:
    // The caller owns the handle and closes it; the first test checks the count of open handles
    // before and after.
    HANDLE Open() {
        HANDLE h = CreateFileW(u"HDQ1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    GaugeBoard board;
};

TEST_F(HdqDriverTest, DirectTableRequestChecksItsBuffers) {
    HANDLE h = Open();
    GUID guid = BSP_HDQ_GUID;
    GUID other = BSP_GPIO_GUID;
    HdqDriver::DirectTable table{};
    // Starts at a value no request returns, so the first refusal has to write the 0 checked below.
    DWORD returned = 99;
    NoAccessPage bad;
    struct Case {
        const char* name;
        DWORD code;
        void* in;
        DWORD inLen;
        void* out;
        DWORD outLen;
        DWORD error;
    };
    // Each row spoils one argument of a request that is otherwise good, so the error can be put
    // down to that argument alone.
    const Case cases[] = {
        {"another interface", IOCTL_GET_DIRECT_TABLE, &other, sizeof other, &table, sizeof table,
         ERROR_NOT_SUPPORTED},
        {"no identifier", IOCTL_GET_DIRECT_TABLE, nullptr, 0, &table, sizeof table, ERROR_INVALID_PARAMETER},
        {"short identifier", IOCTL_GET_DIRECT_TABLE, &guid, 8, &table, sizeof table, ERROR_INVALID_PARAMETER},
        {"unreadable identifier", IOCTL_GET_DIRECT_TABLE, bad.get(), sizeof guid, &table, sizeof table,
         ERROR_INVALID_PARAMETER},
        {"short table", IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, &table, sizeof table - 1,
         ERROR_INSUFFICIENT_BUFFER},
        {"unwritable table", IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, bad.get(), sizeof table,
         ERROR_INVALID_PARAMETER},
        {"unknown request", 0x00220C00, &guid, sizeof guid, &table, sizeof table, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        // Clears the error of the row before, which would otherwise satisfy the check when two
        // rows expect the same code.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, c.code, c.in, c.inLen, c.out, c.outLen, &returned, nullptr)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(returned, 0u) << c.name;
    }
    // The same handle still gets its table after all the refusals. The table is three
    // pointer-sized entries: the context and the read and write functions.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, &table, sizeof table, &returned,
                                nullptr));
    EXPECT_EQ(returned, 3 * sizeof(DWORD_PTR));
    BYTE buf[2] = {kControl, 0};
    EXPECT_FALSE(table.read(table.context, buf, 1));  // the two-byte convention
    EXPECT_FALSE(table.read(table.context, nullptr, 2));
    EXPECT_TRUE(table.read(table.context, buf, 2));

    // A board can withhold the table altogether. The refusal uses the same error as an unknown
    // interface and leaves the handle open.
    board.hdq->RefuseDirectTable(true);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, &table, sizeof table, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(board.hdq->OpenHandles(), 1u);
    CloseHandle(h);
    EXPECT_EQ(board.hdq->OpenHandles(), 0u);
}

TEST_F(HdqDriverTest, FileInterfaceWalksTheRegisters) {
    board.pack.SetSoc(73);
    HANDLE h = Open();
    // The file position is the register address, and each byte transferred moves it on by one. A
    // two-byte read therefore takes a whole command, low byte first.
    EXPECT_EQ(SetFilePointer(h, kStateOfCharge, nullptr, FILE_BEGIN), kStateOfCharge);
    uint8_t pair[2] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, pair, 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(pair[0] | (pair[1] << 8), 73);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), kStateOfCharge + 2u);
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), uint32_t{kStateOfCharge});
    const uint8_t subcommand[2] = {0x01, 0x00};
    EXPECT_EQ(SetFilePointer(h, kControl, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(WriteFile(h, subcommand, 2, &n, nullptr));
    // The write left the position two registers further on, so it has to go back before the answer
    // can be read.
    EXPECT_EQ(SetFilePointer(h, kControl, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(ReadFile(h, pair, 2, &n, nullptr));
    EXPECT_EQ(pair[0] | (pair[1] << 8), kDeviceTypeBq27541);
    // Positions run from 0 to 0xFF and have no end to count from, so one past the last register, a
    // negative one and FILE_END are all refused.
    for (auto [distance, method] : {std::pair{0x100, FILE_BEGIN}, std::pair{-1, FILE_BEGIN}, std::pair{0, FILE_END}}) {
        EXPECT_EQ(SetFilePointer(h, distance, nullptr, method), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // A read that runs past the last register stops there; so does a write.
    EXPECT_EQ(SetFilePointer(h, 0xFF, nullptr, FILE_BEGIN), 0xFFu);
    // A transfer cut short returns FALSE but still reports the one byte that was moved, so the
    // count has to be read even on failure.
    EXPECT_FALSE(ReadFile(h, pair, 2, &n, nullptr));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(SetFilePointer(h, 0xFF, nullptr, FILE_BEGIN), 0xFFu);
    EXPECT_FALSE(WriteFile(h, pair, 2, &n, nullptr));
    EXPECT_EQ(n, 1u);
    // A caller's buffer that cannot be reached fails the transfer, not the board.
    NoAccessPage bad;
    for (const bool write : {false, true}) {
        EXPECT_EQ(SetFilePointer(h, kControl, nullptr, FILE_BEGIN), 0u);
        SetLastError(0);
        EXPECT_FALSE(write ? WriteFile(h, bad.get(), 2, &n, nullptr) : ReadFile(h, bad.get(), 2, &n, nullptr))
            << (write ? "write" : "read");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(n, 0u);
    }
    // The single write counted is the low byte of the device type subcommand sent earlier.
    EXPECT_EQ(board.bus.Count(kControl, BusKind::Write), 1u);  // the refused write reached no register
    // So does a high word of the position that cannot be read.
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h, kControl, static_cast<PLONG>(bad.get()), FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A readable high word is accepted when it is 0, and it is written back as 0.
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(h, kControl, &high, FILE_BEGIN), uint32_t{kControl});
    EXPECT_EQ(high, 0);
    CloseHandle(h);
}

// The direct entries reach the caller's two-byte buffer through guarded copies too.
TEST_F(HdqDriverTest, DirectEntriesFailCleanlyOnAnUnreachableBuffer) {
    HANDLE h = Open();
    GUID guid = BSP_HDQ_GUID;
    HdqDriver::DirectTable table{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_DIRECT_TABLE, &guid, sizeof guid, &table, sizeof table, nullptr, nullptr));
    NoAccessPage bad;
    // Both entries have the same signature, so one loop covers the guarded copy in each direction.
    for (auto entry : {table.read, table.write}) {
        SetLastError(0);
        EXPECT_FALSE(entry(table.context, static_cast<BYTE*>(bad.get()), 2));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_EQ(board.bus.Count(BusKind::Write), 0u) << "no register was written";
    CloseHandle(h);
}

TEST_F(HdqDriverTest, CountsEveryRegisterAccessOnTheBus) {
    HdqClient client(Path::Table);
    ASSERT_TRUE(client.ok());
    // Opening a client on the table path costs exactly one request, counted apart from the
    // register accesses.
    EXPECT_EQ(board.bus.Count(IOCTL_GET_DIRECT_TABLE, BusKind::Request), 1u);
    ASSERT_TRUE(client.Read16(kStateOfCharge));
    ASSERT_TRUE(client.Read16(kStateOfCharge));
    ASSERT_TRUE(client.Control(kDeviceType));
    EXPECT_EQ(board.bus.Count(kStateOfCharge, BusKind::Read), 2u);
    EXPECT_EQ(board.bus.Count(kStateOfCharge + 1, BusKind::Read), 2u);
    EXPECT_EQ(board.bus.Count(kControl, BusKind::Write), 1u);
    EXPECT_EQ(board.bus.Count(kControl + 1, BusKind::Write), 1u);
    // Each 16-bit read is two register reads, and Control() is two writes followed by two reads.
    // That makes 4 + 2 = 6 reads, and with the 2 writes and the table request the total is 9.
    EXPECT_EQ(board.bus.Count(BusKind::Read), 6u);
    EXPECT_EQ(board.bus.Total(), 9u);
}

TEST_F(HdqDriverTest, InjectedFaultsFailTransactionsOnBothPaths) {
    for (Path path : {Path::Table, Path::File}) {
        SCOPED_TRACE(PathName(path));
        // The round before ends with faults still being injected at a rate of one half, which
        // would upset the exact checks of this one.
        board.bus.ClearFaults();
        HdqClient client(path);
        ASSERT_TRUE(client.ok());
        uint8_t v = 0;
        board.bus.faults().FailNext(1);
        EXPECT_FALSE(client.Read8(kVoltage, v));
        EXPECT_TRUE(client.Read8(kVoltage, v));
        board.bus.faults().FailNext(1);
        EXPECT_FALSE(client.Write8(kControl, 0));
        EXPECT_EQ(client.Control(kDeviceType), kDeviceTypeBq27541);
        // Unsealed on purpose: a gauge that kept its state while off the bus would still be
        // unsealed when it returns.
        board.gauge.SetSealed(false);
        board.bus.SetPresent(false);  // the gauge is off the bus
        EXPECT_FALSE(client.Read16(kVoltage));
        EXPECT_FALSE(client.Control(kDeviceType));
        board.bus.SetPresent(true);
        EXPECT_EQ(client.Control(kControlStatus).value() & kStatusSs, kStatusSs);  // powered up again
        // The fixed seed makes the run repeatable. About 100 of the 200 reads should fail, and the
        // bounds lie more than five standard deviations (about 7 each) away from that.
        board.bus.faults().FailAtRate(0.5, 1234);
        int failures = 0;
        for (int i = 0; i < 200; ++i) failures += client.Read8(kTemperature, v) ? 0 : 1;
        EXPECT_GT(failures, 60);
        EXPECT_LT(failures, 140);
    }
}

TEST_F(HdqDriverTest, TransactionsCanTakeVirtualTime) {
    HdqClient client(Path::Table);
    const DWORD start = GetTickCount();
    ASSERT_TRUE(client.Read16(kVoltage));
    EXPECT_EQ(GetTickCount(), start);
    board.hdq->SetTransactionCostMs(3);
    ASSERT_TRUE(client.Read16(kVoltage));
    // The cost is charged per register, and a 16-bit read touches two: 2 x 3 ms.
    EXPECT_EQ(GetTickCount(), start + 6);
}

// Once the board is taken down, an open that is still held fails on both paths
// instead of reaching a gauge that is gone; new opens are refused.
TEST_F(HdqDriverTest, DetachedDriverFailsEveryAccess) {
    // Both clients open before the detach, so the table client still holds the entries it fetched
    // while the board was up.
    HdqClient table(Path::Table);
    HdqClient file(Path::File);
    ASSERT_TRUE(table.Read16(kVoltage));
    board.hdq->Detach();
    EXPECT_FALSE(table.Read16(kVoltage));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(file.Read16(kVoltage));
    // Opened directly and not through Open(), which expects a valid handle.
    EXPECT_EQ(CreateFileW(u"HDQ1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

}  // namespace
}  // namespace sim::board::testing
