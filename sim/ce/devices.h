// Stream devices: the named "XXXn:" devices (GIO1:, BAT1:, ...) that CreateFileW opens
// instead of a file. Board drivers and the device manager implement StreamDevice and
// register it here; FileSystem looks names up when a program opens one.
#pragma once

#include <ceapi.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::ce {

// One open of a device. Destroying it closes that open (the last CloseHandle of the
// file handle destroys it). Calls may block in kernel waits: FileSystem holds no lock
// while it calls into a DeviceHandle.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen,
                           DWORD* bytesReturned) = 0;
    // The defaults refuse the call with ERROR_INVALID_FUNCTION.
    virtual BOOL Read(void* buf, DWORD n, DWORD* read);
    virtual BOOL Write(const void* buf, DWORD n, DWORD* written);
    // Default: INVALID_SET_FILE_POINTER with ERROR_INVALID_FUNCTION.
    virtual DWORD Seek(LONG distance, PLONG high, DWORD method);
};

class StreamDevice {
public:
    virtual ~StreamDevice() = default;
    // Opens the device; nullptr refuses the open (set the last error first).
    virtual std::unique_ptr<DeviceHandle> Open(DWORD access, DWORD share) = 0;
};

// The table of registered devices, keyed by name without regard to case ("gio1:" finds
// "GIO1:"). Thread-safe. Registering a name that is present replaces the device; opens
// made before keep the old device alive until they close.
class Devices {
public:
    Devices() = default;
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    void Register(std::u16string name, std::shared_ptr<StreamDevice> device);
    void Unregister(const std::u16string& name);
    bool IsRegistered(const std::u16string& name) const;
    std::shared_ptr<StreamDevice> Find(const std::u16string& name) const;
    std::vector<std::u16string> Names() const;  // as registered, sorted case-insensitively

    // True for a device name: three letters, one digit, a colon ("BAT1:").
    static bool IsDeviceName(std::u16string_view name);

private:
    static std::u16string Fold(std::u16string_view name);

    mutable std::mutex mutex_;
    struct Entry {
        std::u16string name;
        std::shared_ptr<StreamDevice> device;
    };
    std::map<std::u16string, Entry> devices_;  // by folded name
};

}  // namespace sim::ce
