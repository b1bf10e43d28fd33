// `battsim replay` through the built program: a history file the driver wrote in one run
// is rebuilt into a scenario, replayed and compared record by record; a bad or truncated
// file is refused with the line it failed on and exit code 2.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program.h"

namespace {

using battsim_test::RunProgram;
using battsim_test::TempDir;

// Ninety minutes: on the pack under two loads, the adapter for twenty minutes, the pack again.
constexpr const char* kField =
    "0 soc 70\n0 load idle\n20m load 400\n40m adapter on\n1h adapter off\n1h load 150\n1h30m end\n";

// The history file of the field run, made once for the tests of this file.
const std::string& FieldHistory() {
    static const std::string text = [] {
        TempDir dir;
        const std::string history = dir.Path("BatteryLogFile.txt");
        const auto r = RunProgram({"--quiet", "--script", dir.File("field.txt", kField), "--history", history});
        EXPECT_EQ(r.code, 0) << r.out;
        return TempDir::Read(history);
    }();
    return text;
}

TEST(Replay, RebuildsTheRunAndPairsItsRecords) {
    TempDir dir;
    const std::string field = FieldHistory();
    const std::string file = dir.File("BatteryLogFile.txt", field);
    const std::string script = dir.Path("rebuilt.txt"), json = dir.Path("r.json"), html = dir.Path("r.html");
    const auto r = RunProgram({"replay", file, "--out", script, "--json", json, "--report", html});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string rebuilt = TempDir::Read(script);
    // The source changes and the loads on the pack come back at their times.
    // (The charge at boot is the one at which the driver reports the first record's
    // percentage; the last record is at 1:20, a time log before the end.)
    for (const char* line : {"00:00:00  soc 70\n", "00:40:00  adapter on", "01:00:00  adapter off", "00:20:00  load 400",
                             "01:00:00  load 150", "\"BCDIntervalTime\" 10", "01:21:00  end"})
        EXPECT_NE(rebuilt.find(line), std::string::npos) << line << " in\n" << rebuilt;
    EXPECT_EQ(RunProgram({"--check", "--script", script}).code, 0);
    const auto j = nlohmann::json::parse(TempDir::Read(json))["replay"];
    // Every record of the field has its simulated twin, and a simulated field is
    // followed to the percent and the millivolt.
    EXPECT_EQ(j["fieldOnly"].size(), 0u) << j.dump(1);
    EXPECT_GE(j["pairs"].size(), 8u);
    bool present = false, removal = false;
    for (const auto& p : j["pairs"]) {
        present = present || p["event"] == "AC PRESENT";
        removal = removal || p["event"] == "AC REMOVAL";
        EXPECT_LE(std::abs(p["simPercent"].get<int>() - p["fieldPercent"].get<int>()), 1) << p.dump();
        EXPECT_LE(std::abs(p["simMv"].get<int>() - p["fieldMv"].get<int>()), 10) << p.dump();
    }
    EXPECT_TRUE(present && removal);
    EXPECT_NE(r.out.find("only in the field: 0"), std::string::npos) << r.out;
    const std::string page = TempDir::Read(html);
    EXPECT_NE(page.find("<h2>Field against simulation</h2>"), std::string::npos);
    EXPECT_NE(page.find("<td>AC PRESENT</td>"), std::string::npos);
}

TEST(Replay, BadOrTruncatedFilesNameTheLine) {
    TempDir dir;
    const std::string good = FieldHistory();
    ASSERT_GT(good.size(), 512u + 3 * 256u);
    auto slot = [](size_t line) { return 512 + (line - 2) * 256; };
    // The text with one slot's `from` made `to`, the slot kept 256 bytes long.
    auto replaced = [&](size_t at, const std::string& from, const std::string& to) {
        std::string s = good.substr(at, 256);
        const size_t k = s.find(from);
        if (k == std::string::npos) return std::string();
        s.replace(k, from.size(), to);
        s.resize(256, ' ');
        return std::string(good).replace(at, 256, s);
    };
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty", "", "line 1: the header is cut short (0 of 512 bytes)"},
        {"header_cut", good.substr(0, 300), "line 1: the header is cut short (300 of 512"},
        {"not_a_header", std::string(512, 'x') + good.substr(512), "line 1: not a battery history header"},
        {"last_record_cut", good.substr(0, good.size() - 100),
         "line " + std::to_string(1 + (good.size() - 512) / 256) + ": the record is cut short (156 of 256 bytes)"},
        {"slot_without_line_break", replaced(slot(3), "\r\n", "xx"), "line 3: a record slot starts with"},
        {"unknown_event", replaced(slot(3), "TIME LOG", "TIME LAG"), "line 3: 'TIME LAG' is not a history event"},
        {"bad_date", replaced(slot(4), "1/5/2026", "13/5/2026"), "line 4: '13/5/2026"},
        {"percent_not_a_number", replaced(slot(2), ",4,,UNKNOWN,", ",4,,UNKNOWN,x,"), "line 2: a record has 28"},
        {"no_records", good.substr(0, 512) + std::string(256, ' '), "line 2: the file holds no record"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.text.empty() && std::string(c.name) != "empty") << c.name;
        const auto r = RunProgram({"replay", dir.File("bad.txt", c.text), "--out", dir.Path("out.txt")});
        EXPECT_EQ(r.code, 2) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
    }
    // A column that is not a number, and a record written before the one before it.
    std::string record = good.substr(slot(3), 256);
    size_t comma = 2;
    for (int i = 0; i < 16; ++i) comma = record.find(',', comma) + 1;  // the percent column
    const std::string percent = record.substr(comma, record.find(',', comma) - comma);
    const std::string t = replaced(slot(3), "," + percent + ",", ",lots,");
    auto r = RunProgram({"replay", dir.File("bad.txt", t), "--out", dir.Path("out.txt")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("line 3: column 'Battery Life Percent' is not a number in range ('lots')"), std::string::npos) << r.out;
    r = RunProgram({"replay", dir.File("bad.txt", replaced(slot(4), "9:", "8:")), "--out", dir.Path("out.txt")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("line 4: the record's time"), std::string::npos) << r.out;
    r = RunProgram({"replay", dir.Path("missing.txt")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("missing.txt: cannot be read"), std::string::npos) << r.out;
    r = RunProgram({"replay", dir.File("ok.txt", good), "--out", dir.Path("none/x.txt")});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find("cannot be written"), std::string::npos) << r.out;
}

}  // namespace
