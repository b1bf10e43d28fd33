// The shell side of the simulated handheld as drivers see it: API readiness
// (IsAPIReady and the named event "SYSTEM/ShellAPIReady"), platform event reports
// (CeEventHasOccurred), user notifications (CeSetUserNotificationEx /
// CeClearUserNotification), synthesized keys (keybd_event), the notification LEDs
// (NLedSetDevice) and the event log (CeLogData).
//
// Every call is recorded with its virtual time; the accessors return copies and are
// thread-safe. The records of event reports, keys, LED calls and event-log records each
// keep the latest kRecordCapacity entries (the counts look at those), so a driver that
// repeats a call for ever does not make them grow. The shell boots ready (SH_WIN32, SH_GDI, SH_WMGR and SH_SHELL, event
// set); SetShellReady(false) right after booting models a shell that comes up later.
#pragma once

#include <ceapi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "ce/fault.h"
#include "ce/record_ring.h"

namespace sim::ce {

class Kernel;

struct ShellEventReport {  // CeEventHasOccurred
    uint64_t timeMs = 0;
    LONG event = 0;
    std::optional<std::u16string> commandLine;  // nullopt for NULL
};

struct UserNotification {  // one registered notification, as its trigger described it
    HANDLE handle = nullptr;
    uint64_t setAtMs = 0;    // when it was registered or last replaced
    unsigned revision = 0;   // 0 when registered, +1 per replacement
    DWORD size = 0;
    DWORD type = 0;
    DWORD event = 0;
    std::optional<std::u16string> application;  // nullopt for NULL
    std::optional<std::u16string> arguments;
    SYSTEMTIME startTime{};
    SYSTEMTIME endTime{};
    bool hasUserNotification = false;  // a CE_USER_NOTIFICATION was passed
};

struct KeyEventRecord {  // keybd_event
    uint64_t timeMs = 0;
    BYTE virtualKey = 0;
    BYTE scanCode = 0;
    DWORD flags = 0;
    DWORD extraInfo = 0;
};

struct LedCall {  // one NLedSetDevice call
    uint64_t timeMs = 0;
    UINT deviceId = 0;
    std::optional<NLED_SETTINGS_INFO> settings;  // when the input could be read as settings
    BOOL result = FALSE;
    DWORD error = 0;  // last error set by a failed call
};

struct LedState {
    NLED_SETTINGS_INFO settings{};
    uint64_t setAtMs = 0;
};

struct CeLogRecord {  // CeLogData
    uint64_t timeMs = 0;
    BOOL timeStamp = FALSE;
    WORD id = 0;
    WORD length = 0;                // as passed
    std::vector<uint8_t> data;      // the bytes read from the record
    bool dataReadable = true;       // false when the record could not be read
    DWORD zoneUser = 0;
    DWORD zoneCE = 0;
    WORD flag = 0;
    BOOL flagged = FALSE;
};

class Shell {
public:
    static constexpr const char16_t* kShellApiReadyEvent = u"SYSTEM/ShellAPIReady";
    static constexpr UINT kDefaultLedCount = 5;  // LEDs 0..4: 1 is green, 4 is red

    explicit Shell(Kernel& kernel, size_t recordCapacity = kRecordCapacity);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // ---- The platform calls -------------------------------------------------------
    // Inline for the APIs kept as bits (every one the platform numbers).
    BOOL IsAPIReady(DWORD api) const {
        if (api < kMaskedApis) return (readyMask_.load(std::memory_order_acquire) >> api) & 1 ? TRUE : FALSE;
        return IsOtherAPIReady(api);
    }
    BOOL CeEventHasOccurred(LONG event, LPWSTR commandLine);
    // NULL with ERROR_INVALID_PARAMETER for a missing or unreadable trigger, a size
    // other than sizeof(CE_NOTIFICATION_TRIGGER), an unknown type or an invalid time;
    // NULL with ERROR_INVALID_HANDLE when `replace` names no notification.
    HANDLE CeSetUserNotificationEx(HANDLE replace, CE_NOTIFICATION_TRIGGER* trigger,
                                   CE_USER_NOTIFICATION* notification);
    BOOL CeClearUserNotification(HANDLE notification);
    void KeybdEvent(BYTE virtualKey, BYTE scanCode, DWORD flags, DWORD extraInfo);
    // NLED_SETTINGS_INFO_ID sets one LED; any other request is refused (FALSE,
    // ERROR_INVALID_PARAMETER), as are an unreadable input, an LED number out of range
    // and an OffOnBlink other than 0, 1 or 2.
    BOOL NLedSetDevice(UINT deviceId, void* input);
    void CeLogData(BOOL timeStamp, WORD id, PVOID data, WORD length, DWORD zoneUser, DWORD zoneCE, WORD flag,
                   BOOL flagged);

    // ---- Controller ---------------------------------------------------------------
    void SetApiReady(DWORD api, bool ready);
    // The shell as a whole: sets or resets "SYSTEM/ShellAPIReady" and marks SH_SHELL,
    // SH_GDI and SH_WMGR ready or not (SH_WIN32 is the kernel's and stays ready).
    void SetShellReady(bool ready);
    bool ShellReady() const;
    // The shell's fault plans (see fault.h), by call and target:
    //   "NLedSetDevice"  target: the LED number of a settings call, in decimal (empty
    //                    for another call); a failing call is recorded, changes no
    //                    LED and fails with the plan's error, else ERROR_GEN_FAILURE.
    FaultPlan& faults(std::string_view call, std::u16string_view target = u"*") { return faults_(call, target); }
    void SetLedCount(UINT count);

    // ---- Observation --------------------------------------------------------------
    std::vector<ShellEventReport> EventReports() const;
    size_t EventReportCount(LONG event) const;
    std::vector<UserNotification> Notifications() const;  // registration order
    std::optional<UserNotification> Notification(HANDLE handle) const;
    std::vector<KeyEventRecord> KeyEvents() const;
    std::vector<LedCall> LedCalls() const;
    std::optional<LedState> Led(UINT ledNum) const;  // nullopt until first set
    // OffOnBlink of LEDs 0..size-1 at once, -1 for one never set.
    void LedLevels(std::span<int> offOnBlink) const;
    // A count of the changes of LedLevels so far (an LED set for the first time or to
    // another level): while it stands, LedLevels gives what it gave before, so a reader
    // that asks at every reading fetches the levels only after a change.
    uint64_t LedLevelChanges() const { return ledLevelChanges_.load(std::memory_order_acquire); }
    std::vector<CeLogRecord> CeLogRecords() const;

private:
    uint64_t Now() const;
    void RecordLed(LedCall call);

    Kernel& kernel_;
    HANDLE shellApiReady_ = nullptr;

    mutable std::mutex mutex_;
    std::set<DWORD> readyApis_;
    // The ready APIs numbered below kMaskedApis as bits, written with mutex_ held and
    // read without it: drivers ask before every shell call.
    static constexpr DWORD kMaskedApis = 64;
    static uint64_t MaskOf(const std::set<DWORD>& apis);
    BOOL IsOtherAPIReady(DWORD api) const;
    std::atomic<uint64_t> readyMask_;
    bool shellReady_ = true;
    RecordRing<ShellEventReport> eventReports_;
    std::vector<UserNotification> notifications_;  // live ones, registration order
    RecordRing<KeyEventRecord> keyEvents_;
    RecordRing<LedCall> ledCalls_;
    std::map<UINT, LedState> leds_;
    std::atomic<uint64_t> ledLevelChanges_{0};  // bumped with mutex_ held after a level in leds_ changed
    UINT ledCount_ = kDefaultLedCount;
    FaultPlans faults_{"NLedSetDevice"};
    RecordRing<CeLogRecord> ceLog_;
};

}  // namespace sim::ce
