// The vendor requests: buffer checks with good, short, long, missing and unreadable
// buffers, result codes and messages, registry persistence, the power switches, the
// battery information records, the serial number and a gauging parameter through the
// simulated gauge.
#include "service_fixture.h"

#include <cstring>

#include "board/bq27541.h"
#include "board/gpio.h"
#include "battapi.h"

namespace {

// This must stay a char array: ErrorLine uses sizeof(kHeader) - 1 as the length of the prefix, and
// on a pointer sizeof would give the pointer's size instead.
const char kHeader[] = "ERROR: drivers\\battery\\batt_pdd line ";

// Each test sends requests straight to BatteryPddIOControl through Call, then compares the result
// code with the driver's own state (dev), the simulated registry, gauge and board, and the
// captured log. SetUp starts the policy first, so requests meet a driver whose policy has already
// been started.
class VendorRequestTest : public ServiceFixture {
protected:
    void SetUp() override { StartPolicy(); }

    // All requests in these tests pass through here, so the check on the byte count covers
    // accepted and refused requests alike. The lengths are passed on as given, even with a null
    // pointer, which lets a test vary pointer and length separately.
    DWORD Call(DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen)
    {
        // The odd pattern makes a stray write visible: a handler that stored 0 or the buffer
        // length here would change it.
        DWORD transferred = 0xA5A5A5A5;
        DWORD result = BatteryPddIOControl(0, code, (PBYTE)in, inLen, (PBYTE)out, outLen, &transferred);
        // This has to be an EXPECT: a fatal ASSERT returns without a value and does not compile in
        // a function that returns a DWORD.
        EXPECT_EQ(transferred, 0xA5A5A5A5u) << "the byte count is never written";
        return result;
    }
    // The parameter is the caller's own copy, so its address stays valid for the whole call. The
    // request sees four input bytes and no output buffer.
    DWORD CallIn(DWORD code, DWORD value) { return Call(code, &value, sizeof(value), nullptr, 0); }

    // The one line of an error: the header, then the message (or nothing after it).
    bool ErrorLine(const std::string& message)
    {
        for (const auto& line : log().Lines()) {
            if (line.rfind(kHeader, 0) == 0) {
                // The search starts behind the header because the header has a ": " of its own,
                // after "ERROR". From position 0 that one would be found, and the rest of the
                // header would be compared with the message.
                size_t colon = line.find(": ", sizeof(kHeader) - 1);
                if (colon != std::string::npos && line.substr(colon + 2) == message) {
                    return true;
                }
            }
        }
        return false;
    }
};

// How a table row supplies a buffer: a null pointer, a local array, or an address in a no-access
// page. The length in the row is independent of this choice.
enum class Buf { None, Good, Unreadable };

// Each row is one request. A refused request must return ERROR_INVALID_PARAMETER, print its own
// error line and leave both thresholds alone; for an accepted one only the result is checked here.
TEST_F(VendorRequestTest, BuffersAreCheckedBeforeAnythingIsDone)
{
    const std::string kSetThd = "[BATT] BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD : INVALID_PARAMETER";
    const std::string kGetThd = "[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD : INVALID_PARAMETER";
    const std::string kUsb = "[BATT] BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED : INVALID_PARAMETER";
    const std::string kInfo = "[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : INVALID_PARAMETER";
    const std::string kInfoLen = "[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_INFO : OutBufLen : INVALID_PARAMETER";
    const std::string kGetLed = "[BATT] BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR : INVALID_PARAMETER";
    const std::string kSetLed = "[BATT] BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR : INVALID_PARAMETER";
    const std::string kSetSerial = "[BATT] BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER : INVALID_PARAMETER";
    const std::string kGauging = "[BATT] BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM : INVALID_PARAMETER";
    const std::string kAlone = "";  // the error header alone
    // Fixed-size requests are tried just under and over their size, and null or unreadable
    // pointers come with a valid length, so a length check alone cannot pass those rows. For
    // GET_BATTERY_INFO a zero length expects the general message, while a wrong non-zero length
    // such as 71 or 80 expects the OutBufLen one. The last row expects success with unreadable
    // buffers, so that request must not depend on their contents.
    const struct {
        DWORD code;
        Buf in;
        DWORD inLen;
        Buf out;
        DWORD outLen;
        DWORD result;
        std::string message;
    } cases[] = {
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, Buf::Good, 4, Buf::None, 0, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, Buf::Good, 3, Buf::None, 0, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, Buf::Good, 5, Buf::None, 0, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, Buf::None, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, Buf::Unreadable, 4, Buf::None, 0, ERROR_INVALID_PARAMETER,
         kAlone},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, Buf::Good, 4, Buf::None, 0, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, Buf::Good, 2, Buf::None, 0, ERROR_INVALID_PARAMETER, kUsb},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, Buf::Good, 8, Buf::None, 0, ERROR_INVALID_PARAMETER, kUsb},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, Buf::None, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kUsb},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, Buf::Unreadable, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kUsb},
        {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, Buf::None, 0, Buf::Good, 4, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, Buf::None, 0, Buf::Good, 3, ERROR_INVALID_PARAMETER, kGetThd},
        {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, Buf::None, 0, Buf::Good, 5, ERROR_INVALID_PARAMETER, kGetThd},
        {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, Buf::None, 0, Buf::None, 4, ERROR_INVALID_PARAMETER, kGetThd},
        {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, Buf::None, 0, Buf::Unreadable, 4, ERROR_INVALID_PARAMETER, kGetThd},
        {BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, Buf::Good, 3, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetThd},
        {BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, Buf::Good, 5, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetThd},
        {BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, Buf::None, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetThd},
        {BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, Buf::Unreadable, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetThd},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::Good, 72, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::Good, 0, ERROR_INVALID_PARAMETER, kInfo},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::None, 72, ERROR_INVALID_PARAMETER, kInfo},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::Good, 80, ERROR_INVALID_PARAMETER, kInfoLen},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::Good, 71, ERROR_INVALID_PARAMETER, kInfoLen},
        {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, Buf::None, 0, Buf::Unreadable, 72, ERROR_INVALID_PARAMETER, kInfo},
        {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, Buf::None, 0, Buf::Good, 4, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, Buf::None, 0, Buf::Good, 2, ERROR_INVALID_PARAMETER, kGetLed},
        {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, Buf::None, 0, Buf::Good, 8, ERROR_INVALID_PARAMETER, kGetLed},
        {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, Buf::None, 0, Buf::None, 4, ERROR_INVALID_PARAMETER, kGetLed},
        {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, Buf::None, 0, Buf::Unreadable, 4, ERROR_INVALID_PARAMETER,
         kGetLed},
        {BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, Buf::Good, 3, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetLed},
        {BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, Buf::Good, 5, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetLed},
        {BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, Buf::None, 4, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetLed},
        {BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, Buf::Unreadable, 4, Buf::None, 0, ERROR_INVALID_PARAMETER,
         kSetLed},
        {BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, Buf::None, 0, Buf::Good, 32, ERROR_SUCCESS, ""},
        {BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, Buf::None, 0, Buf::Good, 0, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, Buf::None, 0, Buf::None, 8, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, Buf::None, 0, Buf::Unreadable, 8, ERROR_INVALID_PARAMETER, kAlone},
        {BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, Buf::Good, 0, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetSerial},
        {BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, Buf::None, 6, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetSerial},
        {BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, Buf::Unreadable, 6, Buf::None, 0, ERROR_INVALID_PARAMETER, kSetSerial},
        {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, Buf::Good, 3, Buf::Good, 2, ERROR_INVALID_PARAMETER, kGauging},
        {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, Buf::Good, 4, Buf::Good, 1, ERROR_INVALID_PARAMETER, kGauging},
        {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, Buf::Good, 4, Buf::Good, 0, ERROR_INVALID_PARAMETER, kGauging},
        {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, Buf::None, 4, Buf::Good, 2, ERROR_INVALID_PARAMETER, kGauging},
        {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, Buf::Good, 4, Buf::Unreadable, 2, ERROR_INVALID_PARAMETER, kGauging},
        {BATTERY_PDD_IOCTL_SET_LINE172_HIGH, Buf::None, 0, Buf::None, 0, ERROR_SUCCESS, ""},
        {IOCTL_PSL_NOTIFY, Buf::Unreadable, 4, Buf::Unreadable, 4, ERROR_SUCCESS, ""},
    };
    // One page serves all rows, so it is created outside the loop and must outlive every call made
    // there.
    NoAccessPage bad;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " in " << (int)c.in << "/" << c.inLen
                                        << " out " << (int)c.out << "/" << c.outLen);
        // Both arrays are larger than the longest length in the table, 80 bytes, so a row that
        // overstates a size still stays inside real memory. They are zeroed again for each row.
        BYTE inBuf[128] = {};
        BYTE outBuf[128] = {};
        inBuf[0] = 1;  // a mode, a threshold, a one-character serial number text
        // None keeps the row's length but gives a null pointer, so a row such as {None, 4} tests
        // the pointer check and not the length check.
        auto pick = [&](Buf b, BYTE* good) -> BYTE* {
            return b == Buf::Good ? good : b == Buf::Unreadable ? bad.As<BYTE>() : nullptr;
        };
        // Known values are put back before each row. The good input starts with the bytes 1, 0, 0,
        // 0, which as two words means low 1 and critical 0, so a handler that stored them before
        // checking would no longer show 20 and 10 below.
        dev->dwBattLowThd = 20;
        dev->dwBattCriticalThd = 10;
        // Several rows expect the same message, so without this a line from an earlier row could
        // satisfy a later one.
        ClearLog();
        EXPECT_EQ(Call(c.code, pick(c.in, inBuf), c.inLen, pick(c.out, outBuf), c.outLen), c.result);
        if (c.result == ERROR_INVALID_PARAMETER) {
            EXPECT_TRUE(ErrorLine(c.message)) << LogText();
            EXPECT_EQ(dev->dwBattLowThd, 20u);
            EXPECT_EQ(dev->dwBattCriticalThd, 10u);
        }
    }
}

TEST_F(VendorRequestTest, ThresholdsAreSetReadBackAndPersisted)
{
    // The request takes two 16-bit words in one four-byte buffer, the low threshold first and the
    // critical one second. Swapping them would still have the right size, so only the values
    // reveal the order.
    const WORD in[2] = {30, 5};
    // The count is taken before the request so that the last check can show a flush took place,
    // not just a value set in the registry. It asks for more than before, not for an exact number.
    uint64_t flushes = registry().FlushCount();
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, in, sizeof(in), nullptr, 0), (DWORD)ERROR_SUCCESS);
    // Neither word can keep this pattern by accident: both must be overwritten by the read-back to
    // give 30 and 5.
    WORD out[2] = {0xFFFF, 0xFFFF};
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, nullptr, 0, out, sizeof(out)), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 5);
    // The 16-bit threshold is stored widened to a REG_DWORD, low byte first, so 30 becomes the
    // bytes 30, 0, 0, 0.
    EXPECT_EQ(registry().Get(kDriverKey, u"BattLowThd"), (sim::ce::RegValue{REG_DWORD, {30, 0, 0, 0}}));
    EXPECT_EQ(registry().Get(kDriverKey, u"BattCriticalThd"), (sim::ce::RegValue{REG_DWORD, {5, 0, 0, 0}}));
    EXPECT_GT(registry().FlushCount(), flushes);
}

// A registry failure fails the request but the new values are in effect at once.
TEST_F(VendorRequestTest, RegistryFailuresFailTheRequestButKeepTheValues)
{
    // Rows with a value name make that single write fail; rows without one remove the whole key,
    // so opening it fails. Messages are compared character for character, double spaces included,
    // so they must follow the driver's text exactly.
    const struct {
        const char* name;
        DWORD code;
        const char16_t* value;  // nullptr: the key is missing
        DWORD zone;
        std::string message;  // empty: nothing printed
    } cases[] = {
        {"low threshold", BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, u"BattLowThd", ZONE_ERROR,
         "[BATT] MedState :  seting error"},
        {"critical threshold", BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, u"BattCriticalThd", ZONE_ERROR,
         "[BATT] LowState : setting error"},
        {"LED switch", BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, u"BatteryWarningLEDIndicator", ZONE_ERROR,
         "[BATT] WarningLed :  seting error"},
        {"thresholds, no key", BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, nullptr, ZONE_ERROR,
         "BatteryPddIOControl: RegOpenKeyEx failed"},
        {"thresholds, no key, error zone off", BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, nullptr, 0, ""},
        {"LED switch, no key", BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, nullptr, ZONE_ERROR,
         "BatteryPddIOControl: RegOpenKeyEx failed"},
    };
    // The registry text is saved before any row damages it, and each row starts by loading it
    // again. That brings back a key that an earlier row removed.
    const std::string defaults = registry().SaveRegText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value in the returned optional means the text did not load, and the row could not be
        // relied on, so the test stops here.
        ASSERT_FALSE(registry().LoadRegText(defaults).has_value());
        if (c.value != nullptr) {
            registry().FailSetValue(kDriverKey, c.value, ERROR_WRITE_FAULT);
        } else {
            registry().RemoveKey(kDriverKey);
        }
        // The zone is global and each row sets it, since otherwise the row with 0 would also
        // silence the row after it.
        g_dwDebugZone = c.zone;
        ClearLog();
        const WORD thd[2] = {33, 7};
        const DWORD led = 1;
        // The two requests share the loop but not the payload: two words for the thresholds, one
        // DWORD for the LED switch. Both are four bytes long.
        DWORD result = c.code == BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD
                           ? Call(c.code, thd, sizeof(thd), nullptr, 0)
                           : Call(c.code, &led, sizeof(led), nullptr, 0);
        EXPECT_EQ(result, (DWORD)ERROR_FUNCTION_FAILED);
        if (c.message.empty()) {
            // With the error zone off the request still fails with the same code; only the printed
            // line goes away.
            EXPECT_FALSE(LogContains("RegOpenKeyEx failed"));
        } else {
            EXPECT_TRUE(ErrorLine(c.message)) << LogText();
        }
        if (c.code == BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD) {
            EXPECT_EQ(dev->dwBattLowThd, 33u);
            EXPECT_EQ(dev->dwBattCriticalThd, 7u);
        } else {
            EXPECT_EQ(dev->dwWarningLed, 1u);
        }
        // The field is cleared so that the next LED row can find 1 there only if its own request
        // stored it, in spite of the registry failure.
        dev->dwWarningLed = 0;
    }
}

TEST_F(VendorRequestTest, WarningLedSwitchIsSetReadBackAndPersisted)
{
    // The switch is followed through three places: the registry value, the read-back request and a
    // log line for each direction.
    EXPECT_EQ(CallIn(BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, 1), (DWORD)ERROR_SUCCESS);
    EXPECT_TRUE(LogContains("[BATT] Battery set Led Indicator : 1"));
    EXPECT_EQ(registry().GetDword(kDriverKey, u"BatteryWarningLEDIndicator"), 1u);
    DWORD out = 0;
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, nullptr, 0, &out, sizeof(out)), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(out, 1u);
    EXPECT_TRUE(LogContains("[BATT] Battery get Led Indicator : 1"));
}

TEST_F(VendorRequestTest, PowerSwitchesChangeTheModeAndTheBoard)
{
    // The rows depend on their order, as each also expects what earlier rows left behind. The
    // refused USB value 2 must keep the 500 set by the row before it, and the backup rows must not
    // disturb that 500. The last row sends 7 and expects mode 1, so a non-zero value enables
    // charging but is not stored as it came.
    const struct {
        DWORD code;
        DWORD value;
        DWORD result;
        DWORD usbCurrent;
        DWORD backupMode;
        const char* message;
    } cases[] = {
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, 0, ERROR_SUCCESS, 0, 1, nullptr},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, 1, ERROR_SUCCESS, 500, 1, nullptr},
        {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, 2, ERROR_FUNCTION_FAILED, 500, 1,
         "[BATT] USB hipower mode registry value failed :2"},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, 0, ERROR_SUCCESS, 500, 0,
         "[BATT] BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED : Backup battery charging Disabled"},
        {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, 7, ERROR_SUCCESS, 500, 1,
         "[BATT] BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED : Backup battery charging Enabled"},
    };
    OEMSetBackupCharging(dev, TRUE);  // as the policy leaves it at start-up
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.value);
        ClearLog();
        EXPECT_EQ(CallIn(c.code, c.value), c.result);
        EXPECT_EQ(dev->dwUsbHiPowerCurrent, c.usbCurrent);
        EXPECT_EQ(dev->dwBackupBattChargingMode, c.backupMode);
        // The stored mode and the charge-enable pin must agree after every row, including the USB
        // rows, which must leave the pin alone.
        EXPECT_EQ(board().gpio().Pin(GPIO_NUM_BKBAT_CHG_EN), c.backupMode);
        if (c.message != nullptr) {
            EXPECT_TRUE(LogContains(c.message)) << LogText();
        }
    }
    EXPECT_TRUE(registry().GetDword(u"SOFTWARE\\Tarn\\PowerStatus", u"USBHiPowerMode") == 1u)
        << "the USB switch is not persisted";
}

// The length of the output buffer selects the record: 72 bytes gives the short one,
// sizeof(BATTERY_INFO_EX) the extended one.
TEST_F(VendorRequestTest, BatteryInformationRecords)
{
    EvaluateForService();
    // This value is too wide for the record's 16-bit field on purpose: 0x12345 loses its top
    // digit, and the extended record must show 0x2345.
    dev->powerStatus.BackupBatteryVoltage = 0x12345;
    chg()->dwFaultFlags = 0x0204;

    BYTE info[72];
    // The fill makes untouched bytes visible. The request must write all 72: four bytes of
    // capacity and then 68 zeros.
    memset(info, 0xAA, sizeof(info));
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_BATTERY_INFO, nullptr, 0, info, sizeof(info)), (DWORD)ERROR_SUCCESS);
    DWORD fac = 0;
    memcpy(&fac, info, 4);
    EXPECT_EQ(fac, gauge().StandardCommand(sim::board::bq27541::kFullAvailableCapacity));
    EXPECT_EQ(std::string((char*)info + 4, 68), std::string(68, '\0'));

    // The order matters, because the gauge is detached for the second row and not attached again.
    const struct {
        const char* name;
        bool gaugeOnBus;
        DWORD result;
    } cases[] = {{"gauge answering", true, ERROR_SUCCESS}, {"gauge off the bus", false, ERROR_FUNCTION_FAILED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.gaugeOnBus) {
            board().DetachGauge();
        }
        BATTERY_INFO_EX ex;
        // The record is refilled for each row, so the fields checked below must come from this
        // call. That holds for the failing row too: line status, flags, fault reason, tag and
        // backup voltage are still expected there, and only the name and voltage need the gauge.
        memset(&ex, 0xAA, sizeof(ex));
        EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_BATTERY_INFO, nullptr, 0, &ex, sizeof(ex)), c.result);
        EXPECT_EQ(ex.bACLineStatus, dev->powerStatus.ACLineStatus);
        EXPECT_EQ(ex.bBatteryFlag, dev->powerStatus.BatteryFlag);
        EXPECT_EQ(ex.dwFaultReason, 0x0204u);
        EXPECT_EQ(ex.bBackupBatteryFlag, dev->powerStatus.BackupBatteryFlag);
        EXPECT_EQ(ex.cInfoTag, 'N');
        EXPECT_EQ(ex.wBackupBatteryVoltage, 0x2345);
        if (c.gaugeOnBus) {
            EXPECT_STREQ(ex.szBattName, "BQ27541");
            EXPECT_EQ(ex.wVoltage, gauge().StandardCommand(sim::board::bq27541::kVoltage));
        } else {
            EXPECT_TRUE(ErrorLine("[BATT] OEMGetBatteryInfo() return failed!")) << LogText();
        }
    }
}

// The serial number goes into block B of the gauge's manufacturer information and
// comes back; the caller's length bounds every byte read or written.
TEST_F(VendorRequestTest, SerialNumberRoundTripThroughTheGauge)
{
    const char text[] = "AB12345";
    // The length 7 leaves out the string's terminating zero, so the driver has to work from the
    // length alone.
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, text, 7, nullptr, 0), (DWORD)ERROR_SUCCESS);
    auto block = gauge().ManufacturerBlock(1);
    // The block holds a length byte first and the text from index 1, so seven characters take up
    // eight bytes.
    EXPECT_EQ(block[0], 7);
    EXPECT_EQ(std::string((char*)&block[1], 7), "AB12345");

    BYTE out[64];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, nullptr, 0, out, sizeof(out)), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(std::string((char*)out, 7), "AB12345");
    // Only the seven characters may be written. The other 57 of the 64 bytes keep their fill, so
    // the caller gets no terminator and no padding.
    EXPECT_EQ(std::string((char*)out + 7, 57), std::string(57, '\xEE'));

    // Four bytes cannot take block B's seven: the date code of block A, cut to four.
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, nullptr, 0, out, 4), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(std::string((char*)out, 4), "2524");
    EXPECT_EQ(std::string((char*)out + 4, 60), std::string(60, '\xEE'));

    // A serial number longer than block B holds is refused and the block kept.
    char longText[40];
    // The text has no terminating zero, so here too nothing but the length marks its end.
    memset(longText, 'Z', sizeof(longText));
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, longText, sizeof(longText), nullptr, 0),
              (DWORD)ERROR_FUNCTION_FAILED);
    // The copy was read after the first write, so equality shows that the refused request changed
    // neither the length byte nor the text.
    EXPECT_EQ(gauge().ManufacturerBlock(1), block);

    board().DetachGauge();
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, nullptr, 0, out, 32), (DWORD)ERROR_FUNCTION_FAILED);
}

// The selector is the low byte of the input word; the value travels in the output
// buffer, which is read and left as it was.
TEST_F(VendorRequestTest, GaugingParameterReachesTheDataFlash)
{
    // The second row shows the masking: 0x0148 keeps only its low byte, 0x48, so the parameter is
    // expected at offset 0x48. The first row's 37 fits in the low byte and passes through
    // unchanged.
    const struct {
        DWORD selector;
        WORD value;
        uint32_t offset;
    } cases[] = {{37, 0x1234, 37}, {0x0148, 0x0042, 0x48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        // The row is const and the request takes a writable output buffer, so it gets a copy.
        // Comparing the copy with the row afterwards shows whether the request changed it.
        WORD out = c.value;
        EXPECT_EQ(Call(BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, &c.selector, sizeof(c.selector), &out, sizeof(out)),
                  (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(gauge().GaugingParameter(c.offset), c.value);
        EXPECT_EQ(out, c.value);
        // The gauge must be sealed when each request returns, so a changed parameter does not
        // leave it open to further writes.
        EXPECT_TRUE(gauge().Sealed());
    }
    board().DetachGauge();
    DWORD selector = 37;
    WORD out = 0x5555;
    // Both buffers are valid here, so the failure has to come from the missing gauge. It is
    // reported as ERROR_FUNCTION_FAILED, distinct from the parameter error of a bad buffer.
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, &selector, sizeof(selector), &out, sizeof(out)),
              (DWORD)ERROR_FUNCTION_FAILED);
}

TEST_F(VendorRequestTest, LineDriveNotificationAndUnknownCodes)
{
    EXPECT_EQ(Call(BATTERY_PDD_IOCTL_SET_LINE172_HIGH, nullptr, 0, nullptr, 0), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(board().gpio().Pin(GPIO_NUM_LINE172), 1u);
    EXPECT_EQ(Call(IOCTL_PSL_NOTIFY, nullptr, 0, nullptr, 0), (DWORD)ERROR_SUCCESS);
    for (DWORD code : {BATTERY_PDD_IOCTL_UNUSED, BATT_PDD_CTL_CODE(0x802), BATT_PDD_CTL_CODE(0x80F)}) {
        ClearLog();
        EXPECT_EQ(Call(code, nullptr, 0, nullptr, 0), (DWORD)ERROR_NOT_SUPPORTED);
        char expected[64];
        snprintf(expected, sizeof(expected), "[BATT] BatteryPddIOControl: INVALID_IOCTL : %x", code);
        EXPECT_TRUE(LogContains(expected));
    }
}

}  // namespace
