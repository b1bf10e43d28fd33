// `battsim interactive` through a pseudo-terminal, as a person uses it: Tab completes an
// action, the up arrow recalls the line before, a line not understood is answered and
// the prompt comes back, `save` writes a script that replays to the same charge, and the
// end of the input (Ctrl-D) leaves. From a pipe: a bad line ends the session with exit
// code 2 and its line number.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>

#include "program.h"

namespace {

using battsim_test::RunProgram;
using battsim_test::TempDir;

// The program on the far side of a pseudo-terminal.
class Terminal {
public:
    Terminal() {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "xterm", 1);
            setenv("INPUTRC", "/dev/null", 1);
            const std::string cmd = "exec " + battsim_test::ProgramCommand() + " interactive --soc 40";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0; }
    void Type(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Reads until `text` shows after what was read before; the program's answer, or
    // what came before the bound on waiting for it (a failure, not a pace).
    std::string Until(const std::string& text) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const size_t at = seen_.find(text, read_);
            if (at != std::string::npos) {
                std::string got = seen_.substr(read_, at + text.size() - read_);
                read_ = at + text.size();
                return got;
            }
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;  // the program ended (EIO on Linux)
            seen_.append(buf, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "no '" << text << "' in: " << seen_.substr(read_);
        return seen_.substr(read_);
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string seen_;
    size_t read_ = 0;
};

int ChargeIn(const std::string& text, const std::regex& pattern) {
    std::smatch m;
    std::string last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        last = (*it)[1];
    return last.empty() ? -1 : std::stoi(last);
}

TEST(Interactive, ThroughAPseudoTerminal) {
    TempDir dir;
    const std::string saved = dir.Path("typed.txt");
    int charge = -1;
    {
        Terminal t;
        ASSERT_TRUE(t.started());
        t.Until("battsim> ");
        // Tab completes the action and, after it, its word.
        t.Type("ada\ton\r");
        EXPECT_NE(t.Until("battsim> ").find("source adapter"), std::string::npos);
        t.Type("usb ch\t\r");
        EXPECT_NE(t.Until("battsim> ").find("source adapter+usb-charger"), std::string::npos);
        t.Type("run 10m\r");
        EXPECT_NE(t.Until("battsim> ").find("[00:10:01]"), std::string::npos);
        // The up arrow brings back "run 10m".
        t.Type("\x1b[A\r");
        EXPECT_NE(t.Until("battsim> ").find("[00:20:01]"), std::string::npos);
        t.Type("usb off\r");
        t.Until("battsim> ");
        t.Type("status\r");
        const std::string status = t.Until("battsim> ");
        EXPECT_NE(status.find("charging from adapter"), std::string::npos) << status;
        // A line not understood is answered; the session goes on.
        t.Type("adapter maybe\r");
        EXPECT_NE(t.Until("battsim> ").find("'adapter' takes"), std::string::npos);
        t.Type("run 5m\r");
        const std::string last = t.Until("battsim> ");
        EXPECT_NE(last.find("[00:25:01]"), std::string::npos);
        charge = ChargeIn(last, std::regex("charge ([0-9]+) %"));
        t.Type("save " + saved + "\r");
        EXPECT_NE(t.Until("battsim> ").find("saved to"), std::string::npos);
        t.Type("\x04");  // Ctrl-D: the end of the input
        EXPECT_EQ(t.Wait(), 0);
    }
    const std::string script = TempDir::Read(saved);
    EXPECT_NE(script.find("00:00:00  soc 40\n00:00:01  adapter on\n00:00:01  usb charger\n00:20:01  usb off\n00:25:01  end\n"),
              std::string::npos)
        << script;
    // The saved script replays to the charge the prompt showed last.
    const auto replay = RunProgram({"--quiet", "--script", saved});
    ASSERT_EQ(replay.code, 0) << replay.out;
    EXPECT_GE(charge, 0);
    EXPECT_EQ(ChargeIn(replay.out, std::regex("% at the start, ([0-9]+) % at the end")), charge) << replay.out;
}

TEST(Interactive, FromAPipe) {
    TempDir dir;
    const struct {
        const char* name;
        std::string input;
        int code;
        std::string text;
    } cases[] = {
        {"quit", "adapter on\nrun 1m\nhistory\nquit\nadapter off\n", 0, "AC PRESENT"},
        {"end_of_input", "run 30s\n", 0, "[00:00:31]"},
        {"unknown_action", "run 1m\nbogus on\n", 2, "input:2: unknown action 'bogus'"},
        {"run_without_duration", "run\n", 2, "input:1: 'run' takes a duration"},
        {"run_bad_duration", "run soon\n", 2, "input:1: 'run' takes a duration"},
        {"run_past_a_year", "run 8784h\n", 2, "goes past the longest run"},
        {"timed_line", "10m adapter on\n", 2, "input:1:"},
        {"expectation", "expect ACLineStatus == 1\n", 2, "expectations belong in scripts"},
        {"save_without_file", "save\n", 2, "'save' takes a file name"},
        {"save_unwritable", "save " + dir.Path("none/x.txt") + "\n", 3, "cannot be written"},
    };
    for (const auto& c : cases) {
        const auto r = RunProgram({"interactive"}, dir.File("in.txt", c.input));
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.name << ": " << r.out;
    }
}

}  // namespace
