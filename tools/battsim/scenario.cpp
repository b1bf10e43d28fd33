#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "board/board_memory.h"
#include "board/handheld.h"
#include "ce/power_manager.h"
#include "ce/kernel.h"
#include "ce/system.h"

namespace battsim {
namespace {

using sim::board::ChargerFault;
using sim::board::Handheld;
using sim::board::LoadLevel;

constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::optional<double> ParseNumber(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // "nan" and "inf" are numbers to strtod but no value an action can take: a NaN would
    // pass every range check.
    if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

const std::map<std::string, ChargerFault>& FaultNames() {
    static const std::map<std::string, ChargerFault> names = {
        {"thermal", ChargerFault::ThermalShutdown},    {"in-ov", ChargerFault::InOverVoltage},
        {"in-weak", ChargerFault::InWeakSource},       {"in-uvlo", ChargerFault::InUnderVoltage},
        {"usb-ov", ChargerFault::UsbOverVoltage},      {"usb-weak", ChargerFault::UsbWeakSource},
        {"usb-uvlo", ChargerFault::UsbUnderVoltage},   {"batt-ov", ChargerFault::BatteryOverVoltage},
        {"batt-absent", ChargerFault::BatteryAbsent},  {"cold-hot", ChargerFault::TemperatureColdOrHot},
        {"cool", ChargerFault::TemperatureCool},       {"warm", ChargerFault::TemperatureWarm},
    };
    return names;
}

// Turns one "action argument" pair into an Action; the error says what was wrong.
std::optional<Action> MakeAction(const std::string& verb, const std::string& arg, std::string& error,
                                 Scenario& scenario) {
    Action a;
    const std::string v = Lower(verb);
    const std::string x = Lower(arg);
    auto bad = [&](const char* expected) {
        error = "'" + verb + "' takes " + expected + ", not '" + arg + "'";
        return std::nullopt;
    };
    if (v == "adapter") {
        if (x == "on") a = {0, "wall adapter plugged in", [](Handheld& h) { h.PlugAdapter(); }};
        else if (x == "off") a = {0, "wall adapter unplugged", [](Handheld& h) { h.UnplugAdapter(); }};
        else return bad("on or off");
    } else if (v == "usb") {
        if (x == "pc") a = {0, "USB cable to a PC connected", [](Handheld& h) { h.ConnectPc(); }};
        else if (x == "charger") a = {0, "USB charger (no host) connected", [](Handheld& h) { h.ConnectDumbCharger(); }};
        else if (x == "host") a = {0, "USB device attached to the host port", [](Handheld& h) { h.AttachHostDevice(); }};
        else if (x == "off") a = {0, "USB cable disconnected", [](Handheld& h) { h.DisconnectUsb(); }};
        else return bad("pc, charger, host or off");
    } else if (v == "usbbus") {
        if (x == "suspend") a = {0, "PC suspends the USB bus", [](Handheld& h) { h.SuspendUsbBus(); }};
        else if (x == "resume") a = {0, "PC resumes the USB bus", [](Handheld& h) { h.ResumeUsbBus(); }};
        else return bad("suspend or resume");
    } else if (v == "load") {
        if (x == "idle") a = {0, "system load: idle", [](Handheld& h) { h.SetLoad(LoadLevel::Idle); }};
        else if (x == "busy") a = {0, "system load: busy", [](Handheld& h) { h.SetLoad(LoadLevel::Busy); }};
        else if (auto ma = ParseNumber(x); ma && *ma >= 0 && *ma <= 3000)
            a = {0, "system load: " + arg + " mA", [m = *ma](Handheld& h) { h.SetLoad(m); }};
        else return bad("idle, busy or a current in mA (0-3000)");
    } else if (v == "soc") {
        auto pct = ParseNumber(x);
        if (!pct || *pct < 0 || *pct > 100) return bad("a state of charge in percent (0-100)");
        a = {0, "pack charge set to " + arg + " %", [p = *pct](Handheld& h) { h.SetCharge(p); }};
        if (scenario.actions.empty()) scenario.initialSocPercent = *pct;
    } else if (v == "temp") {
        auto c = ParseNumber(x);
        if (!c || *c < -40 || *c > 100) return bad("a pack temperature in degC (-40..100)");
        a = {0, "pack temperature " + arg + " degC",
             [c = *c](Handheld& h) { h.SetPackTemperature(static_cast<uint32_t>(2731.5 + c * 10.0)); }};
    } else if (v == "door") {
        if (x == "open") a = {0, "battery door opened", [](Handheld& h) { h.OpenDoor(); }};
        else if (x == "close") a = {0, "battery door closed", [](Handheld& h) { h.CloseDoor(); }};
        else return bad("open or close");
    } else if (v == "pack") {
        if (x == "remove") a = {0, "pack removed", [](Handheld& h) { h.RemovePack(); }};
        else if (x == "insert") a = {0, "pack inserted", [](Handheld& h) { h.InsertPack(); }};
        else return bad("remove or insert");
    } else if (v == "gauge") {
        if (x == "detach") a = {0, "gauge detached from the HDQ bus", [](Handheld& h) { h.DetachGauge(); }};
        else if (x == "attach") a = {0, "gauge attached to the HDQ bus", [](Handheld& h) { h.AttachGauge(); }};
        else return bad("detach or attach");
    } else if (v == "lowbatt") {
        if (x == "on") a = {0, "low-battery comparator forced low", [](Handheld& h) { h.ForceLowBattery(true); }};
        else if (x == "off") a = {0, "low-battery comparator forced fine", [](Handheld& h) { h.ForceLowBattery(false); }};
        else if (x == "auto") a = {0, "low-battery comparator follows the pack", [](Handheld& h) { h.ForceLowBattery(std::nullopt); }};
        else return bad("on, off or auto");
    } else if (v == "power") {
        if (x == "button")
            a = {0, "power button pressed", [](Handheld& h) { h.system().power().Wake(); }};
        else return bad("button");
    } else if (v == "enterkey") {
        if (x == "on")
            a = {0, "platform asks for an Enter key before a suspend",
                 [](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(1); }};
        else if (x == "off")
            a = {0, "no Enter key before a suspend", [](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(0); }};
        else return bad("on or off");
    } else if (v == "boot") {
        if (x == "done")
            a = {0, "the platform reports boot completion",
                 [](Handheld& h) { h.memory().SetBootStatus(h.memory().BootStatus() | sim::board::kBootStatusBootDone); }};
        else return bad("done");
    } else if (v == "fault") {
        std::istringstream in(arg);
        std::string name, state;
        in >> name >> state;
        auto it = FaultNames().find(Lower(name));
        if (it == FaultNames().end() || (Lower(state) != "on" && Lower(state) != "off"))
            return bad("a fault name and on or off");
        const bool on = Lower(state) == "on";
        a = {0, "charger fault " + name + (on ? " injected" : " cleared"),
             [f = it->second, on](Handheld& h) { h.InjectFault(f, on); }};
    } else {
        error = "unknown action '" + verb + "'";
        return std::nullopt;
    }
    return a;
}

Scenario Build(std::string name, std::string description, const std::string& script) {
    std::string error;
    auto s = Scenario::FromText(script, name, error);
    if (!s) {
        std::fprintf(stderr, "battsim: built-in scenario %s: %s\n", name.c_str(), error.c_str());
        std::abort();
    }
    s->name = std::move(name);
    s->description = std::move(description);
    return *s;
}

}  // namespace

std::optional<uint64_t> ParseDurationMs(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.find(':') != std::string::npos) {
        // h:mm or h:mm:ss, each field 1 to 9 digits (more would overflow the conversion).
        size_t field = 0;
        for (char c : text) {
            if (c == ':') {
                if (field == 0) return std::nullopt;
                field = 0;
            } else if (!std::isdigit(static_cast<unsigned char>(c)) || ++field > 9) {
                return std::nullopt;
            }
        }
        unsigned h = 0, m = 0, s = 0;
        char tail = 0;
        int n = std::sscanf(text.c_str(), "%u:%u:%u%c", &h, &m, &s, &tail);
        int n2 = std::sscanf(text.c_str(), "%u:%u%c", &h, &m, &tail);
        if (n == 3 && m < 60 && s < 60) return h * kHour + m * kMin + s * kSec;
        if (n2 == 2 && m < 60 && std::count(text.begin(), text.end(), ':') == 1) return h * kHour + m * kMin;
        return std::nullopt;
    }
    uint64_t total = 0;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j == i || j - i > 9) return std::nullopt;
        uint64_t value = std::stoull(text.substr(i, j - i));
        uint64_t unit = kSec;
        if (j < text.size()) {
            switch (text[j]) {
            case 'h': unit = kHour; break;
            case 'm': unit = kMin; break;
            case 's': unit = kSec; break;
            default: return std::nullopt;
            }
            ++j;
        } else if (any) {
            return std::nullopt;  // "2h30" is ambiguous
        }
        total += value * unit;
        any = true;
        i = j;
    }
    return total;
}

std::string FormatClock(uint64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(ms / kHour),
                  static_cast<unsigned long long>(ms / kMin % 60), static_cast<unsigned long long>(ms / kSec % 60));
    return buf;
}

std::optional<Scenario> Scenario::FromText(const std::string& text, const std::string& source, std::string& error) {
    Scenario s;
    s.name = source;
    s.description = "script";
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    uint64_t last = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        ++lineNo;
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string when, verb, arg, more;
        if (!(words >> when)) continue;
        auto fail = [&](const std::string& what) {
            error = source + ":" + std::to_string(lineNo) + ": " + what;
            return std::nullopt;
        };
        if (ended) return fail("nothing may follow 'end'");
        auto at = ParseDurationMs(when);
        if (!at) return fail("'" + when + "' is not a time (try 90s, 15m, 2h30m or 4:30)");
        if (*at < last) return fail("times must not go backwards");
        if (!(words >> verb)) return fail("a time needs an action");
        std::getline(words >> std::ws, arg);
        while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.back()))) arg.pop_back();
        last = *at;
        if (Lower(verb) == "end") {
            if (!arg.empty()) return fail("'end' takes no argument");
            s.lengthMs = *at;
            ended = true;
            continue;
        }
        std::string why;
        auto action = MakeAction(verb, arg, why, s);
        if (!action) return fail(why);
        action->atMs = *at;
        s.actions.push_back(std::move(*action));
    }
    if (!ended) {
        error = source + ": the script has no 'end' line saying how long it runs";
        return std::nullopt;
    }
    if (s.lengthMs == 0) {
        error = source + ": the scenario has no length";
        return std::nullopt;
    }
    return s;
}

std::optional<Scenario> Scenario::FromScript(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::stringstream all;
    all << in.rdbuf();
    return FromText(all.str(), path, error);
}

std::vector<AppliedAction> Scenario::Play(Handheld& board) const {
    auto& kernel = board.system().kernel();
    std::vector<AppliedAction> applied;
    auto advanceTo = [&](uint64_t atMs) {
        const uint64_t now = kernel.clock().NowMs();
        if (atMs > now) kernel.Advance(std::chrono::milliseconds(atMs - now));
    };
    for (const auto& action : actions) {
        advanceTo(action.atMs);
        action.apply(board);
        applied.push_back({action.atMs, action.text});
    }
    advanceTo(lengthMs);
    return applied;
}

std::vector<std::string> Scenario::BuiltInNames() { return {"day", "charge", "usb-window", "low-battery"}; }

std::optional<Scenario> Scenario::BuiltIn(const std::string& name) {
    if (name == "day") {
        return Build("day",
                     "a day in the handheld's life: use on battery down to the low-battery suspend, a wall charge, "
                     "a PC, the night on the adapter",
                     "0 soc 35\n0 load busy\n"
                     "2h30m adapter on\n"
                     "5h adapter off\n5h load busy\n"
                     "7h usb pc\n"
                     "9h usb off\n9h load idle\n"
                     "13h load busy\n"
                     "15h load idle\n"
                     "20h adapter on\n"
                     "24h end\n");
    }
    if (name == "charge") {
        return Build("charge", "a charge from 20 % on the wall adapter until the charger reports done",
                     "0 soc 20\n0 load idle\n1m adapter on\n5h end\n");
    }
    if (name == "usb-window") {
        return Build("usb-window",
                     "a PC that supplies less than the system draws: the 12-hour USB safety window ends the charge",
                     "0 soc 30\n0 load 460\n1m usb pc\n14h end\n");
    }
    if (name == "low-battery") {
        return Build("low-battery", "a busy handheld on a low pack until the low-battery comparator trips",
                     "0 soc 12\n0 load busy\n3h end\n");
    }
    return std::nullopt;
}

}  // namespace battsim
