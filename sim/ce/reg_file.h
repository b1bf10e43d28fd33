// Registry files in the REGEDIT4 text form that platform registry files use:
//
//   REGEDIT4                                  (optional header line)
//   ; a comment
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Battery]
//   "Dll"="battdrvr.dll"                      ("\\" and "\"" are the only escapes)
//   "PollInterval"=dword:000001f4
//   "Blob"=hex:01,02,03,\                     (a trailing backslash continues the line)
//     04,05
//   "Names"=hex(7):41,00,00,00,00,00          (hex(n): a value of type n as raw bytes)
//   @="default value"
//   "Gone"=-                                  (deletes the value)
//   [-HKEY_LOCAL_MACHINE\Obsolete]            (deletes the key and everything below it)
//
// Roots: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU), HKEY_CLASSES_ROOT (HKCR),
// HKEY_USERS (HKU). Text is UTF-8 (a UTF-8 or UTF-16LE byte-order mark is honoured). A
// comment may also follow a complete value or key line.
//
// Parsing produces a list of operations and touches no registry, so that a caller can
// refuse a whole file on its first error and keep nothing of it.
#pragma once

#include <ceapi.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim::ce {

// Where and why a registry file was refused.
struct RegError {
    std::string file;
    int line = 0;  // 1-based; 0 when the error is not tied to a line (unreadable file)
    std::string message;
    std::string ToString() const;  // "file:line: message"
};

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users };
inline constexpr RegRoot kAllRoots[] = {RegRoot::ClassesRoot, RegRoot::CurrentUser, RegRoot::LocalMachine,
                                        RegRoot::Users};
const char16_t* RootName(RegRoot root);                         // "HKEY_LOCAL_MACHINE"
std::optional<RegRoot> ParseRootName(std::u16string_view name);  // long or short form, any case

struct RegOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind = CreateKey;
    RegRoot root = RegRoot::LocalMachine;
    std::vector<std::u16string> path;  // key names below the root
    std::u16string name;               // value name ("" is the default value)
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

using RegParseResult = std::variant<std::vector<RegOp>, RegError>;
RegParseResult ParseRegText(std::string_view bytes, const std::string& sourceName);

// One value as a .reg line (with continuation lines for long hex data), no line end.
std::string FormatRegValue(std::u16string_view name, DWORD type, const std::vector<BYTE>& data);
// "[HKEY_LOCAL_MACHINE\a\b]"
std::string FormatRegKey(RegRoot root, const std::vector<std::u16string>& path);

}  // namespace sim::ce
