/*
 * Keeps the state of a simulated shell and answers the platform calls aimed at it. The extern "C"
 * functions at the end forward to the Shell of the current System; its methods copy what the
 * caller's pointers refer to, check it, and then take mutex_ to record or change state. Controller
 * methods alter readiness and the LED count under the same mutex, and the observers return copies
 * made under it. Handles and the readiness event belong to the kernel, which creates them before a
 * record refers to them and closes them once mutex_ is released.
 */
#include "ce/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ce/caller_memory.h"
#include "ce/kernel.h"
#include "ce/system.h"
#include "ce/textconv.h"

namespace sim::ce {
namespace {

// The callers' records and strings are read with guarded copies: an unreadable one is
// refused instead of crashing the shell.
template <class T>
bool ReadRecord(const void* from, T& to) {
    // The number of bytes copied follows from the type of `to`, so one pointer can be read first
    // as a DWORD and then as a whole record. On false, `to` must not be used.
    return from && CeSafeCopyMemory(&to, from, sizeof(T));
}

std::optional<std::u16string> ReadWideString(const WCHAR* from, bool& readable) {
    auto text = caller::ReadString(from, std::nullopt);
    // NULL counts as readable. A caller that sees readable true and no text therefore knows the
    // pointer was NULL, while a bad pointer gives readable false.
    readable = from == nullptr || text.has_value();
    return text;
}

bool ValidTime(const SYSTEMTIME& t) {
    // The conversion serves only as a range check: it fails for fields such as month 13, and its
    // result is dropped.
    FILETIME ft;
    return SystemTimeToFileTime(&t, &ft) != FALSE;
}

// Call this only with a time that passed ValidTime, since the result of the conversion is not
// checked here.
uint64_t FileTimeValue(const SYSTEMTIME& t) {
    FILETIME ft{};
    SystemTimeToFileTime(&t, &ft);
    // Joins the halves into one number so that times compare with a plain >=. High 1 and low 5
    // give 4294967296 + 5 = 4294967301.
    return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// The trigger types and what each needs: an event code, a start time, a time window.
bool ValidTrigger(const CE_NOTIFICATION_TRIGGER& t) {
    switch (t.dwType) {
        case CNT_EVENT:
            return t.dwEvent != NOTIFICATION_EVENT_NONE;
        case CNT_TIME:
        case CNT_CLASSICTIME:
            // The end time is not checked for these types, yet it is still copied into the record
            // as passed.
            return ValidTime(t.stStartTime);
        case CNT_PERIOD:
            // Both times are validated before they are compared, because FileTimeValue relies on
            // that. A window that ends at the very moment it starts is accepted; one ending a
            // second earlier is refused.
            return ValidTime(t.stStartTime) && ValidTime(t.stEndTime) &&
                   FileTimeValue(t.stEndTime) >= FileTimeValue(t.stStartTime);
        default:
            return false;
    }
}

// What a user notification handle refers to in the kernel's table: nothing but a
// unique, never reused value.
class NotificationObject final : public KObject {
public:
    std::string Describe() const override { return "user notification"; }
};

HANDLE Refuse(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

// readyMask_ is computed from readyApis_, so readyApis_ must stay declared before it in the class:
// members are initialized in declaration order.
Shell::Shell(Kernel& kernel, size_t recordCapacity)
    : kernel_(kernel),
      readyApis_{SH_WIN32, SH_GDI, SH_WMGR, SH_SHELL},
      readyMask_(MaskOf(readyApis_)),
      eventReports_(recordCapacity),
      keyEvents_(recordCapacity),
      ledCalls_(recordCapacity),
      ceLog_(recordCapacity) {
    shellApiReady_ = kernel_.CreateEvent(TRUE, TRUE, kShellApiReadyEvent);
    if (!shellApiReady_) {
        std::fprintf(stderr, "sim: the shell cannot create SYSTEM/ShellAPIReady\n");
        std::abort();
    }
}

Shell::~Shell() {
    // The handles are gathered under the lock and closed after it, so that no kernel close runs
    // with mutex_ held.
    std::vector<HANDLE> handles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& n : notifications_) handles.push_back(n.handle);
        notifications_.clear();
    }
    for (HANDLE h : handles) kernel_.CloseHandle(h);
    kernel_.CloseHandle(shellApiReady_);
}

uint64_t Shell::Now() const { return kernel_.clock().NowMs(); }

// ---- Readiness ---------------------------------------------------------------------

uint64_t Shell::MaskOf(const std::set<DWORD>& apis) {
    uint64_t mask = 0;
    // APIs 0 and 3 give 1 + 8 = 9. Numbers from kMaskedApis up are skipped, as shifting a 64-bit
    // value that far is undefined; IsOtherAPIReady finds those in the set.
    for (DWORD api : apis)
        if (api < kMaskedApis) mask |= uint64_t{1} << api;
    return mask;
}

BOOL Shell::IsOtherAPIReady(DWORD api) const {
    std::lock_guard lock(mutex_);
    return readyApis_.count(api) ? TRUE : FALSE;
}

void Shell::SetApiReady(DWORD api, bool ready) {
    std::lock_guard lock(mutex_);
    if (ready)
        readyApis_.insert(api);
    else
        readyApis_.erase(api);
    // Rebuilt and stored with the mutex held, so concurrent setters cannot publish an outdated
    // mask. The release store pairs with the acquire load in IsAPIReady, which takes no lock.
    readyMask_.store(MaskOf(readyApis_), std::memory_order_release);
}

void Shell::SetShellReady(bool ready) {
    {
        std::lock_guard lock(mutex_);
        shellReady_ = ready;
        for (DWORD api : {DWORD{SH_SHELL}, DWORD{SH_GDI}, DWORD{SH_WMGR}}) {
            if (ready)
                readyApis_.insert(api);
            else
                readyApis_.erase(api);
        }
        readyMask_.store(MaskOf(readyApis_), std::memory_order_release);
    }
    // Comes after the mask is stored, so a thread woken by the event already finds the APIs ready
    // when it asks.
    kernel_.EventModifyHandle(shellApiReady_, ready ? EVENT_SET : EVENT_RESET);
}

bool Shell::ShellReady() const {
    std::lock_guard lock(mutex_);
    return shellReady_;
}

// ---- Event reports -----------------------------------------------------------------

BOOL Shell::CeEventHasOccurred(LONG event, LPWSTR commandLine) {
    bool readable;
    auto text = ReadWideString(commandLine, readable);
    if (!readable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(mutex_);
    // The time is read with the lock held, so entries enter the ring in the order of their times.
    eventReports_.Add({Now(), event, std::move(text)});
    return TRUE;
}

// ---- User notifications ------------------------------------------------------------

HANDLE Shell::CeSetUserNotificationEx(HANDLE replace, CE_NOTIFICATION_TRIGGER* trigger,
                                      CE_USER_NOTIFICATION* notification) {
    DWORD size = 0;
    // Only the leading size field is read at first. A caller with a shorter structure is refused
    // before the full-size copy would reach past its end.
    if (!ReadRecord(trigger, size) || size != sizeof(CE_NOTIFICATION_TRIGGER)) return Refuse(ERROR_INVALID_PARAMETER);
    CE_NOTIFICATION_TRIGGER t;
    // From here on the checks and the record use the local copy, so later writes by the caller to
    // the trigger have no effect.
    if (!ReadRecord(trigger, t) || !ValidTrigger(t)) return Refuse(ERROR_INVALID_PARAMETER);

    UserNotification record;
    bool appReadable, argsReadable;
    record.application = ReadWideString(t.lpszApplication, appReadable);
    record.arguments = ReadWideString(t.lpszArguments, argsReadable);
    // A NULL application or arguments string passes and is stored as nullopt; only a pointer that
    // cannot be read is refused.
    if (!appReadable || !argsReadable) return Refuse(ERROR_INVALID_PARAMETER);
    record.size = t.dwSize;
    record.type = t.dwType;
    record.event = t.dwEvent;
    record.startTime = t.stStartTime;
    record.endTime = t.stEndTime;
    // Only the presence of the structure is noted; its contents are not read.
    record.hasUserNotification = notification != nullptr;
    record.setAtMs = Now();

    // The trigger has been checked by now, so a bad trigger with a bad handle reports
    // ERROR_INVALID_PARAMETER. A refused replacement leaves the old record as it was.
    if (replace) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(notifications_.begin(), notifications_.end(),
                               [&](const auto& n) { return n.handle == replace; });
        if (it == notifications_.end()) return Refuse(ERROR_INVALID_HANDLE);
        record.handle = replace;
        // Must be read before the assignment below overwrites the old record. Assigning in place
        // keeps the handle and the position, and with it the registration order; two replacements
        // bring the revision from 0 to 2.
        record.revision = it->revision + 1;
        *it = std::move(record);
        return replace;
    }
    HANDLE handle = kernel_.AddHandle(std::make_shared<NotificationObject>());
    record.handle = handle;
    std::lock_guard lock(mutex_);
    notifications_.push_back(std::move(record));
    return handle;
}

BOOL Shell::CeClearUserNotification(HANDLE notification) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(notifications_.begin(), notifications_.end(),
                               [&](const auto& n) { return n.handle == notification; });
        if (!notification || it == notifications_.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Removing the record under the lock decides which of two simultaneous clears wins: the
        // other finds nothing and fails, so the handle is closed once.
        notifications_.erase(it);
    }
    kernel_.CloseHandle(notification);
    return TRUE;
}

// ---- Keys --------------------------------------------------------------------------

void Shell::KeybdEvent(BYTE virtualKey, BYTE scanCode, DWORD flags, DWORD extraInfo) {
    std::lock_guard lock(mutex_);
    keyEvents_.Add({Now(), virtualKey, scanCode, flags, extraInfo});
}

// ---- Notification LEDs -------------------------------------------------------------

void Shell::RecordLed(LedCall call) {
    // Needs mutex_ free, since it locks it below. NLedSetDevice uses it for failures, and adds a
    // success to the ring itself because it holds the mutex by then.
    if (!call.result) SetLastError(call.error);
    std::lock_guard lock(mutex_);
    ledCalls_.Add(std::move(call));
}

BOOL Shell::NLedSetDevice(UINT deviceId, void* input) {
    LedCall call;
    call.timeMs = Now();
    call.deviceId = deviceId;
    NLED_SETTINGS_INFO settings;
    if (deviceId == NLED_SETTINGS_INFO_ID && ReadRecord(input, settings)) call.settings = settings;

    // LED 4 gives the target "4"; a request of another kind or with unreadable input gives an
    // empty one.
    const std::u16string target = call.settings ? text::FromUtf8(std::to_string(call.settings->LedNum)) : u"";
    // Asked before the validation, so a planned fault also hits a call that would be refused
    // anyway, and its error is the one reported.
    if (faults_.Fails("NLedSetDevice", target, ERROR_GEN_FAILURE, &call.error)) {
        RecordLed(std::move(call));
        return FALSE;
    }
    // Copied out in a short scope because the refusal below goes through RecordLed, which locks
    // the same mutex.
    UINT count;
    {
        std::lock_guard lock(mutex_);
        count = ledCount_;
    }
    // The test for settings comes first, as the others dereference them. With a count of 5, LED 4
    // passes and LED 5 is refused.
    if (!call.settings || call.settings->LedNum >= count || call.settings->OffOnBlink < 0 ||
        call.settings->OffOnBlink > 2) {
        call.error = ERROR_INVALID_PARAMETER;
        RecordLed(std::move(call));
        return FALSE;
    }
    call.result = TRUE;
    std::lock_guard lock(mutex_);
    const auto [it, added] = leds_.try_emplace(call.settings->LedNum);
    // Compared before the new state is stored. A first setting counts even at level 0, because
    // LedLevels then goes from -1 to 0: levels 0, 1, 1, 2 on a fresh LED add 3 changes.
    const bool levelChanged = added || it->second.settings.OffOnBlink != call.settings->OffOnBlink;
    it->second = LedState{*call.settings, call.timeMs};
    // Raised after the state is written and before the lock is released, so a reader that sees the
    // new count and then calls LedLevels gets the new level.
    if (levelChanged) ledLevelChanges_.fetch_add(1, std::memory_order_release);
    ledCalls_.Add(std::move(call));
    return TRUE;
}

void Shell::SetLedCount(UINT count) {
    std::lock_guard lock(mutex_);
    // Affects later NLedSetDevice calls only; LEDs already set keep their state in leds_ even if
    // their number is now out of range.
    ledCount_ = count;
}

// ---- Event log ---------------------------------------------------------------------

void Shell::CeLogData(BOOL timeStamp, WORD id, PVOID data, WORD length, DWORD zoneUser, DWORD zoneCE, WORD flag,
                      BOOL flagged) {
    CeLogRecord record;
    record.timeMs = Now();
    record.timeStamp = timeStamp;
    record.id = id;
    record.length = length;
    record.zoneUser = zoneUser;
    record.zoneCE = zoneCE;
    record.flag = flag;
    record.flagged = flagged;
    // With length 0 the pointer is ignored and dataReadable stays true, even for NULL.
    if (length > 0) {
        record.data.resize(length);
        record.dataReadable = data && CeSafeCopyMemory(record.data.data(), data, length);
        // The resized buffer is emptied again so that its zero bytes are not taken for data;
        // `length` still tells what was passed.
        if (!record.dataReadable) record.data.clear();
    }
    std::lock_guard lock(mutex_);
    ceLog_.Add(std::move(record));
}

// ---- Observation -------------------------------------------------------------------

std::vector<ShellEventReport> Shell::EventReports() const {
    std::lock_guard lock(mutex_);
    return eventReports_.ToVector();
}

size_t Shell::EventReportCount(LONG event) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(eventReports_.begin(), eventReports_.end(),
                                             [&](const auto& r) { return r.event == event; }));
}

std::vector<UserNotification> Shell::Notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::optional<UserNotification> Shell::Notification(HANDLE handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& n : notifications_)
        if (n.handle == handle) return n;
    return std::nullopt;
}

std::vector<KeyEventRecord> Shell::KeyEvents() const {
    std::lock_guard lock(mutex_);
    return keyEvents_.ToVector();
}

std::vector<LedCall> Shell::LedCalls() const {
    std::lock_guard lock(mutex_);
    return ledCalls_.ToVector();
}

std::optional<LedState> Shell::Led(UINT ledNum) const {
    std::lock_guard lock(mutex_);
    auto it = leds_.find(ledNum);
    if (it == leds_.end()) return std::nullopt;
    return it->second;
}

void Shell::LedLevels(std::span<int> offOnBlink) const {
    std::lock_guard lock(mutex_);
    // One pass over the LEDs in number order fills the span: an LED never set reads -1.
    std::fill(offOnBlink.begin(), offOnBlink.end(), -1);
    // The map is sorted by LED number, so the first one beyond the span ends the loop, which also
    // keeps the index in range. With LEDs 1 and 4 set to 1 and 2, a span of 3 becomes -1, 1, -1.
    for (auto it = leds_.begin(); it != leds_.end() && it->first < offOnBlink.size(); ++it)
        offOnBlink[it->first] = static_cast<int>(it->second.settings.OffOnBlink);
}

std::vector<CeLogRecord> Shell::CeLogRecords() const {
    std::lock_guard lock(mutex_);
    return ceLog_.ToVector();
}

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform calls
// ---------------------------------------------------------------------------------
extern "C" {

// The System is looked up at each call instead of being kept, so a call reaches whichever one is
// current at that moment.
BOOL IsAPIReady(DWORD hAPI) { return sim::ce::System::Current().shell().IsAPIReady(hAPI); }

BOOL CeEventHasOccurred(LONG lWhichEvent, LPWSTR pwszEndOfCommandLine) {
    return sim::ce::System::Current().shell().CeEventHasOccurred(lWhichEvent, pwszEndOfCommandLine);
}

HANDLE CeSetUserNotificationEx(HANDLE hNotification, CE_NOTIFICATION_TRIGGER* pcnt, CE_USER_NOTIFICATION* pceun) {
    return sim::ce::System::Current().shell().CeSetUserNotificationEx(hNotification, pcnt, pceun);
}

BOOL CeClearUserNotification(HANDLE hNotification) {
    return sim::ce::System::Current().shell().CeClearUserNotification(hNotification);
}

void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, DWORD dwExtraInfo) {
    sim::ce::System::Current().shell().KeybdEvent(bVk, bScan, dwFlags, dwExtraInfo);
}

BOOL NLedSetDevice(UINT nDeviceId, void* pInput) {
    // The pointer goes on unread; Shell::NLedSetDevice copies from it under guard, and only for a
    // settings request.
    return sim::ce::System::Current().shell().NLedSetDevice(nDeviceId, pInput);
}

void CeLogData(BOOL fTimeStamp, WORD wID, PVOID pData, WORD wLen, DWORD dwZoneUser, DWORD dwZoneCE, WORD wFlag,
               BOOL bFlagged) {
    sim::ce::System::Current().shell().CeLogData(fTimeStamp, wID, pData, wLen, dwZoneUser, dwZoneCE, wFlag, bFlagged);
}

}  // extern "C"
