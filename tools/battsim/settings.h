// `--set KEY NAME VALUE`: a registry value of the simulated handheld, set after the
// default registry is loaded and before the driver starts, to ask "what if" of any
// setting the driver reads. The key is below HKEY_LOCAL_MACHINE (a leading
// "HKEY_LOCAL_MACHINE\" or "HKLM\" is taken off); a value that is a number (decimal,
// 0x hex, or the registry files' dword:XXXXXXXX) is stored as REG_DWORD, any other
// text as REG_SZ.
#pragma once

#include <ceapi.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim::ce {
class Registry;
}

namespace battsim {

struct RegistrySetting {
    std::u16string key, name;
    std::variant<DWORD, std::u16string> value;
    std::string text;  // as given: "Drivers\BuiltIn\Battery PollInterval 2000"
};

// nullopt with `error` set when the three words do not make a setting.
std::optional<RegistrySetting> ParseRegistrySetting(const std::vector<std::string>& words, std::string& error);
void ApplyRegistrySetting(sim::ce::Registry& registry, const RegistrySetting& setting);

}  // namespace battsim
