// The registry's .reg reader and writer. An input builds a registry in one of two ways:
//  - as registry file text (the reader takes any bytes: a file refused must leave the
//    registry exactly as it was, nothing of it applied);
//  - as a sequence of RegCreateKeyEx/RegSetValueEx calls with arbitrary key and value
//    names, types and data (whatever the registry accepts is something it must be
//    able to save).
// Then the round trip: the registry saved as text loads into a fresh registry without
// error, that registry holds the same keys and values (compared through the
// registry's own API, not through the writer), and saves as the same text again.
#include <ceapi.h>

#include <memory>
#include <string>
#include <vector>

#include "ce/registry.h"
#include "ce/system.h"
#include "ce/textconv.h"
#include "fuzz_support.h"

namespace {

using sim::ce::Registry;
using sim::ce::RegValue;

// Every key and value, one line each, from the registry's controller API: key paths
// and value names as UTF-16 code units, data as bytes.
void Dump(const Registry& reg, const std::u16string& path, std::string& out) {
    auto hex16 = [](std::u16string_view s) {
        std::string h;
        char buf[8];
        for (char16_t c : s) {
            std::snprintf(buf, sizeof buf, "%04x.", static_cast<unsigned>(c));
            h += buf;
        }
        return h;
    };
    out += "K " + hex16(path) + "\n";
    for (const auto& name : reg.ValueNames(path)) {
        auto value = reg.Get(path, name);
        FUZZ_REQUIRE(value.has_value(), "a listed value cannot be read");
        out += "V " + hex16(name) + " " + std::to_string(value->type) + " ";
        char buf[4];
        for (BYTE b : value->data) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        out += "\n";
    }
    for (const auto& child : reg.SubKeyNames(path)) Dump(reg, path + u"\\" + child, out);
}

std::string DumpAll(const Registry& reg) {
    std::string out;
    for (auto root : sim::ce::kAllRoots) Dump(reg, sim::ce::RootName(root), out);
    return out;
}

std::u16string ConsumeName(FuzzedDataProvider& in) {
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: s.push_back(in.PickValueInArray({u'a', u'B', u'\\', u'"', u' ', u';', u'[', u']', u'=', u'@', u'-'}));
                    break;
            case 1: s.push_back(static_cast<char16_t>(in.ConsumeIntegralInRange(0xD800, 0xDFFF))); break;
            default: s.push_back(in.ConsumeIntegral<char16_t>()); break;
        }
    }
    // The platform's names end at the first NUL.
    return s.substr(0, s.find(u'\0'));
}

std::vector<BYTE> ConsumeData(FuzzedDataProvider& in, DWORD type) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        if (in.ConsumeBool()) {
            std::u16string text = ConsumeName(in);
            text.push_back(u'\0');
            if (type == REG_MULTI_SZ) text.push_back(u'\0');
            std::vector<BYTE> data;
            for (char16_t c : text) {
                data.push_back(static_cast<BYTE>(c));
                data.push_back(static_cast<BYTE>(c >> 8));
            }
            return data;
        }
    }
    return in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 64));
}

// Registry calls as a program makes them; refused calls are simply refused.
void BuildByCalls(Registry& reg, FuzzedDataProvider& in) {
    static const HKEY kRoots[] = {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS};
    int calls = in.ConsumeIntegralInRange(1, 8);
    for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        std::u16string keyName = ConsumeName(in);
        if (reg.CreateKey(in.PickValueInArray(kRoots), keyName.c_str(), &key, &disposition) != ERROR_SUCCESS) continue;
        int values = in.ConsumeIntegralInRange(0, 3);
        for (int v = 0; v < values; ++v) {
            std::u16string name = ConsumeName(in);
            DWORD type = in.ConsumeBool() ? in.PickValueInArray({REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY,
                                                                 REG_DWORD, REG_MULTI_SZ})
                                          : in.ConsumeIntegral<DWORD>();
            std::vector<BYTE> data = ConsumeData(in, type);
            reg.SetValue(key, name.c_str(), type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
        }
        reg.CloseKey(key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One system for the kernel the registries hand out key handles from.
    static sim::ce::System* system = new sim::ce::System();
    if (size == 0) return 0;

    Registry first(system->kernel());
    const std::string empty = first.SaveRegText();
    if (data[0] & 1) {
        FuzzedDataProvider in(data + 1, size - 1);
        BuildByCalls(first, in);
    } else {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        if (auto error = first.LoadRegText(text, "input")) {
            FUZZ_REQUIRE(first.SaveRegText() == empty, "a refused file (%s) changed the registry",
                         error->ToString().c_str());
            return 0;
        }
    }

    const std::string saved = first.SaveRegText();
    Registry second(system->kernel());
    auto error = second.LoadRegText(saved, "saved");
    FUZZ_REQUIRE(!error, "the saved registry does not load: %s\n%s", error->ToString().c_str(), saved.c_str());
    FUZZ_REQUIRE(DumpAll(first) == DumpAll(second), "the saved registry loads with other contents:\n%s\n--- loads as\n%s",
                 DumpAll(first).c_str(), DumpAll(second).c_str());
    FUZZ_REQUIRE(second.SaveRegText() == saved, "the registry saves differently after a round trip");
    return 0;
}
