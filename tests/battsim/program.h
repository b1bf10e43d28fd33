// Runs the built simulator program (its path from the build, behind the cross build's
// emulator when there is one) and collects its exit code and output.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifndef BATTSIM_PROGRAM
#error "BATTSIM_PROGRAM must name the battsim binary"
#endif
#ifndef BATTSIM_EMULATOR
#define BATTSIM_EMULATOR ""
#endif

namespace battsim_test {

struct Ran {
    int code = -1;
    std::string out;  // standard output and standard error, in order
};

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string ProgramCommand() {
    std::string cmd = BATTSIM_EMULATOR;
    if (!cmd.empty()) cmd += " ";
    return cmd + Quote(BATTSIM_PROGRAM);
}

inline Ran RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
    std::string cmd = ProgramCommand() + " --no-progress";
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += input.empty() ? " </dev/null" : " <" + Quote(input);
    cmd += " 2>&1";
    Ran r;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A folder of its own below the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("battsim-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name, const std::string& text) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string Path(const std::string& name) const { return (path_ / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

}  // namespace battsim_test
