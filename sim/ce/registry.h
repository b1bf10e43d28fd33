// The registry of the simulated handheld: four hives (HKEY_LOCAL_MACHINE is the one the
// platform uses; HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_USERS exist too), keys
// and value names compared without regard to ASCII case, values of any type kept as
// bytes (REG_DWORD, REG_SZ, REG_MULTI_SZ, REG_BINARY, REG_EXPAND_SZ, REG_NONE, ...).
//
// Open keys are kernel handles (distinct from every other handle; closing one twice
// fails the second time with ERROR_INVALID_HANDLE). The predefined root keys need no
// opening and closing them does nothing. A key deleted while open stays open but
// refuses further use with ERROR_KEY_DELETED.
//
// Choices where the platform leaves room:
//  - RegDeleteKeyW deletes the key with everything below it.
//  - The access mask and options of open/create are accepted and not enforced.
//  - A REG_DWORD must be exactly 4 bytes; key and value names may not contain control
//    characters or unpaired surrogates (they could not be written to a registry file);
//    both are refused with ERROR_INVALID_PARAMETER.
//  - Change notifications (CeFindFirstRegChange) are waitable kernel objects that stay
//    signalled until CeFindNextRegChange re-arms them. REG_NOTIFY_CHANGE_LAST_SET fires
//    on every value set or delete (even one that writes the same data),
//    REG_NOTIFY_CHANGE_NAME when a subkey is created or deleted, and deleting the watched
//    key fires every watch on it or below it. CeFindFirstRegChange returns
//    INVALID_HANDLE_VALUE on failure.
//
// The controller side loads and saves registry files (reg_file.h). Loading parses the
// whole file first and applies nothing if any line is malformed. With a backing file
// set, RegFlushKey writes the whole registry there (atomically, by rename).
//
// Thread-safe: one mutex guards the tree; notifications are signalled after it is
// released.
#pragma once

#include <ceapi.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/reg_file.h"

namespace sim::ce {

class Kernel;
class RegChangeNotification;
struct RegNode;

inline constexpr LONG kErrorKeyDeleted = 1018;

struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const RegValue&) const = default;
};

class Registry {
public:
    explicit Registry(Kernel& kernel);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- Platform functions (the seam's Reg* functions forward here) ---------------
    LONG OpenKey(HKEY parent, LPCWSTR subKey, PHKEY result);
    LONG CreateKey(HKEY parent, LPCWSTR subKey, PHKEY result, LPDWORD disposition);
    LONG QueryValue(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
    LONG SetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD cbData);
    LONG DeleteValue(HKEY key, LPCWSTR name);
    LONG DeleteKey(HKEY key, LPCWSTR subKey);
    LONG EnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD cbData);
    LONG FlushKey(HKEY key);
    LONG CloseKey(HKEY key);
    HANDLE FindFirstChange(HKEY key, BOOL watchSubtree, DWORD filter);
    BOOL FindNextChange(HANDLE notification);
    BOOL FindCloseChange(HANDLE notification);
    HKEY OpenDeviceKey(LPCWSTR activeKey);

    // ---- Controller API ------------------------------------------------------------
    // Key paths name a key below HKEY_LOCAL_MACHINE ("Drivers\BuiltIn\Battery"), or
    // start with a root ("HKEY_CURRENT_USER\...", "HKCU\..."). Setters create the key.
    // They notify watchers like the platform functions do.
    std::optional<RegError> LoadRegFile(const std::filesystem::path& file);
    std::optional<RegError> LoadRegText(std::string_view text, const std::string& sourceName = "<text>");
    std::string SaveRegText() const;
    std::optional<std::string> SaveRegFile(const std::filesystem::path& file) const;  // error text on failure
    void SetBackingFile(std::filesystem::path file);  // empty: RegFlushKey persists nothing
    std::filesystem::path BackingFile() const;
    uint64_t FlushCount() const;  // RegFlushKey calls that succeeded

    void Set(std::u16string_view keyPath, std::u16string_view name, RegValue value);
    void SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value);
    void SetString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value);
    void SetExpandString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view value);
    void SetMultiString(std::u16string_view keyPath, std::u16string_view name, const std::vector<std::u16string>& value);
    void SetBinary(std::u16string_view keyPath, std::u16string_view name, std::vector<BYTE> value);

    std::optional<RegValue> Get(std::u16string_view keyPath, std::u16string_view name) const;
    // Typed reads: nullopt when missing or of another type (or a malformed string).
    std::optional<DWORD> GetDword(std::u16string_view keyPath, std::u16string_view name) const;
    std::optional<std::u16string> GetString(std::u16string_view keyPath, std::u16string_view name) const;
    std::optional<std::vector<std::u16string>> GetMultiString(std::u16string_view keyPath,
                                                              std::u16string_view name) const;
    std::optional<std::vector<BYTE>> GetBinary(std::u16string_view keyPath, std::u16string_view name) const;

    // How many times a value of the key was set or deleted (0 for a missing key): a
    // watcher of the key without subtree, REG_NOTIFY_CHANGE_LAST_SET, wakes for each.
    uint64_t ValueChanges(std::u16string_view keyPath) const;
    // Grows with every change of the tree: a key created or deleted, a value set or
    // deleted (the platform functions, the setters and a loaded file alike). Read
    // without the lock and without parsing a path: a caller that keeps something it
    // read from the registry (ValueChanges of a key, a value) need look again only when
    // this has moved since.
    uint64_t ChangeGeneration() const;
    bool KeyExists(std::u16string_view keyPath) const;
    void CreateKeyPath(std::u16string_view keyPath);
    bool RemoveKey(std::u16string_view keyPath);  // with everything below it
    bool RemoveValue(std::u16string_view keyPath, std::u16string_view name);
    std::vector<std::u16string> SubKeyNames(std::u16string_view keyPath) const;
    std::vector<std::u16string> ValueNames(std::u16string_view keyPath) const;

    // Fault hook: the next `count` RegSetValueExW calls on that key (path as above) and
    // value name ("*": any value) fail with `error` and change nothing.
    void FailSetValue(std::u16string_view keyPath, std::u16string_view name, LONG error, int count = 1);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::ce
