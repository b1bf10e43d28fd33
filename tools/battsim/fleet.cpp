/*
 * Runs many randomly generated simulator days, each in a process of its own, and gathers which
 * invariants they broke. A fleet seed and a day's index give the day's seed, and a profile shapes
 * the script written from it. The process pool runs the scripts and reads each day's result file;
 * the results are put in index order, since the summary and the pages rely on it. After a complete
 * run the same pool serves the shrinker, which reruns ever smaller versions of failing days. The
 * outcome goes out as JSON and HTML, and the JSON of several shards can be read back and merged
 * into one fleet.
 */
#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "report.h"
#include "scenario.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the days
// inherit the fleet's environment.
extern char** environ;

namespace battsim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Script times in this code are whole milliseconds, so kHour is 3,600,000. Variables that hold
// seconds of real time are doubles and come from WallNow.
constexpr uint64_t kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin;
// Exit codes. kBadInput is also what a day's process returns when it refuses its script, which is
// how Reap tells a bad script from a crash. 130 is the shell's convention of 128 plus SIGINT's
// number, 2.
constexpr int kBadInput = 2, kWriteFailed = 3, kInterrupted = 130;
// Findings of the fleet itself, beside the invariants the days check.
constexpr const char* kCrash = "crash";
// Like kCrash, this goes into the same list of breaches as the invariants, but FindInvariant is
// expected to know neither name. That is what keeps such days from being shrunk.
constexpr const char* kHang = "hang";
// The shrinking loop in RunFleet skips this name altogether: a script that was refused has no
// behaviour to reduce.
constexpr const char* kBadDay = "bad-script";

// The steady clock does not jump when the system time is set, which the day time limit depends on.
// Its origin is arbitrary, so only differences between two calls mean anything.
double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One step of the SplitMix64 generator. Each operation can be undone in 64 bits, so different
// inputs give different outputs, while neighbours such as 1 and 2 come out unrelated. That lets
// consecutive day indices serve as seeds.
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}


// The tenth is cut, not rounded: for 12,380 ms the added digit is 380 / 100 = 3. Rounding could
// call for a carry into the seconds that FormatClock has already printed.
std::string ClockTenths(uint64_t ms) { return FormatClock(ms) + "." + std::to_string(ms % 1000 / 100); }

// ---------------------------------------------------------------------------------
// The profile
// ---------------------------------------------------------------------------------

const std::vector<std::pair<std::string, double>> kDefaultWeights = {
    {"adapter", 10}, {"usb", 8},      {"usbbus", 3},  {"door", 2},    {"pack", 2},    {"gauge", 2},
    {"lowbatt", 2},  {"temp", 3},     {"load", 8},    {"clock", 1},   {"rtc", 1},     {"history", 1},
    {"request", 3},  {"burst", 2},    {"suspend", 2}, {"wake", 2},
};

}  // namespace

// The weights repeat kDefaultWeights, so a change to one needs the same change to the other. Each
// key here is one that FromJson accepts, so the text can be saved, edited and passed back as a
// profile.
const char* DefaultProfileText() {
    return R"({
  "lengthHours": 24,
  "startSoc": [5, 95],
  "meanGapMinutes": 25,
  "weights": {"adapter": 10, "usb": 8, "usbbus": 3, "door": 2, "pack": 2, "gauge": 2, "lowbatt": 2,
              "temp": 3, "load": 8, "clock": 1, "rtc": 1, "history": 1, "request": 3, "burst": 2,
              "suspend": 2, "wake": 2},
  "busFaultDays": 0.5,
  "busFaultPercent": [0.1, 5],
  "burstSeconds": [1, 60],
  "gaugeOffSeconds": [5, 300],
  "packOutSeconds": [5, 120],
  "doorOpenSeconds": [2, 60],
  "lowLineSeconds": [5, 600],
  "excursionMinutes": [5, 60],
  "clockStepMinutes": [-600, 600],
  "rtcStepMinutes": [-1440, 1440],
  "loadMa": [10, 900],
  "drillHour": -1
}
)";
}

// Only the weights are filled in here; the other fields keep their member initialisers. The keys
// put into the map also become the list of event kinds that FromJson accepts.
Profile Profile::Default() {
    Profile p;
    for (const auto& [k, w] : kDefaultWeights) p.weights[k] = w;
    return p;
}

// Starts from the defaults and overrides the keys that are present, so a profile may name just
// what it changes. The first bad value ends the reading with a reason in `error`. Unknown keys are
// refused, so that a misspelt one is not silently ignored.
std::optional<Profile> Profile::FromJson(const std::string& text, std::string& error) {
    Profile p = Default();
    json j;
    try {
        j = json::parse(text);
    } catch (const std::exception& e) {
        error = std::string("not JSON: ") + e.what();
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = "a profile is a JSON object";
        return std::nullopt;
    }
    // Checks a number against inclusive bounds and writes `out` only when it fits. Otherwise it
    // sets `error`, naming the key and the limits.
    auto number = [&](const json& v, double lo, double hi, const std::string& key, double& out) {
        if (!v.is_number() || v.get<double>() < lo || v.get<double>() > hi) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "'%s' takes a number from %g to %g", key.c_str(), lo, hi);
            error = buf;
            return false;
        }
        out = v.get<double>();
        return true;
    };
    // Both ends are read into a local pair first, so a half-valid range leaves `out` as it was.
    // [30, 10] is refused, while equal ends such as [20, 20] are accepted and fix the value.
    auto range = [&](const json& v, double lo, double hi, const std::string& key, std::pair<double, double>& out) {
        if (!v.is_array() || v.size() != 2) {
            error = "'" + key + "' takes a range [low, high]";
            return false;
        }
        std::pair<double, double> r;
        if (!number(v[0], lo, hi, key, r.first) || !number(v[1], lo, hi, key, r.second)) return false;
        if (r.first > r.second) {
            error = "'" + key + "': the low end is above the high end";
            return false;
        }
        out = r;
        return true;
    };
    // Ranges that need no bounds of their own are looked up by name in this table. The pointers
    // lead into the local `p`, so a value read in the last branch of the loop lands directly in
    // the profile to be returned.
    const std::vector<std::pair<const char*, std::pair<double, double>*>> ranges = {
        {"busFaultPercent", &p.busFaultPercent}, {"burstSeconds", &p.burstSeconds},
        {"gaugeOffSeconds", &p.gaugeOffSeconds}, {"packOutSeconds", &p.packOutSeconds},
        {"doorOpenSeconds", &p.doorOpenSeconds}, {"lowLineSeconds", &p.lowLineSeconds},
        {"excursionMinutes", &p.excursionMinutes}};
    for (const auto& [key, value] : j.items()) {
        bool ok = true;
        if (key == "lengthHours") ok = number(value, 1, 24 * 31, key, p.lengthHours);
        else if (key == "startSoc") ok = range(value, 0, 100, key, p.startSoc);
        else if (key == "meanGapMinutes") ok = number(value, 0.5, 24 * 60, key, p.meanGapMinutes);
        else if (key == "busFaultDays") ok = number(value, 0, 1, key, p.busFaultDays);
        else if (key == "clockStepMinutes") ok = range(value, -10 * 24 * 60, 10 * 24 * 60, key, p.clockStepMinutes);
        else if (key == "rtcStepMinutes") ok = range(value, -10 * 24 * 60, 10 * 24 * 60, key, p.rtcStepMinutes);
        else if (key == "loadMa") ok = range(value, 0, 3000, key, p.loadMa);
        else if (key == "drillHour") {
            // -1 turns the drill off and an hour may have a fraction, but nothing between -1 and 0
            // is accepted. The top of 17 lets a drill fit in its day: it needs 6 h 40 min, so it
            // is over by 23:40.
            ok = number(value, -1, 17, key, p.drillHour) && (p.drillHour == -1 || p.drillHour >= 0);
            // A value such as -0.5 passes `number`, which leaves no message, and fails only the
            // second test, so the message is set here. The check relies on the caller passing
            // `error` in empty.
            if (!ok && error.empty()) error = "'drillHour' takes -1 (no drill) or an hour from 0 to 17";
        }
        else if (key == "weights") {
            if (!value.is_object()) {
                error = "'weights' is an object of event kinds and weights";
                return std::nullopt;
            }
            for (const auto& [kind, w] : value.items()) {
                // The map already holds each default kind, so a missing key means an unknown kind.
                // The check also keeps the subscript further down from creating a new entry.
                if (!p.weights.count(kind)) {
                    std::string kinds;
                    for (const auto& [k, unused] : kDefaultWeights) kinds += (kinds.empty() ? "" : ", ") + k;
                    error = "'weights': no event kind '" + kind + "' (" + kinds + ")";
                    return std::nullopt;
                }
                // Weights are relative to their sum and need not add up to anything. A weight of 0
                // switches the kind off.
                if (!number(w, 0, 1000, "weights." + kind, p.weights[kind])) return std::nullopt;
            }
        } else {
            // The key is captured under a new name because C++17 does not let a lambda capture a
            // structured binding directly.
            auto it = std::find_if(ranges.begin(), ranges.end(), [&key = key](const auto& r) { return key == r.first; });
            if (it == ranges.end()) {
                error = "no profile key '" + key + "'";
                return std::nullopt;
            }
            ok = range(value, 0, 24 * 3600, key, *it->second);
        }
        if (!ok) return std::nullopt;
    }
    // The generator draws kinds with a discrete distribution, which needs a positive sum: with all
    // weights at 0 there would be nothing to draw.
    double total = 0;
    for (const auto& [k, w] : p.weights) total += w;
    if (total <= 0) {
        error = "'weights': at least one event kind needs a weight above 0";
        return std::nullopt;
    }
    return p;
}

// Writes the keys FromJson reads. The text is stored with the fleet's results and is part of
// Identity, so a new profile field has to be added here as well as in FromJson; otherwise shards
// run with different values of it would pass as one fleet.
std::string Profile::ToJson() const {
    json j;
    j["lengthHours"] = lengthHours;
    j["startSoc"] = {startSoc.first, startSoc.second};
    j["meanGapMinutes"] = meanGapMinutes;
    j["weights"] = json(weights);
    j["busFaultDays"] = busFaultDays;
    j["busFaultPercent"] = {busFaultPercent.first, busFaultPercent.second};
    j["burstSeconds"] = {burstSeconds.first, burstSeconds.second};
    j["gaugeOffSeconds"] = {gaugeOffSeconds.first, gaugeOffSeconds.second};
    j["packOutSeconds"] = {packOutSeconds.first, packOutSeconds.second};
    j["doorOpenSeconds"] = {doorOpenSeconds.first, doorOpenSeconds.second};
    j["lowLineSeconds"] = {lowLineSeconds.first, lowLineSeconds.second};
    j["excursionMinutes"] = {excursionMinutes.first, excursionMinutes.second};
    j["clockStepMinutes"] = {clockStepMinutes.first, clockStepMinutes.second};
    j["rtcStepMinutes"] = {rtcStepMinutes.first, rtcStepMinutes.second};
    j["loadMa"] = {loadMa.first, loadMa.second};
    j["drillHour"] = drillHour;
    return j.dump();
}

// ---------------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------------

uint64_t DaySeed(uint64_t fleetSeed, uint64_t index) { return SplitMix(SplitMix(fleetSeed) ^ SplitMix(index + 1)); }

namespace {

// Writes one day as a script. All randomness comes from one generator drawn in sequence, so
// adding, removing or reordering a draw changes the rest of the day for the same seed. An instance
// serves for one day, since its lines and its plug states are kept between calls.
class DayWriter {
public:
    DayWriter(const Profile& p, uint64_t seed) : p_(p), rng_(seed) {}

    // Puts down the opening state, then the random events, then the drills, and sorts at the end.
    // Lines may therefore be added out of time order, as an episode does when it adds its closing
    // line at once.
    std::string Write(uint64_t index, uint64_t fleetSeed, uint64_t daySeed) {
        // The length may have a fraction: 1.5 hours become 5,400,000 ms.
        const uint64_t lengthMs = static_cast<uint64_t>(p_.lengthHours * kHour);
        Add(0, "soc " + Fixed(Uniform(p_.startSoc), 0));
        Add(0, Pick({"load idle", "load busy"}));
        if (Chance(p_.busFaultDays)) {
            // One percentage holds for all five buses, but each gets a seed of its own, so their
            // failures need not fall together. A line reads like "bus hdq fail 0.75% seed 1234".
            const double pct = Uniform(p_.busFaultPercent);
            for (const char* bus : {"i2c", "hdq", "twl", "adc", "gpio"})
                Add(0, std::string("bus ") + bus + " fail " + Fixed(pct, 2) + "% seed " + std::to_string(rng_() % 1000000));
        }
        // Copied into a vector so that the index drawn from the weights names the kind at the same
        // place. The map's sorted order makes that index the same whatever order the profile
        // listed the kinds in.
        std::vector<std::pair<std::string, double>> kinds(p_.weights.begin(), p_.weights.end());
        std::vector<double> w;
        for (const auto& k : kinds) w.push_back(k.second);
        std::discrete_distribution<size_t> pick(w.begin(), w.end());
        // Exponential gaps make events arrive at random moments with the wished mean. The
        // distribution takes a rate per ms: a mean gap of 25 minutes gives 1 / 1,500,000.
        std::exponential_distribution<double> gap(1.0 / (p_.meanGapMinutes * kMin));
        // No event begins in the last minute. The extra 1000 ms per step keeps two events out of
        // the same second once times are cut to whole seconds: after 61,999 (written as 61,000)
        // the next is at 62,999 or later (62,000 at the earliest).
        for (uint64_t t = static_cast<uint64_t>(gap(rng_)); t + kMin < lengthMs; t += 1000 + static_cast<uint64_t>(gap(rng_))) {
            // The event is dropped rather than moved, and no kind is drawn for it.
            if (InDrill(t)) continue;
            Event(kinds[pick(rng_)].first, t / 1000 * 1000, lengthMs);
        }
        if (p_.drillHour >= 0) Drills(lengthMs);
        // The sort must be stable. Lines of the same time depend on the order they were added in:
        // a new charge level before the pack goes in, or a drill's level and load before its
        // adapter.
        std::stable_sort(lines_.begin(), lines_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::ostringstream out;
        // The fleet's seed and index name the day for a reader. ParseDay skips the line because it
        // starts with '#'.
        out << "# A random day of the fleet seeded " << fleetSeed << ": day " << index << ", its seed " << daySeed << "\n";
        for (const auto& [at, text] : lines_) out << FormatClock(at) << " " << text << "\n";
        out << FormatClock(lengthMs) << " end\n";
        return out.str();
    }

private:
    static std::string Fixed(double v, int digits) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        return buf;
    }
    double Uniform(std::pair<double, double> r) { return std::uniform_real_distribution<double>(r.first, r.second)(rng_); }
    // Takes seconds and gives milliseconds: whole seconds plus one, so 12.7 gives 13,000. The
    // added second keeps an episode from having no length when the range starts at 0.
    uint64_t Ms(std::pair<double, double> seconds) { return static_cast<uint64_t>(Uniform(seconds)) * 1000 + 1000; }
    // The draw lies in [0, 1), so a chance of 0 does not happen and a chance of 1 is certain.
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    // Each entry is equally likely, so an entry listed twice is twice as likely.
    std::string Pick(std::initializer_list<const char*> options) {
        auto it = options.begin();
        std::advance(it, static_cast<long>(rng_() % options.size()));
        return *it;
    }
    void Add(uint64_t at, std::string text) { lines_.emplace_back(at, std::move(text)); }
    // An episode of a kind: on at `at`, off after `lastMs`, none of its kind overlapping.
    bool Free(const std::string& kind, uint64_t at) { return busyUntil_[kind] <= at; }
    // `until` is the first moment at which the kind is free again, because Free compares with <=.
    // A kind that was not held yet reads as 0 from the map and is free from the start.
    void Hold(const std::string& kind, uint64_t until) { busyUntil_[kind] = until; }
    // True from ten minutes before a drill for seven hours, so that random events do not disturb
    // the long charge. With drillHour 2 the window runs from 01:50 to 08:50, while the drill
    // itself spans 01:55 to 08:30. Near the start of the run the window begins at 0 instead of
    // going below it.
    bool InDrill(uint64_t t) const {
        if (p_.drillHour < 0) return false;
        const uint64_t day = t / (24 * kHour) * 24 * kHour;
        const uint64_t start = day + static_cast<uint64_t>(p_.drillHour * kHour);
        const uint64_t from = start > 10 * kMin ? start - 10 * kMin : 0;
        return t >= from && t < from + 7 * kHour;
    }

    // Adds the lines of one event at `t`. A kind whose earlier episode is still on fails its own
    // condition and matches no later branch, so the event is dropped without a trace.
    void Event(const std::string& kind, uint64_t t, uint64_t lengthMs) {
        // Closing lines are held to one second before the end of the run: 23:59:59 for a 24 hour
        // day. A profile is at least one hour long, so the subtraction cannot wrap.
        const uint64_t end = lengthMs - 1000;
        auto upTo = [&](uint64_t ms) { return std::min(t + ms, end); };
        if (kind == "adapter") {
            // The remembered state makes plugging and unplugging alternate.
            adapter_ = !adapter_;
            Add(t, adapter_ ? "adapter on" : "adapter off");
        } else if (kind == "usb") {
            // A source is unplugged before another is chosen, so no line goes straight from one
            // kind to the next.
            if (usb_ != "off") {
                usb_ = "off";
            } else {
                // A PC is listed twice among five entries and so comes up in two of five draws.
                usb_ = Pick({"pc", "pc", "charger", "host", "cable"});
            }
            Add(t, "usb " + usb_);
        } else if (kind == "usbbus") {
            // Only a PC has a bus to suspend, so nothing is written for another source. The
            // assignment inside the condition flips the flag, and its new value picks the word.
            if (usb_ == "pc") Add(t, (busSuspended_ = !busSuspended_) ? "usbbus suspend" : "usbbus resume");
            if (usb_ != "pc") busSuspended_ = false;
        } else if (kind == "door" && Free("door", t)) {
            // The closing time is settled now, and the door is held until then, so a second
            // opening cannot fall inside this one.
            const uint64_t until = upTo(Ms(p_.doorOpenSeconds));
            Add(t, "door open");
            Add(until, "door close");
            Hold("door", until);
        } else if (kind == "pack" && Free("pack", t) && Free("door", t)) {
            // The user opens the door, takes the pack out and puts it (or another) back.
            const uint64_t out = t + 1000, back = upTo(Ms(p_.packOutSeconds));
            // The steps keep the order of a hand at work. At 1:00:00 with 31 s out: door open at
            // 1:00:00, pack out at 1:00:01, pack in at 1:00:31, door closed at 1:00:32. The time
            // out is at least one second, so the pack does not go in before it came out.
            Add(t, "door open");
            Add(out, "pack remove");
            // In half the cases the level changes while the pack is out, which stands for another
            // pack. The line is added before the insertion of the same moment, so the new level
            // holds when the pack is seen again.
            if (Chance(0.5)) Add(back, "soc " + Fixed(Uniform(p_.startSoc), 0));
            Add(back, "pack insert");
            // `back` may already be the last allowed second, so the closing line is limited once
            // more.
            Add(std::min(back + 1000, end), "door close");
            // Both kinds are held until the door is closed again: this event uses the door too,
            // and a door event in between would close it while the pack is out.
            Hold("pack", back + 1000);
            Hold("door", back + 1000);
        } else if (kind == "gauge" && Free("gauge", t)) {
            // Detaching holds off bursts as well: the burst branch asks whether the gauge is free.
            const uint64_t until = upTo(Ms(p_.gaugeOffSeconds));
            Add(t, "gauge detach");
            Add(until, "gauge attach");
            Hold("gauge", until);
        } else if (kind == "lowbatt" && Free("lowbatt", t)) {
            const uint64_t until = upTo(Ms(p_.lowLineSeconds));
            Add(t, "lowbatt on");
            Add(until, "lowbatt auto");
            Hold("lowbatt", until);
        } else if (kind == "temp" && Free("temp", t)) {
            // Whole minutes plus one, so the excursion lasts at least a minute unless the end of
            // the run cuts it short.
            const uint64_t until = upTo(static_cast<uint64_t>(Uniform(p_.excursionMinutes)) * kMin + kMin);
            // Into the charger's bands: cool, warm, and past them (charging suspended).
            static const std::pair<double, double> bands[] = {{2, 9}, {46, 59}, {61, 70}, {-10, -1}};
            // Each band has one chance in four, and the temperature is then drawn evenly inside it
            // and written in whole degrees.
            const auto band = bands[rng_() % 4];
            Add(t, "temp " + Fixed(Uniform(band), 0));
            Add(until, "temp 25");
            Hold("temp", until);
        } else if (kind == "load") {
            // One third each: idle, busy, or a current in mA drawn from the profile's range.
            const int which = static_cast<int>(rng_() % 3);
            Add(t, which == 0 ? "load idle" : which == 1 ? "load busy" : "load " + Fixed(Uniform(p_.loadMa), 0));
        } else if (kind == "clock" || kind == "rtc") {
            const auto r = kind == "clock" ? p_.clockStepMinutes : p_.rtcStepMinutes;
            // The fraction is cut toward zero, so a draw of -0.4 gives 0. It is replaced by one
            // minute, since a step of 0 would change nothing.
            int64_t minutes = static_cast<int64_t>(Uniform(r));
            if (minutes == 0) minutes = 1;
            // The sign is written even for a forward step, so the number is printed by its
            // magnitude: -90 becomes "clock step -90m" and 45 becomes "clock step +45m".
            Add(t, kind + " step " + (minutes < 0 ? "-" : "+") + std::to_string(std::llabs(minutes)) + "m");
        } else if (kind == "history") {
            // 0x1F stands twice among the six, so it comes up in a third of the mask changes.
            static const unsigned masks[] = {0x1F, 0x1F, 0x06, 0x1E, 0x01, 0x07};
            if (Chance(0.5))
                Add(t, "registry set \"ControlPanel\\Power\" \"BCDEnable\" " + std::to_string(masks[rng_() % 6]));
            else
                Add(t, "registry set \"ControlPanel\\Power\" \"BCDIntervalTime\" " + std::to_string(1 + rng_() % 60));
        } else if (kind == "request") {
            // Eight equally likely cases; the remainder 7 falls to the default.
            switch (rng_() % 8) {
            case 0: Add(t, "request status-update"); break;
            case 1: Add(t, "request levels"); break;
            case 2: Add(t, "request get-info"); break;
            case 3: Add(t, "request get-serial"); break;
            case 4: Add(t, "request set-led-indicator " + std::to_string(rng_() % 2)); break;
            case 5: Add(t, "request usb-charging " + std::to_string(rng_() % 2)); break;
            case 6: Add(t, Chance(0.5) ? "request set-threshold 20 10" : "request set-threshold 30 15"); break;
            default: Add(t, "request get-threshold"); break;
            }
        } else if (kind == "burst") {
            static const char* const buses[] = {"i2c", "hdq", "twl", "adc", "gpio"};
            const std::string bus = buses[rng_() % 5];
            // A burst waits for the bus's own last burst and also for the gauge to be attached,
            // whichever bus was drawn.
            if (Free("bus-" + bus, t) && Free("gauge", t)) {
                const uint64_t until = upTo(Ms(p_.burstSeconds));
                // The duration comes from the limited end, not from the drawn length, so a burst
                // near the end of the run states what is left: 45,000 ms is written as "45.0s".
                Add(t, "bus " + bus + " dead " + Fixed(static_cast<double>(until - t) / 1000.0, 1) + "s");
                Hold("bus-" + bus, until);
                // A burst on this bus counts as the gauge being away too, so no detach or attach
                // line falls inside it.
                if (bus == "hdq") Hold("gauge", until);
            }
        } else if (kind == "suspend") {
            // No state is kept for sleeping or waking, so two suspends may follow each other, and
            // the script has to allow that.
            Add(t, "handheld suspend");
        } else if (kind == "wake") {
            Add(t, "power button");
        }
    }

    // Each day a long charge on the adapter from a low pack, left in for six and a half
    // hours, with the handheld busy: the charge ends by the charger or by its window.
    void Drills(uint64_t lengthMs) {
        // One drill for each 24 hours of the run. InDrill has already kept the random events out
        // of these hours, so the drill's lines stand nearly alone there.
        for (uint64_t day = 0; day < lengthMs; day += 24 * kHour) {
            const uint64_t at = day + static_cast<uint64_t>(p_.drillHour * kHour);
            // A drill is written only if ten minutes remain after the adapter comes off. A 12 hour
            // run with drillHour 6 would need 12 h 40 min and gets none. Later days begin later
            // still, so the loop can stop.
            if (at + 6 * kHour + 40 * kMin > lengthMs) break;
            // With drillHour 0 there are no five minutes before the first drill, so its
            // preparation falls on 0 together with the drill.
            const uint64_t before = at > 5 * kMin ? at - 5 * kMin : 0;
            // Both supplies go off before the drill, so that the adapter going on at `at` is the
            // start of a new charge.
            Add(before, "usb off");
            Add(before, "adapter off");
            Add(before, "power button");
            Add(at, "soc 15");
            Add(at, "load 700");
            Add(at, "adapter on");
            Add(at + 6 * kHour + 30 * kMin, "adapter off");
            adapter_ = false;
            usb_ = "off";
        }
    }

    // Held by reference: the profile must outlive the writer. GenerateDay uses a temporary writer,
    // which ends before its caller's profile can.
    const Profile& p_;
    // The engine's numbers are fixed by the C++ standard, but how the distributions use them is
    // not. The same seed therefore gives the same day only with the same standard library.
    std::mt19937_64 rng_;
    std::vector<std::pair<uint64_t, std::string>> lines_;
    std::map<std::string, uint64_t> busyUntil_;
    bool adapter_ = false, busSuspended_ = false;
    std::string usb_ = "off";
};

}  // namespace

// Equal arguments give the same text again. RunFleet relies on it: it keeps no scripts and writes
// a failing day anew when it is to be shrunk.
std::string GenerateDay(const Profile& profile, uint64_t daySeed, uint64_t index, uint64_t fleetSeed) {
    return DayWriter(profile, daySeed).Write(index, fleetSeed, daySeed);
}

// ---------------------------------------------------------------------------------
// Day results
// ---------------------------------------------------------------------------------

namespace {

// The same keys serve a day's own result file and the days in the fleet JSON. FiguresFrom must
// know each key written here, or the figure is lost on reading.
json FiguresJson(const RunFigures& f) {
    return {{"lowestPercent", f.lowestPercent},       {"finalPercent", f.finalPercent},
            {"longestChargeMs", f.longestChargeMs},   {"mostLedChangesPerMinute", f.mostLedChangesPerMinute},
            {"busTransactions", f.busTransactions},   {"historyRecords", f.historyRecords}};
}

// A missing figure takes a value that does not stand out: 100 for the lowest percentage and 0 for
// the others. Results without some key can still be read.
RunFigures FiguresFrom(const json& j) {
    RunFigures f;
    f.lowestPercent = j.value("lowestPercent", 100u);
    f.finalPercent = j.value("finalPercent", 0u);
    f.longestChargeMs = j.value("longestChargeMs", uint64_t{0});
    f.mostLedChangesPerMinute = j.value("mostLedChangesPerMinute", 0u);
    f.busTransactions = j.value("busTransactions", uint64_t{0});
    f.historyRecords = j.value("historyRecords", uint64_t{0});
    return f;
}

// "at" is for people; BreachesFrom reads only the milliseconds back.
json BreachesJson(const std::vector<Breach>& breaches) {
    json list = json::array();
    for (const auto& b : breaches)
        list.push_back({{"invariant", b.name}, {"atMs", b.atMs}, {"at", ClockTenths(b.atMs)}, {"seen", b.seen}});
    return list;
}

// Throws when a name or time is missing or has the wrong type. Both callers, Reap and
// ReadFleetJson, catch it and treat the whole result as unusable.
std::vector<Breach> BreachesFrom(const json& list) {
    std::vector<Breach> out;
    for (const auto& b : list) out.push_back({b.at("invariant").get<std::string>(), b.at("atMs").get<uint64_t>(), b.value("seen", "")});
    return out;
}

}  // namespace

// Writes the form that Reap parses when a day ends. Both keys are required there, so a day without
// breaches still writes an empty list.
void WriteDayResult(std::ostream& out, const std::vector<Breach>& breaches, const RunFigures& figures) {
    out << json{{"broken", BreachesJson(breaches)}, {"figures", FiguresJson(figures)}}.dump() << "\n";
}

// ---------------------------------------------------------------------------------
// Days in their own processes
// ---------------------------------------------------------------------------------

namespace {

// Runs scripts, each in a battsim process of its own, at most `jobs` at once: a day
// that crashes is a finding, one that runs past the time limit is killed and is one.
class DayPool {
public:
    // How one script ended. `tag` is the caller's own number, a day's index in the fleet or a
    // candidate's place in the shrinker. A day that was killed or crashed leaves `figures` at its
    // defaults and puts its finding at time 0.
    struct Done {
        uint64_t tag = 0;
        bool passed = true;
        std::vector<Breach> broken;
        RunFigures figures;
        double wallSeconds = 0;
    };

    DayPool(std::string exe, unsigned jobs, double limitS, unsigned memoryMb, fs::path folder)
        : exe_(std::move(exe)), jobs_(std::max(1u, jobs)), limitS_(limitS), memoryMb_(memoryMb), folder_(std::move(folder)) {}
    // No day's process outlives the pool, on an early return as well.
    ~DayPool() { KillAll(); }

    // Start does not check this itself, so a caller has to ask first to keep to the number of
    // jobs.
    bool Full() const { return running_.size() >= jobs_; }
    bool Idle() const { return running_.empty(); }

    // Starts one script; false when the process could not be started.
    bool Start(uint64_t tag, const std::string& script, const std::vector<std::string>& extra = {}) {
        Job job;
        job.tag = tag;
        // The serial keeps file names apart within one pool. It starts at 0 in each pool, so two
        // pools sharing a folder must not have days running side by side.
        job.script = folder_ / ("day-" + std::to_string(serial_) + ".txt");
        job.result = folder_ / ("day-" + std::to_string(serial_) + ".json");
        ++serial_;
        {
            // The scope closes the file before the process starts; otherwise the day could read a
            // script that is partly still in the buffer.
            std::ofstream out(job.script, std::ios::binary | std::ios::trunc);
            out << script;
            if (!out) return false;
        }
        std::vector<std::string> args = {exe_, "--script", job.script.string(), "--quiet", "--no-progress",
                                         "--invariants", "--fleet-result", job.result.string()};
        // 0 means no limit, and the option is then left out.
        if (memoryMb_ > 0) {
            args.push_back("--memory-limit");
            args.push_back(std::to_string(memoryMb_));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings in `args`, so nothing may be added to it from here
        // until the process is started.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The day's input and output go to /dev/null, so days running at once do not write over
        // the fleet's progress line. What the fleet learns of a day comes from its result file and
        // its exit status.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group: Ctrl-C at the terminal reaches the fleet, which ends the days.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        // posix_spawn returns the error number instead of setting errno. It takes the path as it
        // stands and does not search PATH.
        const int rc = posix_spawn(&job.pid, exe_.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return false;
        // The descriptor becomes readable when the process ends, which lets Next wait for several
        // days at once. Where the call fails it is -1, and Next looks again at short intervals
        // instead.
        job.pidfd = static_cast<int>(syscall(SYS_pidfd_open, job.pid, 0));
        job.started = WallNow();
        running_.push_back(std::move(job));
        return true;
    }

    // Waits until a day ends (or `timeoutS` passes, or `stop` is set); nullopt then.
    std::optional<Done> Next(double timeoutS, const std::atomic<bool>* stop) {
        // One day is handed over per call, so a caller has to call again until the pool is idle.
        // An empty pool returns at once.
        const double until = WallNow() + timeoutS;
        for (;;) {
            // Looked at first, so a day that has already ended is reported with its own result
            // even if its time limit has passed by now.
            if (auto done = Reap()) return done;
            if (stop && stop->load()) return std::nullopt;
            const double now = WallNow();
            for (auto& job : running_)
                if (!job.killed && now - job.started > limitS_) {
                    kill(job.pid, SIGKILL);
                    // Keeps the signal from being sent again and tells Reap that this end was the
                    // fleet's doing. The day is reported in a later turn of the loop, once the
                    // process can be collected.
                    job.killed = true;
                }
            if (now >= until || running_.empty()) return std::nullopt;
            std::vector<pollfd> fds;
            for (const auto& job : running_)
                if (job.pidfd >= 0) fds.push_back({job.pidfd, POLLIN, 0});
            // At most 100 ms, so time limits and the stop flag are looked at about ten times a
            // second; at least 1 ms, so that the loop does not spin. With 0.25 s left, 250 is cut
            // to 100.
            const int waitMs = static_cast<int>(std::clamp((until - now) * 1000, 1.0, 100.0));
            if (fds.empty() || poll(fds.data(), fds.size(), waitMs) < 0) {
                // No pidfd on this kernel: look again shortly.
                pollfd none{};
                // A poll on no descriptors is simply a short sleep. It also covers a poll that
                // failed, for example because a signal interrupted it.
                poll(&none, 0, std::min(waitMs, 5));
            }
        }
    }

    // Ends what is running and throws its results away. The wait may block because SIGKILL cannot
    // be ignored, and without it the ended processes would stay as zombies. The pool can be used
    // again afterwards.
    void KillAll() {
        for (auto& job : running_) {
            kill(job.pid, SIGKILL);
            int status = 0;
            waitpid(job.pid, &status, 0);
            Forget(job);
        }
        running_.clear();
    }

private:
    // -1 stands for no process and no descriptor.
    struct Job {
        uint64_t tag = 0;
        pid_t pid = -1;
        int pidfd = -1;
        double started = 0;
        bool killed = false;
        fs::path script, result;
    };

    // Collects at most one ended process and turns its end into a result. A day counts as passed
    // only with a readable result, an empty list of breaches and exit code 0.
    std::optional<Done> Reap() {
        for (auto it = running_.begin(); it != running_.end(); ++it) {
            int status = 0;
            const pid_t r = waitpid(it->pid, &status, WNOHANG);
            if (r == 0) continue;
            // The job is moved out before the erase, which makes `it` invalid. The loop does not
            // go on from here: this turn ends with a return.
            Job job = std::move(*it);
            running_.erase(it);
            Done done;
            done.tag = job.tag;
            done.wallSeconds = WallNow() - job.started;
            auto fail = [&](const char* name, std::string seen) {
                done.passed = false;
                done.broken.push_back({name, 0, std::move(seen)});
            };
            // Tested before the signal branch, since a day killed by the fleet also ends by a
            // signal and would be taken for a crash.
            if (job.killed) {
                char buf[80];
                std::snprintf(buf, sizeof buf, "the day ran past its time limit of %.0f s and was stopped", limitS_);
                fail(kHang, buf);
            } else if (WIFSIGNALED(status)) {
                fail(kCrash, std::string("the day's process ended by signal ") + strsignal(WTERMSIG(status)));
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == kBadInput) {
                fail(kBadDay, "the day's script was refused");
            } else {
                // If the file is missing, empty or cut off, the parse throws and the day becomes a
                // crash with no result.
                std::ifstream in(job.result, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                try {
                    const json j = json::parse(text.str());
                    done.broken = BreachesFrom(j.at("broken"));
                    done.figures = FiguresFrom(j.at("figures"));
                    done.passed = done.broken.empty() && WEXITSTATUS(status) == 0;
                    // A non-zero exit is normal when breaches are listed. With an empty list
                    // something else went wrong, and the day must not pass for a good one.
                    if (done.broken.empty() && WEXITSTATUS(status) != 0)
                        fail(kCrash, "the day's process exited with " + std::to_string(WEXITSTATUS(status)));
                } catch (const std::exception&) {
                    fail(kCrash, "the day's process exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                     " and left no result");
                }
            }
            // Only now, as this deletes the result file that was just read.
            Forget(job);
            return done;
        }
        return std::nullopt;
    }

    // The error code is ignored because a day that crashed may have left no result file to remove.
    void Forget(Job& job) {
        if (job.pidfd >= 0) close(job.pidfd);
        std::error_code ec;
        fs::remove(job.script, ec);
        fs::remove(job.result, ec);
    }

    std::string exe_;
    unsigned jobs_;
    double limitS_;
    unsigned memoryMb_;
    fs::path folder_;
    uint64_t serial_ = 0;
    std::vector<Job> running_;
};

// A folder of our own below the system's temporary folder, removed at the end.
struct TempFolder {
    fs::path path;
    TempFolder() {
        // mkdtemp needs the six X at the end and replaces them in place, so `pattern` holds the
        // real name afterwards. If it fails, `path` stays empty, and the owner has to test for
        // that.
        std::string pattern = (fs::temp_directory_path() / "battsim-fleet-XXXXXX").string();
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// ---------------------------------------------------------------------------------
// Shrinking
// ---------------------------------------------------------------------------------

struct Line {
    uint64_t atMs = 0;
    std::string rest;  // the action, as written
};

// A script taken apart, with its lines in time order. The end is kept apart from the lines, so
// dropping lines cannot lose it.
struct Day {
    std::vector<Line> lines;
    uint64_t endMs = 0;
};

// Reads back scripts such as DayWriter writes. Comments and lines without a readable time are
// skipped.
Day ParseDay(const std::string& script) {
    Day day;
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        auto at = ParseDurationMs(line.substr(0, space));
        if (!at || space == std::string::npos) continue;
        // "end" becomes endMs, and standing expectations are left out because DayText adds its own
        // for the one invariant being looked for.
        const std::string rest = line.substr(space + 1);
        if (rest == "end") day.endMs = *at;
        else if (rest.rfind("expect always", 0) != 0) day.lines.push_back({*at, rest});
    }
    return day;
}

// The reverse of ParseDay. `header` is empty for a trial run and holds the explaining comments for
// a finding that is kept.
std::string DayText(const Day& day, const std::string& invariant, const std::string& header) {
    std::ostringstream out;
    out << header;
    // The expectation stands in the script itself, since the replay command named in ReplayHeader
    // passes no option that checks invariants.
    out << "0:00:00 expect always " << invariant << "\n";
    for (const auto& l : day.lines) out << FormatClock(l.atMs, true) << " " << l.rest << "\n";
    out << FormatClock(day.endMs, true) << " end\n";
    return out.str();
}

// Reduces a day in stages: fewer lines, shorter waits, earlier and rounder times, rounder values.
// A candidate replaces the best day only after a run in which it broke the same invariant. The
// pool must be idle at the start, since its tags are used as indices into the candidates.
class Shrinker {
public:
    Shrinker(DayPool& pool, std::string invariant, const std::atomic<bool>* stop, size_t budget)
        : pool_(pool), invariant_(std::move(invariant)), stop_(stop), budget_(budget) {}

    // The smallest day found that still breaks the invariant.
    Day Shrink(Day day, uint64_t atMs) {
        Day best = day;
        // Nothing after the breach matters (the end of the run, for what is checked at the end).
        Cut(best, atMs);
        // The shortened day has to show the breach again before work goes on from it. If it does
        // not, the whole day is the starting point.
        if (auto r = Test({best}); r[0]) atMs = *r[0];
        else best = day;
        // Delta debugging over the lines: drop chunks while the invariant still breaks.
        size_t n = 2;
        while (best.lines.size() >= 1 && !Spent()) {
            const size_t size = best.lines.size();
            // No more chunks than lines, so each chunk holds at least one. With a single line
            // left, n becomes 1 and the only candidate is a day without lines.
            n = std::min(n, size);
            std::vector<Day> candidates;
            for (size_t i = 0; i < n; ++i) {
                Day c = best;
                // Candidate i is the day without its chunk i. Line k belongs to chunk k * n /
                // size: five lines in two chunks split as 0, 1, 2 and 3, 4.
                c.lines.clear();
                for (size_t k = 0; k < size; ++k)
                    if (k * n / size != i) c.lines.push_back(best.lines[k]);
                candidates.push_back(std::move(c));
            }
            auto results = Test(candidates);
            // The first hit by position is taken, not the first to finish, so the result does not
            // depend on how fast the processes were.
            auto hit = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
            if (hit != results.end()) {
                best = candidates[static_cast<size_t>(hit - results.begin())];
                atMs = **hit;
                // With fewer lines the breach may come at another time, so the end is fitted
                // again.
                Cut(best, atMs);
                // One chunk is gone, so one part fewer keeps the remaining chunks at about the
                // same size.
                n = std::max<size_t>(n - 1, 2);
            } else if (n >= size) {
                // Each line has been left out on its own and the breach was gone each time, so
                // none of them can be dropped singly.
                break;
            } else {
                // No chunk could go at this size, so try smaller ones: with 10 lines n runs 2, 4,
                // 8, 10.
                n = std::min(size, n * 2);
            }
        }
        // Times: quiet stretches cut short (the longest first that still breaks it), the
        // whole day earlier (halved), then every line on a whole minute.
        for (int round = 0; round < 16 && !Spent(); ++round) {
            std::vector<std::pair<uint64_t, size_t>> gaps;  // (length, first line after it)
            for (size_t i = 0; i < best.lines.size(); ++i) {
                // The first line's wait is counted from the start of the day.
                const uint64_t from = i == 0 ? 0 : best.lines[i - 1].atMs;
                if (best.lines[i].atMs > from + 2 * kMin) gaps.push_back({best.lines[i].atMs - from, i});
            }
            if (gaps.empty()) break;
            std::sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            // A round tries the eight longest waits at most, which bounds the runs it costs. The
            // others get their turn in later rounds.
            if (gaps.size() > 8) gaps.resize(8);
            std::vector<Day> shorter;
            for (const auto& [length, first] : gaps) {
                Day c = best;
                // One minute of the wait remains: a wait of 90 minutes loses 89. The lines after
                // it and the end move by the same amount, so their distances to each other stay as
                // they were.
                const uint64_t cut = length - kMin;
                for (size_t k = first; k < c.lines.size(); ++k) c.lines[k].atMs -= cut;
                c.endMs -= cut;
                shorter.push_back(std::move(c));
            }
            auto results = Test(shorter);
            auto hit = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
            if (hit == results.end()) break;
            best = shorter[static_cast<size_t>(hit - results.begin())];
            atMs = **hit;
            Cut(best, atMs);
        }
        for (int round = 0; round < 8 && !Spent(); ++round) {
            Day c = best;
            // Halving keeps the order, though two lines may come to share a second and then stay
            // in their listed order. 10:01 is 601,000 ms, which gives 300,500 and then 300,000, or
            // 5:00.
            for (auto& l : c.lines) l.atMs = l.atMs / 2 / 1000 * 1000;
            // The end is kept at one minute or more, however often the day is halved.
            c.endMs = std::max<uint64_t>(c.endMs / 2 / 1000 * 1000, kMin);
            auto r = Test({c});
            if (!r[0]) break;
            best = c;
            atMs = *r[0];
        }
        {
            Day c = best;
            // Lines go down to the minute and the end goes up, so no line passes the end: a line
            // at 12:40 moves to 12:00 and an end of 14:20 to 15:00.
            for (auto& l : c.lines) l.atMs = l.atMs / kMin * kMin;
            c.endMs = (c.endMs + kMin - 1) / kMin * kMin;
            // The time of the breach is no longer needed, as nothing is cut after this step.
            if (auto r = Test({c}); r[0]) best = c;
        }
        // Values: rounder numbers where they still break it.
        std::vector<Day> candidates;
        // For each candidate, the line it changed.
        std::vector<size_t> which;
        for (size_t i = 0; i < best.lines.size(); ++i) {
            auto simpler = Simpler(best.lines[i].rest);
            if (!simpler) continue;
            Day c = best;
            c.lines[i].rest = *simpler;
            candidates.push_back(std::move(c));
            which.push_back(i);
        }
        if (!candidates.empty() && !Spent()) {
            // Each simpler value is tried alone first, then the ones that held are put together.
            auto results = Test(candidates);
            Day all = best;
            bool any = false;
            for (size_t k = 0; k < results.size(); ++k)
                if (results[k]) {
                    all.lines[which[k]].rest = candidates[k].lines[which[k]].rest;
                    any = true;
                }
            if (any) {
                // Values that work singly may not work together. In that case only the first of
                // them is kept.
                if (auto r = Test({all}); r[0]) best = all;
                else
                    for (size_t k = 0; k < results.size(); ++k)
                        if (results[k]) {
                            best = candidates[k];
                            break;
                        }
            }
        }
        return best;
    }

    size_t runs() const { return runs_; }

private:
    // Asked between batches, not inside one, so a batch that has begun may take the number of runs
    // somewhat past the budget.
    bool Spent() const { return runs_ >= budget_ || (stop_ && stop_->load()); }

    // Ends the day on a whole minute, more than one and at most two minutes after the breach:
    // 10:30 plus two is 12:30, cut to 12:00. It only shortens a day.
    void Cut(Day& day, uint64_t atMs) const {
        // This one is checked when the run ends, so the time of its breach says nothing about
        // which lines matter.
        if (invariant_ == "clean-unload") return;
        const uint64_t end = (atMs + 2 * kMin) / kMin * kMin;
        if (end >= day.endMs) return;
        day.endMs = end;
        day.lines.erase(std::remove_if(day.lines.begin(), day.lines.end(), [&](const Line& l) { return l.atMs >= end; }),
                        day.lines.end());
    }

    // Gives the line with a rounder value, or nullopt when there is nothing to gain.
    static std::optional<std::string> Simpler(const std::string& rest) {
        std::istringstream in(rest);
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        // To the nearest multiple of `step`: 47 with step 10 gives 50. A word such as "idle", or a
        // value that is round already, gives nullopt, which saves a run that would test the same
        // day.
        auto round = [](const std::string& v, double step) -> std::optional<std::string> {
            auto n = ParseDecimal(v);
            if (!n) return std::nullopt;
            const double r = std::round(*n / step) * step;
            if (r == *n) return std::nullopt;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.0f", r);
            return std::string(buf);
        };
        std::optional<std::string> v;
        if (w.size() == 2 && w[0] == "soc") v = round(w[1], 10);
        else if (w.size() == 2 && w[0] == "temp") v = round(w[1], 5);
        else if (w.size() == 2 && w[0] == "load") v = round(w[1], 100);
        if (v) return w[0] + " " + *v;
        // "bus hdq fail 0.75% seed 1234" is tried without its seed; the rate stays.
        if (w.size() == 6 && w[0] == "bus" && w[2] == "fail" && w[4] == "seed") return w[0] + " " + w[1] + " fail " + w[3];
        return std::nullopt;
    }

    // Runs the candidates side by side; for each, the time the invariant broke, or nullopt.
    std::vector<std::optional<uint64_t>> Test(const std::vector<Day>& candidates) {
        std::vector<std::optional<uint64_t>> out(candidates.size());
        size_t next = 0;
        // Filling and waiting alternate, so the pool stays as full as it can. If the fleet is told
        // to stop, candidates without an answer stay nullopt, which counts as not having broken
        // the invariant.
        while ((next < candidates.size() || !pool_.Idle()) && !(stop_ && stop_->load())) {
            while (next < candidates.size() && !pool_.Full()) {
                ++runs_;
                pool_.Start(next, DayText(candidates[next], invariant_, ""));
                ++next;
            }
            if (auto done = pool_.Next(1.0, stop_)) {
                // Other invariants may break in the same day; they do not count here, or the
                // search could drift to a different finding.
                for (const auto& b : done->broken)
                    if (b.name == invariant_) out[done->tag] = b.atMs;
            }
        }
        return out;
    }

    DayPool& pool_;
    std::string invariant_;
    const std::atomic<bool>* stop_;
    size_t budget_;
    size_t runs_ = 0;
};

// Makes an invariant's name usable in a file name: whatever is not a letter, digit or '-' becomes
// '-', path separators included. The cast is needed because isalnum is undefined for negative
// characters.
std::string SafeName(const std::string& s) {
    std::string out;
    for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '-';
    return out;
}

// An output written whole or not at all: a temporary file beside it, renamed at the end.
class AtomicOutput {
public:
    // An empty path means the output was not asked for, and Open and Write then succeed without
    // doing anything. Otherwise Open has to come before Write, as it chooses the temporary file.
    explicit AtomicOutput(std::string path) : path_(std::move(path)) {}
    // Removes the temporary file if it was not renamed into place, so a run that ends early leaves
    // nothing behind.
    ~AtomicOutput() {
        if (!temp_.empty()) {
            std::error_code ec;
            fs::remove(temp_, ec);
        }
    }
    // Checks now that the file can be written.
    bool Open(const char* option) {
        if (path_.empty()) return true;
        std::error_code ec;
        if (fs::is_directory(path_, ec)) {
            std::fprintf(stderr, "battsim: %s %s: is a folder\n", option, path_.c_str());
            return false;
        }
        const fs::path target(path_);
        // In the target's own folder, because a rename does not work across file systems:
        // out/r.json is written as out/.r.json.part.
        temp_ = (target.parent_path().empty() ? fs::path(".") : target.parent_path()) / ("." + target.filename().string() + ".part");
        // Creating the temporary file is the test itself. A target that exists already is not
        // touched.
        std::ofstream probe(temp_, std::ios::binary | std::ios::trunc);
        if (!probe) {
            std::fprintf(stderr, "battsim: %s %s: cannot be written (%s)\n", option, path_.c_str(), std::strerror(errno));
            temp_.clear();
            return false;
        }
        return true;
    }
    // When this fails, a file already at the target keeps its old content.
    bool Write(const char* option, const std::function<void(std::ostream&)>& body) {
        if (path_.empty()) return true;
        {
            std::ofstream out(temp_, std::ios::binary | std::ios::trunc);
            body(out);
            // Flushed before the test, so that a full disk shows here and not after the rename.
            out.flush();
            if (!out) {
                std::fprintf(stderr, "battsim: %s %s: writing failed\n", option, path_.c_str());
                return false;
            }
        }
        std::error_code ec;
        fs::rename(temp_, path_, ec);
        if (ec) {
            std::fprintf(stderr, "battsim: %s %s: writing failed (%s)\n", option, path_.c_str(), ec.message().c_str());
            return false;
        }
        // The name is gone after the rename, and the destructor must not try to remove it.
        temp_.clear();
        return true;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    fs::path temp_;
};

// Makes the folder if needed and tries a file in it, so that a wrong path shows before the days
// are run and not when the first finding is to be saved.
bool FindingsFolderWritable(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "battsim: --findings %s: cannot be made a folder (%s)\n", folder.c_str(), ec.message().c_str());
        return false;
    }
    const fs::path probe = fs::path(folder) / ".battsim-probe";
    std::ofstream out(probe);
    const bool ok = static_cast<bool>(out);
    out.close();
    fs::remove(probe, ec);
    if (!ok) std::fprintf(stderr, "battsim: --findings %s: the folder cannot be written\n", folder.c_str());
    return ok;
}

// Takes its numbers from `f`, so the shrunk line count and the breach's final time must be set
// before the call.
std::string ReplayHeader(const FleetResult& fleet, const Finding& f, const std::string& fileName) {
    std::ostringstream h;
    const InvariantInfo* info = FindInvariant(f.invariant);
    h << "# Found by a fleet: battsim fleet --seed " << fleet.seed << " --days " << fleet.days << " (day " << f.index
      << ", its seed " << f.seed << "), shrunk from " << f.originalLines << " to " << f.shrunkLines << " line(s).\n";
    // A crash or a hang has no entry among the invariants and gets a general statement.
    h << "# Invariant " << f.invariant << ": " << (info ? info->statement : "the day runs to its end") << ".\n";
    h << "# Broke at " << ClockTenths(f.atMs) << ": " << f.seen << "\n";
    h << "# Replay: battsim --script " << fileName << "\n";
    return h.str();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------

uint64_t FleetResult::Failed() const {
    return static_cast<uint64_t>(std::count_if(results.begin(), results.end(), [](const DayResult& d) { return !d.passed; }));
}

// Counts entries in the days' lists. The summary and the page show the numbers as days, which
// holds as long as a day lists an invariant once.
std::map<std::string, uint64_t> FleetResult::ByInvariant() const {
    std::map<std::string, uint64_t> by;
    for (const auto& d : results)
        for (const auto& b : d.broken) ++by[b.name];
    return by;
}

// What has to be equal for shards to belong together. The shard's index, job count and times are
// left out because they differ between shards. The profile is parsed so that it goes in as an
// object, not as quoted text.
std::string FleetResult::Identity() const {
    return json{{"seed", seed}, {"days", days}, {"profile", json::parse(profileJson)}, {"version", version},
                {"shards", shardCount}}
        .dump();
}

// ReadFleetJson reads this back for the merge, so a key renamed here has to be renamed there.
void WriteFleetJson(std::ostream& out, const FleetResult& fleet) {
    json j;
    j["fleet"] = {{"seed", fleet.seed},
                  {"days", fleet.days},
                  {"shard", std::to_string(fleet.shardIndex) + "/" + std::to_string(fleet.shardCount)},
                  {"version", fleet.version},
                  {"profile", json::parse(fleet.profileJson)},
                  {"complete", fleet.complete},
                  {"jobs", fleet.jobs}};
    json days = json::array();
    for (const auto& d : fleet.results)
        days.push_back({{"index", d.index},
                        {"seed", d.seed},
                        {"passed", d.passed},
                        {"broken", BreachesJson(d.broken)},
                        {"figures", FiguresJson(d.figures)},
                        {"wallSeconds", std::round(d.wallSeconds * 1000) / 1000}});
    j["days"] = std::move(days);
    json invariants = json::object();
    for (const auto& [name, count] : fleet.ByInvariant()) invariants[name] = count;
    // Derived from the days for the convenience of a reader. Of these only the wall time is read
    // back.
    j["totals"] = {{"days", fleet.results.size()},
                   {"passed", fleet.results.size() - fleet.Failed()},
                   {"failed", fleet.Failed()},
                   {"byInvariant", invariants},
                   {"wallSeconds", fleet.wallSeconds},
                   {"daysPerSecond", fleet.wallSeconds > 0 ? fleet.results.size() / fleet.wallSeconds : 0.0}};
    json findings = json::array();
    for (const auto& f : fleet.findings)
        findings.push_back({{"invariant", f.invariant},
                            {"index", f.index},
                            {"seed", f.seed},
                            {"atMs", f.atMs},
                            {"at", ClockTenths(f.atMs)},
                            {"seen", f.seen},
                            {"originalLines", f.originalLines},
                            {"shrunkLines", f.shrunkLines},
                            {"file", f.file},
                            {"script", f.script}});
    j["findings"] = std::move(findings);
    out << j.dump(1) << "\n";
}

// Required keys are read with `at`, which throws, and optional ones with `value`. Whatever is
// thrown on the way ends as one message, and no partly filled result is returned.
std::optional<FleetResult> ReadFleetJson(const std::string& text, std::string& error) {
    try {
        const json j = json::parse(text);
        FleetResult f;
        const json& fl = j.at("fleet");
        f.seed = fl.at("seed").get<uint64_t>();
        f.days = fl.at("days").get<uint64_t>();
        const std::string shard = fl.at("shard").get<std::string>();
        if (std::sscanf(shard.c_str(), "%u/%u", &f.shardIndex, &f.shardCount) != 2) throw std::runtime_error("bad shard");
        f.version = fl.at("version").get<std::string>();
        // Dumped again, which removes any difference in spacing between files before profiles are
        // compared.
        f.profileJson = fl.at("profile").dump();
        f.complete = fl.at("complete").get<bool>();
        f.jobs = fl.value("jobs", 1u);
        f.wallSeconds = j.at("totals").at("wallSeconds").get<double>();
        for (const auto& d : j.at("days")) {
            DayResult r;
            r.index = d.at("index").get<uint64_t>();
            r.seed = d.at("seed").get<uint64_t>();
            r.passed = d.at("passed").get<bool>();
            r.broken = BreachesFrom(d.at("broken"));
            r.figures = FiguresFrom(d.at("figures"));
            r.wallSeconds = d.value("wallSeconds", 0.0);
            f.results.push_back(std::move(r));
        }
        for (const auto& x : j.at("findings")) {
            Finding g;
            g.invariant = x.at("invariant").get<std::string>();
            g.index = x.at("index").get<uint64_t>();
            g.seed = x.at("seed").get<uint64_t>();
            g.atMs = x.at("atMs").get<uint64_t>();
            g.seen = x.value("seen", "");
            g.originalLines = x.value("originalLines", size_t{0});
            g.shrunkLines = x.value("shrunkLines", size_t{0});
            g.file = x.value("file", "");
            g.script = x.value("script", "");
            f.findings.push_back(std::move(g));
        }
        return f;
    } catch (const std::exception& e) {
        error = std::string("not a fleet result (") + e.what() + ")";
        return std::nullopt;
    }
}

void WriteFleetSummary(std::ostream& out, const FleetResult& fleet) {
    char buf[256];
    const double rate = fleet.wallSeconds > 0 ? fleet.results.size() / fleet.wallSeconds : 0;
    std::snprintf(buf, sizeof buf, "Fleet seeded %llu: %zu of %llu day(s) run%s, %llu passed, %llu failed; %.1f s, %.2f days/s\n",
                  static_cast<unsigned long long>(fleet.seed), fleet.results.size(),
                  static_cast<unsigned long long>(fleet.days), fleet.complete ? "" : " (interrupted)",
                  static_cast<unsigned long long>(fleet.results.size() - fleet.Failed()),
                  static_cast<unsigned long long>(fleet.Failed()), fleet.wallSeconds, rate);
    out << buf;
    const auto by = fleet.ByInvariant();
    if (!by.empty()) out << "Invariants broken (days):\n";
    // The map is ordered by name. The stable sort by count keeps that order among equal counts.
    std::vector<std::pair<std::string, uint64_t>> sorted(by.begin(), by.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, count] : sorted) {
        // The first match is the lowest index only because the results are in index order, which
        // both RunFleet and MergeFleets see to.
        uint64_t first = 0;
        for (const auto& d : fleet.results)
            if (std::any_of(d.broken.begin(), d.broken.end(), [&name = name](const Breach& b) { return b.name == name; })) {
                first = d.index;
                break;
            }
        std::snprintf(buf, sizeof buf, "  %-20s %6llu  (first on day %llu)\n", name.c_str(),
                      static_cast<unsigned long long>(count), static_cast<unsigned long long>(first));
        out << buf;
    }
    for (const auto& f : fleet.findings) {
        out << "Finding: " << f.invariant << " on day " << f.index << " at " << ClockTenths(f.atMs) << ": " << f.seen
            << "\n  shrunk from " << f.originalLines << " to " << f.shrunkLines << " line(s)";
        if (!f.file.empty()) out << ": " << f.file << "\n  replay: battsim --script " << f.file;
        out << "\n";
    }
}

// ---------------------------------------------------------------------------------
// The fleet
// ---------------------------------------------------------------------------------

namespace {

bool ReadText(const std::string& path, std::string& text, std::string& why) {
    std::error_code ec;
    // Keeps out folders as well as pipes and devices, on which reading might not come to an end.
    if (!fs::is_regular_file(path, ec)) {
        why = "not a regular file";
        return false;
    }
    // If the size cannot be found, file_size gives the largest possible number, so such a file is
    // refused here too.
    if (fs::file_size(path, ec) > (8u << 20)) {
        why = "larger than 8 MB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// On a terminal one line rewritten in place; elsewhere (a CI log, a pipe) a plain line
// each time another hundredth of the days is done, so that a log shows the fleet going on.
void Progress(const FleetResult& fleet, uint64_t planned, double started, bool final, uint64_t& printed) {
    if (!isatty(STDERR_FILENO)) {
        // With 1000 days planned a line comes at each tenth day; below 200 the step is 1.
        // Comparing the divided counts still works when several days end between two calls.
        const uint64_t step = std::max<uint64_t>(1, planned / 100), done = fleet.results.size();
        if (!final && done / step > printed / step) {
            printed = done;
            std::fprintf(stderr, "fleet: %llu of %llu day(s) done, %llu failed\n", static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(planned), static_cast<unsigned long long>(fleet.Failed()));
        }
        return;
    }
    if (final) {
        // Back to the first column and clear the line, so that the summary starts on an empty one.
        std::fprintf(stderr, "\r\033[K");
        return;
    }
    // A floor, so that a first call right after the start does not divide by zero.
    const double wall = std::max(WallNow() - started, 1e-6);
    const double rate = fleet.results.size() / wall;
    const double left = rate > 0 ? (planned - fleet.results.size()) / rate : 0;
    std::fprintf(stderr, "\r\033[K  %zu of %llu day(s), %llu failed, %.1f days/s, about %.0f s left", fleet.results.size(),
                 static_cast<unsigned long long>(planned), static_cast<unsigned long long>(fleet.Failed()), rate, left);
}

}  // namespace

// Returns 0 when all days passed, 1 when some failed, kBadInput for bad options, kWriteFailed when
// something could not be written or started, and kInterrupted after a stop. Options and outputs
// are checked before the first day starts, as a fleet may run for long.
int RunFleet(const FleetOptions& o) {
    if (o.days == 0) {
        std::fprintf(stderr, "battsim: fleet: --days takes a number of days above 0\n");
        return kBadInput;
    }
    if (o.shardCount == 0 || o.shardIndex == 0 || o.shardIndex > o.shardCount) {
        std::fprintf(stderr, "battsim: fleet: --shard takes I/N with 1 <= I <= N, as in 2/4\n");
        return kBadInput;
    }
    Profile profile = Profile::Default();
    if (!o.profilePath.empty()) {
        std::string text, why;
        if (!ReadText(o.profilePath, text, why)) {
            std::fprintf(stderr, "battsim: fleet: --profile %s: cannot be read (%s)\n", o.profilePath.c_str(), why.c_str());
            return kBadInput;
        }
        auto p = Profile::FromJson(text, why);
        if (!p) {
            std::fprintf(stderr, "battsim: fleet: --profile %s: %s\n", o.profilePath.c_str(), why.c_str());
            return kBadInput;
        }
        profile = *p;
    }
    AtomicOutput json(o.json), report(o.report);
    if (!json.Open("--json") || !report.Open("--report")) return kBadInput;
    if (!o.findings.empty() && o.shrinkLimit > 0 && !FindingsFolderWritable(o.findings)) return kBadInput;
    // Declared outside the pool's scope, so the folder is removed after the pool has ended its
    // processes and deleted their files.
    TempFolder temp;
    if (temp.path.empty()) {
        std::fprintf(stderr, "battsim: fleet: no temporary folder could be made\n");
        return kWriteFailed;
    }

    FleetResult fleet;
    fleet.seed = o.seed;
    fleet.days = o.days;
    fleet.shardIndex = o.shardIndex;
    fleet.shardCount = o.shardCount;
    fleet.profileJson = profile.ToJson();
    fleet.version = o.version;
    // hardware_concurrency may return 0 when the number is not known.
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    fleet.jobs = jobs;
    std::vector<uint64_t> indices;
    // Shards take turns: shard 2/4 of 10 days runs the indices 1, 5 and 9. All shards together
    // cover each day once.
    for (uint64_t i = o.shardIndex - 1; i < o.days; i += o.shardCount) indices.push_back(i);
    const double started = WallNow();
    {
        DayPool pool(o.exe, jobs, o.dayTimeLimitS, o.memoryLimitMb, temp.path);
        size_t next = 0;
        // Keyed by index, as days end in no fixed order.
        std::map<uint64_t, DayResult> done;
        double lastProgress = 0;
        uint64_t progressPrinted = 0;  // days done at the last plain progress line
        while (next < indices.size() || !pool.Idle()) {
            if (o.stop && o.stop->load()) {
                // Days still running are ended by KillAll below and do not appear in the results.
                fleet.complete = false;
                break;
            }
            while (next < indices.size() && !pool.Full()) {
                const uint64_t index = indices[next++];
                // Depends on the fleet's seed and the index alone, so a day is the same whichever
                // shard runs it.
                const uint64_t seed = DaySeed(o.seed, index);
                if (!pool.Start(index, GenerateDay(profile, seed, index, o.seed))) {
                    std::fprintf(stderr, "battsim: fleet: the day's process could not be started (%s)\n", o.exe.c_str());
                    // The destructors tidy up on this return: running days are killed and
                    // temporary files removed.
                    return kWriteFailed;
                }
            }
            // The short wait keeps the progress line moving while long days run.
            if (auto d = pool.Next(0.25, o.stop)) {
                DayResult r;
                r.index = d->tag;
                r.seed = DaySeed(o.seed, d->tag);
                r.passed = d->passed;
                r.broken = d->broken;
                r.figures = d->figures;
                r.wallSeconds = d->wallSeconds;
                done[r.index] = r;
                // In order of finishing for now, just for the counts in the progress line.
                fleet.results.push_back(r);
            }
            if (!o.quiet && WallNow() - lastProgress > 0.25) {
                lastProgress = WallNow();
                Progress(fleet, indices.size(), started, false, progressPrinted);
            }
        }
        pool.KillAll();
        // Rebuilt from the map, in index order.
        fleet.results.clear();
        for (auto& [i, r] : done) fleet.results.push_back(std::move(r));
        // Taken before the shrinking, so the days per second describe the fleet alone.
        fleet.wallSeconds = WallNow() - started;
        if (!o.quiet) Progress(fleet, indices.size(), started, true, progressPrinted);

        // Shrinking: the first failing days of each invariant.
        if (o.shrinkLimit > 0 && fleet.complete) {
            std::map<std::string, unsigned> taken;
            for (const auto& d : fleet.results) {
                for (const auto& b : d.broken) {
                    // The limit holds for each invariant, and as the days come in index order its
                    // earliest failing days are used. A day that broke two invariants can give two
                    // findings.
                    if (b.name == kBadDay || taken[b.name] >= o.shrinkLimit || (o.stop && o.stop->load())) continue;
                    ++taken[b.name];
                    const std::string original = GenerateDay(profile, d.seed, d.index, o.seed);
                    Day day = ParseDay(original);
                    Finding f;
                    f.invariant = b.name;
                    f.index = d.index;
                    f.seed = d.seed;
                    f.atMs = b.atMs;
                    f.seen = b.seen;
                    f.originalLines = day.lines.size();
                    // A crash or a hang has no invariant to test a smaller day against, so its day
                    // is kept whole.
                    if (FindInvariant(b.name)) {
                        if (!o.quiet) std::fprintf(stderr, "  shrinking day %llu (%s)...\n", static_cast<unsigned long long>(d.index), b.name.c_str());
                        Shrinker shrinker(pool, b.name, o.stop, o.shrinkRuns);
                        day = shrinker.Shrink(day, b.atMs);
                        // The breach as the shrunk day shows it.
                        DayPool one(o.exe, 1, o.dayTimeLimitS, o.memoryLimitMb, temp.path);
                        // One more run of the final day, as the last steps of the shrinking may
                        // have moved the breach. The wait is longer than the day's limit, so that
                        // a hang is still reported. If the breach is not seen, the original time
                        // and text stay.
                        one.Start(0, DayText(day, b.name, ""));
                        while (auto r = one.Next(o.dayTimeLimitS + 5, nullptr)) {
                            for (const auto& x : r->broken)
                                if (x.name == b.name) {
                                    f.atMs = x.atMs;
                                    f.seen = x.seen;
                                }
                            break;
                        }
                    }
                    // Set before ReplayHeader is called, which prints it.
                    f.shrunkLines = day.lines.size();
                    const std::string fileName = SafeName(b.name) + "-day" + std::to_string(d.index) + ".txt";
                    // For a crash or a hang an invariant that is checked at the end stands in, so
                    // that a replay expects the day to get there.
                    f.script = DayText(day, FindInvariant(b.name) ? b.name : "clean-unload", ReplayHeader(fleet, f, fileName));
                    if (!o.findings.empty()) {
                        const fs::path path = fs::path(o.findings) / fileName;
                        std::ofstream out(path, std::ios::binary | std::ios::trunc);
                        out << f.script;
                        // Closed before the test, so that an error in the last buffered write is
                        // noticed.
                        out.close();
                        if (!out) {
                            std::fprintf(stderr, "battsim: fleet: %s: writing failed\n", path.string().c_str());
                            return kWriteFailed;
                        }
                        f.file = path.string();
                    }
                    fleet.findings.push_back(std::move(f));
                }
            }
        }
    }
    if (!o.quiet) WriteFleetSummary(std::cout, fleet);
    bool ok = json.Write("--json", [&](std::ostream& out) { WriteFleetJson(out, fleet); });
    // The call stands before `ok`, so the report is written even when the JSON failed.
    ok = report.Write("--report", [&](std::ostream& out) { WriteFleetHtml(out, fleet); }) && ok;
    if (!fleet.complete) {
        std::fprintf(stderr, "battsim: fleet interrupted after %zu day(s); what was collected is written\n", fleet.results.size());
        return kInterrupted;
    }
    if (!ok) return kWriteFailed;
    return fleet.Failed() ? 1 : 0;
}

// Joins the shards of one fleet into the result that a single run would give. All inputs are read
// and checked before an output is opened. It returns the same codes as RunFleet, except that an
// incomplete set of shards is only marked as such.
int MergeFleets(const std::vector<std::string>& inputs, const std::string& jsonPath, const std::string& reportPath, bool quiet) {
    if (inputs.empty()) {
        std::fprintf(stderr, "battsim: fleet merge: name the shards' JSON files\n");
        return kBadInput;
    }
    std::vector<FleetResult> parts;
    for (const auto& path : inputs) {
        std::string text, why;
        if (!ReadText(path, text, why)) {
            std::fprintf(stderr, "battsim: fleet merge: %s: cannot be read (%s)\n", path.c_str(), why.c_str());
            return kBadInput;
        }
        auto f = ReadFleetJson(text, why);
        if (!f) {
            std::fprintf(stderr, "battsim: fleet merge: %s: %s\n", path.c_str(), why.c_str());
            return kBadInput;
        }
        // Comparing with the first part is enough: the parts accepted so far all equal it.
        if (!parts.empty() && f->Identity() != parts.front().Identity()) {
            std::fprintf(stderr,
                         "battsim: fleet merge: %s is a shard of another fleet than %s (seed, days, profile, version "
                         "or shard count differ)\n",
                         path.c_str(), inputs.front().c_str());
            return kBadInput;
        }
        for (const auto& p : parts)
            if (p.shardIndex == f->shardIndex) {
                std::fprintf(stderr, "battsim: fleet merge: %s: shard %u/%u is given twice\n", path.c_str(), f->shardIndex,
                             f->shardCount);
                return kBadInput;
            }
        parts.push_back(std::move(*f));
    }
    AtomicOutput json(jsonPath), report(reportPath);
    if (!json.Open("--json") || !report.Open("--report")) return kBadInput;
    FleetResult all = parts.front();
    all.results.clear();
    all.findings.clear();
    // A shard given twice has been refused above, so as many parts as shards means that all are
    // there.
    all.complete = parts.size() == all.shardCount;
    all.shardIndex = 1;
    all.wallSeconds = 0;
    all.jobs = 0;
    std::map<std::string, std::vector<Finding>> findings;
    for (const auto& p : parts) {
        all.complete = all.complete && p.complete;
        all.results.insert(all.results.end(), p.results.begin(), p.results.end());
        // The shards ran side by side: the fleet took as long as the slowest.
        all.wallSeconds = std::max(all.wallSeconds, p.wallSeconds);
        all.jobs += p.jobs;
        for (const auto& f : p.findings) findings[f.invariant].push_back(f);
    }
    std::sort(all.results.begin(), all.results.end(), [](const DayResult& a, const DayResult& b) { return a.index < b.index; });
    // One run shrinks the first failing day of each invariant: so does the merge.
    for (auto& [name, list] : findings) {
        std::sort(list.begin(), list.end(), [](const Finding& a, const Finding& b) { return a.index < b.index; });
        all.findings.push_back(list.front());
    }
    // As one run lists them: in the order of the days, then of the breaches.
    std::vector<Finding> ordered;
    // This also drops a finding whose day or breach is not among the merged results.
    for (const auto& d : all.results)
        for (const auto& b : d.broken)
            for (const auto& f : all.findings)
                if (f.index == d.index && f.invariant == b.name) ordered.push_back(f);
    all.findings = ordered;
    // The merged fleet counts as shard 1/1. This must come after the comparison with the number of
    // parts.
    all.shardCount = 1;
    if (!quiet) WriteFleetSummary(std::cout, all);
    bool ok = json.Write("--json", [&](std::ostream& out) { WriteFleetJson(out, all); });
    ok = report.Write("--report", [&](std::ostream& out) { WriteFleetHtml(out, all); }) && ok;
    if (!ok) return kWriteFailed;
    return all.Failed() ? 1 : 0;
}

// ---------------------------------------------------------------------------------
// The HTML page
// ---------------------------------------------------------------------------------

namespace {

// Needs at least one bin and `hi` above `lo`.
void Histogram(std::ostream& out, const std::string& title, const std::vector<double>& values, double lo, double hi,
               int bins, const std::string& unit) {
    std::vector<uint64_t> counts(static_cast<size_t>(bins), 0);
    for (double v : values) {
        // Values outside the range go into the first or last bar instead of being dropped. 100 on
        // a scale from 0 to 100 with ten bins gives 10 and is put into bar 9.
        int b = static_cast<int>((v - lo) / (hi - lo) * bins);
        counts[static_cast<size_t>(std::clamp(b, 0, bins - 1))]++;
    }
    // At least 1, so that a chart without values has flat bars instead of a division by zero.
    const uint64_t most = std::max<uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
    const double W = 520, H = 180, left = 40, bottom = 30, barW = (W - left - 10) / bins;
    out << "<figure><figcaption>" << XmlEscape(title) << "</figcaption><svg width=\"" << W << "\" height=\"" << H
        << "\" role=\"img\">";
    for (int i = 0; i < bins; ++i) {
        // The tallest bar is 140 units high. SVG counts y downwards, so a bar starts at the base
        // line minus its height.
        const double h = (H - bottom - 10) * static_cast<double>(counts[static_cast<size_t>(i)]) / static_cast<double>(most);
        const double x = left + i * barW;
        out << "<rect x=\"" << x + 1 << "\" y=\"" << H - bottom - h << "\" width=\"" << barW - 2 << "\" height=\"" << h
            << "\" fill=\"#4a78b5\"><title>" << counts[static_cast<size_t>(i)] << "</title></rect>";
        char label[32];
        std::snprintf(label, sizeof label, "%g", lo + (hi - lo) * i / bins);
        out << "<text x=\"" << x + 2 << "\" y=\"" << H - bottom + 14 << "\" font-size=\"10\">" << label << "</text>";
    }
    out << "<text x=\"" << W - 60 << "\" y=\"" << H - 4 << "\" font-size=\"11\">" << XmlEscape(unit) << "</text>"
        << "<text x=\"2\" y=\"16\" font-size=\"11\">" << most << "</text>"
        << "<line x1=\"" << left << "\" y1=\"" << H - bottom << "\" x2=\"" << W - 10 << "\" y2=\"" << H - bottom
        << "\" stroke=\"#333\"/></svg></figure>\n";
}

}  // namespace

// The page loads nothing from elsewhere: style and charts are inline. Names and texts that come
// from the results go through XmlEscape, since they may hold characters that HTML reads as markup.
void WriteFleetHtml(std::ostream& out, const FleetResult& fleet) {
    const double rate = fleet.wallSeconds > 0 ? fleet.results.size() / fleet.wallSeconds : 0;
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>battsim fleet seeded " << fleet.seed
        << "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:24px;color:#222;max-width:1160px}h1{font-size:20px}"
           "h2{font-size:16px;margin-top:28px}pre{background:#f7f7f7;padding:10px;overflow-x:auto;font-size:12px}"
           "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px 8px;text-align:left}"
           ".ok{color:#1a7f37;font-weight:bold}.bad{color:#c0392b;font-weight:bold}figure{display:inline-block;margin:8px}"
           "figcaption{font-size:13px;font-weight:bold}.bar{background:#c0392b;height:12px;display:inline-block}\n"
           "</style></head><body>\n";
    out << "<h1>battsim fleet seeded " << fleet.seed << "</h1>\n";
    out << "<table><tr><th>days run</th><td>" << fleet.results.size() << " of " << fleet.days
        << (fleet.complete ? "" : " (interrupted)") << "</td></tr><tr><th>passed</th><td class=\"ok\">"
        << fleet.results.size() - fleet.Failed() << "</td></tr><tr><th>failed</th><td class=\""
        << (fleet.Failed() ? "bad" : "ok") << "\">" << fleet.Failed() << "</td></tr><tr><th>time</th><td>";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.1f s, %.2f days/s with %u process(es) at once", fleet.wallSeconds, rate, fleet.jobs);
    out << buf << "</td></tr><tr><th>version</th><td>" << XmlEscape(fleet.version) << "</td></tr></table>\n";

    out << "<h2>Invariants by failures</h2>\n<table><tr><th>invariant</th><th>days broken</th><th></th><th>statement</th></tr>\n";
    const auto by = fleet.ByInvariant();
    // Starts at 1 because the width of the bars is divided by it.
    uint64_t most = 1;
    for (const auto& [n, c] : by) most = std::max(most, c);
    std::vector<std::string> names;
    // All invariants are listed, the unbroken ones too, so the table also shows what was checked.
    // The fleet's own findings are added only if they occurred.
    for (const auto& i : AllInvariants()) names.push_back(i.name);
    for (const char* extra : {kCrash, kHang, kBadDay})
        if (by.count(extra)) names.push_back(extra);
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return (by.count(a) ? by.at(a) : 0) > (by.count(b) ? by.at(b) : 0);
    });
    for (const auto& n : names) {
        // The bar is 200 px wide for the most broken invariant and in proportion for the others: 2
        // days against a maximum of 8 give 50 px.
        const uint64_t c = by.count(n) ? by.at(n) : 0;
        const InvariantInfo* info = FindInvariant(n);
        out << "<tr><td>" << XmlEscape(n) << "</td><td class=\"" << (c ? "bad" : "ok") << "\">" << c
            << "</td><td><span class=\"bar\" style=\"width:" << 200 * c / most << "px\"></span></td><td>"
            << XmlEscape(info ? info->statement : n == kCrash ? "the day's process ends on its own" : n == kHang ? "the day ends within its time limit" : "the generated script is well formed")
            << "</td></tr>\n";
    }
    out << "</table>\n";

    out << "<h2>Findings, shrunk</h2>\n";
    if (fleet.findings.empty()) out << "<p>No failing day was shrunk.</p>\n";
    for (const auto& f : fleet.findings) {
        out << "<h3>" << XmlEscape(f.invariant) << ": day " << f.index << " at " << ClockTenths(f.atMs) << "</h3>\n<p>"
            << XmlEscape(f.seen) << " (shrunk from " << f.originalLines << " to " << f.shrunkLines << " line(s)"
            << (f.file.empty() ? "" : "; " + XmlEscape(f.file)) << ")</p>\n<pre>" << XmlEscape(f.script) << "</pre>\n";
    }

    out << "<h2>Worst cases</h2>\n<table><tr><th>what</th><th>value</th><th>day</th><th>its seed</th></tr>\n";
    // One row of the table: `value` picks the figure, `lowest` says which end is the worst, and
    // `text` prints it.
    struct Worst {
        const char* what;
        std::function<double(const RunFigures&)> value;
        bool lowest;
        std::function<std::string(double)> text;
    };
    auto plain = [](double v) { char b[32]; std::snprintf(b, sizeof b, "%.0f", v); return std::string(b); };
    const Worst worst[] = {
        {"lowest percentage", [](const RunFigures& f) { return static_cast<double>(f.lowestPercent); }, true,
         [&](double v) { return plain(v) + " %"; }},
        {"longest charge", [](const RunFigures& f) { return static_cast<double>(f.longestChargeMs); }, false,
         [](double v) { return FormatClock(static_cast<uint64_t>(v)); }},
        {"most LED changes in a minute", [](const RunFigures& f) { return static_cast<double>(f.mostLedChangesPerMinute); },
         false, plain},
        {"most bus traffic (transactions)", [](const RunFigures& f) { return static_cast<double>(f.busTransactions); }, false,
         plain},
        {"most history records", [](const RunFigures& f) { return static_cast<double>(f.historyRecords); }, false, plain},
    };
    for (const auto& w : worst) {
        // The comparison is strict, so among equal days the first one is shown.
        const DayResult* best = nullptr;
        for (const auto& d : fleet.results)
            if (!best || (w.lowest ? w.value(d.figures) < w.value(best->figures) : w.value(d.figures) > w.value(best->figures)))
                best = &d;
        if (!best) continue;
        out << "<tr><td>" << w.what << "</td><td>" << XmlEscape(w.text(w.value(best->figures))) << "</td><td>" << best->index
            << "</td><td>" << best->seed << "</td></tr>\n";
    }
    out << "</table>\n<h2>Distributions</h2>\n";
    std::vector<double> finals, charges;
    for (const auto& d : fleet.results) {
        finals.push_back(d.figures.finalPercent);
        // From milliseconds to hours: 5,400,000 gives 1.5.
        charges.push_back(d.figures.longestChargeMs / 3600000.0);
    }
    Histogram(out, "final percentage of each day", finals, 0, 100, 10, "%");
    // Thirteen bars of one hour each. A longer charge is counted in the last bar.
    Histogram(out, "longest charge of each day", charges, 0, 13, 13, "hours");
    out << "<h2>Profile</h2>\n<pre>" << XmlEscape(json::parse(fleet.profileJson).dump(2)) << "</pre>\n";
    out << "</body></html>\n";
}

}  // namespace battsim
