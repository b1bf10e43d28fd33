/*
 * Answers a driver's register-mapping, clock and device-API calls, and logs the mapping and
 * device-API ones. The exported functions are static, so they reach the object through g_active
 * and fail when it is null; the clock export asks the kernel instead. BeginAccess, EndAccess and
 * ApiCall do the work under mutex_, which guards the mappings, the item tables and both logs. Each
 * appends its log entry before unlocking; trace output and the last error come afterwards.
 */
#include "board/libraries_board.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "board/board_memory.h"
#include "board/trace.h"
#include "ce/kernel.h"
#include "ce/libraries.h"
#include "ce/textconv.h"

namespace sim::board {

using sim::ce::text::Hex;

namespace {

std::atomic<BoardLibraries*> g_active{nullptr};
constexpr const char* kSource = "libraries";

}  // namespace

BoardLibraries::BoardLibraries(sim::ce::Libraries& libraries, BoardMemory& memory, BoardTrace& trace, Clock clock)
    : libraries_(libraries), memory_(memory), trace_(trace), clock_(std::move(clock)) {
    BoardLibraries* expected = nullptr;
    if (!g_active.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "BoardLibraries: a second instance while one is active\n");
        std::abort();
    }
    // Readable and settable items are kept apart: apiValues_ decides what Get knows, apiSettable_
    // what Set accepts. Get of kItemAcknowledge therefore fails until SetDeviceApiValue gives it a
    // value.
    apiValues_[device_api::kItemStatusFlags] = 0;
    apiSettable_.insert(device_api::kItemAcknowledge);
    using sim::ce::Export;
    libraries_.Register(kDrvDllPath, {Export::Named("DrvBeginRegisterAccess", &DrvBeginRegisterAccess),
                                      Export::Named("DrvEndRegisterAccess", &DrvEndRegisterAccess)});
    libraries_.Register(kRtcPath, {Export::Named("RtcGetSystemTimeSeconds", &RtcGetSystemTimeSeconds)});
    libraries_.Register(kDeviceApiPath, {Export::Named("DeviceApiInit", &DeviceApiInit),
                                         Export::Named("DeviceApiDeinit", &DeviceApiDeinit),
                                         Export::Named("DeviceApiGet", &DeviceApiGet),
                                         Export::Named("DeviceApiSet", &DeviceApiSet)});
}

BoardLibraries::~BoardLibraries() {
    libraries_.Unregister(kDrvDllPath);
    libraries_.Unregister(kRtcPath);
    libraries_.Unregister(kDeviceApiPath);
    // Cleared after the names are unregistered; an entry point called later through a kept pointer
    // finds no instance and fails.
    g_active.store(nullptr);
}

BoardLibraries* BoardLibraries::Active() { return g_active.load(); }

// ---- Register access -------------------------------------------------------------------

BOOL BoardLibraries::DrvBeginRegisterAccess(RegAccessEntry* table, DWORD rows, DWORD flags) {
    auto* self = Active();
    if (!self) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    return self->BeginAccess(table, rows, flags);
}

BOOL BoardLibraries::DrvEndRegisterAccess(RegAccessEntry* table, DWORD rows) {
    auto* self = Active();
    if (!self) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    return self->EndAccess(table, rows);
}

// All rows or none: a row outside the board's ranges (or without a target) refuses the
// whole table and leaves every target untouched. The flag is recorded, not interpreted:
// every mapping is uncached device memory on this board.
BOOL BoardLibraries::BeginAccess(RegAccessEntry* table, DWORD rows, DWORD flags) {
    std::vector<void*> addresses;
    DWORD error = ERROR_SUCCESS;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        // An injected fault takes precedence over a missing table. A null table with 0 rows passes
        // both tests and succeeds with nothing mapped.
        if (failAccess_) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            failure = "refused (fault injected)";
        } else if (!table && rows) {
            error = ERROR_INVALID_PARAMETER;
            failure = "no table";
        }
        // First pass: looks up the addresses without writing to the caller's variables. With three
        // rows and row 1 bad, the loop ends after i = 1, row 2 is not tried, and the null pushed
        // for row 1 is never used.
        for (DWORD i = 0; error == ERROR_SUCCESS && i < rows; ++i) {
            void* va = table[i].ppVirtAddr ? memory_.Map(table[i].dwPhysAddr, table[i].dwSize) : nullptr;
            if (!va) {
                error = ERROR_INVALID_PARAMETER;
                failure = "row " + std::to_string(i) + " (" + Hex(table[i].dwPhysAddr, 8) + ", " +
                          std::to_string(table[i].dwSize) + " bytes) is not a board range";
            }
            addresses.push_back(va);
        }
        if (error == ERROR_SUCCESS) {
            for (DWORD i = 0; i < rows; ++i) {
                *table[i].ppVirtAddr = addresses[i];
                // The key is the caller's variable, not the mapped address. Mapping the same
                // variable twice stores two entries, which take two matching end rows to remove.
                mappings_.insert(table[i].ppVirtAddr);
            }
        }
        accessCalls_.push_back({true, clock_(), rows, flags, error == ERROR_SUCCESS});
    }
    if (error != ERROR_SUCCESS) {
        trace_.Add(kSource, "DrvBeginRegisterAccess: " + failure);
        SetLastError(error);
        return FALSE;
    }
    trace_.Add(kSource, "DrvBeginRegisterAccess: " + std::to_string(rows) + " rows mapped");
    return TRUE;
}

// Removes the mappings of the rows; the caller's variables keep their values (as after
// unmapping on the target, they must no longer be used).
BOOL BoardLibraries::EndAccess(RegAccessEntry* table, DWORD rows) {
    DWORD removed = 0;
    {
        std::lock_guard lock(mutex_);
        for (DWORD i = 0; table && i < rows; ++i) {
            auto it = mappings_.find(table[i].ppVirtAddr);
            if (it != mappings_.end()) {
                // Erasing through the iterator drops one entry; erasing by key would drop every
                // mapping of the same variable.
                mappings_.erase(it);
                ++removed;
            }
        }
        accessCalls_.push_back({false, clock_(), rows, 0, TRUE});
    }
    // Rows that were not mapped are skipped and the call still returns TRUE: ending two rows of
    // which one is mapped traces 1 of 2.
    trace_.Add(kSource, "DrvEndRegisterAccess: " + std::to_string(removed) + " of " + std::to_string(rows) +
                            " rows unmapped");
    return TRUE;
}

size_t BoardLibraries::ActiveMappings() const {
    std::lock_guard lock(mutex_);
    return mappings_.size();
}

std::vector<RegisterAccessCall> BoardLibraries::RegisterAccessCalls() const {
    std::lock_guard lock(mutex_);
    return accessCalls_;
}

void BoardLibraries::FailRegisterAccess(bool fail) {
    std::lock_guard lock(mutex_);
    failAccess_ = fail;
}

// ---- Real-time clock ---------------------------------------------------------------------

DWORD BoardLibraries::RtcGetSystemTimeSeconds() {
    // Uses no BoardLibraries state, so it does not depend on g_active; without a current kernel
    // the time is 0.
    auto* kernel = sim::ce::Kernel::TryCurrent();
    return kernel ? kernel->clock().RtcSeconds() : 0;
}

// ---- Device API ----------------------------------------------------------------------------

BOOL BoardLibraries::DeviceApiInit() {
    auto* self = Active();
    return self ? self->ApiCall({0, DeviceApiCall::Kind::Init}, nullptr) : FALSE;
}

BOOL BoardLibraries::DeviceApiDeinit() {
    auto* self = Active();
    return self ? self->ApiCall({0, DeviceApiCall::Kind::Deinit}, nullptr) : FALSE;
}

BOOL BoardLibraries::DeviceApiGet(DWORD item, DWORD arg1, DWORD arg2, DWORD arg3, DWORD* value) {
    auto* self = Active();
    return self ? self->ApiCall({0, DeviceApiCall::Kind::Get, item, arg1, arg2, arg3}, value) : FALSE;
}

BOOL BoardLibraries::DeviceApiSet(DWORD item, DWORD arg1, DWORD arg2, DWORD arg3) {
    auto* self = Active();
    return self ? self->ApiCall({0, DeviceApiCall::Kind::Set, item, arg1, arg2, arg3}, nullptr) : FALSE;
}

// Init and Deinit always succeed and nest (the library stays usable while more Init
// than Deinit calls were made). Get and Set need the library initialised.
BOOL BoardLibraries::ApiCall(DeviceApiCall call, DWORD* value) {
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard lock(mutex_);
        call.timeMs = clock_();
        switch (call.kind) {
            case DeviceApiCall::Kind::Init: ++apiInits_; break;
            case DeviceApiCall::Kind::Deinit:
                // The count stops at 0, so a surplus Deinit does not cancel a later Init: Deinit
                // followed by Init leaves 1, and the library is usable.
                if (apiInits_ > 0) --apiInits_;
                break;
            case DeviceApiCall::Kind::Get:
            case DeviceApiCall::Kind::Set: {
                const bool get = call.kind == DeviceApiCall::Kind::Get;
                // The first failing test decides the error: no Init, then a null value pointer,
                // then an unknown item, then an injected failure. An unknown item marked as
                // failing thus gives ERROR_NOT_SUPPORTED.
                if (apiInits_ == 0) error = ERROR_INVALID_FUNCTION;
                else if (get && !value) error = ERROR_INVALID_PARAMETER;
                else if (get ? !apiValues_.contains(call.item) : !apiSettable_.contains(call.item))
                    error = ERROR_NOT_SUPPORTED;
                else if (apiFailing_.contains(call.item)) error = ERROR_GEN_FAILURE;
                if (error == ERROR_SUCCESS && get) {
                    // The item is known to exist, as contains was checked under the same lock. The
                    // caller's variable is written only on success.
                    call.value = apiValues_.at(call.item);
                    *value = call.value;
                }
                break;
            }
        }
        call.result = error == ERROR_SUCCESS;
        // Logged once value and result are filled in, since the vector stores a copy; failed calls
        // are included.
        apiCalls_.push_back(call);
    }
    if (call.kind == DeviceApiCall::Kind::Set && call.result)
        trace_.Add(kSource, "DeviceApiSet(" + Hex(call.item, 8) + ")");
    if (error != ERROR_SUCCESS) SetLastError(error);
    return call.result;
}

void BoardLibraries::SetDeviceApiValue(DWORD item, DWORD value) {
    std::lock_guard lock(mutex_);
    apiValues_[item] = value;
}

void BoardLibraries::FailDeviceApiItem(DWORD item, bool fail) {
    std::lock_guard lock(mutex_);
    // One mark covers both Get and Set of the item. Its value stays stored, so clearing the mark
    // brings the old answer back.
    if (fail) apiFailing_.insert(item);
    else apiFailing_.erase(item);
}

std::vector<DeviceApiCall> BoardLibraries::DeviceApiCalls() const {
    std::lock_guard lock(mutex_);
    return apiCalls_;
}

size_t BoardLibraries::DeviceApiCallCount(DeviceApiCall::Kind kind, DWORD item) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : apiCalls_) {
        if (c.kind != kind) continue;
        // Item 0 matches every item, and Init and Deinit ignore the argument. After two Gets of
        // item 5 and one of item 6, counting Get gives 3 for item 0 and 2 for item 5. Failed calls
        // count too.
        if ((kind == DeviceApiCall::Kind::Get || kind == DeviceApiCall::Kind::Set) && item != 0 && c.item != item)
            continue;
        ++n;
    }
    return n;
}

bool BoardLibraries::DeviceApiInitialized() const {
    std::lock_guard lock(mutex_);
    return apiInits_ > 0;
}

}  // namespace sim::board
