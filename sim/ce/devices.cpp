/*
 * Keeps the table of named devices behind one mutex and gives device handles refusing defaults for
 * the calls they do not support. Names are folded before they reach the table, so any spelling in
 * upper or lower case leads to the same entry. A device that is replaced or unregistered leaves
 * the table under the lock but loses this reference only after the unlock, because its destructor
 * is foreign code that may call back into the table.
 */
#include "ce/devices.h"

#include <algorithm>

#include "ce/textconv.h"

namespace sim::ce {

BOOL DeviceHandle::Read(void*, DWORD, DWORD* read) {
    if (read) *read = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL DeviceHandle::Write(const void*, DWORD, DWORD* written) {
    if (written) *written = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

DWORD DeviceHandle::Seek(LONG, PLONG, DWORD) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_SET_FILE_POINTER;
}

std::u16string Devices::Fold(std::u16string_view name) { return text::FoldCase(name); }

bool Devices::IsDeviceName(std::u16string_view name) {
    auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    // The length is tested first so that the index reads stay in range: "BAT1:" passes, "BAT10:"
    // does not.
    return name.size() == 5 && letter(name[0]) && letter(name[1]) && letter(name[2]) &&
           name[3] >= u'0' && name[3] <= u'9' && name[4] == u':';
}

void Devices::Register(std::u16string name, std::shared_ptr<StreamDevice> device) {
    std::shared_ptr<StreamDevice> replaced;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto& entry = devices_[Fold(name)];
    replaced = std::move(entry.device);
    entry = Entry{std::move(name), std::move(device)};
}

void Devices::Unregister(const std::u16string& name) {
    std::shared_ptr<StreamDevice> released;  // destroyed outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(Fold(name));
        if (it == devices_.end()) return;
        released = std::move(it->second.device);
        devices_.erase(it);
    }
}

bool Devices::IsRegistered(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    return devices_.count(Fold(name)) != 0;
}

std::shared_ptr<StreamDevice> Devices::Find(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(Fold(name));
    // The caller gets its own reference, so the device outlives an Unregister that follows.
    return it == devices_.end() ? nullptr : it->second.device;
}

std::vector<std::u16string> Devices::Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    for (const auto& [key, entry] : devices_) names.push_back(entry.name);
    return names;
}

}  // namespace sim::ce
