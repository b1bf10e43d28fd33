// The board's run-time libraries that a driver binds with LoadLibraryW/GetProcAddressW
// or by import:
//  - "\Windows\DrvDll.dll": DrvBeginRegisterAccess/DrvEndRegisterAccess map the board
//    memory ranges (BoardMemory) into the caller's table rows;
//  - "RTC.dll": RtcGetSystemTimeSeconds, the simulated real-time clock (the kernel's
//    clock; set or jump it there);
//  - "Tarn_DeviceApi.dll": the maker's device-API library, DeviceApiInit/Deinit/Get/
//    Set, answering from a table of item values and recording every call.
// Registered with the System's Libraries at construction, unregistered at destruction.
// One BoardLibraries exists at a time (the entry points are plain functions and find
// it as the active instance).
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board/board_lock.h"

namespace sim::ce {
class Libraries;
}

namespace sim::board {

class BoardMemory;
class BoardTrace;

// Items of the device-API library the battery driver uses.
namespace device_api {
constexpr DWORD kItemStatusFlags = 0x03EA000C;  // read: a 32-bit flag word
constexpr DWORD kStatusFlagsMask = 0x6003E400;  // flags the driver acts on
constexpr DWORD kItemAcknowledge = 0x03EA000A;  // set: no data
}  // namespace device_api

struct DeviceApiCall {
    enum class Kind : uint8_t { Init, Deinit, Get, Set };
    uint64_t timeMs = 0;
    Kind kind = Kind::Init;
    DWORD item = 0;
    DWORD arg1 = 0, arg2 = 0, arg3 = 0;
    DWORD value = 0;  // Get: the value answered
    BOOL result = FALSE;
};

struct RegisterAccessCall {
    bool begin = true;  // false: DrvEndRegisterAccess
    uint64_t timeMs = 0;
    DWORD rows = 0;
    DWORD flags = 0;
    BOOL result = FALSE;
};

class BoardLibraries {
public:
    using Clock = std::function<uint64_t()>;  // virtual ms

    static constexpr const char16_t* kDrvDllPath = u"\\Windows\\DrvDll.dll";
    static constexpr const char16_t* kRtcPath = u"RTC.dll";
    static constexpr const char16_t* kDeviceApiPath = u"Tarn_DeviceApi.dll";

    BoardLibraries(sim::ce::Libraries& libraries, BoardMemory& memory, BoardTrace& trace, Clock clock);
    ~BoardLibraries();
    BoardLibraries(const BoardLibraries&) = delete;
    BoardLibraries& operator=(const BoardLibraries&) = delete;

    // ---- Register access -------------------------------------------------------------
    // Mappings made and not yet removed (rows).
    size_t ActiveMappings() const;
    std::vector<RegisterAccessCall> RegisterAccessCalls() const;
    // Make DrvBeginRegisterAccess refuse every table (FALSE, ERROR_NOT_ENOUGH_MEMORY).
    void FailRegisterAccess(bool fail);

    // ---- Device API ------------------------------------------------------------------
    // The value DeviceApiGet answers for an item (items never set are unknown: FALSE,
    // ERROR_NOT_SUPPORTED). Preset: the status flag word, 0.
    void SetDeviceApiValue(DWORD item, DWORD value);
    // Make Get or Set of an item fail (FALSE, ERROR_GEN_FAILURE).
    void FailDeviceApiItem(DWORD item, bool fail);
    std::vector<DeviceApiCall> DeviceApiCalls() const;
    size_t DeviceApiCallCount(DeviceApiCall::Kind kind, DWORD item = 0) const;
    bool DeviceApiInitialized() const;  // more Init than Deinit calls so far

private:
    static BoardLibraries* Active();
    static BOOL DrvBeginRegisterAccess(RegAccessEntry* table, DWORD rows, DWORD flags);
    static BOOL DrvEndRegisterAccess(RegAccessEntry* table, DWORD rows);
    static DWORD RtcGetSystemTimeSeconds();
    static BOOL DeviceApiInit();
    static BOOL DeviceApiDeinit();
    static BOOL DeviceApiGet(DWORD item, DWORD arg1, DWORD arg2, DWORD arg3, DWORD* value);
    static BOOL DeviceApiSet(DWORD item, DWORD arg1, DWORD arg2, DWORD arg3);

    BOOL BeginAccess(RegAccessEntry* table, DWORD rows, DWORD flags);
    BOOL EndAccess(RegAccessEntry* table, DWORD rows);
    BOOL ApiCall(DeviceApiCall call, DWORD* value);

    sim::ce::Libraries& libraries_;
    BoardMemory& memory_;
    BoardTrace& trace_;
    const Clock clock_;

    mutable BoardMutex mutex_;
    std::multiset<void**> mappings_;  // targets of rows mapped and not yet unmapped
    std::vector<RegisterAccessCall> accessCalls_;
    bool failAccess_ = false;
    std::map<DWORD, DWORD> apiValues_;
    std::set<DWORD> apiSettable_;
    std::set<DWORD> apiFailing_;
    std::vector<DeviceApiCall> apiCalls_;
    int apiInits_ = 0;
};

}  // namespace sim::board
