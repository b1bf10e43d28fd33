/*
 * Turns text scripts into timed scenarios for a simulated handheld and judges what its battery
 * driver reports. ReadInputFile loads a text, Tokenize splits its lines into words, and Parser
 * walks them, unrolling repeat blocks and includes. It looks verbs up in ActionTable and subjects
 * in SubjectTable, whose rows supply closures that later act on the board or read from it.
 * Parser's Text must run before Finish, which needs the run's length to place delayed actions,
 * fill open spans and sort by time. During a run, Condition::Holds tests a reading and Explain can
 * also say what was seen.
 */
#include "scenario.h"
#include "battapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>

#include "board/board_memory.h"
#include "board/handheld.h"
#include "ce/kernel.h"
#include "ce/power_manager.h"
#include "ce/registry.h"
#include "ce/system.h"
#include "board/bus.h"
#include "board/bq27541.h"
#include "driver_session.h"
#include "rig.h"
#include "invariants.h"

namespace battsim {
namespace {

using sim::board::ChargerFault;
using sim::board::Handheld;
using sim::board::LoadLevel;

// Times and durations are whole milliseconds throughout, so kHour is 60 * 60 * 1000 = 3600000.
constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// The script itself has depth 0 and a file at depth 8 may include nothing more, so a chain holds
// at most nine files. The limit also stops a file that includes itself.
constexpr int kMaxIncludeDepth = 8;
// The most actions and expectations a script may give (repeat blocks multiply lines).
constexpr size_t kMaxItems = 200000;
// Lines the parser looks at, counting every repetition's again, and how deep blocks nest.
constexpr uint64_t kMaxLinesRead = 4000000;
constexpr size_t kMaxRepeatDepth = 8;

std::string Lower(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::u16string Wide(const std::string& s) {
    std::u16string w;
    for (unsigned char c : s) w.push_back(c);  // registry paths and names are ASCII here
    return w;
}

// Built on the first call. The keys are lower case because MakeFault lowers the script's word
// before it looks here.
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

// One request the driver serves, by the name scripts use.
struct RequestForm {
    // The length of `args` is also the number of words the request needs, and its letters tell
    // MakeRequest how to pack them: "ww" asks for two words and packs them into four bytes.
    // `outSize` is the size of the output buffer unless the arguments themselves prefill one.
    DWORD code;
    const char* args;  // "d" a 32-bit word, "w" a 16-bit word, "s" a text, "t" a signed duration
    size_t outSize;
    const char* what;
};
// The map keeps the names sorted, and that is the order in which both MakeRequest's error and the
// help text list them.
const std::map<std::string, RequestForm>& Requests() {
    static const std::map<std::string, RequestForm> requests = {
        {"status-update", {IOCTL_BATTERY_GETSYSTEMPOWERSTATUSEX2, "", sizeof(SYSTEM_POWER_STATUS_EX2), "a status evaluated now"}},
        {"levels", {IOCTL_BATTERY_GETLEVELS, "", 4, "the battery levels"}},
        {"time-change", {IOCTL_BATTERY_NOTIFYOFTIMECHANGE, "t", 4, "the clock moved by a duration"}},
        {"backup-charging", {BATTERY_PDD_IOCTL_BBATTERY_CHARGING_CHANGED, "d", 0, "backup-cell charging on (1) or off (0)"}},
        {"usb-charging", {BATTERY_PDD_IOCTL_USB_CHARGING_CHANGED, "d", 0, "USB high-power charging on (1) or off (0)"}},
        {"get-threshold", {BATTERY_PDD_IOCTL_GET_BATTERY_THRESHOLD, "", 4, "low and critical thresholds"}},
        {"set-threshold", {BATTERY_PDD_IOCTL_SET_BATTERY_THRESHOLD, "ww", 0, "low and critical thresholds in percent"}},
        {"get-info", {BATTERY_PDD_IOCTL_GET_BATTERY_INFO, "", 72, "the battery information"}},
        {"get-led-indicator", {BATTERY_PDD_IOCTL_GET_BATTERY_LED_INDICATOR, "", 4, "the warning-LED switch"}},
        {"set-led-indicator", {BATTERY_PDD_IOCTL_SET_BATTERY_LED_INDICATOR, "d", 0, "the warning-LED switch"}},
        {"line172-high", {BATTERY_PDD_IOCTL_SET_LINE172_HIGH, "", 0, "GPIO line 172 high"}},
        {"get-serial", {BATTERY_PDD_IOCTL_GET_SERIAL_NUMBER, "", 32, "the pack serial number"}},
        {"set-serial", {BATTERY_PDD_IOCTL_SET_SERIAL_NUMBER, "s", 0, "the pack serial number"}},
        {"gauging-param", {BATTERY_PDD_IOCTL_MODIFY_GAUGING_PARAM, "dw", 0, "a gauging parameter: selector, then the new value"}},
    };
    return requests;
}

// Splits a line into words; "quoted text" is one word (\" and \\ stand for " and \ in
// it, any other backslash is itself, so registry paths read as written), and
// '#' outside quotes starts a comment.
bool Tokenize(const std::string& line, std::vector<std::string>& words, std::vector<bool>& quoted,
              std::string& error) {
    // `words` and `quoted` grow together, so index k of one describes index k of the other. The
    // quoted flag lets the parser tell a keyword or brace from the same text in quotes. When a
    // quote is left open the words split so far stay in place, so callers must look at the error
    // first.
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
                // The look-ahead stays inside the line: a backslash as the last character is taken
                // as itself, and the text then counts as not closed.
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
            // An empty pair of quotes also gives a word, an empty one, so code that looks at a
            // word's first character must test for emptiness.
            words.push_back(w);
            quoted.push_back(true);
        } else {
            // The scan starts on a character that is none of the delimiters, so it moves on by at
            // least one and the loop cannot stall. A quote or '#' ends a plain word without a
            // blank before it: ab"c d" gives the two words ab and c d.
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '#' && line[j] != '"') ++j;
            words.push_back(line.substr(i, j - i));
            quoted.push_back(false);
            i = j;
        }
    }
    return true;
}

// LeaveOutText finds quoted script words by these single quotes, so messages that show text from a
// script need to put it through here.
std::string Describe(const std::string& what) { return "'" + Quote(what) + "'"; }

// Every built action applies through this context.
using Apply = std::function<std::string(ActionContext&)>;
// Adapts a deed that has no outcome of its own to the Apply form. The empty text it returns means
// there is nothing to report, where other actions may return words such as "refused".
Apply Board(std::function<void(Handheld&)> f) {
    return [f = std::move(f)](ActionContext& c) {
        f(c.board);
        return std::string();
    };
}

// ---- Actions ---------------------------------------------------------------------------

using Later = std::vector<std::pair<uint64_t, Action>>;
using Words = std::vector<std::string>;
using MakeFn = std::function<std::optional<Action>(const Words&, std::string&, BootSettings&, bool, Later&)>;

// Reads w[0], so the word list must hold at least the verb. The word it shows is the first
// argument, whichever argument was wrong; with no argument that part is left out.
std::optional<Action> Bad(const Words& w, std::string& error, const std::string& expected) {
    error = Describe(w[0]) + " takes " + expected + (w.size() > 1 ? ", not " + Describe(w[1]) : "");
    return std::nullopt;
}

// Refuses words past the `count` arguments a verb takes.
bool TooMany(const Words& w, size_t count, std::string& error) {
    // The verb itself is w[0], so a verb with `count` arguments has count + 1 words. For "soc 50
    // 60" with count 1 the size 3 is over 2, and w[2], "60", is named as the extra one.
    if (w.size() <= count + 1) return false;
    error = Describe(w[0]) + " takes " + std::to_string(count) + " argument(s); " + Describe(w[count + 1]) +
            " is one too many";
    return true;
}

// A verb with one word out of a fixed set, each with its timeline text and its deed.
struct Choice {
    // `word` must be written in lower case, because the script's word is lowered before the
    // comparison.
    const char* word;
    const char* text;
    std::function<void(Handheld&)> deed;
};
// Returns a parser for one verb that owns its list of choices, so the table row needs nothing else
// to stay alive. A missing argument becomes "", matches no choice and ends in Bad with the
// expected words. Each action made gets its own copy of the deed.
MakeFn Choices(std::vector<Choice> choices, std::string expected) {
    return [choices = std::move(choices), expected = std::move(expected)](const Words& w, std::string& error,
                                                                           BootSettings&, bool, Later&) -> std::optional<Action> {
        if (TooMany(w, 1, error)) return std::nullopt;
        const std::string x = w.size() > 1 ? Lower(w[1]) : "";
        for (const auto& c : choices)
            if (x == c.word) return Action{0, "", c.text, Board(c.deed)};
        return Bad(w, error, expected);
    };
}

// The test the adapter and USB rows use for the driver having noticed a change: the online state
// it reports equals the external power the board really has. It can hold at once when an action
// leaves external power as it was, such as a second source plugged in beside the first.
bool LineSeen(const Reading& r) { return r.online() == r.externalPower; }

// The bus a word names, as the board numbers them.
std::optional<int> BusIndex(const std::string& name) {
    // The positions are the BoardBus values, since BoardBusOf casts the index straight to that
    // type. A bus added or moved there needs the same change in this list and in the loop's limit.
    static const char* const buses[] = {"i2c", "hdq", "twl", "adc", "gpio"};
    for (int i = 0; i < 5; ++i)
        if (name == buses[i]) return i;
    return std::nullopt;
}
// A plain cast without a range check; the callers here pass an index that BusIndex returned.
sim::board::BoardBus BoardBusOf(int index) { return static_cast<sim::board::BoardBus>(index); }

// "hex:01,a0,ff" (as a .reg file writes binary data); nullopt when malformed.
std::optional<std::vector<BYTE>> ParseHexBytes(const std::string& text) {
    // The prefix matches in any case. "hex:" with nothing after it is an empty list of bytes,
    // which is a valid value and not an error.
    if (Lower(text.substr(0, 4)) != "hex:") return std::nullopt;
    std::vector<BYTE> bytes;
    const std::string body = text.substr(4);
    if (body.empty()) return bytes;
    size_t i = 0;
    // The loop also runs when i equals the size, so a trailing comma is caught. For "01," the
    // first round takes "01" and sets i to 3, and the next finds an empty byte and refuses it. For
    // "01" alone i becomes 3, past the size of 2, and the loop ends.
    while (i <= body.size()) {
        const size_t comma = std::min(body.find(',', i), body.size());
        const std::string byte = body.substr(i, comma - i);
        if (byte.empty() || byte.size() > 2 || !std::all_of(byte.begin(), byte.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return std::nullopt;
        bytes.push_back(static_cast<BYTE>(std::stoul(byte, nullptr, 16)));
        // Tested after the push, so 4096 bytes pass and the next one refuses the whole text.
        if (bytes.size() > 4096) return std::nullopt;
        i = comma + 1;
    }
    return bytes;
}

// Writes one fixed form: two lower-case digits a byte, joined by commas. The registry subject
// passes both the script's value and the stored data through here, so "hex:1,A0" in a script
// becomes "hex:01,a0" and can be compared as text.
std::string HexBytes(const std::vector<BYTE>& bytes) {
    std::string out = "hex:";
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    return out;
}

// When `first` is set the charge is also stored in the boot settings, so the run can start with
// it. The action is returned as well and sets the charge again at its own time.
std::optional<Action> MakeSoc(const Words& w, std::string& error, BootSettings& boot, bool first, Later&) {
    if (TooMany(w, 1, error)) return std::nullopt;
    auto pct = ParseDecimal(w.size() > 1 ? w[1] : "");
    if (!pct || *pct < 0 || *pct > 100) return Bad(w, error, "a state of charge in percent (0-100)");
    if (first) boot.initialSocPercent = *pct;
    return Action{0, "", "pack charge set to " + w[1] + " %", Board([p = *pct](Handheld& h) { h.SetCharge(p); })};
}

std::optional<Action> MakeLoad(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    if (TooMany(w, 1, error)) return std::nullopt;
    const std::string x = w.size() > 1 ? Lower(w[1]) : "";
    if (x == "idle") return Action{0, "", "system load: idle", Board([](Handheld& h) { h.SetLoad(LoadLevel::Idle); })};
    if (x == "busy") return Action{0, "", "system load: busy", Board([](Handheld& h) { h.SetLoad(LoadLevel::Busy); })};
    // The words are tried before the number, and a fraction is allowed and passed on as it is.
    // ParseDecimal takes an empty text as no number, so a missing argument ends in Bad.
    if (auto ma = ParseDecimal(x); ma && *ma >= 0 && *ma <= 3000)
        return Action{0, "", "system load: " + w[1] + " mA", Board([m = *ma](Handheld& h) { h.SetLoad(m); })};
    return Bad(w, error, "idle, busy or a current in mA (0-3000)");
}

std::optional<Action> MakeTemp(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    if (TooMany(w, 1, error)) return std::nullopt;
    auto c = ParseDecimal(w.size() > 1 ? w[1] : "");
    if (!c || *c < -40 || *c > 100) return Bad(w, error, "a pack temperature in degC (-40..100)");
    // The board takes tenths of a kelvin, and 0 degC is 2731.5 of them. The cast cuts off the
    // fraction, so the added 0.5 makes it round: 25 degC gives 2731.5 + 250 + 0.5 = 2982. The
    // lower limit of -40 keeps the sum positive (2332), which the unsigned type needs.
    return Action{0, "", "pack temperature " + w[1] + " degC",
                  Board([c = *c](Handheld& h) { h.SetPackTemperature(static_cast<uint32_t>(2731.5 + c * 10.0 + 0.5)); })};
}

std::optional<Action> MakeFault(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    const std::string x = w.size() > 1 ? Lower(w[1]) : "";
    // "clear" stands alone. With a further word it falls through to the lookup, where "clear" is
    // no fault name, and is refused.
    if (x == "clear" && w.size() == 2)
        return Action{0, "", "charger faults cleared", Board([](Handheld& h) { h.ClearChargerFaults(); })};
    if (TooMany(w, 2, error)) return std::nullopt;
    auto it = FaultNames().find(x);
    const std::string state = w.size() > 2 ? Lower(w[2]) : "";
    if (it == FaultNames().end() || (state != "on" && state != "off"))
        return Bad(w, error, "a fault name and on or off (or clear)");
    const bool on = state == "on";
    return Action{0, "", "charger fault " + x + (on ? " injected" : " cleared"),
                  Board([f = it->second, on](Handheld& h) { h.InjectFault(f, on); })};
}

// Serves both the clock and the rtc rows and tells them apart by the verb in w[0]. Only the first
// goes through SetSystemTime; the other moves the board's clock directly.
std::optional<Action> MakeClockStep(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    const std::string v = Lower(w[0]);
    const std::string x = w.size() > 1 ? Lower(w[1]) : "";
    std::string why;
    const std::string amount = w.size() > 2 ? w[2] : "";
    const bool back = !amount.empty() && amount[0] == '-';
    // ParseDurationMs knows no sign, so the sign is taken off first and put back in `deltaMs`.
    // "-30m" gives a magnitude of 1800000 and a delta of -1800000.
    const std::string magnitude = !amount.empty() && (amount[0] == '-' || amount[0] == '+') ? amount.substr(1) : amount;
    auto d = ParseDurationMs(magnitude, &why);
    // A step of zero is refused like a malformed one. The size test also catches extra words, so
    // TooMany is not needed here.
    if (x != "step" || w.size() != 3 || !d || *d == 0)
        return Bad(w, error, "step and a signed duration such as +2h or -30m" + (why.empty() ? "" : " (" + why + ")"));
    // ParseDurationMs returns no more than kMaxRunMs, 366 days in milliseconds, so neither this
    // cast nor the later multiplication by 10000 can overflow.
    const int64_t deltaMs = back ? -static_cast<int64_t>(*d) : static_cast<int64_t>(*d);
    if (v == "clock") {
        // A user setting the clock: through SetSystemTime, which tells the driver.
        return Action{0, "", "the user steps the clock by " + amount, [deltaMs](ActionContext&) {
                          SYSTEMTIME st{};
                          FILETIME ft{};
                          // The clock is read when the action is applied and not when the script
                          // is parsed, so the step counts from the time the handheld shows then.
                          GetSystemTime(&st);
                          SystemTimeToFileTime(&st, &ft);
                          const uint64_t now = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
                          // A FILETIME counts units of 100 ns, 10000 to a millisecond. A negative
                          // delta turns into a huge unsigned number, and the addition wraps around
                          // to the right earlier time: -30m subtracts 18000000000 units.
                          const uint64_t next = now + static_cast<uint64_t>(deltaMs * 10000);
                          ft.dwLowDateTime = static_cast<DWORD>(next);
                          ft.dwHighDateTime = static_cast<DWORD>(next >> 32);
                          FileTimeToSystemTime(&ft, &st);
                          return SetSystemTime(&st) ? std::string() : std::string("refused");
                      }};
    }
    // JumpRtc gets whole seconds. The division cuts towards zero, so both +1.5s and +1s move the
    // clock by one second.
    return Action{0, "", "the real-time clock jumps by " + amount,
                  Board([deltaMs](Handheld& h) { h.JumpRtc(deltaMs / 1000); })};
}

std::optional<Action> MakeRegistry(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    const std::string x = w.size() > 1 ? Lower(w[1]) : "";
    if (x == "set" && w.size() == 5) {
        const std::string key = w[2], name = w[3], value = w[4];
        // A whole number in the 32-bit range becomes a DWORD, quoted or not, because this function
        // gets the words without their quote flags. The range tests stand before the cast on
        // purpose: converting a negative or too large double to an unsigned type is undefined.
        if (auto n = ParseDecimal(value); n && *n >= 0 && *n <= 4294967295.0 && *n == static_cast<double>(static_cast<uint64_t>(*n))) {
            return Action{0, "", "registry " + key + " " + name + " = " + value, [key, name, d = static_cast<DWORD>(*n)](ActionContext& c) {
                              c.board.system().registry().SetDword(Wide(key), Wide(name), d);
                              return std::string();
                          }};
        }
        if (Lower(value.substr(0, 4)) == "hex:") {
            // Once the prefix is there the value must be good binary data. A mistake in the bytes
            // is an error and does not fall back to storing the text as a string.
            auto bytes = ParseHexBytes(value);
            if (!bytes) return Bad(w, error, "binary data as hex:01,a0,ff (two hex digits a byte, at most 4096)");
            return Action{0, "", "registry " + key + " " + name + " = " + HexBytes(*bytes), [key, name, b = *bytes](ActionContext& c) {
                              c.board.system().registry().SetBinary(Wide(key), Wide(name), b);
                              return std::string();
                          }};
        }
        // Without this test 0x10 would quietly be stored as a string, since ParseDecimal takes
        // decimal digits only. It has to come before the string case below, which accepts whatever
        // is left.
        if (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0)
            return Bad(w, error, "a whole number 0-4294967295, hex:<bytes> or a quoted text as the value (write numbers in decimal)");
        return Action{0, "", "registry " + key + " " + name + " = \"" + value + "\"", [key, name, value](ActionContext& c) {
                          c.board.system().registry().SetString(Wide(key), Wide(name), Wide(value));
                          return std::string();
                      }};
    }
    if (x == "delete" && w.size() == 4) {
        const std::string key = w[2], name = w[3];
        return Action{0, "", "registry " + key + " " + name + " deleted", [key, name](ActionContext& c) {
                          // A missing value does not stop the run; the action only reports it.
                          return c.board.system().registry().RemoveValue(Wide(key), Wide(name)) ? std::string()
                                                                                                  : std::string("no such value");
                      }};
    }
    return Bad(w, error, "set \"key\" \"name\" value, or delete \"key\" \"name\"");
}

// bus <name> fail <n>% [seed <s>] | fail <n> | dead [<duration>] | ok
std::optional<Action> MakeBus(const Words& w, std::string& error, BootSettings&, bool, Later& later) {
    const std::string name = w.size() > 1 ? Lower(w[1]) : "";
    const auto bus = BusIndex(name);
    if (!bus) return Bad(w, error, "a bus (i2c, hdq, twl, adc, gpio) and fail <n>%, fail <n>, dead [<duration>] or ok");
    const std::string form = w.size() > 2 ? Lower(w[2]) : "";
    const std::string arg = w.size() > 3 ? w[3] : "";
    // Wraps a deed on one bus. It keeps the bus's index and looks the monitor up when the action
    // is applied, as there is no board yet while a script is parsed.
    auto on = [b = *bus](std::function<void(sim::board::BusMonitor&)> f) {
        return Board([b, f = std::move(f)](Handheld& h) { f(h.bus(BoardBusOf(b))); });
    };
    const std::string what = "bus " + name + ": ";
    // The trailing '%' alone tells a rate from a count: "fail 5%" goes here and "fail 5" to the
    // next branch. arg.back() needs the emptiness test before it.
    if (form == "fail" && !arg.empty() && arg.back() == '%') {
        auto pct = ParseDecimal(arg.substr(0, arg.size() - 1));
        if (!pct || *pct < 0 || *pct > 100) {
            error = "'bus " + name + " fail' takes a rate in percent (0-100%), not " + Describe(arg);
            return std::nullopt;
        }
        uint64_t seed = 1;
        // With a seed the line has exactly six words, as in "bus i2c fail 5% seed 7", where w[5]
        // is the 7. The rate is passed on as a share, here 0.05.
        if (w.size() > 4) {
            auto s = ParseDecimal(w.size() > 5 ? w[5] : "");
            if (w.size() != 6 || Lower(w[4]) != "seed" || !s || *s < 0 || *s != std::floor(*s)) {
                error = "after the rate only 'seed <whole number>' may follow";
                return std::nullopt;
            }
            seed = static_cast<uint64_t>(*s);
        }
        return Action{0, "", what + arg + " of the transactions fail (seed " + std::to_string(seed) + ")",
                      on([p = *pct / 100.0, seed](sim::board::BusMonitor& m) { m.faults().FailAtRate(p, seed); })};
    }
    if (form == "fail") {
        auto n = ParseDecimal(arg);
        // A count must be whole and at least 1, and the upper limit of 1e9 keeps it inside the
        // 32-bit type FailNext is given.
        if (w.size() != 4 || !n || *n < 1 || *n > 1e9 || *n != std::floor(*n)) {
            error = "'bus " + name + " fail' takes a rate such as 5% or a count of transactions (1-1000000000)" +
                    (arg.empty() ? "" : ", not " + Describe(arg));
            return std::nullopt;
        }
        return Action{0, "", what + "the next " + arg + " transaction(s) fail",
                      on([n = static_cast<uint32_t>(*n)](sim::board::BusMonitor& m) { m.faults().FailNext(n); })};
    }
    if (form == "dead") {
        if (w.size() > 4) {
            error = "'bus " + name + " dead' takes at most a duration";
            return std::nullopt;
        }
        std::string why;
        if (!arg.empty()) {
            auto d = ParseDurationMs(arg, &why);
            if (!d || *d == 0) {
                error = Describe(arg) + " is not a duration" + (why.empty() ? "" : " (" + why + ")");
                return std::nullopt;
            }
            // A timed outage is two actions: the one returned takes the bus away, and this one
            // brings it back. The time stored here is only the offset from the line, as this
            // function does not know the line's time; Parser::Lines adds it, while ParseAction
            // hands the offset to its caller.
            later.emplace_back(*d, Action{0, "", what + "back after " + arg,
                                          on([](sim::board::BusMonitor& m) { m.SetPresent(true); })});
        }
        return Action{0, "", what + "every transaction fails" + (arg.empty() ? "" : " for " + arg),
                      on([](sim::board::BusMonitor& m) { m.SetPresent(false); })};
    }
    if (form == "ok" && w.size() == 3)
        return Action{0, "", what + "faults cleared", on([](sim::board::BusMonitor& m) { m.ClearFaults(); })};
    error = "'bus " + name + "' takes fail <n>% [seed <s>], fail <n>, dead [<duration>] or ok" +
            (form.empty() ? "" : ", not " + Describe(w[2]));
    return std::nullopt;
}

// zones <mask>: the driver's debug zones, which it reads when it starts.
std::optional<Action> MakeZones(const Words& w, std::string& error, BootSettings& boot, bool, Later&) {
    if (TooMany(w, 1, error)) return std::nullopt;
    const std::string z = w.size() > 1 ? Lower(w[1]) : "";
    // The size test asks for at least one digit after "0x". The word is already lower case, so 0X
    // works too.
    const bool hex = z.size() > 2 && z[0] == '0' && z[1] == 'x';
    const std::string digits = hex ? z.substr(2) : z;
    const bool ok = !digits.empty() && digits.size() <= 8 &&
                    std::all_of(digits.begin(), digits.end(), [hex](unsigned char c) { return hex ? std::isxdigit(c) : std::isdigit(c); });
    if (!ok || (!hex && std::stoull(digits) > 0xFFFFFFFFull)) return Bad(w, error, "a zone mask such as 0x103 or 259");
    // The mask goes into the boot settings, and Finish copies it to the scenario. The action
    // returned below does nothing when applied and only gives the timeline its text. 0x103 and 259
    // set the same mask.
    boot.debugZones = static_cast<uint32_t>(std::stoull(digits, nullptr, hex ? 16 : 10));
    char text[64];
    std::snprintf(text, sizeof text, "the driver's debug zones 0x%X (from its start)", *boot.debugZones);
    return Action{0, "", text, [](ActionContext&) { return std::string(); }};
}

// Packs the script's words into the request's input bytes while parsing, so mistakes are reported
// with the line. The closure then only sends the bytes and words the answer.
std::optional<Action> MakeRequest(const Words& w, std::string& error, BootSettings&, bool, Later&) {
    const std::string x = w.size() > 1 ? Lower(w[1]) : "";
    auto bad = [&](const std::string& expected) { return Bad(w, error, expected); };
    Action a;
    auto it = Requests().find(x);
    if (it == Requests().end()) {
        std::string names;
        for (const auto& [n, form] : Requests()) names += (names.empty() ? "" : ", ") + n;
        return bad("a request name (" + names + ")");
    }
    const RequestForm form = it->second;
    const size_t want = std::strlen(form.args);
    // Only a known name gets this far, so there are at least two words and the unsigned
    // subtraction cannot wrap.
    if (w.size() - 2 != want) {
        error = "request " + x + " takes " + std::to_string(want) + " argument(s)";
        return std::nullopt;
    }
    std::vector<uint8_t> in;
    std::vector<uint8_t> outInit;
    for (size_t i = 0; i < want; ++i) {
        const std::string& word = w[2 + i];
        const char kind = form.args[i];
        // Appends the low `bytes` bytes of a value, lowest first: 300 as a 16-bit word becomes 2C
        // 01. Several arguments follow each other without padding.
        auto put = [&](uint64_t value, size_t bytes) {
            for (size_t b = 0; b < bytes; ++b) in.push_back(static_cast<uint8_t>(value >> (8 * b)));
        };
        if (kind == 's') {
            // The text's characters become the whole input, with no terminator added, and replace
            // anything packed before. A text argument therefore has to be a request's only one.
            in.assign(word.begin(), word.end());
            continue;
        }
        if (kind == 't') {
            const bool back = !word.empty() && word[0] == '-';
            auto d = ParseDurationMs(!word.empty() && (word[0] == '-' || word[0] == '+') ? word.substr(1) : word);
            if (!d) return bad("a signed duration");
            // The size of the step goes in as an eight-byte count of 100 ns units, and its
            // direction as the first byte of the prefilled output buffer, 1 for forward and 0 for
            // back. "-30m" gives 18000000000 in the input and 0 in the output.
            put(*d * 10000, 8);
            outInit = {static_cast<uint8_t>(back ? 0 : 1), 0, 0, 0};
            continue;
        }
        auto n = ParseDecimal(word);
        const double max = kind == 'w' ? 65535.0 : 4294967295.0;
        // The range is tested before the casts, which would be undefined for a negative or too
        // large double. The comparison with the cast value then refuses fractions.
        if (!n || *n < 0 || *n > max || *n != static_cast<double>(static_cast<uint64_t>(*n))) {
            error = "request " + x + ": " + Describe(word) + " is not a whole number 0-" +
                    std::to_string(static_cast<uint64_t>(max));
            return std::nullopt;
        }
        // Only the second argument takes this way; the selector before it is packed into the input
        // as four bytes. A value of 500 becomes the two output bytes F4 01.
        if (x == "gauging-param" && i == 1) {
            // The new value travels in the output buffer.
            outInit = {static_cast<uint8_t>(*n), static_cast<uint8_t>(static_cast<uint32_t>(*n) >> 8)};
            continue;
        }
        put(static_cast<uint64_t>(*n), kind == 'w' ? 2 : 4);
    }
    // This request takes no words but still sends an input: the 32-bit value 1, lowest byte first.
    if (x == "status-update") in = {1, 0, 0, 0};
    else if (x == "levels" || x.rfind("get-", 0) == 0) in.clear();
    std::string text = "request " + x;
    for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
    a = {0, "", text, [form, in, outInit](ActionContext& c) {
             // A prefilled output buffer decides its own size, which overrides the size in the
             // table. For gauging-param that gives two bytes where the table says 0.
             const size_t outSize = outInit.empty() ? form.outSize : outInit.size();
             RequestAnswer answer = c.session.Request(form.code, in, outSize, outInit);
             if (!answer.ok) return "refused, error " + std::to_string(answer.error);
             std::string note = "answered";
             // Answers of up to eight bytes are shown in hex, such as "answered: 32 0A"; longer
             // ones only by their size, to keep the timeline line short.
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
    return a;
}

}  // namespace

const std::vector<ActionRow>& ActionTable() {
    using sim::board::Handheld;
    // Built on the first call and constant afterwards. A row's `make` turns the words into an
    // action. Its last member, where given, is the test for the driver having noticed, and it is
    // copied to actions that set none themselves. The help text lists the rows in this order.
    static const std::vector<ActionRow> table = [] {
        std::vector<ActionRow> t = {
            {"adapter", "on|off", "the wall adapter",
             Choices({{"on", "wall adapter plugged in", [](Handheld& h) { h.PlugAdapter(); }},
                      {"off", "wall adapter unplugged", [](Handheld& h) { h.UnplugAdapter(); }}},
                     "on or off"),
             LineSeen},
            {"usb", "pc|charger|host|cable|off",
             "a PC, a USB charger (no host), a device on the host port, a host cable alone, nothing",
             Choices({{"pc", "USB cable to a PC connected", [](Handheld& h) { h.ConnectPc(); }},
                      {"charger", "USB charger connected (data lines shorted, no host)", [](Handheld& h) { h.ConnectUsbCharger(); }},
                      {"host", "USB device attached to the host port", [](Handheld& h) { h.AttachHostDevice(); }},
                      {"cable", "host cable (no device) plugged in", [](Handheld& h) { h.AttachHostCable(); }},
                      {"off", "USB cable disconnected", [](Handheld& h) { h.DisconnectUsb(); }}},
                     "pc, charger, host, cable or off"),
             LineSeen},
            {"usbbus", "suspend|resume", "the PC suspends or resumes the USB bus",
             Choices({{"suspend", "PC suspends the USB bus", [](Handheld& h) { h.SuspendUsbBus(); }},
                      {"resume", "PC resumes the USB bus", [](Handheld& h) { h.ResumeUsbBus(); }}},
                     "suspend or resume"),
             LineSeen},
            {"load", "idle|busy|<mA>", "the system load (0-3000 mA)", MakeLoad,
             [](const Reading& r) { return r.statusRead && std::fabs(r.driverMa() - r.packMa) < 50; }},
            {"soc", "<percent>", "the pack's charge (0-100); the first one is the charge at boot", MakeSoc},
            {"temp", "<degC>", "the pack's temperature (-40..100)", MakeTemp,
             [](const Reading& r) { return r.statusRead && std::fabs(r.driverC() - r.packC) < 1.0; }},
            {"door", "open|close", "the battery door",
             Choices({{"open", "battery door opened", [](Handheld& h) { h.OpenDoor(); }},
                      {"close", "battery door closed", [](Handheld& h) { h.CloseDoor(); }}},
                     "open or close")},
            {"pack", "remove|insert", "the pack",
             [](const Words& w, std::string& error, BootSettings& b, bool f, Later& l) {
                 auto a = Choices({{"remove", "pack removed", [](Handheld& h) { h.RemovePack(); }},
                                   {"insert", "pack inserted", [](Handheld& h) { h.InsertPack(); }}},
                                  "remove or insert")(w, error, b, f, l);
                 // The test depends on the argument, so it is set on the action and not on the
                 // row, and the parser leaves a test that is already there alone. An action exists
                 // only if w[1] was one of the two words, so reading it here is in bounds.
                 if (a) a->seen = [insert = Lower(w[1]) == "insert"](const Reading& r) { return r.batteryReported() == insert; };
                 return a;
             }},
            {"gauge", "detach|attach", "the fuel gauge off or back on the HDQ bus",
             Choices({{"detach", "gauge detached from the HDQ bus", [](Handheld& h) { h.DetachGauge(); }},
                      {"attach", "gauge attached to the HDQ bus", [](Handheld& h) { h.AttachGauge(); }}},
                     "detach or attach")},
            {"lowbatt", "on|off|auto", "the low-battery comparator forced low, forced fine, or following the pack",
             Choices({{"on", "low-battery comparator forced low", [](Handheld& h) { h.ForceLowBattery(true); }},
                      {"off", "low-battery comparator forced fine", [](Handheld& h) { h.ForceLowBattery(false); }},
                      {"auto", "low-battery comparator follows the pack", [](Handheld& h) { h.ForceLowBattery(std::nullopt); }}},
                     "on, off or auto")},
            {"fault", "<name> on|off | clear",
             "a charger fault: thermal, in-ov, in-weak, in-uvlo, usb-ov, usb-weak, usb-uvlo, batt-ov, batt-absent, "
             "cold-hot, cool, warm; clear: every injected fault cleared",
             MakeFault},
            {"bus", "<bus> fail <n>% [seed <s>] | fail <n> | dead [<duration>] | ok",
             "faults on a bus (i2c, hdq, twl, adc, gpio): a rate of failed transactions (seeded, 1 by default), the "
             "next n failing, every one failing (for a duration, then back), or none",
             MakeBus},
            {"power", "button", "the user's power button (wakes a suspended handheld)",
             Choices({{"button", "power button pressed", [](Handheld& h) { h.system().power().Wake(); }}}, "button")},
            {"handheld", "suspend|wake", "the user suspends the handheld, or wakes it",
             Choices({{"suspend", "the user suspends the handheld", [](Handheld& h) { h.system().power().Suspend(); }},
                      {"wake", "the handheld is woken (power button)", [](Handheld& h) { h.system().power().Wake(); }}},
                     "suspend or wake")},
            {"enterkey", "on|off", "the platform asks for an Enter key before a suspend",
             Choices({{"on", "platform asks for an Enter key before a suspend",
                       [](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(1); }},
                      {"off", "no Enter key before a suspend", [](Handheld& h) { h.memory().SetPressEnterBeforeSuspend(0); }}},
                     "on or off")},
            {"boot", "done", "the platform reports boot completion",
             Choices({{"done", "the platform reports boot completion",
                       [](Handheld& h) { h.memory().SetBootStatus(h.memory().BootStatus() | sim::board::kBootStatusBootDone); }}},
                     "done")},
            {"clock", "step <+/-duration>", "the user sets the clock forward or back (SetSystemTime: the driver is told)",
             MakeClockStep},
            {"rtc", "step <+/-duration>", "the real-time clock jumps on its own", MakeClockStep},
            {"registry", "set \"<key>\" \"<name>\" <number>|hex:<bytes>|\"<text>\" | delete \"<key>\" \"<name>\"",
             "a registry value (DWORD, REG_BINARY as hex:01,a0,ff, or string), or its removal", MakeRegistry},
            {"zones", "<mask>",
             "the driver's debug zones (0x1 errors, 0x2 information, 0x4 gauge and backup values, 0x100 history "
             "service, 0x200 LED changes), read when it starts: at time 0; --zones on the command line wins",
             MakeZones},
            {"request", "<name> [args]", "", MakeRequest},
        };
        std::string requests;
        for (const auto& [n, form] : Requests()) {
            requests += (requests.empty() ? "" : ", ") + n;
            // Turns the argument letters into help text, so "dw" shows as " <n> <n>" after the
            // request's name.
            for (const char* k = form.args; *k; ++k) requests += *k == 's' ? " \"<text>\"" : *k == 't' ? " <+/-duration>" : " <n>";
        }
        // `help` is a bare pointer, so the string it points into must outlive the table; being
        // static it does.
        static const std::string requestHelp = "a request to BAT1:, its answer in the timeline: " + requests;
        // Fills the last row, so "request" must stay at the end of the list above.
        t.back().help = requestHelp.c_str();
        return t;
    }();
    return table;
}

namespace {
// ---- Expectation subjects ----------------------------------------------------------------

std::string FormatNumber(double v) {
    char buf[32];
    // Whole numbers print without decimals and others with two: 50 gives "50" and 12.5 gives
    // "12.50". MakeSubjects also uses this to turn a flag's name into the number text that
    // CheckValue then parses.
    if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
    else std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string Narrow(const std::u16string& s) {
    std::string n;
    // The way back from Wide for ASCII. Any other unit becomes '?', so the text keeps its length
    // in units.
    for (char16_t c : s) n.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return n;
}

// A subject's reader answers with one of three kinds of value: a number, a text, or nothing with a
// reason. Condition::Explain decides by the kind how to compare.
Value Num(double v) {
    Value out;
    out.isNumber = true;
    out.number = v;
    return out;
}
Value Name(std::string v) {
    Value out;
    out.text = std::move(v);
    return out;
}
// `what` is not compared with anything; it is the reason shown in place of a value. Explain then
// decides by the operator and the subject's kind alone.
Value Missing(std::string what) {
    Value out;
    out.missing = true;
    out.text = std::move(what);
    return out;
}

// The battery flags by the names the timeline gives them.
const std::map<std::string, double>& FlagNames() {
    // "no battery" with a blank can be written only in quotes, as it would otherwise be two words.
    // NamedFlag builds its table from the same values, so a flag added here also counts as in
    // range there.
    static const std::map<std::string, double> names = {
        {"high", BATTERY_FLAG_HIGH},         {"low", BATTERY_FLAG_LOW},
        {"critical", BATTERY_FLAG_CRITICAL}, {"charging", BATTERY_FLAG_CHARGING},
        {"no-battery", BATTERY_FLAG_NO_BATTERY}, {"no battery", BATTERY_FLAG_NO_BATTERY},
        {"unknown", BATTERY_FLAG_UNKNOWN},
    };
    return names;
}

using Status = SYSTEM_POWER_STATUS_EX2;
// `flag` marks the fields whose value may be given by name as well as by number.
struct FieldRow {
    const char* name;
    double (*get)(const Status&);
    bool flag;
};
// A row's position is stored as SubjectRow::statusField and used as an index by Condition::Holds.
// The int32_t casts turn fields that can be negative back into signed numbers: the bits FFFFFF9C
// read as -100 and not as 4294967196.
const FieldRow kFields[] = {
    {"ACLineStatus", [](const Status& s) { return double(s.ACLineStatus); }, false},
    {"BatteryFlag", [](const Status& s) { return double(s.BatteryFlag); }, true},
    {"BatteryLifePercent", [](const Status& s) { return double(s.BatteryLifePercent); }, false},
    {"BatteryLifeTime", [](const Status& s) { return double(s.BatteryLifeTime); }, false},
    {"BatteryFullLifeTime", [](const Status& s) { return double(s.BatteryFullLifeTime); }, false},
    {"BackupBatteryFlag", [](const Status& s) { return double(s.BackupBatteryFlag); }, true},
    {"BackupBatteryLifePercent", [](const Status& s) { return double(s.BackupBatteryLifePercent); }, false},
    {"BackupBatteryLifeTime", [](const Status& s) { return double(s.BackupBatteryLifeTime); }, false},
    {"BackupBatteryFullLifeTime", [](const Status& s) { return double(s.BackupBatteryFullLifeTime); }, false},
    {"BatteryVoltage", [](const Status& s) { return double(s.BatteryVoltage); }, false},
    {"BatteryCurrent", [](const Status& s) { return double(static_cast<int32_t>(s.BatteryCurrent)); }, false},
    {"BatteryAverageCurrent", [](const Status& s) { return double(static_cast<int32_t>(s.BatteryAverageCurrent)); }, false},
    {"BatteryAverageInterval", [](const Status& s) { return double(s.BatteryAverageInterval); }, false},
    {"BatterymAHourConsumed", [](const Status& s) { return double(static_cast<int32_t>(s.BatterymAHourConsumed)); }, false},
    {"BatteryTemperature", [](const Status& s) { return double(static_cast<int32_t>(s.BatteryTemperature)); }, false},
    {"BackupBatteryVoltage", [](const Status& s) { return double(s.BackupBatteryVoltage); }, false},
    {"BatteryChemistry", [](const Status& s) { return double(s.BatteryChemistry); }, false},
};

// The argument check for subjects that take none, so `name` and `number` can call a parse function
// without testing for one.
bool NoArgs(Condition&, std::string&) { return true; }

// Values a condition compares with, checked against its subject's kind.
bool CheckValue(Condition& c, std::string& error) {
    // Texts take only contains and lacks, names also == and !=, and numbers only the six
    // comparisons. For numbers it also stores the parsed value in c.number, which makes Explain
    // and the short path in Holds compare by size and not as text.
    const auto kind = c.row->kind;
    const bool textOp = c.op == Op::Contains || c.op == Op::Lacks;
    if (kind == SubjectRow::Text && !textOp) {
        error = "'expect " + c.subject + "' takes contains or lacks";
        return false;
    }
    if (kind == SubjectRow::Name && !textOp && c.op != Op::Eq && c.op != Op::Ne) {
        error = "'expect " + c.subject + "' compares a name: use ==, !=, contains or lacks";
        return false;
    }
    if (kind == SubjectRow::Number) {
        if (textOp) {
            error = "'expect " + c.subject + "' compares a number: use ==, !=, <, <=, > or >=";
            return false;
        }
        c.number = ParseDecimal(c.value);
        if (!c.number) {
            error = Describe(c.value) + " is not a number (write it in decimal)";
            return false;
        }
    }
    return true;
}

std::vector<SubjectRow> MakeSubjects() {
    std::vector<SubjectRow> t;
    for (const FieldRow& f : kFields) {
        t.push_back({f.name, "", "", SubjectRow::Number,
                     [flag = f.flag](Condition& c, std::string& error) {
                         // A flag's name is replaced by its number before the general check runs,
                         // so from there on a named flag and a written number are the same thing.
                         if (flag && !ParseDecimal(c.value)) {
                             auto it = FlagNames().find(Lower(c.value));
                             if (it == FlagNames().end()) {
                                 error = Describe(c.value) +
                                         " is not a flag (a number, or high, low, critical, charging, no-battery, unknown)";
                                 return false;
                             }
                             c.value = FormatNumber(it->second);
                         }
                         return CheckValue(c, error);
                     },
                     [get = f.get, name = f.name](const Condition&, const Reading& r, Probe&) {
                         // Before the driver has given a status the field is missing, and no
                         // comparison with it holds, not even !=.
                         if (!r.statusRead) return Missing("no status from the driver");
                         Value v = Num(get(r.status));
                         // Makes Explain show the number through FieldSeen with the field's name,
                         // where other numbers go through FormatNumber.
                         v.shownField = name;
                         return v;
                     }});
        // The subtraction gives the index only because `f` is a reference into kFields; a copy in
        // the loop would break it.
        t.back().statusField = static_cast<int>(&f - kFields);
    }
    // This helper and `number` below build rows that check the arguments first and then the
    // operator and value. The && stops at the first failure, so the message about the argument is
    // the one reported.
    auto name = [](const char* n, const char* args, const char* help, auto read,
                   std::function<bool(Condition&, std::string&)> parse = NoArgs) {
        return SubjectRow{n, args, help, SubjectRow::Name,
                          [parse](Condition& c, std::string& e) { return parse(c, e) && CheckValue(c, e); }, read};
    };
    auto number = [](const char* n, const char* args, const char* help, auto read,
                     std::function<bool(Condition&, std::string&)> parse = NoArgs) {
        return SubjectRow{n, args, help, SubjectRow::Number,
                          [parse](Condition& c, std::string& e) { return parse(c, e) && CheckValue(c, e); }, read};
    };
    t.push_back(name("charger", "",
                     "no-source, adapter-ready, usb-ready, adapter-off, usb-off, charging-adapter, charging-usb, done, fault",
                     [](const Condition&, const Reading& r, Probe&) { return Name(ChargerStateName(r.charger)); }));
    t.push_back(name("source", "", "none, or adapter, pc, pc-suspended, usb-charger, host-cable, host-device joined with '+'",
                     [](const Condition&, const Reading& r, Probe&) { return Name(r.source); }));
    t.push_back(name("fault", "", "the charger's fault conditions joined with '+' (none when there is none)",
                     [](const Condition&, const Reading& r, Probe&) { return Name(r.fault.empty() ? "none" : r.fault); }));
    t.push_back(name("led", "<n>", "off, on, blink or unset (LED 1 green, 4 red)",
                     [](const Condition& c, const Reading& r, Probe&) {
                         // The conversion and the index rely on the parse function below, which
                         // lets only whole numbers from 0 to 4 through.
                         return Name(LedText(r.leds[static_cast<size_t>(std::stoi(c.args[0]))]));
                     },
                     [](Condition& c, std::string& error) {
                         auto n = ParseDecimal(c.args[0]);
                         if (!n || *n < 0 || *n > 4 || *n != static_cast<int>(*n)) {
                             error = "'expect led' takes an LED number 0-4, not " + Describe(c.args[0]);
                             return false;
                         }
                         return true;
                     }));
    // MakeCondition takes this many words into c.args before it reads the operator. The functions
    // above use c.args[0], so the count has to be set for them to be in bounds.
    t.back().argc = 1;
    t.push_back({"registry", "\"<key>\" \"<name>\"", "a DWORD (numbers), a string, or REG_BINARY as hex:01,a0,ff",
                 SubjectRow::Name,
                 [](Condition& c, std::string& error) {
                     // A value that is a number skips CheckValue, so a DWORD can also be compared
                     // with < or >. With contains or lacks the value stays a text even if it
                     // consists of digits.
                     if (c.op != Op::Contains && c.op != Op::Lacks) c.number = ParseDecimal(c.value);
                     if (c.number) return true;
                     if (Lower(c.value.substr(0, 4)) == "hex:") {
                         auto bytes = ParseHexBytes(c.value);
                         if (!bytes) {
                             error = Describe(c.value) + " is not binary data (hex:01,a0,ff: two hex digits a byte)";
                             return false;
                         }
                         // Brings the script's bytes into the form the reader produces, so that
                         // equal data gives equal text.
                         c.value = HexBytes(*bytes);
                     }
                     return CheckValue(c, error);
                 },
                 [](const Condition& c, const Reading&, Probe& p) {
                     auto& reg = p.board().system().registry();
                     auto value = reg.Get(Wide(c.args[0]), Wide(c.args[1]));
                     if (!value) return Missing("no such value");
                     if (value->type == REG_DWORD && value->data.size() == 4) {
                         DWORD d = 0;
                         std::memcpy(&d, value->data.data(), 4);
                         // Without a number in the condition the DWORD is given as decimal text,
                         // so it can be compared as a name or searched with contains.
                         return c.number ? Num(d) : Name(std::to_string(d));
                     }
                     if (value->type == REG_BINARY) return Name(HexBytes(value->data));
                     if (auto str = reg.GetString(Wide(c.args[0]), Wide(c.args[1]))) return Name(Narrow(*str));
                     return Missing("a value of type " + std::to_string(value->type));
                 }});
    t.back().argc = 2;
    // history: contains|lacks "<text>", count "<event>" <op> <n>, last <op> "<event>", "<event>" [within <d>]
    t.push_back({"history", "contains|lacks \"<text>\" | count \"<event>\" <op> <n> | last <op> \"<event>\" | \"<event>\"",
                 "the driver's battery history file: a record holding a text; how many records of an event; the "
                 "newest record's event; a record of an event written from the line's time on (until the reading, or "
                 "within a span)",
                 SubjectRow::Text, nullptr,
                 [](const Condition& c, const Reading&, Probe& p) -> Value {
                     // `variant` is the form MakeCondition recognised: 1 is count and 2 is last. A
                     // form with a mark is answered by Explain before it gets here, so the default
                     // case is a search for a text in the records.
                     switch (c.variant) {
                     case 1: {
                         const auto& events = p.historyEvents();
                         return Num(static_cast<double>(std::count(events.begin(), events.end(), c.args[0])));
                     }
                     case 2: {
                         const auto& events = p.historyEvents();
                         if (events.empty()) return Missing("no history record");
                         return Name(events.back());
                     }
                     default: break;
                     }
                     const auto& records = p.historyRecords();
                     if (records.empty()) return Missing("no history record");
                     const bool has = std::any_of(records.begin(), records.end(),
                                                  [&](const std::string& rec) { return rec.find(c.value) != std::string::npos; });
                     // Gives back the wanted text when some record holds it and an empty one
                     // otherwise, so the ordinary contains and lacks comparison in CompareText
                     // yields the right answer.
                     return Name(has ? c.value : "");
                 }});
    // Works like the text search in history: the reader echoes the wanted text or gives an empty
    // one. The search itself goes by c.needle, the index MakeCondition assigned, and not by the
    // text.
    t.push_back({"log", "contains|lacks \"<text>\"", "the driver's debug output since boot", SubjectRow::Text, NoArgs,
                 [](const Condition& c, const Reading&, Probe& p) { return Name(p.logSeen(c.needle) ? c.value : ""); }});
    t.push_back(number("bus", "i2c|hdq|twl|adc|gpio [per-hour]",
                       "transactions on that bus since boot; per-hour: in the hour up to the reading (whole minutes; "
                       "since boot in the first hour)",
                       [](const Condition& c, const Reading&, Probe& p) {
                           // BusIndex was tried on this very word while parsing, so there is a
                           // value to take. The parse function stores the name in lower case for
                           // that reason.
                           const int bus = *BusIndex(c.args[0]);
                           if (c.variant == 1) return Num(static_cast<double>(p.busLastHour(bus)));
                           return Num(static_cast<double>(p.board().bus(BoardBusOf(bus)).Total()));
                       },
                       [](Condition& c, std::string& error) {
                           c.args[0] = Lower(c.args[0]);
                           if (!BusIndex(c.args[0])) {
                               error = "'expect bus' takes i2c, hdq, twl, adc or gpio, not " + Describe(c.args[0]);
                               return false;
                           }
                           return true;
                       }));
    t.back().argc = 1;
    t.push_back(number("rate-findings", "", "gauge commands read faster than the gauge allows",
                       [](const Condition&, const Reading&, Probe& p) { return Num(double(p.board().gauge().RateViolations())); }));
    t.push_back(number("suspended", "", "1 while the handheld sleeps",
                       [](const Condition&, const Reading& r, Probe&) { return Num(r.suspended ? 1 : 0); }));
    t.push_back(number("suspends", "", "suspends so far",
                       [](const Condition&, const Reading&, Probe& p) { return Num(double(p.suspends())); }));
    t.push_back(number("critical-suspends", "", "critical suspends so far",
                       [](const Condition&, const Reading&, Probe& p) { return Num(double(p.criticalSuspends())); }));
    t.push_back(number("power-lost", "", "1 while the handheld is off after a brown-out",
                       [](const Condition&, const Reading& r, Probe&) { return Num(r.powerLost ? 1 : 0); }));
    t.push_back(number("power-losses", "", "brown-outs so far",
                       [](const Condition&, const Reading&, Probe& p) { return Num(double(p.powerLosses())); }));
    t.push_back(number("host-5v", "", "1 while the host port's 5 V supply is on",
                       [](const Condition&, const Reading&, Probe& p) { return Num(p.board().HostSupplyOn() ? 1 : 0); }));
    t.push_back(number("pack-present", "", "the board's own truth: the pack in its bay",
                       [](const Condition&, const Reading& r, Probe&) { return Num(r.packPresent ? 1 : 0); }));
    // Rounded to a tenth so that == is usable on a simulated charge: 49.96 reads as 50. The
    // voltage and current below are rounded to whole units.
    t.push_back(number("pack-soc", "", "the pack's state of charge, percent",
                       [](const Condition&, const Reading& r, Probe&) { return Num(std::round(r.packSoc * 10) / 10); }));
    t.push_back(number("pack-mv", "", "the pack's voltage",
                       [](const Condition&, const Reading& r, Probe&) { return Num(std::round(r.packMv)); }));
    t.push_back(number("pack-ma", "", "the pack's current (+ into the pack)",
                       [](const Condition&, const Reading& r, Probe&) { return Num(std::round(r.packMa)); }));
    return t;
}

// Equality is exact, so a subject with a drifting value should round before it gets here. The text
// operators hold nothing for numbers.
bool CompareNumber(double seen, Op op, double want) {
    switch (op) {
    case Op::Eq: return seen == want;
    case Op::Ne: return seen != want;
    case Op::Lt: return seen < want;
    case Op::Le: return seen <= want;
    case Op::Gt: return seen > want;
    case Op::Ge: return seen >= want;
    default: return false;
    }
}

// The ordering operators hold nothing for texts. A registry value that turns out to be a string
// therefore fails a condition written with < or >.
bool CompareText(const std::string& seen, Op op, const std::string& want) {
    switch (op) {
    case Op::Eq: return seen == want;
    case Op::Ne: return seen != want;
    case Op::Contains: return seen.find(want) != std::string::npos;
    case Op::Lacks: return seen.find(want) == std::string::npos;
    default: return false;
    }
}

// Whether a BatteryFlag is one of the values FlagNames names. Looked at on every
// reading, so the names' values are laid out once as a table by flag value (a value
// that is no whole number from 0 to 255 could never equal a flag).
bool NamedFlag(BYTE flag) {
    static const std::array<bool, 256> named = [] {
        std::array<bool, 256> t{};
        for (const auto& [name, value] : FlagNames())
            if (value >= 0 && value <= 255 && value == std::floor(value)) t[static_cast<size_t>(value)] = true;
        return t;
    }();
    return named[flag];
}

// Besides the normal values both ACLineStatus and BatteryLifePercent may be 255, which Windows
// uses for "unknown".
inline bool StatusInRange(const Status& s) {
    const bool ac = s.ACLineStatus <= 1 || s.ACLineStatus == 255;
    const bool flag = NamedFlag(s.BatteryFlag);
    const bool pct = s.BatteryLifePercent <= 100 || s.BatteryLifePercent == 255;
    return ac && flag && pct;
}

// Conditions keep pointers to these entries, and a deque leaves existing elements in place when
// one is added at the end. A vector could move them and leave those pointers dangling.
std::deque<NamedCheck>& NamedCheckTable() {
    static std::deque<NamedCheck> table = {
        {"status-in-range",
         "what the driver publishes stays in range: ACLineStatus 0, 1 or 255; BatteryFlag one of its values; "
         "BatteryLifePercent 0-100 or 255",
         [](const Reading& r, Probe&) {
             // No status yet counts as passed here, unlike a condition on a status field, which
             // fails until there is one. The shorter test below gives the same verdict without
             // building any text, and the two must stay in step.
             if (!r.statusRead) return std::make_pair(true, std::string("no status yet"));
             const auto& s = r.status;
             return std::make_pair(StatusInRange(s), "ACLineStatus " + std::to_string(s.ACLineStatus) + ", BatteryFlag " +
                                                         std::to_string(s.BatteryFlag) + ", BatteryLifePercent " +
                                                         std::to_string(s.BatteryLifePercent));
         },
         [](const Reading& r, Probe&) { return !r.statusRead || StatusInRange(r.status); },
         true},
    };
    return table;
}

}  // namespace

// Conditions point into this table, so it is constant after it has been built.
const std::vector<SubjectRow>& SubjectTable() {
    static const std::vector<SubjectRow> table = MakeSubjects();
    return table;
}

const std::deque<NamedCheck>& NamedChecks() { return NamedCheckTable(); }
// Must run before a script that names the check is parsed. The parser lowers the script's word but
// not the entry's name, so a name with capitals would not be found; of two entries with one name
// the earlier is used.
void AddNamedCheck(NamedCheck check) { NamedCheckTable().push_back(std::move(check)); }

bool Condition::Holds(const Reading& r, Probe& p, std::string* seen, uint64_t mark) const {
    // Asked on every reading without words: a named check's own test, and a status
    // field's number compared as the general path would (no status yet holds no
    // comparison of a number), each without building a Value.
    if (!seen) {
        // These shortcuts must give the verdict Explain would give, so a change to the rules in
        // one place needs the same change in the other.
        if (named && named->holds) return named->holds(r, p);
        if (row && row->statusField >= 0 && number && !sinceMark)
            return r.statusRead && CompareNumber(kFields[row->statusField].get(r.status), op, *number);
    }
    return Explain(r, p, seen, mark);
}

// Tries the forms in a fixed order: a named check, a history record since the mark, then a
// subject's value against the operator. `row` is read without a test because a condition without a
// named check was given its row by MakeCondition.
bool Condition::Explain(const Reading& r, Probe& p, std::string* seen, uint64_t mark) const {
    if (named) {
        if (!seen && named->holds) return named->holds(r, p);
        auto [ok, what] = named->check(r, p);
        if (seen) *seen = std::move(what);
        return ok;
    }
    if (sinceMark) {
        // A record of the event written since the line's time (the mark taken then).
        const auto since = p.historyEventsSince(mark);
        // The event must match as a whole, unlike `history contains`, which finds a piece of a
        // record.
        const bool has = std::find(since.begin(), since.end(), value) != since.end();
        if (seen) *seen = std::to_string(since.size()) + " record(s) since the line's time" + (has ? ", one of them it" : ", none of them it");
        return has;
    }
    const Value v = row->read(*this, r, p);
    if (v.missing) {
        // No registry value or history record differs from any; a status not yet
        // published holds nothing.
        if (seen) *seen = v.text;
        return (op == Op::Ne || op == Op::Lacks) && row->kind != SubjectRow::Number;
    }
    bool ok;
    // By size only when both sides are numbers, otherwise as text. A registry string "05" is thus
    // not equal to a script's 5, while a DWORD 5 is.
    if (v.isNumber && number) ok = CompareNumber(v.number, op, *number);
    else ok = CompareText(v.isNumber ? FormatNumber(v.number) : v.text, op, value);
    if (seen) {
        // For these searches the value is only an echo of the wanted text or empty, so the message
        // says whether it was found and does not repeat it.
        if (row->kind == SubjectRow::Text && !v.isNumber && (subject == "log" || variant == 0)) {
            const bool has = !v.text.empty();
            *seen = subject == "log" ? (has ? "a line with it" : "no line with it") : has ? "it is there" : "it is not there";
            // The hint is given only when a wanted line was not found and at least one of these
            // zone bits is off, since then the line may simply not have been printed.
            if (subject == "log" && !has && op == Op::Contains && (p.debugZones() & 0x307) != 0x307) {
                char hint[200];
                std::snprintf(hint, sizeof hint,
                              " (debug zones 0x%X are on: a line of a zone that is off is not printed; '0 zones 0x307' "
                              "turns them all on)",
                              p.debugZones());
                *seen += hint;
            }
        } else {
            *seen = v.shownField         ? FieldSeen(v.shownField, v.number)
                    : !v.shown.empty() ? v.shown
                    : v.isNumber       ? FormatNumber(v.number)
                                       : v.text;
        }
    }
    return ok;
}

namespace {
// ---- The parser ----------------------------------------------------------------------------

std::optional<Op> ParseOp(const std::string& s) {
    static const std::map<std::string, Op> ops = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                  {"<=", Op::Le}, {">", Op::Gt},  {">=", Op::Ge},
                                                  {"contains", Op::Contains}, {"lacks", Op::Lacks}};
    auto it = ops.find(Lower(s));
    if (it == ops.end()) return std::nullopt;
    return it->second;
}

std::string SubjectList() {
    std::string names = "a status field such as BatteryLifePercent, or ";
    bool firstName = true;
    for (const auto& row : SubjectTable()) {
        // A capital first letter marks a status field. They are left out here, and one example
        // stands for them all.
        if (std::isupper(static_cast<unsigned char>(row.name[0]))) continue;
        names += (firstName ? "" : ", ") + std::string(row.name);
        firstName = false;
    }
    return names;
}

// "<subject> [args] <op> <value>" from w[i] on; `i` moves past it.
std::optional<Condition> MakeCondition(const Words& w, const std::vector<bool>& quoted, size_t& i, std::string& error,
                                       Scenario& s) {
    Condition c;
    if (i >= w.size()) {
        error = "'expect' needs what to look at, a comparison and a value";
        return std::nullopt;
    }
    // `i` is moved past each word as it is used, so after a success the caller finds it on the
    // first word behind the condition.
    const std::string subject = w[i++];
    auto row = std::find_if(SubjectTable().begin(), SubjectTable().end(), [&](const SubjectRow& r) {
        // Status fields match in any mix of cases. The other names are already lower case in the
        // table, so lowering the script's word is enough.
        return std::isupper(static_cast<unsigned char>(r.name[0])) ? Lower(r.name) == Lower(subject) : r.name == Lower(subject);
    });
    if (row == SubjectTable().end()) {
        error = "'expect' cannot look at " + Describe(subject) + " (" + SubjectList() + ")";
        return std::nullopt;
    }
    c.row = &*row;
    c.subject = row->name;
    auto need = [&](size_t words, const std::string& what) {
        // Asks whether that many words are left from `i` on, so the code after it can read them
        // without further tests.
        if (i + words <= w.size()) return true;
        error = "'expect " + c.subject + "' needs " + what;
        return false;
    };
    if (c.subject == "history") {
        const std::string form = i < w.size() ? Lower(w[i]) : "";
        // Comes before the keywords, so "count" in quotes is an event of that name and not the
        // count form. Only the mark form leaves the operator unwritten, so it is set here.
        if (i < w.size() && quoted[i]) {  // history "<event>": a record of it from the line's time on
            c.variant = 3;
            c.sinceMark = true;
            c.op = Op::Contains;
            c.value = w[i++];
            return c;
        }
        if (form == "count") {
            if (!need(4, "an event in quotes, a comparison and a number")) return std::nullopt;
            c.variant = 1;
            // The event goes into args and `i` moves to the operator, so the code below reads
            // operator and value for count, last and the text search alike.
            c.args = {w[i + 1]};
            i += 2;
        } else if (form == "last") {
            if (!need(3, "a comparison and an event in quotes")) return std::nullopt;
            c.variant = 2;
            ++i;
        } else if (form != "contains" && form != "lacks") {
            error = "'expect history' takes contains, lacks, count, last or an event in quotes" +
                    (form.empty() ? "" : ", not " + Describe(w[i]));
            return std::nullopt;
        }
        // For contains and lacks the form word is itself the operator, so `i` still points at it
        // here.
        if (!need(2, "a comparison and a value")) return std::nullopt;
        auto op = ParseOp(w[i]);
        if (!op) {
            error = Describe(w[i]) + " is no comparison (==, !=, <, <=, >, >=, contains, lacks)";
            return std::nullopt;
        }
        c.op = *op;
        c.value = w[i + 1];
        i += 2;
        const bool textOp = c.op == Op::Contains || c.op == Op::Lacks;
        if (c.variant == 0 && !textOp) {
            error = "'expect history' takes contains or lacks (or count, last, or an event in quotes)";
            return std::nullopt;
        }
        if (c.variant == 1) {
            c.number = ParseDecimal(c.value);
            if (textOp || !c.number) {
                error = "'expect history count' compares a number: " + Describe(c.value) + " with ==, !=, <, <=, > or >=";
                return std::nullopt;
            }
        }
        if (c.variant == 2 && !textOp && c.op != Op::Eq && c.op != Op::Ne) {
            error = "'expect history last' compares a name: use ==, !=, contains or lacks";
            return std::nullopt;
        }
        return c;
    }
    // The two extra words are the operator and the value.
    if (!need(static_cast<size_t>(row->argc) + 2,
              (row->argc ? std::to_string(row->argc) + " argument(s), " : std::string()) + "a comparison and a value"))
        return std::nullopt;
    for (int k = 0; k < row->argc; ++k) c.args.push_back(w[i++]);
    if (c.subject == "bus" && i < w.size() && Lower(w[i]) == "per-hour") {
        c.variant = 1;
        ++i;
        // Asked again because per-hour used up one of the words counted above: "bus i2c per-hour
        // >" passes the first test but has no value left.
        if (!need(2, "a comparison and a value")) return std::nullopt;
    }
    auto op = ParseOp(w[i]);
    if (!op) {
        error = Describe(w[i]) + " is no comparison (==, !=, <, <=, >, >=, contains, lacks)";
        return std::nullopt;
    }
    c.op = *op;
    c.value = w[i + 1];
    i += 2;
    // Runs last, because the checks read the arguments, the operator and the value together and
    // may rewrite the value.
    if (!row->parse(c, error)) return std::nullopt;
    if (c.subject == "log") {
        // One needle a text, however many lines (or repetitions) ask for it.
        auto known = std::find(s.logNeedles.begin(), s.logNeedles.end(), c.value);
        c.needle = static_cast<int>(known - s.logNeedles.begin());
        if (known == s.logNeedles.end()) s.logNeedles.push_back(c.value);
    }
    return c;
}

// Rebuilds the line from its words for messages: single blanks, no comment, quotes put back where
// they were. The parser passes the words without the time, so the time is not part of it.
std::string LineText(const Words& w, const std::vector<bool>& quoted) {
    std::string text;
    for (size_t i = 0; i < w.size(); ++i) {
        if (i) text += ' ';
        if (!quoted[i]) {
            text += w[i];
            continue;
        }
        text += '"';
        for (char c : w[i]) text += c == '"' ? std::string("\\\"") : std::string(1, c);
        text += '"';
    }
    return Quote(text);
}

// "expect <condition> [within|for <duration>]", "expect always <check>|<condition> [for <duration>]",
// "whenever <condition> expect <condition> [for <duration>]"
std::optional<Expectation> MakeExpectation(const Words& w, const std::vector<bool>& quoted, std::string& error,
                                           Scenario& s) {
    Expectation e;
    e.text = LineText(w, quoted);
    // w[0] is "expect" or "whenever"; `i` then walks through the words as the parts are read.
    size_t i = 1;
    const bool whenever = Lower(w[0]) == "whenever";
    bool always = false;
    if (whenever) {
        auto when = MakeCondition(w, quoted, i, error, s);
        if (!when) return std::nullopt;
        // The first half of a whenever is tested afresh at each reading, which does not fit a
        // question about what was written since one moment.
        if (when->NeedsHistoryMark()) {
            error = "'whenever' takes a condition that can hold at a reading, not a history record since a time";
            return std::nullopt;
        }
        e.when = std::move(*when);
        if (i >= w.size() || Lower(w[i]) != "expect") {
            error = "'whenever <condition>' is followed by 'expect <condition>'" + (i < w.size() ? ", not " + Describe(w[i]) : "");
            return std::nullopt;
        }
        ++i;
        always = true;
    } else if (i < w.size() && Lower(w[i]) == "always" && !quoted[i]) {
        always = true;
        ++i;
        // Check names are tried before subjects. A single unknown word does not get here, as the
        // parser takes "expect always <word>" for an invariant first.
        if (i < w.size()) {
            auto named = std::find_if(NamedChecks().begin(), NamedChecks().end(),
                                      [&](const NamedCheck& n) { return n.name == Lower(w[i]); });
            if (named != NamedChecks().end()) {
                e.cond.named = &*named;
                e.cond.subject = named->name;
                ++i;
            }
        }
    }
    if (!e.cond.named) {
        auto c = MakeCondition(w, quoted, i, error, s);
        if (!c) return std::nullopt;
        e.cond = std::move(*c);
    }
    if (always) {
        e.span = Span::For;
        // The run's length is not known until the end line, so the span is only marked as open
        // here and Finish works it out. A written duration below takes the mark off again.
        e.toEnd = true;
    }
    if (always && e.cond.NeedsHistoryMark()) {
        error = "a history record since a time is asked for with 'within', not over a span";
        return std::nullopt;
    }
    if (i < w.size()) {
        const std::string span = Lower(w[i]);
        // The span must be exactly the last two words, so anything left over, or a missing
        // duration, is an error at this word.
        if ((span != "within" && span != "for") || i + 2 != w.size() || (always && span != "for")) {
            error = std::string(always ? "after the condition only 'for <duration>'" : "after the value only 'within <duration>' or 'for <duration>'") +
                    " may follow, not " + Describe(w[i]);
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
        e.toEnd = false;
        if (e.span == Span::For && e.cond.NeedsHistoryMark()) {
            error = "a history record since a time is asked for with 'within', not 'for'";
            return std::nullopt;
        }
    }
    return e;
}

// A message about an included file names the place and what was wrong, but quotes no
// text of that file (it may be any file the script names): a quoted word stays only
// when it is a word of the language itself.
std::string LeaveOutText(const std::string& message) {
    // Taken from the tables themselves, so a new action or subject is also kept in messages
    // without a change here.
    static const std::set<std::string> words = [] {
        std::set<std::string> w = {"include", "end", "repeat", "every", "expect", "whenever", "always", "within", "for",
                                   "{", "}", "==", "!=", "<", "<=", ">", ">=", "contains", "lacks", "count", "last",
                                   "per-hour", "seed", "..."};
        for (const auto& row : ActionTable()) w.insert(row.name);
        for (const auto& row : SubjectTable()) w.insert(row.name);
        return w;
    }();
    std::string out;
    size_t i = 0;
    while (i < message.size()) {
        // Quotes are paired from left to right and the text between pairs is copied as it is.
        // "unknown action 'hello'" becomes "unknown action '...'", while 'repeat' stays. A quote
        // without a partner ends the search and the rest is appended unchanged.
        const size_t open = message.find('\'', i);
        if (open == std::string::npos) break;
        const size_t close = message.find('\'', open + 1);
        if (close == std::string::npos) break;
        const std::string quoted = message.substr(open + 1, close - open - 1);
        out += message.substr(i, open - i) + "'" + (words.count(quoted) ? quoted : "...") + "'";
        i = close + 1;
    }
    return out + message.substr(std::min(i, message.size()));
}

// A line of a file, split into words once however often a repeat block reads it.
struct Line {
    int number;
    Words w;
    std::vector<bool> quoted;
    std::string error;  // why it could not be split ("" when it could)
};

// Reads one script into a Scenario. Text calls itself for includes, and Lines and Block call each
// other for repeats; they share the current time, the repetition stack and the limits, so an
// included file carries on where its include stands. After a failure the scenario is only partly
// filled and must be dropped.
class Parser {
public:
    Parser(Scenario& s, std::string& error) : s_(s), error_(error) {}

    bool Text(const std::string& text, const std::string& source, const std::string& folder, int depth) {
        if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
            static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
            return Fail(source + ":1: the file starts with a UTF-8 byte-order mark; save it as plain UTF-8 without one");
        std::vector<Line> lines;
        size_t at = 0;
        int number = 0;
        // A newline at the very end starts no further line, because the loop stops when `at`
        // reaches the size.
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            // Takes off the carriage return of files with Windows line ends, which would otherwise
            // stick to the last word.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Line parsed{++number, {}, {}, ""};
            // A bad line only stores its message here. Lines reports it when it gets there, so the
            // first fault in script order is the one shown, with its repetition.
            if (line.find('\0') != std::string::npos) parsed.error = "the line holds a NUL byte (is this a text file?)";
            else Tokenize(line, parsed.w, parsed.quoted, parsed.error);
            lines.push_back(std::move(parsed));
            at = nl + 1;
        }
        File file{source, folder, depth};
        if (Lines(file, lines, 0, lines.size())) return true;
        // Done only for included files; messages about the script itself, at depth 0, keep its
        // words.
        if (depth > 0) error_ = LeaveOutText(error_);
        return false;
    }

    // Call once, after Text has succeeded for the whole script: it needs the run's length and
    // moves the delayed actions out of the parser.
    bool Finish(const std::string& source) {
        if (!ended_) return Fail(source + ": the script has no 'end' line saying how long it runs");
        for (auto& e : s_.expectations) {
            // The min keeps the unsigned subtraction from wrapping below zero.
            if (e.toEnd) e.spanMs = s_.lengthMs - std::min(e.atMs, s_.lengthMs);
            // Open spans end exactly at the run's end and pass. With a run of 2h, "1h30m expect
            // ... for 45m" reaches 2h15m and is refused.
            if (e.atMs + e.spanMs > s_.lengthMs)
                return Fail(e.where + ": the expectation reaches past the end of the run (" + FormatClock(s_.lengthMs) + ")");
        }
        // Actions a line scheduled for later (the end of a timed bus outage) take their
        // place in time; those past the end never come.
        for (auto& [at, a] : later_)
            if (at <= s_.lengthMs) {
                a.atMs = at;
                s_.actions.push_back(std::move(a));
            }
        // Stable, so actions at the same time keep their script order. The delayed ones were
        // appended just before and so come after the script's own actions of that moment.
        std::stable_sort(s_.actions.begin(), s_.actions.end(), [](const Action& a, const Action& b) { return a.atMs < b.atMs; });
        std::stable_sort(s_.expectations.begin(), s_.expectations.end(),
                         [](const Expectation& a, const Expectation& b) { return a.atMs < b.atMs; });
        s_.initialSocPercent = boot_.initialSocPercent;
        s_.debugZones = boot_.debugZones;
        return true;
    }

private:
    struct File {
        // `source` is the name used in messages, and `folder` is where the file's own includes are
        // looked up.
        std::string source, folder;
        int depth;
    };

    // Lines [from, to) of a file, times counted from `base_`.
    bool Lines(const File& file, const std::vector<Line>& lines, size_t from, size_t to) {
        for (size_t n = from; n < to; ++n) {
            // One counter for the whole script, so nested repeats of blank or comment lines reach
            // the limit too and cannot keep the parser busy for long.
            if (++linesRead_ > kMaxLinesRead)
                return Fail(file.source + ":" + std::to_string(lines[n].number) + Repetition() + ": the repeat blocks unroll to more than " +
                            std::to_string(kMaxLinesRead) + " lines");
            const Line& line = lines[n];
            if (line.w.empty() && line.error.empty()) continue;
            const std::string where = file.source + ":" + std::to_string(line.number) + Repetition();
            if (!line.error.empty()) return Fail(where + ": " + line.error);
            const Words& w = line.w;
            const std::vector<bool>& quoted = line.quoted;
            std::string why;
            // Stands before the include test, so nothing at all may follow the end line, in the
            // same file or in one that included it. Blank and comment lines were skipped above.
            if (ended_) return Fail(where + ": nothing may follow 'end' (the end is at " + endWhere_ + ")");
            // Block steps over the braces that close its blocks, so one that shows up here has no
            // partner.
            if (w[0] == "}" && !quoted[0]) return Fail(where + ": a '}' without its repeat line");
            if (Lower(w[0]) == "include" && !quoted[0]) {
                if (w.size() != 2) return Fail(where + ": 'include' takes one file name");
                if (file.depth >= kMaxIncludeDepth)
                    return Fail(where + ": includes nest deeper than " + std::to_string(kMaxIncludeDepth));
                // An absolute name replaces the folder altogether, as the path operator does; a
                // relative one is taken from the including file's folder.
                const std::filesystem::path path = std::filesystem::path(file.folder) / w[1];
                std::string body;
                if (!ReadInputFile(path.string(), body, why)) return Fail(where + ": include " + why);
                // The nested call has its own lines but the same clock, so the included lines must
                // not go back behind the line before the include. Inside a repeat block the file
                // is read again for each repetition.
                if (!Text(body, path.string(), path.parent_path().string(), file.depth + 1)) return false;
                continue;
            }
            std::string when = w[0];
            const bool relative = !when.empty() && when[0] == '+';
            if (relative) when = when.substr(1);
            // Also catches "+-5m", since the plus has already been taken off.
            if (!when.empty() && when[0] == '-')
                return Fail(where + ": " + Describe(w[0]) + " is not a time: times count from boot and do not go negative");
            auto at = ParseDurationMs(when, &why);
            if (!at)
                return Fail(where + ": " + Describe(w[0]) + " is not a time" +
                            (why.empty() ? " (try 90s, 100.5s, 15m, 2h30m, 4:30 or +10m)" : " (" + why + ")"));
            // Outside repeat blocks `base_` is 0. In a repetition that starts at 1h10m, "5m" means
            // 1h15m, and "+5m" after a line at 1h12m means 1h17m. Both parts are at most
            // kMaxRunMs, so the sum cannot overflow.
            const uint64_t t = relative ? last_ + *at : base_ + *at;
            if (t > kMaxRunMs) return Fail(where + ": " + Describe(w[0]) + " falls after the longest run (8784h, 366 days)");
            if (t < last_)
                return Fail(where + ": times must not go backwards (" + FormatClock(t, true) + " after " + FormatClock(last_, true) + ")");
            // The end of a repetition is not part of it, because the next one starts at that very
            // time. Only the innermost block needs testing, as Block makes sure that it fits into
            // the one around it.
            if (!reps_.empty() && t >= reps_.back().endMs)
                return Fail(where + ": the line falls at or after the end of its repetition (" + FormatClock(reps_.back().endMs, true) +
                            "; the block repeats every " + reps_.back().every + ")");
            if (w.size() < 2) return Fail(where + ": a time needs an action");
            last_ = t;
            Words rest(w.begin() + 1, w.end());
            std::vector<bool> restQuoted(quoted.begin() + 1, quoted.end());
            const std::string verb = Lower(rest[0]);
            if (verb == "repeat") {
                size_t close = 0;
                if (!Block(file, lines, n, rest, t, where, close)) return false;
                // Lands on the closing brace, and the loop's own step then moves past it.
                n = close;
                continue;
            }
            if (verb == "end") {
                if (rest.size() != 1) return Fail(where + ": 'end' takes no argument");
                if (!reps_.empty()) return Fail(where + ": 'end' inside a repeat block");
                if (t == 0) return Fail(where + ": the scenario has no length ('end' at 0)");
                s_.lengthMs = t;
                ended_ = true;
                endWhere_ = where;
                continue;
            }
            // Delayed actions count as well, since Finish may still add them to the list.
            if (s_.actions.size() + s_.expectations.size() + later_.size() >= kMaxItems)
                return Fail(where + ": more than " + std::to_string(kMaxItems) + " actions and expectations");
            if (verb == "expect" && rest.size() == 3 && Lower(rest[1]) == "always" &&
                std::none_of(NamedChecks().begin(), NamedChecks().end(),
                             [&](const NamedCheck& n) { return n.name == Lower(rest[2]); })) {
                // One word after 'always': an invariant of the whole run, checked on every reading.
                if (!FindInvariant(rest[2]))
                    return Fail(where + ": 'expect always' takes a condition, a named check or one invariant name (" +
                                InvariantNames() + "), not " + Describe(rest[2]));
                s_.invariants.push_back(rest[2]);
                continue;
            }
            if (verb == "expect" || verb == "whenever") {
                auto e = MakeExpectation(rest, restQuoted, why, s_);
                if (!e) return Fail(where + ": " + why);
                e->atMs = t;
                e->where = where;
                s_.expectations.push_back(std::move(*e));
                continue;
            }
            if (verb == "zones" && t != 0) return Fail(where + ": the driver reads its debug zones when it starts: give 'zones' at time 0");
            auto row = std::find_if(ActionTable().begin(), ActionTable().end(), [&](const ActionRow& r) { return r.name == verb; });
            if (row == ActionTable().end())
                return Fail(where + ": unknown action " + Describe(rest[0]) + " (battsim --help lists them)");
            Later later;
            // `boot_` collects what has to be known before the run starts, and `later` takes
            // follow-up actions with offsets from this line.
            auto action = row->make(rest, why, boot_, firstAction_, later);
            // A zones line does not count as an action here, so a soc after it can still give the
            // charge at boot. Expectations do not count either.
            if (verb != "zones") firstAction_ = false;
            if (!action) return Fail(where + ": " + why);
            // The row's general test is only a default; the pack action brings one of its own that
            // depends on its argument.
            if (!action->seen) action->seen = row->seen;
            action->atMs = t;
            action->where = where;
            for (auto& [offset, a] : later) {
                a.where = where;
                if (!a.seen) a.seen = row->seen;
                // Turns the offset into a time of the run: "1h bus i2c dead 5m" queues the bus's
                // return for 1h05m. It waits in later_ because the length that decides whether it
                // still happens is not known yet.
                later_.emplace_back(t + offset, std::move(a));
            }
            s_.actions.push_back(std::move(*action));
        }
        return true;
    }

    // "<t> repeat <n> every <duration> {" at lines[open]; the block runs to its "}".
    bool Block(const File& file, const std::vector<Line>& lines, size_t open, const Words& rest, uint64_t start,
               const std::string& where, size_t& close) {
        // The line has five words after its time: repeat, the count, every, the duration and the
        // brace. With another number of words nothing is parsed, and the common message below
        // follows.
        auto count = rest.size() == 5 ? ParseDecimal(rest[1]) : std::nullopt;
        std::string why;
        auto every = rest.size() == 5 ? ParseDurationMs(rest[3], &why) : std::nullopt;
        if (rest.size() != 5 || !count || *count < 1 || *count > 100000 || *count != std::floor(*count) ||
            Lower(rest[2]) != "every" || !every || *every == 0 || rest[4] != "{")
            return Fail(where + ": 'repeat' takes a count (1-100000), 'every', a duration and '{'" +
                        (why.empty() ? "" : " (" + why + ")"));
        // The block's lines: up to the '}' that closes it (blocks nest).
        int level = 1;
        uint64_t itemLines = 0;  // its own lines, each an action or an expectation at the least
        close = open + 1;
        for (; close < lines.size(); ++close) {
            // Finding the brace counts towards the limit too, because an inner block is searched
            // again in each repetition of the outer one.
            if (++linesRead_ > kMaxLinesRead)
                return Fail(where + ": the repeat blocks unroll to more than " + std::to_string(kMaxLinesRead) + " lines");
            const Words& w = lines[close].w;
            const std::vector<bool>& quoted = lines[close].quoted;
            if (w.empty()) continue;
            if (w.back() == "{" && !quoted.back()) ++level;
            // The level has already been raised for a line that opens a block, so neither that
            // line nor the inner block's lines count. The total is a lower bound for the early
            // test below.
            if (level == 1 && w[0] != "}") ++itemLines;
            if (w[0] == "}" && !quoted[0]) {
                if (w.size() != 1)
                    return Fail(file.source + ":" + std::to_string(lines[close].number) + Repetition() + ": '}' stands alone on its line");
                if (--level == 0) break;
            }
        }
        if (level != 0) return Fail(where + ": the repeat block is not closed with '}'");
        if (reps_.size() >= kMaxRepeatDepth)
            return Fail(where + ": repeat blocks nest deeper than " + std::to_string(kMaxRepeatDepth));
        const uint64_t n = static_cast<uint64_t>(*count);
        // Refuses a block that is too big before any of it is unrolled: 3 lines repeated 100000
        // times would make 300000 items, over the limit of 200000. The product cannot overflow
        // with both factors limited above.
        if (s_.actions.size() + s_.expectations.size() + itemLines * n > kMaxItems)
            return Fail(where + ": the block repeats to more than " + std::to_string(kMaxItems) + " actions and expectations");
        const uint64_t endMs = start + n * *every;
        if (endMs > kMaxRunMs) return Fail(where + ": the repetitions reach past the longest run (8784h, 366 days)");
        // An inner block may end exactly with its enclosing repetition but not after it, otherwise
        // its lines would run into the next one.
        if (!reps_.empty() && endMs > reps_.back().endMs)
            return Fail(where + ": the repetitions reach past the end of the enclosing repetition");
        const uint64_t savedBase = base_;
        for (uint64_t k = 0; k < n; ++k) {
            // For "10m repeat 3 every 1h {" the repetitions start at 10m, 1h10m and 2h10m, and the
            // block ends at 3h10m.
            base_ = start + k * *every;
            // Raises the last time to the repetition's start, so a leading "+5m" counts from there
            // and not from the last line of the repetition before.
            last_ = std::max(last_, base_);
            // Must be in place while the lines are read: it gives them their end time, and its
            // number, counted from 1, appears in messages.
            reps_.push_back({base_ + *every, rest[3], k + 1});
            const bool ok = Lines(file, lines, open + 1, close);
            reps_.pop_back();
            if (!ok) return false;
        }
        // Gives the lines that follow in an enclosing block their own starting point back.
        base_ = savedBase;
        last_ = endMs;  // the line after the block counts from the end of its last repetition
        return true;
    }

    // Names the repetitions from the outermost in: " (repetition 2.5)" is the fifth round of the
    // inner block within the second of the outer.
    std::string Repetition() const {
        if (reps_.empty()) return "";
        std::string out = " (repetition ";
        for (size_t i = 0; i < reps_.size(); ++i) out += (i ? "." : "") + std::to_string(reps_[i].number);
        return out + ")";
    }

    // Returns false so that callers can store a message and give up in one statement.
    bool Fail(std::string what) {
        error_ = std::move(what);
        return false;
    }

    struct Rep {
        uint64_t endMs;
        std::string every;
        uint64_t number;
    };
    Scenario& s_;
    std::string& error_;
    BootSettings boot_;
    // The time of the latest timed line, or the start of a repetition or end of a block if that is
    // later. A '+' counts from it, and no line may lie before it.
    uint64_t last_ = 0;
    uint64_t base_ = 0;  // absolute times inside a repeat block count from its repetition's start
    // The repetitions being read, innermost last.
    std::vector<Rep> reps_;
    // Unlike the lists the action makers fill, the times in here already count from boot.
    Later later_;
    bool ended_ = false;
    bool firstAction_ = true;  // the first `soc` before any other action is the charge at boot
    uint64_t linesRead_ = 0;   // lines looked at, each repetition's again
    std::string endWhere_;
};

// The folder of the built-in scenarios.
std::filesystem::path ScenarioFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The environment variable wins and is taken as it is, without a look whether the folder
    // exists. After it comes a search upwards from the program's own folder, then the path given
    // at build time, if any.
    if (const char* dir = std::getenv("BATTSIM_SCENARIO_DIR")) return dir;
    // If the link cannot be read the path is empty and the search loop is skipped.
    fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !here.empty(); here = here.parent_path()) {
        // day.txt serves as the mark of the right folder; a folder called scenarios without it is
        // passed over.
        if (fs::exists(here / "scenarios" / "day.txt", ec)) return here / "scenarios";
        // The parent of the root is the root itself, so without this the loop would not end.
        if (here == here.root_path()) break;
    }
#ifdef BATTSIM_SOURCE_SCENARIO_DIR
    return BATTSIM_SOURCE_SCENARIO_DIR;
#else
    // An empty path tells BuiltInNames that there is no folder to list.
    return {};
#endif
}

// The first comment lines of a script, as one sentence.
std::string Description(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    // Stops at the first line that is empty or no comment, so only a block at the very top of the
    // file counts.
    while (std::getline(in, line) && !line.empty() && line[0] == '#') {
        size_t i = 1;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i < line.size()) out += (out.empty() ? "" : " ") + line.substr(i);
        // Enough for one sentence; the rest of a long comment block need not be collected.
        if (out.size() > 300) break;
    }
    // Its first sentence.
    if (const size_t stop = out.find(". "); stop != std::string::npos) out = out.substr(0, stop + 1);
    return out.empty() ? "script" : Quote(out);
}

}  // namespace

// Takes an optional sign, 1 to 12 digits and, after a point, 1 to 6 more, and nothing else. strtod
// alone would also accept blanks, exponents, hex, "inf" and "nan". Both ".5" and "5." are refused.
// The limit of 12 digits keeps whole numbers exact in a double and small enough for callers to
// cast to 64 bits.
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

namespace {
// Milliseconds of a fraction of a second written after a '.' (1 to 3 digits).
std::optional<uint64_t> FractionMs(const std::string& digits) {
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    std::string padded = digits;
    // Digits after the point are tenths first, so they are filled up on the right: "5" becomes
    // "500", 500 ms, and "05" becomes "050", 50 ms. stoull reads base 10 by default, so the
    // leading zero does no harm.
    padded.resize(3, '0');
    return std::stoull(padded);
}
}  // namespace

// Reads either the clock form with colons or numbers with units. `why` is optional; it is cleared
// first and stays empty when there is no more to say than that the text is no duration, so callers
// can add their own hint. Zero is a valid result, and callers that need a length test for it.
std::optional<uint64_t> ParseDurationMs(const std::string& text, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<uint64_t> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (why) why->clear();
    if (text.empty() || text.size() > 40) return std::nullopt;
    uint64_t total = 0;
    if (text.find(':') != std::string::npos) {
        // h:mm or h:mm:ss, plain digits only; the seconds may have a fraction (4:30:15.5).
        std::string body = text, fraction;
        if (const size_t dot = text.find('.'); dot != std::string::npos) {
            body = text.substr(0, dot);
            fraction = text.substr(dot + 1);
            // Without seconds the fraction would belong to the minutes, so two colons are asked
            // for. The test also refuses a colon that comes only after the point.
            if (std::count(body.begin(), body.end(), ':') != 2)
                return fail("a fraction of a second goes on the seconds, as in 4:30:15.5");
        }
        std::vector<std::string> parts;
        std::string part;
        for (char c : body) {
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
        // A text with a colon gives at least two parts. The five digits allowed for hours keep the
        // sum far from overflow; the limit on the run is tested at the end.
        if (parts.size() > 3 || parts[0].empty() || parts[0].size() > 5) return std::nullopt;
        // Minutes and seconds need exactly two digits below 60, so "4:5" and "4:75" are refused.
        // The length is tested first, since stoul throws on an empty text.
        for (size_t i = 1; i < parts.size(); ++i)
            if (parts[i].size() != 2 || std::stoul(parts[i]) >= 60) return std::nullopt;
        // 4:30:15.5 gives 14400000 + 1800000 + 15000 and then 500 for the fraction, 16215500 ms in
        // all.
        total = std::stoull(parts[0]) * kHour + std::stoull(parts[1]) * kMin +
                (parts.size() == 3 ? std::stoull(parts[2]) * kSec : 0);
        // The second test catches a point with nothing behind it, as in "4:30:15.", which
        // FractionMs then refuses.
        if (!fraction.empty() || text.back() == '.') {
            auto ms = FractionMs(fraction);
            if (!ms) return fail("at most three digits after the point (milliseconds)");
            total += *ms;
        }
    } else {
        size_t i = 0;
        int lastRank = 3;  // h=2, m=1, s=0: each unit once, largest first
        bool any = false;
        while (i < text.size()) {
            size_t j = i;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            // A unit needs a number before it. Nine digits times the 3600000 ms of an hour still
            // fit easily into 64 bits.
            if (j == i || j - i > 9) return std::nullopt;
            const uint64_t value = std::stoull(text.substr(i, j - i));
            uint64_t fractionMs = 0;
            if (j < text.size() && text[j] == '.') {
                size_t k = j + 1;
                while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
                auto ms = FractionMs(text.substr(j + 1, k - j - 1));
                if (!ms) return fail("at most three digits after the point (milliseconds)");
                // Having reached the end of the text is fine here, as a number without a unit
                // means seconds.
                if (k < text.size() && text[k] != 's') return fail("only seconds take a fraction, as in 100.5s");
                fractionMs = *ms;
                j = k;
            }
            // The default for a number without a unit, so "90" and "90s" are the same.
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
                // "2h30" could mean minutes or seconds, so it is refused and not guessed at.
                return fail("a number after a unit needs its own unit, as in 2h30m");
            }
            // The rank has to fall with each unit, which rules out both a repeated unit and a
            // wrong order. In "30m2h" the hours have rank 2 after the minutes' 1 and fail.
            if (rank >= lastRank) return fail("each unit once, largest first, as in 1h30m15s");
            lastRank = rank;
            // For 2h30m the first round adds 7200000 and the second 1800000, giving 9000000 ms.
            total += value * unit + fractionMs;
            any = true;
            i = j;
        }
    }
    if (total > kMaxRunMs) return fail("longer than the longest run, 8784h (366 days)");
    return total;
}

// Hours do not wrap into days, so the longest run shows as 8784:00:00. With `fraction`, 5400500 ms
// gives 01:30:00.5; without it the rest below a second is dropped.
std::string FormatClock(uint64_t ms, bool fraction) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(ms / kHour),
                  static_cast<unsigned long long>(ms / kMin % 60), static_cast<unsigned long long>(ms / kSec % 60));
    std::string out = buf;
    if (fraction && ms % kSec != 0) {
        // Whole tenths take one digit and everything else three, with leading zeros: 500 ms is
        // ".5" and 50 ms is ".050".
        if (ms % 100 == 0) std::snprintf(buf, sizeof buf, ".%llu", static_cast<unsigned long long>(ms % kSec / 100));
        else std::snprintf(buf, sizeof buf, ".%03llu", static_cast<unsigned long long>(ms % kSec));
        out += buf;
    }
    return out;
}

std::string Quote(const std::string& text) {
    constexpr size_t kShown = 200;
    std::string out;
    // Control characters other than a tab become '?', so text taken from a script cannot break a
    // message into several lines. Longer texts are cut after 200 bytes, and their full length is
    // given.
    for (unsigned char c : text.substr(0, kShown)) out += c < 0x20 && c != '\t' ? '?' : static_cast<char>(c);
    if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

// On failure `why` holds a complete message that starts with the file's name. `body` is cleared
// once the checks have passed, so an error in the middle of reading can leave part of the content
// in it.
bool ReadInputFile(const std::string& path, std::string& body, std::string& why, uint64_t limit) {
    const bool stdinput = path == "-";
    const std::string name = stdinput ? "standard input" : Quote(path);
    // Standard input is duplicated so that the close below leaves the real one open. O_NONBLOCK
    // keeps open from hanging on a FIFO that nobody writes to; the type check can then refuse it.
    int fd = stdinput ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = name + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer is about the very file that
    // will be read.
    if (fstat(fd, &st) != 0) {
        why = name + ": cannot be read (" + std::strerror(errno) + ")";
        close(fd);
        return false;
    }
    // Standard input may be a pipe or a terminal; a named file must be a regular file.
    if (!stdinput) {
        const char* what = S_ISDIR(st.st_mode)    ? "is a folder, not a file"
                           : S_ISFIFO(st.st_mode) ? "is a FIFO, not a regular file"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "is a device, not a regular file"
                           : S_ISSOCK(st.st_mode) ? "is a socket, not a regular file"
                           : !S_ISREG(st.st_mode) ? "is not a regular file"
                                                   : nullptr;
        if (what) {
            why = name + ": " + what;
            close(fd);
            return false;
        }
        // The flag was only needed for opening, so it is taken off before the reading starts.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else if (S_ISDIR(st.st_mode)) {
        why = name + ": is a folder";
        close(fd);
        return false;
    }
    // Closes the descriptor itself, so callers return its result directly and must not close
    // again.
    auto tooLarge = [&] {
        why = name + ": larger than " + std::to_string(limit / (1024 * 1024)) + " MB, the most the simulator reads";
        close(fd);
        return false;
    };
    // Refuses a big file before any of it is read. The test in the loop is still needed, since a
    // pipe has no size and a file can grow while it is read.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
    body.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = name + ": reading failed (" + std::strerror(errno) + ")";
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (body.size() + static_cast<size_t>(n) > limit) return tooLarge();
        body.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::optional<Scenario> Scenario::FromText(const std::string& text, const std::string& source, std::string& error,
                                           const std::string& folder) {
    Scenario s;
    s.name = source;
    s.description = "script";
    Parser p(s, error);
    // The && keeps Finish from running after a failed Text, whose message would otherwise be
    // replaced by one about a missing end line.
    if (!p.Text(text, source, folder, 0) || !p.Finish(source)) return std::nullopt;
    s.source = text;
    return s;
}

std::optional<Scenario> Scenario::FromScript(const std::string& path, std::string& error) {
    std::string body;
    if (!ReadInputFile(path, body, error)) return std::nullopt;
    if (path == "-") {
        // Includes of a script on standard input are looked up from the current folder.
        auto s = FromText(body, "stdin", error, ".");
        if (s) s->name = "stdin";
        return s;
    }
    // Messages use the path as it was given while the name is the bare file name: for "runs/a.txt"
    // they start with "runs/a.txt:" and the name is "a.txt". A path without a folder gives an
    // empty one, and includes are then looked up from the current folder.
    auto s = FromText(body, path, error, std::filesystem::path(path).parent_path().string());
    if (s) s->name = std::filesystem::path(path).filename().string();
    return s;
}

std::vector<std::string> Scenario::BuiltInNames() {
    std::vector<std::string> names;
    std::error_code ec;
    const auto folder = ScenarioFolder();
    if (folder.empty()) return names;
    // With the error code a folder that cannot be opened gives an empty list here and no
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec) && entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
    // The order in which a folder lists its files is unspecified, so sorting keeps the list the
    // same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Scenario::BuiltInFile(const std::string& name) {
    const auto names = BuiltInNames();
    // Only a name from the list is turned into a path, so a text with folders in it finds nothing.
    // An empty result means there is no such scenario.
    if (std::find(names.begin(), names.end(), name) == names.end()) return "";
    return (ScenarioFolder() / (name + ".txt")).string();
}

// An unknown name returns nothing and prints nothing. A built-in file that cannot be read or
// parsed is reported on stderr, as there is no error parameter to hand the message back with.
std::optional<Scenario> Scenario::BuiltIn(const std::string& name) {
    const std::string file = BuiltInFile(name);
    if (file.empty()) return std::nullopt;
    std::string error, body;
    std::optional<Scenario> s;
    if (ReadInputFile(file, body, error)) s = FromText(body, name + ".txt", error, ScenarioFolder().string());
    if (!s) {
        std::fprintf(stderr, "battsim: built-in scenario %s: %s\n", name.c_str(), error.c_str());
        return std::nullopt;
    }
    // Replaces the file name that FromText stored, which was there for the places in messages.
    s->name = name;
    s->description = Description(s->source);
    return s;
}

// Parses a single action written without a time. On failure `later` is left untouched.
std::optional<Action> ParseAction(const std::string& line, std::string& error,
                                  std::vector<std::pair<uint64_t, Action>>* later) {
    Words w;
    std::vector<bool> quoted;
    if (!Tokenize(line, w, quoted, error)) return std::nullopt;
    if (w.empty()) {
        error = "an action is needed (battsim --help lists them)";
        return std::nullopt;
    }
    const std::string verb = Lower(w[0]);
    auto row = std::find_if(ActionTable().begin(), ActionTable().end(), [&](const ActionRow& r) { return r.name == verb; });
    // zones is turned down although the table has it, because its value is read only when the
    // driver starts.
    if (row == ActionTable().end() || verb == "zones") {
        error = verb == "zones" ? "the driver reads its debug zones when it starts" : "unknown action " + Describe(w[0]) + " (battsim --help lists them)";
        return std::nullopt;
    }
    BootSettings boot;
    Later scheduled;
    // `first` is false and the boot settings are thrown away afterwards, so a soc given here only
    // changes the charge when it is applied.
    auto a = row->make(w, error, boot, false, scheduled);
    if (!a) return std::nullopt;
    if (!a->seen) a->seen = row->seen;
    for (auto& entry : scheduled)
        if (!entry.second.seen) entry.second.seen = row->seen;
    // The times in this list are offsets from the moment the action is applied, and the caller has
    // to add that moment. A caller that passes no list loses the follow-up, such as a bus coming
    // back after a timed outage.
    if (later) *later = std::move(scheduled);
    return a;
}

// The lists of actions, subjects and checks come from the tables the parser uses, so a new row
// shows up here by itself. The syntax and the status field names are fixed text and have to be
// kept in step by hand.
std::string ScriptGrammar() {
    return [] {
        std::string out = R"(SCRIPT LANGUAGE
  One line each: <time> <action> [arguments], '#' starts a comment, "quoted text" is one word.
  <time>     from boot: 90 or 90s, 100.5s (to the millisecond), 15m, 2h, 2h30m, 1h30m15s (each
             unit once, largest first), 4:30 (h:mm), 4:30:15 (h:mm:ss); +<duration> counts from
             the line before. At most 8784h (366 days). Times never go backwards.
  include "file"            the lines of another script, in place (its path from this file's folder)
  <time> repeat <n> every <duration> {
    ...                     the lines up to '}' n times (at most 100000), the k-th repetition from
  }                         <time> + (k-1) x <duration>: times inside count from the repetition's
                            start (+ from the line before); blocks nest; a line after the block
                            counts from the end of its last repetition
  <time> end                the run's length; the last line of every script

ACTIONS
)";
        auto wrap = [&out](const std::string& head, const std::string& help) {
            std::string line = "  " + head;
            // The help starts in column 28. A head that leaves no room before it gets a line of
            // its own, and the help begins on the next one.
            if (line.size() < 28) line.resize(28, ' ');
            else line += "\n" + std::string(28, ' ');
            size_t col = 28;
            std::istringstream words(help);
            std::string word;
            bool firstWord = true;
            while (words >> word) {
                // Breaks before a word that would pass column 100, counting the blank in front of
                // it. The first word of a line is placed without the test, so a very long word
                // cannot cause an endless run of breaks.
                if (!firstWord && col + 1 + word.size() > 100) {
                    line += "\n" + std::string(28, ' ');
                    col = 28;
                    firstWord = true;
                }
                line += (firstWord ? "" : " ") + word;
                col += word.size() + (firstWord ? 0 : 1);
                firstWord = false;
            }
            out += line + "\n";
        };
        for (const auto& row : ActionTable()) wrap(std::string(row.name) + " " + row.args, row.help);
        out += R"(
EXPECTATIONS
  <time> expect <subject> <op> <value> [within <duration> | for <duration>]
             checked on the reading the driver gives after it has seen the line's time
             (one poll, 0.5 s, later): at that reading; with 'within', at some reading until
             then; with 'for', at every reading until then.
  <time> expect always <subject> <op> <value> [for <duration>]
             at every reading from the line's time to the end of the run (or for the span)
  <time> expect always <check> [for <duration>]
             a named check at every reading (checks below)
  <time> expect always <invariant>
             an invariant of the whole run, checked on every reading from boot to the
             driver's unload (battsim --list-invariants names them; the time is not used)
  <time> whenever <subject> <op> <value> expect <subject> <op> <value> [for <duration>]
             at every reading until the end (or for the span) where the first condition holds,
             the second holds too (the flag is low whenever the percent is at or below 20)
  <op>       == != < <= > >=, and for names and texts also contains, lacks
  subjects   any status field: ACLineStatus, BatteryFlag, BatteryLifePercent, BatteryVoltage,
             BatteryCurrent, BatteryAverageCurrent, BatteryTemperature, BatterymAHourConsumed,
             BatteryLifeTime, BatteryFullLifeTime, BackupBatteryFlag, BackupBatteryLifePercent,
             BackupBatteryVoltage, BatteryChemistry, ...; the flags also by name: high, low,
             critical, charging, no-battery, unknown (BatteryFlag == low)
)";
        for (const auto& row : SubjectTable())
            if (!std::isupper(static_cast<unsigned char>(row.name[0])))
                wrap("  " + std::string(row.name) + (*row.args ? " " + std::string(row.args) : ""), row.help);
        out += "  checks\n";
        // Checks added with AddNamedCheck are listed only if they were added before this call.
        for (const auto& check : NamedChecks()) wrap("  " + check.name, check.help);
        out += "  A failed expectation prints file:line, the expectation and what was seen.\n";
        return out;
    }();
}

}  // namespace battsim
