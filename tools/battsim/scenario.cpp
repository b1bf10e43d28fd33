#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "board/board_memory.h"
#include "board/handheld.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "driver_session.h"
#include "invariants.h"

namespace battsim {
namespace {

using sim::board::ChargerFault;
using sim::board::Handheld;
using sim::board::LoadLevel;

constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
constexpr int kMaxIncludeDepth = 8;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::u16string Wide(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(c);  // registry paths and names are ASCII here
    return w;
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

// The status fields an expectation can name, as the status record calls them.
const std::vector<std::string>& StatusFields() {
    static const std::vector<std::string> names = {
        "ACLineStatus",        "BatteryFlag",          "BatteryLifePercent",     "BatteryLifeTime",
        "BatteryFullLifeTime", "BackupBatteryFlag",    "BackupBatteryLifePercent", "BackupBatteryLifeTime",
        "BackupBatteryFullLifeTime", "BatteryVoltage", "BatteryCurrent",         "BatteryAverageCurrent",
        "BatteryAverageInterval", "BatterymAHourConsumed", "BatteryTemperature", "BackupBatteryVoltage",
        "BatteryChemistry",
    };
    return names;
}

// Subjects other than status fields: name, whether it takes arguments, whether its value is a text.
struct SubjectInfo {
    int args;
    bool text;
};
const std::map<std::string, SubjectInfo>& Subjects() {
    static const std::map<std::string, SubjectInfo> subjects = {
        {"charger", {0, true}},      {"source", {0, true}},        {"fault", {0, true}},
        {"led", {1, true}},          {"registry", {2, false}},     {"history", {0, true}},
        {"log", {0, true}},          {"bus", {1, false}},          {"rate-findings", {0, false}},
        {"suspended", {0, false}},   {"suspends", {0, false}},     {"critical-suspends", {0, false}},
        {"pack-present", {0, false}}, {"pack-soc", {0, false}},    {"pack-mv", {0, false}},
        {"pack-ma", {0, false}},
    };
    return subjects;
}

// One request the driver serves, by the name scripts use.
struct RequestForm {
    DWORD code;
    const char* args;  // "d" a 32-bit word, "w" a 16-bit word, "s" a text, "t" a signed duration
    size_t outSize;
    const char* what;
};
const std::map<std::string, RequestForm>& Requests() {
    static const std::map<std::string, RequestForm> requests = {
        {"status-update", {0x00290404, "", sizeof(SYSTEM_POWER_STATUS_EX2), "a status evaluated now"}},
        {"levels", {0x0029040C, "", 4, "the battery levels"}},
        {"time-change", {0x00290414, "t", 4, "the clock moved by a duration"}},
        {"backup-charging", {0x0029200C, "d", 0, "backup-cell charging on (1) or off (0)"}},
        {"usb-charging", {0x00292010, "d", 0, "USB high-power charging on (1) or off (0)"}},
        {"get-threshold", {0x00292014, "", 4, "low and critical thresholds"}},
        {"set-threshold", {0x00292018, "ww", 0, "low and critical thresholds in percent"}},
        {"get-info", {0x0029201C, "", 72, "the battery information"}},
        {"get-led-indicator", {0x00292024, "", 4, "the warning-LED switch"}},
        {"set-led-indicator", {0x00292028, "d", 0, "the warning-LED switch"}},
        {"line172-high", {0x0029202C, "", 0, "GPIO line 172 high"}},
        {"get-serial", {0x00292030, "", 32, "the pack serial number"}},
        {"set-serial", {0x00292034, "s", 0, "the pack serial number"}},
        {"gauging-param", {0x00292038, "dw", 0, "a gauging parameter: selector, then the new value"}},
    };
    return requests;
}

// Splits a line into words; "quoted text" is one word (\" and \\ stand for " and \ in
// it, any other backslash is itself, so registry paths read as written), and
// '#' outside quotes starts a comment.
bool Tokenize(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted,
              std::string& error) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            std::string w;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    w.push_back(line[i + 1]);
                    i += 2;
                } else if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    w.push_back(line[i++]);
                }
            }
            if (!closed) {
                error = "a quoted text is not closed";
                return false;
            }
            words.push_back(w);
            quoted.push_back(true);
        } else {
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '#' && line[j] != '"') ++j;
            words.push_back(line.substr(i, j - i));
            quoted.push_back(false);
            i = j;
        }
    }
    return true;
}

std::string Describe(const std::string& what) { return "'" + what + "'"; }

// Every built action applies through this context.
using Apply = std::function<std::string(ActionContext&)>;
Apply Board(std::function<void(Handheld&)> f) {
    return [f = std::move(f)](ActionContext& c) {
        f(c.board);
        return std::string();
    };
}

// Turns one action line (the words after the time) into an Action; the error says what was wrong.
std::optional<Action> MakeAction(const std::vector<std::string>& w, std::string& error, Scenario& scenario,
                                 bool first) {
    const std::string v = Lower(w[0]);
    auto arg = [&](size_t i) { return i < w.size() ? Lower(w[i]) : std::string(); };
    const std::string x = arg(1);
    const size_t expectedArgs = v == "fault" ? 3 : v == "registry" ? 5 : 2;
    auto bad = [&](const std::string& expected) -> std::optional<Action> {
        error = Describe(w[0]) + " takes " + expected + (w.size() > 1 ? ", not " + Describe(w[1]) : "");
        return std::nullopt;
    };
    Action a;
    if (v != "request" && v != "registry" && v != "clock" && v != "rtc" && v != "bus" && w.size() > expectedArgs) {
        error = Describe(w[0]) + " takes " + std::to_string(expectedArgs - 1) + " argument(s); " +
                Describe(w[expectedArgs]) + " is one too many";
        return std::nullopt;
    }
    if (v == "adapter") {
        if (x == "on") a = {0, "", "wall adapter plugged in", Board([](Handheld& h) { h.PlugAdapter(); })};
        else if (x == "off") a = {0, "", "wall adapter unplugged", Board([](Handheld& h) { h.UnplugAdapter(); })};
        else return bad("on or off");
    } else if (v == "usb") {
        if (x == "pc") a = {0, "", "USB cable to a PC connected", Board([](Handheld& h) { h.ConnectPc(); })};
        else if (x == "charger") a = {0, "", "USB charger (no host) connected", Board([](Handheld& h) { h.ConnectDumbCharger(); })};
        else if (x == "host") a = {0, "", "USB device attached to the host port", Board([](Handheld& h) { h.AttachHostDevice(); })};
        else if (x == "cable") a = {0, "", "host cable (no device) plugged in", Board([](Handheld& h) { h.AttachHostCable(); })};
        else if (x == "off") a = {0, "", "USB cable disconnected", Board([](Handheld& h) { h.DisconnectUsb(); })};
        else return bad("pc, charger, host, cable or off");
    } else if (v == "usbbus") {
        if (x == "suspend") a = {0, "", "PC suspends the USB bus", Board([](Handheld& h) { h.SuspendUsbBus(); })};
        else if (x == "resume") a = {0, "", "PC resumes the USB bus", Board([](Handheld& h) { h.ResumeUsbBus(); })};
        else return bad("suspend or resume");
    } else if (v == "load") {
        if (x == "idle") a = {0, "", "system load: idle", Board([](Handheld& h) { h.SetLoad(LoadLevel::Idle); })};
        else if (x == "busy") a = {0, "", "system load: busy", Board([](Handheld& h) { h.SetLoad(LoadLevel::Busy); })};
        else if (auto ma = ParseDecimal(x); ma && *ma >= 0 && *ma <= 3000)
            a = {0, "", "system load: " + w[1] + " mA", Board([m = *ma](Handheld& h) { h.SetLoad(m); })};
        else return bad("idle, busy or a current in mA (0-3000)");
    } else if (v == "soc") {
        auto pct = ParseDecimal(x);
        if (!pct || *pct < 0 || *pct > 100) return bad("a state of charge in percent (0-100)");
        a = {0, "", "pack charge set to " + w[1] + " %", Board([p = *pct](Handheld& h) { h.SetCharge(p); })};
        if (first) scenario.initialSocPercent = *pct;
    } else if (v == "temp") {
        auto c = ParseDecimal(x);
        if (!c || *c < -40 || *c > 100) return bad("a pack temperature in degC (-40..100)");
        a = {0, "", "pack temperature " + w[1] + " degC",
             Board([c = *c](Handheld& h) { h.SetPackTemperature(static_cast<uint32_t>(2731.5 + c * 10.0 + 0.5)); })};
    } else if (v == "door") {
        if (x == "open") a = {0, "", "battery door opened", Board([](Handheld& h) { h.OpenDoor(); })};
        else if (x == "close") a = {0, "", "battery door closed", Board([](Handheld& h) { h.CloseDoor(); })};
        else return bad("open or close");
    } else if (v == "pack") {
        if (x == "remove") a = {0, "", "pack removed", Board([](Handheld& h) { h.RemovePack(); })};
        else if (x == "insert") a = {0, "", "pack inserted", Board([](Handheld& h) { h.InsertPack(); })};
        else return bad("remove or insert");
    } else if (v == "gauge") {
        if (x == "detach") a = {0, "", "gauge detached from the HDQ bus", Board([](Handheld& h) { h.DetachGauge(); })};
        else if (x == "attach") a = {0, "", "gauge attached to the HDQ bus", Board([](Handheld& h) { h.AttachGauge(); })};
        else return bad("detach or attach");
    } else if (v == "lowbatt") {
        if (x == "on") a = {0, "", "low-battery comparator forced low", Board([](Handheld& h) { h.ForceLowBattery(true); })};
        else if (x == "off") a = {0, "", "low-battery comparator forced fine", Board([](Handheld& h) { h.ForceLowBattery(false); })};
        else if (x == "auto") a = {0, "", "low-battery comparator follows the pack", Board([](Handheld& h) { h.ForceLowBattery(std::nullopt); })};
        else return bad("on, off or auto");
    } else if (v == "power") {
        if (x == "button") a = {0, "", "power button pressed", Board([](Handheld& h) { h.system().power().Wake(); })};
        else return bad("button");
    } else if (v == "handheld") {
        if (x == "suspend")
            a = {0, "", "the user suspends the handheld", Board([](Handheld& h) { h.system().power().Suspend(); })};
        else if (x == "wake")
            a = {0, "", "the handheld is woken (power button)", Board([](Handheld& h) { h.system().power().Wake(); })};
        else return bad("suspend or wake");
    } else if (v == "enterkey") {
        if (x == "on")
            a = {0, "", "platform asks for an Enter key before a suspend",
                 Board([](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(1); })};
        else if (x == "off")
            a = {0, "", "no Enter key before a suspend", Board([](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(0); })};
        else return bad("on or off");
    } else if (v == "boot") {
        if (x == "done")
            a = {0, "", "the platform reports boot completion",
                 Board([](Handheld& h) { h.memory().SetBootStatus(h.memory().BootStatus() | sim::board::kBootStatusBootDone); })};
        else return bad("done");
    } else if (v == "fault") {
        if (x == "clear" && w.size() == 2) {
            a = {0, "", "charger faults cleared", Board([](Handheld& h) { h.ClearChargerFaults(); })};
            return a;
        }
        auto it = FaultNames().find(x);
        const std::string state = arg(2);
        if (it == FaultNames().end() || (state != "on" && state != "off"))
            return bad("a fault name and on or off (or clear)");
        const bool on = state == "on";
        a = {0, "", "charger fault " + x + (on ? " injected" : " cleared"),
             Board([f = it->second, on](Handheld& h) { h.InjectFault(f, on); })};
    } else if (v == "clock" || v == "rtc") {
        std::string why;
        const std::string amount = w.size() > 2 ? w[2] : "";
        const bool back = !amount.empty() && amount[0] == '-';
        const std::string magnitude = !amount.empty() && (amount[0] == '-' || amount[0] == '+') ? amount.substr(1) : amount;
        auto d = ParseDurationMs(magnitude, &why);
        if (x != "step" || w.size() != 3 || !d || *d == 0)
            return bad("step and a signed duration such as +2h or -30m" + (why.empty() ? "" : " (" + why + ")"));
        const int64_t deltaMs = back ? -static_cast<int64_t>(*d) : static_cast<int64_t>(*d);
        if (v == "clock") {
            // A user setting the clock: through SetSystemTime, which tells the driver.
            a = {0, "", "the user steps the clock by " + amount, [deltaMs](ActionContext&) {
                     SYSTEMTIME st{};
                     FILETIME ft{};
                     GetSystemTime(&st);
                     SystemTimeToFileTime(&st, &ft);
                     const uint64_t now = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
                     const uint64_t next = now + static_cast<uint64_t>(deltaMs * 10000);
                     ft.dwLowDateTime = static_cast<DWORD>(next);
                     ft.dwHighDateTime = static_cast<DWORD>(next >> 32);
                     FileTimeToSystemTime(&ft, &st);
                     return SetSystemTime(&st) ? std::string() : std::string("refused");
                 }};
        } else {
            a = {0, "", "the real-time clock jumps by " + amount,
                 Board([deltaMs](Handheld& h) { h.JumpRtc(deltaMs / 1000); })};
        }
    } else if (v == "registry") {
        if (x == "set" && w.size() == 5) {
            const std::string key = w[2], name = w[3], value = w[4];
            if (auto n = ParseDecimal(value); n && *n >= 0 && *n <= 4294967295.0 && *n == static_cast<double>(static_cast<uint64_t>(*n))) {
                a = {0, "", "registry " + key + " " + name + " = " + value, [key, name, d = static_cast<DWORD>(*n)](ActionContext& c) {
                         c.board.system().registry().SetDword(Wide(key), Wide(name), d);
                         return std::string();
                     }};
            } else if (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0) {
                return bad("a whole number 0-4294967295 or a quoted text as the value (write it in decimal)");
            } else {
                a = {0, "", "registry " + key + " " + name + " = \"" + value + "\"", [key, name, value](ActionContext& c) {
                         c.board.system().registry().SetString(Wide(key), Wide(name), Wide(value));
                         return std::string();
                     }};
            }
        } else if (x == "delete" && w.size() == 4) {
            const std::string key = w[2], name = w[3];
            a = {0, "", "registry " + key + " " + name + " deleted", [key, name](ActionContext& c) {
                     return c.board.system().registry().RemoveValue(Wide(key), Wide(name)) ? std::string()
                                                                                             : std::string("no such value");
                 }};
        } else {
            return bad("set \"key\" \"name\" value, or delete \"key\" \"name\"");
        }
    } else if (v == "bus") {
        // Faults of one board bus: a seeded failure rate, or the bus dead until it is back.
        static const std::map<std::string, sim::board::BoardBus> buses = {
            {"i2c", sim::board::BoardBus::I2c}, {"hdq", sim::board::BoardBus::Hdq}, {"twl", sim::board::BoardBus::Twl},
            {"adc", sim::board::BoardBus::Adc}, {"gpio", sim::board::BoardBus::Gpio}};
        auto bus = buses.find(x);
        const std::string how = arg(2);
        if (bus == buses.end() || !((how == "down" || how == "up") ? w.size() == 3 : how == "rate" && (w.size() == 4 || w.size() == 5)))
            return bad("i2c, hdq, twl, adc or gpio, then down, up, or rate <percent> [<seed>]");
        const sim::board::BoardBus b = bus->second;
        if (how == "rate") {
            auto pct = ParseDecimal(w[3]);
            auto seed = w.size() == 5 ? ParseDecimal(w[4]) : std::optional<double>(static_cast<double>(b) + 1);
            if (!pct || *pct < 0 || *pct > 100 || !seed || *seed < 0 || *seed > 4294967295.0 || *seed != std::floor(*seed))
                return bad("a failure rate in percent (0-100) and a whole seed");
            a = {0, "", x + " bus fails " + w[3] + " % of its transactions",
                 Board([b, p = *pct / 100.0, sd = static_cast<uint64_t>(*seed)](Handheld& h) { h.bus(b).FailAtRate(p, sd); })};
        } else {
            const bool up = how == "up";
            a = {0, "", x + (up ? " bus back" : " bus dead"), Board([b, up](Handheld& h) { h.bus(b).SetPresent(up); })};
        }
    } else if (v == "request") {
        auto it = Requests().find(x);
        if (it == Requests().end()) {
            std::string names;
            for (const auto& [n, form] : Requests()) names += (names.empty() ? "" : ", ") + n;
            return bad("a request name (" + names + ")");
        }
        const RequestForm form = it->second;
        const size_t want = std::strlen(form.args);
        if (w.size() - 2 != want) {
            error = "request " + x + " takes " + std::to_string(want) + " argument(s)";
            return std::nullopt;
        }
        std::vector<uint8_t> in;
        std::vector<uint8_t> outInit;
        for (size_t i = 0; i < want; ++i) {
            const std::string& word = w[2 + i];
            const char kind = form.args[i];
            auto put = [&](uint64_t value, size_t bytes) {
                for (size_t b = 0; b < bytes; ++b) in.push_back(static_cast<uint8_t>(value >> (8 * b)));
            };
            if (kind == 's') {
                in.assign(word.begin(), word.end());
                continue;
            }
            if (kind == 't') {
                const bool back = !word.empty() && word[0] == '-';
                auto d = ParseDurationMs(!word.empty() && (word[0] == '-' || word[0] == '+') ? word.substr(1) : word);
                if (!d) return bad("a signed duration");
                put(*d * 10000, 8);
                outInit = {static_cast<uint8_t>(back ? 0 : 1), 0, 0, 0};
                continue;
            }
            auto n = ParseDecimal(word);
            const double max = kind == 'w' ? 65535.0 : 4294967295.0;
            if (!n || *n < 0 || *n > max || *n != static_cast<double>(static_cast<uint64_t>(*n))) {
                error = "request " + x + ": " + Describe(word) + " is not a whole number 0-" +
                        std::to_string(static_cast<uint64_t>(max));
                return std::nullopt;
            }
            if (x == "gauging-param" && i == 1) {
                // The new value travels in the output buffer.
                outInit = {static_cast<uint8_t>(*n), static_cast<uint8_t>(static_cast<uint32_t>(*n) >> 8)};
                continue;
            }
            put(static_cast<uint64_t>(*n), kind == 'w' ? 2 : 4);
        }
        if (x == "status-update") in = {1, 0, 0, 0};
        else if (x == "levels" || x.rfind("get-", 0) == 0) in.clear();
        std::string text = "request " + x;
        for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
        a = {0, "", text, [form, in, outInit](ActionContext& c) {
                 const size_t outSize = outInit.empty() ? form.outSize : outInit.size();
                 RequestAnswer answer = c.session.Request(form.code, in, outSize, outInit);
                 if (!answer.ok) return "refused, error " + std::to_string(answer.error);
                 std::string note = "answered";
                 if (!answer.out.empty() && answer.out.size() <= 8) {
                     char hex[8];
                     note += ":";
                     for (uint8_t b : answer.out) {
                         std::snprintf(hex, sizeof hex, " %02X", b);
                         note += hex;
                     }
                 } else if (!answer.out.empty()) {
                     note += " (" + std::to_string(answer.out.size()) + " bytes)";
                 }
                 if (!answer.out.empty() && !answer.counted) note += " (no byte count returned)";
                 return note;
             }};
    } else {
        error = "unknown action " + Describe(w[0]) + " (battsim --help lists them)";
        return std::nullopt;
    }
    // What the driver shows once it has seen the action.
    if (v == "adapter" || v == "usb" || v == "usbbus")
        a.seen = [](const Reading& r) { return r.online() == r.externalPower; };
    else if (v == "temp")
        a.seen = [](const Reading& r) { return r.statusRead && std::fabs(r.driverC() - r.packC) < 1.0; };
    else if (v == "load")
        a.seen = [](const Reading& r) { return r.statusRead && std::fabs(r.driverMa() - r.packMa) < 50; };
    else if (v == "pack")
        a.seen = [insert = x == "insert"](const Reading& r) { return r.batteryReported() == insert; };
    return a;
}

std::optional<Op> ParseOp(const std::string& s) {
    static const std::map<std::string, Op> ops = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                  {"<=", Op::Le}, {">", Op::Gt},  {">=", Op::Ge},
                                                  {"contains", Op::Contains}, {"lacks", Op::Lacks}};
    auto it = ops.find(Lower(s));
    if (it == ops.end()) return std::nullopt;
    return it->second;
}

// "expect <subject> [args] <op> <value> [within|for <duration>]"
std::optional<Expectation> MakeExpectation(const std::vector<std::string>& w, const std::vector<bool>& quoted,
                                           std::string& error, Scenario& s) {
    Expectation e;
    for (size_t i = 0; i < w.size(); ++i) {
        if (i) e.text += ' ';
        if (!quoted[i]) {
            e.text += w[i];
            continue;
        }
        e.text += '"';
        for (char c : w[i]) e.text += c == '"' ? std::string("\\\"") : std::string(1, c);
        e.text += '"';
    }
    if (w.size() < 2) {
        error = "'expect' needs what to look at, a comparison and a value";
        return std::nullopt;
    }
    size_t i = 1;
    const std::string subject = w[i++];
    bool text = false;
    int args = 0;
    auto field = std::find_if(StatusFields().begin(), StatusFields().end(),
                              [&](const std::string& f) { return Lower(f) == Lower(subject); });
    if (field != StatusFields().end()) {
        e.subject = *field;
    } else if (auto it = Subjects().find(Lower(subject)); it != Subjects().end()) {
        e.subject = it->first;
        text = it->second.text;
        args = it->second.args;
    } else {
        error = "'expect' cannot look at " + Describe(subject) +
                " (a status field such as BatteryLifePercent, or charger, source, fault, led, registry, history, log, "
                "bus, rate-findings, suspended, suspends, critical-suspends, pack-present, pack-soc, pack-mv, pack-ma)";
        return std::nullopt;
    }
    if (w.size() < i + static_cast<size_t>(args) + 2) {
        error = "'expect " + e.subject + "' needs " + (args ? std::to_string(args) + " argument(s), " : "") +
                "a comparison and a value";
        return std::nullopt;
    }
    if (args >= 1) e.arg1 = w[i++];
    if (args >= 2) e.arg2 = w[i++];
    if (e.subject == "bus") {
        e.arg1 = Lower(e.arg1);
        static const char* const buses[] = {"i2c", "hdq", "twl", "adc", "gpio"};
        if (std::find(std::begin(buses), std::end(buses), e.arg1) == std::end(buses)) {
            error = "'expect bus' takes i2c, hdq, twl, adc or gpio, not " + Describe(e.arg1);
            return std::nullopt;
        }
    }
    if (e.subject == "led") {
        auto n = ParseDecimal(e.arg1);
        if (!n || *n < 0 || *n > 4 || *n != static_cast<int>(*n)) {
            error = "'expect led' takes an LED number 0-4, not " + Describe(e.arg1);
            return std::nullopt;
        }
    }
    auto op = ParseOp(w[i]);
    if (!op) {
        error = Describe(w[i]) + " is no comparison (==, !=, <, <=, >, >=, contains, lacks)";
        return std::nullopt;
    }
    e.op = *op;
    ++i;
    e.value = w[i++];
    const bool textOp = e.op == Op::Contains || e.op == Op::Lacks;
    if ((e.subject == "history" || e.subject == "log") && !textOp) {
        error = "'expect " + e.subject + "' takes contains or lacks";
        return std::nullopt;
    }
    if (text && !textOp && e.op != Op::Eq && e.op != Op::Ne) {
        error = "'expect " + e.subject + "' compares a name: use ==, !=, contains or lacks";
        return std::nullopt;
    }
    if (!text && e.subject != "registry") {
        if (textOp) {
            error = "'expect " + e.subject + "' compares a number: use ==, !=, <, <=, > or >=";
            return std::nullopt;
        }
        e.number = ParseDecimal(e.value);
        if (!e.number) {
            error = Describe(e.value) + " is not a number (write it in decimal)";
            return std::nullopt;
        }
    } else if (e.subject == "registry") {
        e.number = ParseDecimal(e.value);
    }
    if (e.subject == "log") {
        e.needle = static_cast<int>(s.logNeedles.size());
        s.logNeedles.push_back(e.value);
    }
    if (i < w.size()) {
        const std::string span = Lower(w[i]);
        if ((span != "within" && span != "for") || i + 2 != w.size()) {
            error = "after the value only 'within <duration>' or 'for <duration>' may follow, not " + Describe(w[i]);
            return std::nullopt;
        }
        std::string why;
        auto d = ParseDurationMs(w[i + 1], &why);
        if (!d) {
            error = Describe(w[i + 1]) + " is not a duration" + (why.empty() ? "" : " (" + why + ")");
            return std::nullopt;
        }
        e.span = span == "within" ? Span::Within : Span::For;
        e.spanMs = *d;
    }
    return e;
}

class Parser {
public:
    Parser(Scenario& s, std::string& error) : s_(s), error_(error) {}

    bool Text(const std::string& text, const std::string& source, const std::string& folder, int depth) {
        if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
            static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
            return Fail(source + ":1: the file starts with a UTF-8 byte-order mark; save it as plain UTF-8 without one");
        std::istringstream in(text);
        std::string line;
        int lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            const std::string where = source + ":" + std::to_string(lineNo);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find('\0') != std::string::npos)
                return Fail(where + ": the line holds a NUL byte (is this a text file?)");
            std::vector<std::string> w;
            std::vector<bool> quoted;
            std::string why;
            if (!Tokenize(line, w, quoted, why)) return Fail(where + ": " + why);
            if (w.empty()) continue;
            if (ended_) return Fail(where + ": nothing may follow 'end' (the end is at " + endWhere_ + ")");
            if (Lower(w[0]) == "include" && !quoted[0]) {
                if (w.size() != 2) return Fail(where + ": 'include' takes one file name");
                if (depth >= kMaxIncludeDepth) return Fail(where + ": includes nest deeper than " + std::to_string(kMaxIncludeDepth));
                const std::filesystem::path path = std::filesystem::path(folder) / w[1];
                std::string body;
                if (!ReadFile(path.string(), body, why)) return Fail(where + ": include " + why);
                if (!Text(body, path.string(), path.parent_path().string(), depth + 1)) return false;
                continue;
            }
            std::string when = w[0];
            const bool relative = !when.empty() && when[0] == '+';
            if (relative) when = when.substr(1);
            if (!when.empty() && when[0] == '-')
                return Fail(where + ": " + Describe(w[0]) + " is not a time: times count from boot and do not go negative");
            auto at = ParseDurationMs(when, &why);
            if (!at)
                return Fail(where + ": " + Describe(w[0]) + " is not a time" +
                            (why.empty() ? " (try 90s, 15m, 2h30m, 4:30 or +10m)" : " (" + why + ")"));
            uint64_t t = relative ? last_ + *at : *at;
            if (t > kMaxRunMs) return Fail(where + ": " + Describe(w[0]) + " falls after the longest run (8784h, 366 days)");
            if (t < last_) return Fail(where + ": times must not go backwards (" + FormatClock(t) + " after " + FormatClock(last_) + ")");
            if (w.size() < 2) return Fail(where + ": a time needs an action");
            last_ = t;
            std::vector<std::string> rest(w.begin() + 1, w.end());
            std::vector<bool> restQuoted(quoted.begin() + 1, quoted.end());
            const std::string verb = Lower(rest[0]);
            if (verb == "end") {
                if (rest.size() != 1) return Fail(where + ": 'end' takes no argument");
                if (t == 0) return Fail(where + ": the scenario has no length ('end' at 0)");
                s_.lengthMs = t;
                ended_ = true;
                endWhere_ = where;
                continue;
            }
            if (verb == "expect" && rest.size() >= 2 && Lower(rest[1]) == "always") {
                // An invariant checked on every reading of the run.
                if (rest.size() != 3 || !FindInvariant(rest[2]))
                    return Fail(where + ": 'expect always' takes one invariant name (" + InvariantNames() + ")");
                s_.invariants.push_back(rest[2]);
                continue;
            }
            if (verb == "expect") {
                auto e = MakeExpectation(rest, restQuoted, why, s_);
                if (!e) return Fail(where + ": " + why);
                e->atMs = t;
                e->where = where;
                s_.expectations.push_back(std::move(*e));
                continue;
            }
            auto action = MakeAction(rest, why, s_, s_.actions.empty());
            if (!action) return Fail(where + ": " + why);
            action->atMs = t;
            action->where = where;
            s_.actions.push_back(std::move(*action));
        }
        return true;
    }

    bool Finish(const std::string& source) {
        if (!ended_) return Fail(source + ": the script has no 'end' line saying how long it runs");
        for (const auto& e : s_.expectations)
            if (e.atMs + e.spanMs > s_.lengthMs)
                return Fail(e.where + ": the expectation reaches past the end of the run (" + FormatClock(s_.lengthMs) + ")");
        return true;
    }

    static bool ReadFile(const std::string& path, std::string& body, std::string& why) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            why = path + ": is a folder, not a script file";
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            why = path + ": cannot be read (" + std::strerror(errno) + ")";
            return false;
        }
        std::stringstream all;
        all << in.rdbuf();
        if (in.bad()) {
            why = path + ": reading failed";
            return false;
        }
        body = all.str();
        return true;
    }

private:
    bool Fail(std::string what) {
        error_ = std::move(what);
        return false;
    }

    Scenario& s_;
    std::string& error_;
    uint64_t last_ = 0;
    bool ended_ = false;
    std::string endWhere_;
};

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

std::optional<double> ParseDecimal(const std::string& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits || i - digits > 12) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        const size_t frac = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == frac || i - frac > 6) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
}

std::optional<uint64_t> ParseDurationMs(const std::string& text, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<uint64_t> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (why) why->clear();
    if (text.empty()) return std::nullopt;
    uint64_t total = 0;
    if (text.find(':') != std::string::npos) {
        // h:mm or h:mm:ss, plain digits only.
        std::vector<std::string> parts;
        std::string part;
        for (char c : text) {
            if (c == ':') {
                parts.push_back(part);
                part.clear();
            } else if (!std::isdigit(static_cast<unsigned char>(c))) {
                return std::nullopt;
            } else {
                part.push_back(c);
            }
        }
        parts.push_back(part);
        if (parts.size() > 3 || parts[0].empty() || parts[0].size() > 5) return std::nullopt;
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i].size() != 2 || std::stoul(parts[i]) >= 60) return std::nullopt;
        total = std::stoull(parts[0]) * kHour + std::stoull(parts[1]) * kMin +
                (parts.size() == 3 ? std::stoull(parts[2]) * kSec : 0);
    } else {
        size_t i = 0;
        int lastRank = 3;  // h=2, m=1, s=0: each unit once, largest first
        bool any = false;
        while (i < text.size()) {
            size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            if (j == i || j - i > 9) return std::nullopt;
            const uint64_t value = std::stoull(text.substr(i, j - i));
            uint64_t unit = kSec;
            int rank = 0;
            if (j < text.size()) {
                switch (text[j]) {
                case 'h': unit = kHour; rank = 2; break;
                case 'm': unit = kMin; rank = 1; break;
                case 's': unit = kSec; rank = 0; break;
                default: return std::nullopt;
                }
                ++j;
            } else if (any) {
                return fail("a number after a unit needs its own unit, as in 2h30m");
            }
            if (rank >= lastRank) return fail("each unit once, largest first, as in 1h30m15s");
            lastRank = rank;
            total += value * unit;
            any = true;
            i = j;
        }
    }
    if (total > kMaxRunMs) return fail("longer than the longest run, 8784h (366 days)");
    return total;
}

std::string FormatClock(uint64_t ms, bool fraction) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(ms / kHour),
                  static_cast<unsigned long long>(ms / kMin % 60), static_cast<unsigned long long>(ms / kSec % 60));
    std::string out = buf;
    if (fraction && ms % kSec != 0) {
        if (ms % 100 == 0) std::snprintf(buf, sizeof buf, ".%llu", static_cast<unsigned long long>(ms % kSec / 100));
        else std::snprintf(buf, sizeof buf, ".%03llu", static_cast<unsigned long long>(ms % kSec));
        out += buf;
    }
    return out;
}

std::optional<Scenario> Scenario::FromText(const std::string& text, const std::string& source, std::string& error,
                                           const std::string& folder) {
    Scenario s;
    s.name = source;
    s.description = "script";
    Parser p(s, error);
    if (!p.Text(text, source, folder, 0) || !p.Finish(source)) return std::nullopt;
    return s;
}

std::optional<Scenario> Scenario::FromScript(const std::string& path, std::string& error) {
    std::string body;
    if (!Parser::ReadFile(path, body, error)) return std::nullopt;
    auto s = FromText(body, path, error, std::filesystem::path(path).parent_path().string());
    if (s) s->name = std::filesystem::path(path).filename().string();
    return s;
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

const char* ScriptGrammar() {
    return R"(SCRIPT LANGUAGE
  One line each: <time> <action> [arguments], '#' starts a comment, "quoted text" is one word.
  <time>     from boot: 90 or 90s, 15m, 2h, 2h30m, 1h30m15s (each unit once, largest first),
             4:30 (h:mm), 4:30:15 (h:mm:ss); +<duration> counts from the line before.
             At most 8784h (366 days). Times never go backwards.
  include "file"            the lines of another script, in place (its path from this file's folder)
  <time> end                the run's length; the last line of every script

ACTIONS
  adapter on|off            the wall adapter
  usb pc|charger|host|cable|off   a PC, a USB charger (no host), a device on the host port,
                            a host cable alone, nothing
  usbbus suspend|resume     the PC suspends or resumes the USB bus
  load idle|busy|<mA>       the system load (0-3000 mA)
  soc <percent>             the pack's charge (0-100); the first one is the charge at boot
  temp <degC>               the pack's temperature (-40..100)
  door open|close           the battery door
  pack remove|insert        the pack
  gauge detach|attach       the fuel gauge off or back on the HDQ bus
  lowbatt on|off|auto       the low-battery comparator forced low, forced fine, or following the pack
  fault <name> on|off       a charger fault: thermal, in-ov, in-weak, in-uvlo, usb-ov, usb-weak,
                            usb-uvlo, batt-ov, batt-absent, cold-hot, cool, warm
  fault clear               every injected charger fault cleared
  power button              the user's power button (wakes a suspended handheld)
  handheld suspend|wake     the user suspends the handheld, or wakes it
  enterkey on|off           the platform asks for an Enter key before a suspend
  boot done                 the platform reports boot completion
  clock step <+/-duration>  the user sets the clock forward or back (SetSystemTime: the driver is told)
  rtc step <+/-duration>    the real-time clock jumps on its own
  registry set "<key>" "<name>" <number>|"<text>"   a registry value (DWORD or string)
  registry delete "<key>" "<name>"
  bus <name> rate <percent> [<seed>]   i2c, hdq, twl, adc or gpio fails that share of its
                            transactions (seeded); bus <name> down|up: dead until back
  request <name> [args]     a request to BAT1:, its answer in the timeline:
                            status-update, levels, time-change <+/-duration>, backup-charging 0|1,
                            usb-charging 0|1, get-threshold, set-threshold <low> <critical>,
                            get-info, get-led-indicator, set-led-indicator 0|1, line172-high,
                            get-serial, set-serial "<text>", gauging-param <selector> <value>

EXPECTATIONS
  <time> expect <subject> <op> <value> [within <duration> | for <duration>]
             checked on the reading the driver gives after it has seen the line's time
             (one poll, 0.5 s, later): at that reading; with 'within', at some reading until
             then; with 'for', at every reading until then.
  <op>       == != < <= > >=, and for names and texts also contains, lacks
  subjects   any status field: ACLineStatus, BatteryFlag, BatteryLifePercent, BatteryVoltage,
             BatteryCurrent, BatteryAverageCurrent, BatteryTemperature, BatterymAHourConsumed,
             BatteryLifeTime, BatteryFullLifeTime, BackupBatteryFlag, BackupBatteryLifePercent,
             BackupBatteryVoltage, BatteryChemistry, ...
             charger        no-source, adapter-ready, usb-ready, adapter-off, usb-off,
                            charging-adapter, charging-usb, done, fault
             source         none, or adapter, pc, pc-suspended, usb-charger, host-cable,
                            host-device joined with '+'
             fault          the charger's fault conditions joined with '+' ("" none; use contains)
             led <n>        off, on, blink or unset (LED 1 green, 4 red)
             registry "<key>" "<name>"   a DWORD (numbers) or a string
             history contains|lacks "<text>"   the driver's battery history file
             log contains|lacks "<text>"       the driver's debug output since boot
             bus i2c|hdq|twl|adc|gpio          transactions on that bus since boot
             rate-findings  gauge commands read faster than the gauge allows
             suspended      1 while the handheld sleeps; suspends, critical-suspends: counts
             pack-present, pack-soc, pack-mv, pack-ma   the board's own truth
  <time> expect always <invariant>   an invariant checked on every reading of the whole run
             (battsim --invariants lists them; the time is not used)
  A failed expectation prints file:line, the expectation and what was seen.
)";
}

}  // namespace battsim
