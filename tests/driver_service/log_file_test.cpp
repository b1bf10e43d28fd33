// The history ring file: header, records and padding byte for byte, the wrap, damaged
// headers, failed writes, the record held during a suspend, and a stop that waits for
// a writer inside.
#include "service_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bsp_shared.h"

namespace {

class LogFileTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        StartPolicy();
        AttachRecord();
    }
};

TEST_F(LogFileTest, NewFileHoldsTheHeaderAndTheFirstRecord)
{
    ASSERT_EQ(kHistoryTitles.size(), 462u);
    SetClock(2026, 3, 14, 15, 9, 26);
    Write(BATT_EVENT_TIME_LOG);

    std::string file = LogFile();
    ASSERT_EQ(file.size(), 768u);
    EXPECT_EQ(file.substr(0, 512), Head("0000000768 LINE:0000003 "));
    EXPECT_EQ(Slot(file, 0), Padded("\r\nTIME LOG        ,3/14/2026,3:09:26 PM,0x0000,0x0000,0,0,0,0,0,0,0,0,0,"
                                    "1,8,47,-1,-1,1,3900,250,1000,0,-52,4,,UNKNOWN,"));
}

TEST_F(LogFileTest, EachEventHasItsNameAndTheNextSlot)
{
    const struct {
        DWORD event;
        const char* name;
    } cases[] = {
        {BATT_EVENT_TIME_LOG, "TIME LOG        "},     {BATT_EVENT_AC_PRESENT, "AC PRESENT      "},
        {BATT_EVENT_AC_REMOVAL, "AC REMOVAL      "},   {BATT_EVENT_LOW_MAIN, "LOW MAIN        "},
        {BATT_EVENT_DOOR_REMOVAL, "DOOR REMOVAL    "}, {BATT_EVENT_BATT_CHANGE, "BATT CHANGE     "},
        {BATT_EVENT_TEMPERATURE, "TEMPERATURE     "},  {0x1234, "<UNKNOWN>       "},
    };
    for (const auto& c : cases) {
        Write(c.event);
    }
    std::string file = LogFile();
    EXPECT_EQ(file.substr(0, 24), "0000002560 LINE:0000010 ");
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(EventOf(file, k), cases[k].name);
        EXPECT_EQ(Slot(file, k).substr(0, 2), "\r\n");
        EXPECT_EQ(Slot(file, k).back(), ' ');
    }
}

TEST_F(LogFileTest, SmallFileWrapsToTheFirstSlotWithAFreshHeader)
{
    dev->dwBCDBufferSize = 1;  // 1 KB: the header and two slots
    Write(BATT_EVENT_TIME_LOG);
    Write(BATT_EVENT_AC_PRESENT);
    EXPECT_EQ(HeadOffset(LogFile()), "0000001024 LINE:0000004 ");

    Write(BATT_EVENT_AC_REMOVAL);
    std::string file = LogFile();
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(file.substr(0, 512), Head("0000000768 LINE:0000003 "));
    EXPECT_EQ(Events(file), (std::vector<std::string>{"AC REMOVAL      ", "AC PRESENT      "}));
}

// What the header names decides where the next record goes: a slot boundary is used as
// it is, an offset off a boundary is padded up to the next one, an offset beyond the end
// of the file goes on after the file's last whole slot, and a header before the first
// slot, without digits or too short is damaged: a fresh one is written and the ring
// restarts at the first slot. The slots not written keep their records.
TEST_F(LogFileTest, HeaderOffsetDecidesWhereTheNextRecordGoes)
{
    const std::string fresh = "0000000768 LINE:0000003 ";
    const struct {
        const char* name;
        std::string offsetText;
        size_t partial;     // bytes of a third slot at the end of the file
        std::string head;   // the header's first 24 bytes afterwards
        size_t slot;        // where the new record went
        std::vector<size_t> kept;  // old slots still holding their records
    } cases[] = {
        {"a slot boundary", "0000000768", 0, "0000001024 LINE:0000004 ", 1, {0}},
        {"blanks before the digits", "   768    ", 0, "0000001024 LINE:0000004 ", 1, {0}},
        {"off a slot boundary: padded", "0000001000", 0, "0000001280 LINE:0000005 ", 2, {0, 1}},
        {"beyond the file", "0000002048", 0, "0000001280 LINE:0000005 ", 2, {0, 1}},
        {"too large", "9999999999", 0, "0000001280 LINE:0000005 ", 2, {0, 1}},
        {"beyond a file that ends in a part slot", "0000004096", 100, "0000001280 LINE:0000005 ", 2, {0, 1}},
        {"before the first slot", "0000000256", 0, fresh, 0, {1}},
        {"not digits", "abcdefghij", 0, fresh, 0, {1}},
        {"negative", "-000000768", 0, fresh, 0, {1}},
        {"file too short", "0000", 0, fresh, 0, {}},
    };
    const std::string old[] = {Padded("\r\nOLD ZERO"), Padded("\r\nOLD ONE"), Padded("\r\nOLD TWO")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = c.offsetText;
        if (before.size() == 10) {
            before += std::string(" LINE:0000003 ") + kHistoryTitles + std::string(26, ' ') + old[0] + old[1];
            before += old[2].substr(0, c.partial);
        }
        ASSERT_TRUE(sys().files().WriteAll(kLogFile, before));

        Write(BATT_EVENT_LOW_MAIN);
        std::string file = LogFile();
        EXPECT_EQ(file.substr(0, 512), Head(c.head.c_str()));
        EXPECT_EQ(EventOf(file, c.slot), "LOW MAIN        ");
        EXPECT_EQ(file.size(), 512 + 256 * std::max<size_t>(c.slot + 1, before.size() < 1024 ? 0 : 2));
        for (size_t k : c.kept) {
            EXPECT_EQ(Slot(file, k), old[k]) << k;
        }
    }
}

// A file larger than the ring (a smaller size setting, a file from elsewhere) is cut to
// the ring's size by the next record; the records inside the ring stay.
TEST_F(LogFileTest, FileLargerThanTheRingIsCutToItsSize)
{
    dev->dwBCDBufferSize = 2;  // the header and six slots
    std::string before = Head("0000000768 LINE:0000003 ");
    for (int k = 0; k < 40; k++) {
        before += Padded("\r\nOLD " + std::to_string(k));
    }
    const struct {
        const char* name;
        std::string offsetText;
        size_t slot;
    } cases[] = {
        {"the next slot inside the ring", "0000000768 LINE:0000003 ", 1},
        {"the next slot beyond the ring", "0000008192 LINE:0000032 ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sys().files().WriteAll(kLogFile, c.offsetText + before.substr(24)));
        Write(BATT_EVENT_TIME_LOG);
        const std::string file = LogFile();
        EXPECT_EQ(file.size(), 2048u);
        EXPECT_EQ(EventOf(file, c.slot), "TIME LOG        ");
        EXPECT_EQ(Record(file, 5), "\r\nOLD 5");
    }
}

// A write that fails part-way leaves the header naming the same slot and the other
// records as they were; the next record takes that slot whole.
TEST_F(LogFileTest, FailedWriteLeavesHeaderAndRecordsValid)
{
    const struct {
        const char* name;
        bool shortWrite;
    } cases[] = {{"short write", true}, {"failed write", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(kLogFile);
        Write(BATT_EVENT_TIME_LOG);
        std::string first = Slot(LogFile(), 0);

        if (c.shortWrite) {
            sys().files().faults("WriteFile", kLogFile).ShortNext(100);
        } else {
            sys().files().faults("WriteFile", kLogFile).WithError(ERROR_DISK_FULL).FailNext(1);
        }
        ClearLog();
        Write(BATT_EVENT_AC_PRESENT);
        std::string file = LogFile();
        EXPECT_EQ(HeadOffset(file), "0000000768 LINE:0000003 ");
        EXPECT_EQ(Slot(file, 0), first);
        EXPECT_TRUE(LogContains("[BATT-SERVICE]UpdateBatteryLogFile:WriteFile data FALSE."));

        Write(BATT_EVENT_AC_REMOVAL);
        file = LogFile();
        EXPECT_EQ(HeadOffset(file), "0000001024 LINE:0000004 ");
        EXPECT_EQ(Slot(file, 0), first);
        EXPECT_EQ(EventOf(file, 1), "AC REMOVAL      ");
        EXPECT_EQ(Slot(file, 1).find("AC PRESENT"), std::string::npos);
        EXPECT_EQ(file.size(), 1024u);
    }
}

// The history file after the writes of one record were cut at any byte, by a short
// write or by a power cut: the next record lands whole in a slot of the ring, and the
// header is then whole and names the slot after it.
TEST_F(LogFileTest, RecordCutAtAnyByteLeavesARingTheNextRecordContinues)
{
    const struct {
        const char* name;
        DWORD bufferKb;
        int recordsBefore;
    } starts[] = {
        {"a new file", 768, 0},
        {"a file part-way", 768, 2},
        {"the wrap of a full file", 1, 2},
    };
    const sim::ce::WriteCut cuts[] = {sim::ce::WriteCut::Short, sim::ce::WriteCut::Fail};
    for (const auto& start : starts) {
        dev->dwBCDBufferSize = start.bufferKb;
        const DWORD bufferSize = start.bufferKb * 1024;
        DeleteFileW(kLogFile);
        for (int i = 0; i < start.recordsBefore; i++) {
            Write(BATT_EVENT_TIME_LOG);
        }
        const std::string before = LogFile();
        // What one record writes from here: a fresh header first in a new file and at the
        // wrap, then its slot and the header's offset. A cut just past the last of those
        // bytes fails no write.
        const DWORD recordBytes = start.recordsBefore == 0 || start.bufferKb == 1 ? 512 + 256 + 24 : 256 + 24;
        ClearLog();
        sys().files().faults("WriteFile", kLogFile).CutAfter(recordBytes, sim::ce::WriteCut::Fail);
        Write(BATT_EVENT_AC_PRESENT);
        sys().files().ClearFaults();
        ASSERT_FALSE(LogContains("FALSE")) << start.name;

        for (const auto cut : cuts) {
            for (DWORD at = 0; at < recordBytes; at++) {
                SCOPED_TRACE(std::string(start.name) + (cut == sim::ce::WriteCut::Short ? ", short at " : ", cut at ") +
                             std::to_string(at));
                if (before.empty()) {
                    DeleteFileW(kLogFile);
                } else {
                    ASSERT_TRUE(sys().files().WriteAll(kLogFile, before));
                }
                sys().files().faults("WriteFile", kLogFile).CutAfter(at, cut);
                Write(BATT_EVENT_AC_PRESENT);
                sys().files().ClearFaults();

                Write(BATT_EVENT_LOW_MAIN);
                const std::string file = LogFile();
                ASSERT_GE(file.size(), 768u);
                EXPECT_LE(file.size(), bufferSize);
                EXPECT_EQ(file.find('\0'), std::string::npos) << "no hole in the file";
                const DWORD offset = static_cast<DWORD>(std::stoul(file.substr(0, 10)));
                char offsetText[32];
                std::snprintf(offsetText, sizeof offsetText, "%010u LINE:%07u ", offset, offset / 256);
                ASSERT_EQ(file.substr(0, 512), Head(offsetText));
                EXPECT_EQ(offset % 256, 0u);
                EXPECT_GE(offset, 768u);
                EXPECT_LE(offset, file.size());
                EXPECT_EQ(EventOf(file, (offset - 512) / 256 - 1), "LOW MAIN        ");
                EXPECT_EQ(Slot(file, (offset - 512) / 256 - 1).substr(0, 2), "\r\n");
                if (testing::Test::HasFailure()) {
                    return;
                }
            }
        }
    }
}

// A power cut at any byte of a record's writes (its slot, the header's offset after it,
// the fresh header of a wrap) loses at most that record: once the next record is
// written, the ring holds every record it would hold had the cut record never been
// made, and the next record is the newest. Counted for a ring part-way (at an offset
// whose digits carry), in its last slot, at the wrap, and at the wrap of a 64 KB ring.
TEST_F(LogFileTest, PowerCutLosesAtMostTheRecordBeingWritten)
{
    const int kCut = 100000, kNext = 100001;
    auto writeId = [&](int id) {
        SYSTEM_POWER_STATUS_EX2 status = SampleStatus();
        status.BatteryVoltage = (DWORD)id;
        Write(BATT_EVENT_TIME_LOG, status);
    };
    auto idAt = [](const std::string& file, size_t k) {
        return Slot(file, k).substr(0, 2) == "\r\n" ? std::stoi(Column(file, k, 20)) : -1;
    };
    struct Start {
        std::string name;
        DWORD bufferKb;
        int recordsBefore;
    };
    std::vector<Start> starts = {
        {"part-way, where the offset's digits carry", 64, 37},
        {"the last slot before the wrap", 4, 13},
        {"at the wrap", 4, 14},
        {"at the wrap of a 64 KB ring", 64, 254},
    };
    // The long form: every place in two laps of a 40 KB ring.
    if (std::getenv("BATT_HISTORY_CUT_ALL") != nullptr) {
        for (int n = 1; n <= 2 * 158; n++) {
            starts.push_back({"40 KB ring after " + std::to_string(n) + " records", 40, n});
        }
    }
    for (const auto& start : starts) {
        dev->dwBCDBufferSize = start.bufferKb;
        const size_t capacity = (start.bufferKb * 1024 - 512) / 256;
        // The ring as the writer leaves it after recordsBefore records.
        std::string before = Head("0000000512 LINE:0000002 ");
        for (int id = 1; id <= start.recordsBefore; id++) {
            const std::string record = Padded("\r\nTIME LOG        ,1/5/2026,9:00:00 AM,0x0000,0x0000,0,0,0,0,0,0,0,0,0,"
                                              "1,8,47,-1,-1,1," + std::to_string(id) + ",");
            const size_t at = 512 + 256 * ((size_t)(id - 1) % capacity);
            before.resize(std::max(before.size(), at + 256));
            before.replace(at, 256, record);
            char offsetText[32];
            const size_t next = at + 256;
            std::snprintf(offsetText, sizeof offsetText, "%010zu LINE:%07zu ", next, next / 256);
            before.replace(0, 24, offsetText);
        }

        // The records the ring holds after the next one had the cut one never been made.
        std::vector<int> sequence;
        for (int id = 1; id <= start.recordsBefore; id++) {
            sequence.push_back(id);
        }
        sequence.push_back(kCut);
        sequence.push_back(kNext);
        std::vector<int> expected(sequence.end() - (long)std::min(capacity, sequence.size()), sequence.end());
        expected.erase(std::find(expected.begin(), expected.end(), kCut));

        // Every byte of the header's offset text, some of the slot and of the titles.
        const bool wraps = (size_t)start.recordsBefore % capacity == 0;
        const DWORD slotAt = wraps ? 512 : 0;
        std::vector<DWORD> cuts = {slotAt, slotAt + 1, slotAt + 100, slotAt + 255};
        for (DWORD b = 0; b <= 24; b++) {
            cuts.push_back(slotAt + 256 + b);
            if (wraps) {
                cuts.push_back(b);
            }
        }
        if (wraps) {
            cuts.insert(cuts.end(), {100, 511});
        }
        for (DWORD at : cuts) {
            SCOPED_TRACE(start.name + ", cut at byte " + std::to_string(at));
            ASSERT_TRUE(sys().files().WriteAll(kLogFile, before));
            sys().files().faults("WriteFile", kLogFile).CutAfter(at, sim::ce::WriteCut::Fail);
            writeId(kCut);
            sys().files().ClearFaults();
            writeId(kNext);

            const std::string file = LogFile();
            EXPECT_LE(file.size(), start.bufferKb * 1024);
            std::vector<int> present;
            for (size_t k = 0; 512 + 256 * (k + 1) <= file.size(); k++) {
                present.push_back(idAt(file, k));
            }
            size_t lost = 0;
            for (int id : expected) {
                lost += std::find(present.begin(), present.end(), id) == present.end() ? 1 : 0;
            }
            EXPECT_EQ(lost, 0u) << "records lost besides the one being written";
            const DWORD offset = static_cast<DWORD>(std::stoul(file.substr(0, 10)));
            ASSERT_GE(offset, 768u);
            EXPECT_EQ(idAt(file, (offset - 768) / 256), kNext) << "the next record is the newest";
            if (testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST_F(LogFileTest, HeaderThatCouldNotBeWrittenIsWrittenByTheNextRecord)
{
    const struct {
        const char* name;
        bool shortWrite;
    } cases[] = {{"short header", true}, {"failed header", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(kLogFile);
        if (c.shortWrite) {
            sys().files().faults("WriteFile", kLogFile).ShortNext(100);
        } else {
            sys().files().faults("WriteFile", kLogFile).WithError(ERROR_DISK_FULL).FailNext(1);
        }
        Write(BATT_EVENT_TIME_LOG);  // lost: the new file got no header
        EXPECT_LE(LogFile().size(), 100u);

        Write(BATT_EVENT_AC_PRESENT);
        std::string file = LogFile();
        EXPECT_EQ(file.substr(0, 512), Head("0000000768 LINE:0000003 "));
        EXPECT_EQ(Events(file), (std::vector<std::string>{"AC PRESENT      "}));
    }
}

// The file name stays inside the simulated file system: a name that escapes it, or a
// file that cannot be opened, loses the record cleanly.
TEST_F(LogFileTest, UnreachableFileLosesTheRecordCleanly)
{
    const char16_t* names[] = {u"\\Temp\\..\\..\\escape.txt", u"C:\\escape.txt", u"/tmp/escape.txt",
                               u"\\NoSuchFolder\\log.txt"};
    SYSTEM_POWER_STATUS_EX2 status = SampleStatus();
    for (const char16_t* name : names) {
        ClearLog();
        UpdateBatteryLogFile(dev, name, &status, BATT_EVENT_TIME_LOG);
        EXPECT_TRUE(LogContains("[BATT-SERVICE]UpdateBatteryLogFile:failed to create file."));
    }
    sys().files().faults("CreateFileW", u"\\Temp\\*.txt").WithError(ERROR_ACCESS_DENIED).FailNext(2);
    Write(BATT_EVENT_TIME_LOG);
    EXPECT_FALSE(LogFileExists());
    Write(BATT_EVENT_AC_PRESENT);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{"AC PRESENT      "}));
}

TEST_F(LogFileTest, RecordMadeWhileSuspendingIsHeldAndWrittenFirstAfterwards)
{
    auto& power = sys().power();
    power.SetState(u"suspend", POWER_STATE_SUSPEND);
    Write(BATT_EVENT_AC_PRESENT);
    EXPECT_FALSE(LogFileExists());
    EXPECT_EQ(dev->pBattService->bHeldRecord, 1);
    EXPECT_TRUE(LogContains("[BATT-SERVICE] Backup battery log data to RAM. "));

    // The resume handler's request writes nothing while the system still suspends...
    UpdateBatteryLogFile(dev, dev->szBCDLogFileName, &dev->powerStatus, BATT_EVENT_WRITE_HELD);
    EXPECT_FALSE(LogFileExists());

    // ...and the next record outside the suspend writes the held one first.
    power.SetState(u"on", POWER_STATE_ON);
    Write(BATT_EVENT_TIME_LOG);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{"AC PRESENT      ", "TIME LOG        "}));
    EXPECT_EQ(dev->pBattService->bHeldRecord, 0);
}

TEST_F(LogFileTest, ResumeHandlerWritesTheHeldRecordEvenWhileSuspending)
{
    UpdateBatteryLogFile(dev, dev->szBCDLogFileName, &dev->powerStatus, BATT_EVENT_WRITE_HELD);
    EXPECT_FALSE(LogFileExists()) << "nothing held: the file is not even opened";

    // A critical suspend pending holds records although the system still reports "on".
    BspAreaWrite32(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_PENDING_OFS, 1);
    Write(BATT_EVENT_LOW_MAIN);
    Write(BATT_EVENT_DOOR_REMOVAL);  // replaces the held record
    EXPECT_FALSE(LogFileExists());

    dev->pBattService->bForceWrite = 1;
    UpdateBatteryLogFile(dev, dev->szBCDLogFileName, &dev->powerStatus, BATT_EVENT_WRITE_HELD);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{"DOOR REMOVAL    "}));
    EXPECT_EQ(dev->pBattService->bForceWrite, 0);
    EXPECT_EQ(dev->pBattService->bHeldRecord, 0);

    // The pending suspend ends when the system reports the unattended state.
    Write(BATT_EVENT_TIME_LOG);
    EXPECT_EQ(dev->pBattService->bHeldRecord, 1);
    sys().power().SetState(u"unattended", POWER_STATE_UNATTENDED);
    Write(BATT_EVENT_AC_REMOVAL);
    EXPECT_EQ(BspAreaRead32(v_pDriver_Globals, DRVGLB_CRIT_SUSPEND_PENDING_OFS), 0u);
    EXPECT_EQ(Events(LogFile()),
              (std::vector<std::string>{"DOOR REMOVAL    ", "TIME LOG        ", "AC REMOVAL      "}));
}

HANDLE g_release = nullptr;

DWORD HoldWriteLock(LPVOID)
{
    EnterCriticalSection(&g_csBattLog);
    WaitForSingleObject(g_release, INFINITE);
    LeaveCriticalSection(&g_csBattLog);
    return 0;
}

DWORD WriteLowMain(LPVOID p)
{
    UpdateBatteryLogFile(static_cast<BattDevice*>(p), static_cast<BattDevice*>(p)->szBCDLogFileName, nullptr,
                         BATT_EVENT_LOW_MAIN);
    return 0;
}

DWORD StopService(LPVOID p)
{
    BattService_Stop(static_cast<BattDevice*>(p));
    return 0;
}

// A writer that entered before the stop finishes with the old record; the stop then
// releases it, and a writer after the stop finds the service off.
TEST_F(LogFileTest, StopWaitsForTheWriterInside)
{
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE holder = CreateThread(nullptr, 0, HoldWriteLock, nullptr, 0, nullptr);
    Settle();
    HANDLE writer = CreateThread(nullptr, 0, WriteLowMain, dev, 0, nullptr);
    Settle();
    HANDLE stopper = CreateThread(nullptr, 0, StopService, dev, 0, nullptr);
    Settle();
    EXPECT_NE(dev->pBattService, nullptr);

    SetEvent(g_release);
    Settle();
    EXPECT_EQ(dev->pBattService, nullptr);
    EXPECT_EQ(Events(LogFile()), (std::vector<std::string>{"LOW MAIN        "}));

    ClearLog();
    WriteLowMain(dev);
    EXPECT_TRUE(LogContains("[BATT-SERVICE] GetBCDRegistryValues : Battery Serice does not initialized!"));
    EXPECT_EQ(Events(LogFile()).size(), 1u);

    for (HANDLE h : {holder, writer, stopper, g_release}) {
        CloseHandle(h);
    }
}

}  // namespace
