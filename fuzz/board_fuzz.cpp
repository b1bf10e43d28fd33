// The board drivers as their clients reach them: the stream interfaces of GIO1:, TWL1:,
// HDQ1:, ADC1:, EHC1: and PXY1: (requests, reads, writes, file pointer moves), their
// direct-call tables, and the CEDDK I2C client by import. Each input is a few calls with
// request codes the drivers serve and random ones, any argument, and caller buffers that
// are missing, exact, read-only or inaccessible; virtual time moves between them.
//
// What must hold:
//  - a request, read or write that fails sets the thread's last error;
//  - nothing is written outside the caller's output buffer, and the input buffer is not
//    written; a reported byte count never exceeds the buffer;
//  - nothing crashes, trips a sanitizer or hangs.
//
// Two client mistakes are given valid pointers for now: the high word of a file
// pointer move on HDQ1: and TWL1:, and the two-byte buffer of HDQ1:'s direct read and
// write entries; those entries take the caller's pointers as they are.
#include <ceapi.h>
#include <bsp.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "board/adc_driver.h"
#include "board/backup_cell.h"
#include "board/board_config.h"
#include "board/gpio.h"
#include "board/gpio_driver.h"
#include "board/handheld.h"
#include "board/hdq_driver.h"
#include "board/twl.h"
#include "board/twl_driver.h"
#include "board/usb_host.h"
#include "ce/debug_output.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/system.h"
#include "fuzz_support.h"

namespace {

using fuzz::BufferKind;
using fuzz::CallerBuffer;

// Drives one long-lived simulated board with short call sequences decoded from fuzz input,
// checking what the calls report and which buffers they touched. LLVMFuzzerTestOneInput hands the
// bytes to Board::Run, which picks a call group, lets it draw its own arguments and buffers, then
// advances virtual time. The Board constructor has to open the devices and fetch four direct
// tables first, because the call groups use those handles and tables. kMarker is planted as the
// last error and as the byte count before a driver call, so a value the driver left untouched can
// be recognised.
constexpr DWORD kMarker = 0xDEADBEEF;

struct DeviceEntry {
    const char16_t* name;
    std::vector<DWORD> codes;  // the requests it serves
    bool hasTable;
    GUID guid;
    bool knownHighWordFault;  // SetFilePointer takes the high-word pointer as it is
};

// The row number is also the index into handles_, and the Board constructor fetches the GIO1:,
// TWL1:, HDQ1: and ADC1: tables by the literal rows 0 to 3. Reordering rows would pair a table
// structure with the wrong device. A row with no codes makes Request fall back to the table
// request.
const DeviceEntry kDevices[] = {
    {u"GIO1:",
     {GIO_IOCTL_DRIVE_HIGH, GIO_IOCTL_DRIVE_LOW, GIO_IOCTL_READ_LEVEL, GIO_IOCTL_SET_MODE, GIO_IOCTL_BIND_EVENT,
      GIO_IOCTL_REARM, GIO_IOCTL_SET_WAKE},
     true, BSP_GPIO_GUID, false},
    {u"TWL1:", {TWL_IOCTL_BIND_EVENT, TWL_IOCTL_ENABLE_INTR, TWL_IOCTL_SET_INTR_FLAG}, true, BSP_TWL_GUID, true},
    {u"HDQ1:", {}, true, BSP_HDQ_GUID, true},
    {u"ADC1:", {}, true, BSP_ADC_GUID, false},
    {u"EHC1:", {VELTSD_IOCTL_SET_5VOLT_CTRL, VELTSD_IOCTL_CLR_5VOLT_CTRL}, false, {}, false},
    {u"PXY1:", {PXY_IOCTL_SET_SPEED_FLOOR}, false, {}, false},
};
constexpr size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];

// Candidate lengths for fuzz::PickLength. The run 15, 16, 17 brackets sizeof(GUID), the input size
// at which Request starts to supply a matching identifier.
const std::vector<uint32_t> kLengths = {0, 1, 2, 3, 4, 7, 8, 11, 12, 15, 16, 17, 23, 24, 55, 56, 57, 119, 120, 121,
                                        255, 256, 257};
// Lines the board wires, the edges of the bank, and beyond.
constexpr DWORD kLines[] = {GPIO_NUM_CHG_CTRL,     GPIO_NUM_CHG_STAT, GPIO_NUM_BATT_DOOR,      GPIO_NUM_VBAT_nLOW1,
                            VBUS_HOST_EN,          HSUSB1_RST,        GPIO_NUM_BKBAT_CHG_STAT, GPIO_NUM_LINE172,
                            GPIO_NUM_USBHOST_DET,  GPIO_NUM_BKBAT_CHG_EN, 0, 191, 192, 0xFFFFFFFF};
// These are 1-based table positions; GpioEntry subtracts 1 to index the entry array, so a 0 must
// not be added here.
constexpr DWORD kGpioEntries[] = {GIO_ENTRY_DRIVE_HIGH, GIO_ENTRY_DRIVE_LOW, GIO_ENTRY_READ_LEVEL, GIO_ENTRY_SET_MODE,
                                  GIO_ENTRY_BIND_EVENT, GIO_ENTRY_REARM,     GIO_ENTRY_SET_WAKE};
constexpr DWORD kTwlAddresses[] = {TWL_HW_CONDITION, TWL_PWR_INT_CONFIG, 0x004B00FF, 0x00480000, 0x004C0000, 0};
constexpr DWORD kI2cBases[] = {0x48070000, 0x48072000, BQ2416X_I2C_BUS_BASE, 0};

// Holds the simulated system, the open devices and the special memory pages for the whole process.
// Driver state therefore carries over from one call to the next and from one input to the next.
class Board {
public:
    Board() : board_(Config()) {
        system_.debug().EnableCapture(false);
        // An unnamed auto-reset event, initially unsignalled. It is the one genuine handle that
        // Request, GpioEntry and TwlEntry mix with arbitrary values.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        for (size_t i = 0; i < kDeviceCount; ++i) {
            handles_[i] = CreateFileW(kDevices[i].name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            FUZZ_REQUIRE(handles_[i] != INVALID_HANDLE_VALUE, "%zu did not open", i);
        }
        // The tables can be fetched only once the loop above has opened the devices, since Table
        // sends its request through handles_.
        Table(0, &gio_, sizeof gio_);
        Table(1, &twl_, sizeof twl_);
        Table(2, &hdq_, sizeof hdq_);
        Table(3, &adc_, sizeof adc_);
    }

    // Makes one to eight calls but stops once the input is used up. An exhausted provider returns
    // the lowest value of a range, so without the remaining_bytes test the rest would all be case
    // 0; an empty input makes no call at all.
    void Run(FuzzedDataProvider& in) {
        int calls = in.ConsumeIntegralInRange(1, 8);
        for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
            switch (in.ConsumeIntegralInRange(0, 8)) {
                case 0: Request(in); break;
                case 1: Read(in); break;
                case 2: Write(in); break;
                case 3: Seek(in); break;
                case 4: GpioEntry(in); break;
                case 5: TwlEntry(in); break;
                case 6: AdcEntry(in); break;
                case 7: HdqEntry(in); break;
                default: I2c(in); break;
            }
            // Zero milliseconds still goes through Advance, so its wake-up check runs after each
            // call. Otherwise the step is 1 to 200 ms.
            Advance(std::chrono::milliseconds(in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(1, 200)));
        }
    }

private:
    static sim::board::BoardConfig Config() {
        sim::board::BoardConfig config;
        config.registryFile = sim::board::Handheld::DefaultRegistryFile();
        return config;
    }

    // Sends the device's own identifier and requires the returned size to match the structure
    // exactly, because the entries are later called through that layout. The const_cast is needed
    // as DeviceIoControl takes its input as a non-const pointer.
    void Table(size_t device, void* table, DWORD size) {
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(handles_[device], IOCTL_GET_DIRECT_TABLE, const_cast<GUID*>(&kDevices[device].guid),
                                  sizeof(GUID), table, size, &returned, nullptr);
        FUZZ_REQUIRE(ok && returned == size, "no direct table from %zu", device);
    }

    // A call or the passing of time may leave the system suspended. Waking it and letting the
    // kernel settle means the next call starts on a running system.
    void Advance(std::chrono::milliseconds d) {
        system_.kernel().Advance(d);
        if (system_.power().IsSuspended()) {
            system_.power().Wake();
            system_.kernel().Settle();
        }
    }

    // Picks the length to suit the kind and hands it back through the reference, since the driver
    // must be told that length even when the pointer is missing or inaccessible. Input and output
    // use separate read-only pages, so the two buffers of one request never share one.
    CallerBuffer Buffer(FuzzedDataProvider& in, bool forOutput, uint32_t& length, BufferKind kind) {
        length = fuzz::PickLength(in, kind, kLengths);
        std::vector<uint8_t> content = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
        return CallerBuffer(kind, length, content, forOutput ? readOnlyOut_ : readOnlyIn_, noAccess_);
    }
    CallerBuffer Buffer(FuzzedDataProvider& in, bool forOutput, uint32_t& length) {
        return Buffer(in, forOutput, length, fuzz::PickKind(in));
    }

    // A failing call set the last error (the marker was overwritten).
    static void CheckFailure(BOOL ok, const char* what, size_t device) {
        // Callers plant kMarker directly before the driver call and come here directly after it,
        // before any frame check, so that no other call can change the thread's last error in
        // between.
        if (!ok) FUZZ_REQUIRE(GetLastError() != kMarker, "%s on device %zu failed without a last error", what, device);
    }

    void Request(FuzzedDataProvider& in) {
        const size_t d = in.ConsumeIntegralInRange<size_t>(0, kDeviceCount - 1);
        const DeviceEntry& device = kDevices[d];
        DWORD code;
        // One draw in four is the table request, two are a code the device serves and one is any
        // 32-bit code. For HDQ1: and ADC1:, which list no codes, the first three draws all become
        // the table request.
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: code = IOCTL_GET_DIRECT_TABLE; break;
            case 1:
            case 2: code = device.codes.empty() ? IOCTL_GET_DIRECT_TABLE : device.codes[in.ConsumeIntegralInRange<size_t>(0, device.codes.size() - 1)]; break;
            default: code = in.ConsumeIntegral<DWORD>(); break;
        }
        uint32_t inLen = 0, outLen = 0;
        CallerBuffer inBuf = Buffer(in, false, inLen);
        // The table request's input is an interface identifier: sometimes the right one.
        if (code == IOCTL_GET_DIRECT_TABLE && inBuf.kind() == BufferKind::Valid && inLen >= sizeof(GUID) &&
            in.ConsumeBool()) {
            // The identifier fills the first 16 bytes while the block keeps its length inLen, so a
            // 57-byte input can carry the right identifier too.
            inBuf = CallerBuffer(BufferKind::Valid, inLen, Bytes(&device.guid, sizeof(GUID)), readOnlyIn_, noAccess_);
        }
        // Event handles travel in the requests' input words: sometimes a real one.
        if (inBuf.kind() == BufferKind::Valid && inLen >= sizeof(HANDLE) + 8 && in.ConsumeBool()) {
            // The handle goes at byte offset 8, after two DWORDs, which is why the test above asks
            // for sizeof(HANDLE) + 8 bytes. The buffer is rebuilt from a patched copy so that the
            // handle is part of its initial content and not a later write to an input block.
            std::vector<uint8_t> words = Bytes(inBuf.get(), inLen);
            std::memcpy(words.data() + 8, &event_, sizeof event_);
            inBuf = CallerBuffer(BufferKind::Valid, inLen, words, readOnlyIn_, noAccess_);
        }
        CallerBuffer outBuf = Buffer(in, true, outLen);
        DWORD returned = kMarker;
        const bool passReturned = in.ConsumeBool();
        SetLastError(kMarker);
        BOOL ok = DeviceIoControl(handles_[d], code, inBuf.get(), inLen, outBuf.get(), outLen,
                                  passReturned ? &returned : nullptr, nullptr);
        CheckFailure(ok, "a request", d);
        inBuf.CheckFrame(true, "request input");
        outBuf.CheckFrame(false, "request output");
        // A count still equal to kMarker is excused here: the pointer may have been null, or the
        // request may have succeeded without reporting a size.
        if (ok && returned != kMarker)
            FUZZ_REQUIRE(returned <= outLen, "device %zu reported %u bytes for a %u-byte buffer", d, returned, outLen);
    }

    void Read(FuzzedDataProvider& in) {
        const size_t d = in.ConsumeIntegralInRange<size_t>(0, kDeviceCount - 1);
        uint32_t len = 0;
        CallerBuffer buf = Buffer(in, true, len);
        // Unlike in Request, an untouched count is not excused. After a successful read 0xDEADBEEF
        // would exceed a length such as 257 and fail the check below, so the driver has to store a
        // count.
        DWORD got = kMarker;
        SetLastError(kMarker);
        BOOL ok = ReadFile(handles_[d], buf.get(), len, &got, nullptr);
        CheckFailure(ok, "a read", d);
        buf.CheckFrame(false, "read buffer");
        if (ok) FUZZ_REQUIRE(got <= len, "device %zu read %u bytes into %u", d, got, len);
    }

    void Write(FuzzedDataProvider& in) {
        const size_t d = in.ConsumeIntegralInRange<size_t>(0, kDeviceCount - 1);
        uint32_t len = 0;
        CallerBuffer buf = Buffer(in, false, len);
        // As in Read, a write that succeeds without storing its count fails the comparison with
        // len.
        DWORD put = kMarker;
        SetLastError(kMarker);
        BOOL ok = WriteFile(handles_[d], buf.get(), len, &put, nullptr);
        CheckFailure(ok, "a write", d);
        buf.CheckFrame(true, "write buffer");
        if (ok) FUZZ_REQUIRE(put <= len, "device %zu wrote %u bytes of %u", d, put, len);
    }

    // Distances are drawn near the start of a device or from the full range, and methods 0 to 3
    // cover the three defined origins plus one undefined value. The result is ignored, so only a
    // crash, hang or sanitizer report counts here.
    void Seek(FuzzedDataProvider& in) {
        const size_t d = in.ConsumeIntegralInRange<size_t>(0, kDeviceCount - 1);
        LONG distance = in.ConsumeBool() ? in.ConsumeIntegralInRange<LONG>(-2, 300) : in.ConsumeIntegral<LONG>();
        DWORD method = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 3) : in.ConsumeIntegral<DWORD>();
        // The high word: none, a valid cell, or (where the driver guards it) an inaccessible one.
        LONG high = in.ConsumeBool() ? 0 : in.ConsumeIntegral<LONG>();
        PLONG highPtr = nullptr;
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: break;
            case 1: highPtr = &high; break;
            default:
                // TWL1: and HDQ1: get the valid cell in this case as well; the other four devices
                // get the inaccessible address.
                highPtr = kDevices[d].knownHighWordFault ? &high
                                                         : reinterpret_cast<PLONG>(noAccess_.data() + fuzz::GuardedPage::kSize);
                break;
        }
        SetFilePointer(handles_[d], distance, highPtr, method);
    }

    // The third argument is drawn without regard to the entry chosen, so an entry that expects an
    // event handle also receives small numbers, and one that expects a number also receives a
    // handle. Results are not checked.
    void GpioEntry(FuzzedDataProvider& in) {
        DWORD position = in.PickValueInArray(kGpioEntries);
        PFN_GIO_ENTRY entry = gio_.entries[position - 1];
        FUZZ_REQUIRE(entry != nullptr, "GPIO table position %u is empty", position);
        DWORD line = in.ConsumeBool() ? in.PickValueInArray(kLines) : in.ConsumeIntegral<DWORD>();
        DWORD_PTR arg;
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: arg = reinterpret_cast<DWORD_PTR>(event_); break;
            case 1: arg = in.ConsumeIntegralInRange<DWORD_PTR>(0, 7); break;
            default: arg = in.ConsumeIntegral<DWORD_PTR>(); break;
        }
        entry(gio_.context, line, arg);
    }

    // The address and interrupt are drawn before the operation is chosen, so they use up input
    // even when the operation ignores them. Only the read's returned count is checked; the other
    // entries are judged by their buffer frame or by not crashing.
    void TwlEntry(FuzzedDataProvider& in) {
        DWORD address = in.ConsumeBool() ? in.PickValueInArray(kTwlAddresses) : in.ConsumeIntegral<DWORD>();
        DWORD intr = in.ConsumeBool() ? TWL_INTR_POWER : in.ConsumeIntegral<DWORD>();
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0: {
                uint32_t len = 0;
                CallerBuffer buf = Buffer(in, true, len);
                DWORD got = twl_.read(twl_.context, address, buf.get(), len);
                buf.CheckFrame(false, "TWL read buffer");
                FUZZ_REQUIRE(got <= len, "TWL read %u bytes into %u", got, len);
                break;
            }
            case 1: {
                uint32_t len = 0;
                CallerBuffer buf = Buffer(in, false, len);
                twl_.write(twl_.context, address, buf.get(), len);
                buf.CheckFrame(true, "TWL write buffer");
                break;
            }
            case 2:
                twl_.bindEvent(twl_.context, intr,
                               in.ConsumeBool() ? event_ : reinterpret_cast<HANDLE>(in.ConsumeIntegral<uintptr_t>()));
                break;
            case 3: twl_.enableIntr(twl_.context, intr, in.ConsumeIntegral<DWORD>()); break;
            default: twl_.setIntrFlag(twl_.context, intr, in.ConsumeIntegral<DWORD>()); break;
        }
    }

    void AdcEntry(FuzzedDataProvider& in) {
        DWORD channels = in.ConsumeBool() ? MADC_CHANNEL_BACKUP_BATTERY : in.ConsumeIntegral<DWORD>();
        DWORD count = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 17) : in.ConsumeIntegral<DWORD>();
        uint32_t rawLen = 0, mvLen = 0;
        // Buffers hold `count` words when they are real blocks.
        BufferKind rawKind = fuzz::PickKind(in), mvKind = fuzz::PickKind(in);
        // The entries take a count of words and no buffer size, so a real block must hold all of
        // them. Up to 17 words, or 68 bytes, are allocated; a larger count turns a real block into
        // an inaccessible one.
        if (count > 17) {
            if (rawKind == BufferKind::Valid) rawKind = BufferKind::NoAccess;
            if (mvKind == BufferKind::Valid) mvKind = BufferKind::NoAccess;
        }
        std::vector<uint8_t> content = in.ConsumeBytes<uint8_t>(8);
        // For a huge count this product no longer fits 32 bits: 0x40000001 words would give 4
        // bytes. That does no harm, because such counts have no valid block left and the length
        // passed on is then 0.
        rawLen = count * sizeof(DWORD);
        CallerBuffer raw(rawKind, rawKind == BufferKind::Valid ? rawLen : 0, content, readOnlyIn_, noAccess_);
        if (in.ConsumeBool()) {
            adc_.readValue(adc_.context, channels, static_cast<DWORD*>(raw.get()), count);
            // The same block plays two roles: readValue fills it, so writes inside it are allowed
            // here, while convertToVolts takes it as input and the check there passes true.
            raw.CheckFrame(false, "ADC raw values");
        } else {
            mvLen = rawLen;
            CallerBuffer mv(mvKind, mvKind == BufferKind::Valid ? mvLen : 0, content, readOnlyOut_, noAccess_);
            adc_.convertToVolts(adc_.context, channels, static_cast<const DWORD*>(raw.get()),
                                static_cast<DWORD*>(mv.get()), count);
            raw.CheckFrame(true, "ADC codes");
            mv.CheckFrame(false, "ADC millivolts");
        }
    }

    void HdqEntry(FuzzedDataProvider& in) {
        // The size may claim more than the two bytes of cell, so an entry that followed it beyond
        // two bytes would overrun a stack array, which AddressSanitizer can report. One draw in
        // eight passes a null buffer instead.
        DWORD size = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 3) : in.ConsumeIntegral<DWORD>();
        BYTE cell[2] = {in.ConsumeIntegral<BYTE>(), in.ConsumeIntegral<BYTE>()};
        BYTE* buffer = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : cell;
        if (in.ConsumeBool())
            hdq_.read(hdq_.context, buffer, size);
        else
            hdq_.write(hdq_.context, buffer, size);
    }

    // Opening, addressing and mode setting are neither checked nor all required, so transfers also
    // run on a connection that failed to open or was left unconfigured. One time in eight the
    // handle is replaced by an arbitrary value, which the later calls, including I2CClose, then
    // receive.
    void I2c(FuzzedDataProvider& in) {
        DWORD base = in.ConsumeBool() ? in.PickValueInArray(kI2cBases) : in.ConsumeIntegral<DWORD>();
        HANDLE connection = I2COpen(in.ConsumeBool() ? I2CGetDeviceIdFromMembase(base) : in.ConsumeIntegral<DWORD>());
        if (in.ConsumeIntegralInRange(0, 7) == 0) connection = reinterpret_cast<HANDLE>(in.ConsumeIntegral<uintptr_t>());
        if (in.ConsumeBool())
            I2CSetSlaveAddress(connection, in.ConsumeBool() ? BQ2416X_I2C_ADDRESS : in.ConsumeIntegral<DWORD>());
        if (in.ConsumeBool()) I2CSetSubAddressMode(connection, in.ConsumeIntegralInRange<DWORD>(0, 3));
        int transfers = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < transfers; ++i) {
            DWORD sub = in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 8) : in.ConsumeIntegral<DWORD>();
            const bool write = in.ConsumeBool();
            uint32_t len = 0;
            // A read transfer fills the buffer and a write transfer only reads it, hence the
            // negation here and the plain flag in the frame check.
            CallerBuffer buf = Buffer(in, !write, len);
            DWORD n = write ? I2CWrite(connection, sub, buf.get(), len) : I2CRead(connection, sub, buf.get(), len);
            buf.CheckFrame(write, "I2C buffer");
            // This also restricts how a failure may be reported: a return value of 0 passes,
            // whereas an all-ones value would exceed len.
            FUZZ_REQUIRE(n <= len, "I2C transferred %u bytes of %u", n, len);
        }
        I2CClose(connection);
    }

    // Copies n bytes, all of which must be readable; Request therefore calls it on a caller buffer
    // only when the kind is Valid.
    static std::vector<uint8_t> Bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    }

    // Members are constructed in declaration order, so system_ exists before board_ is built. Keep
    // these two in this order.
    sim::ce::System system_;
    sim::board::Handheld board_;
    HANDLE handles_[kDeviceCount] = {};
    HANDLE event_ = nullptr;
    sim::board::GpioDriver::DirectTable gio_{};
    sim::board::TwlDriver::DirectTable twl_{};
    sim::board::HdqDriver::DirectTable hdq_{};
    sim::board::AdcDriver::DirectTable adc_{};
    // The pages live as long as the board and are shared by successive buffers; true is passed for
    // the read-only pages and false for the inaccessible one.
    fuzz::GuardedPage readOnlyIn_{true};
    fuzz::GuardedPage readOnlyOut_{true};
    fuzz::GuardedPage noAccess_{false};
};

}  // namespace

// The board is built once and never deleted, so drivers, handles and virtual time carry on from
// input to input. A failure may therefore depend on inputs that ran earlier and need not recur
// when the last one is replayed alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input, on libFuzzer's thread (the simulated system's controller).
    static Board* board = new Board();
    FuzzedDataProvider in(data, size);
    board->Run(in);
    return 0;
}
