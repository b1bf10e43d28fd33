// The kernel debug output of the simulated handheld: what NKDbgPrintfW and
// OutputDebugStringW print. Text is split into lines the way the target's debug serial
// port shows it: a print without a line end is continued by the next print, so a
// message written as two prints ("ERROR: file line 12: " then the message) reads as one
// line. Each completed line goes, as UTF-8, to any combination of three sinks:
//   - a capture buffer that tests read (on by default),
//   - stderr (off by default),
//   - a host file (none by default).
// stderr and file lines may carry a virtual-time prefix; captured lines never do.
// All members are thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ce {

// Formats like the platform's wide printf (see FormatDebugText in debug_output.cpp for
// the exact rules). Exposed for tests and for callers that need the text itself.
std::u16string FormatDebugText(const char16_t* format, va_list args);
// The same, appended to `out` (a buffer the caller keeps, so that printing allocates
// only when a message is longer than any before it).
void AppendDebugText(std::u16string& out, const char16_t* format, va_list args);

class DebugOutput {
public:
    DebugOutput();
    ~DebugOutput();  // prints a pending unterminated line
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // Appends text; nowMs (virtual milliseconds since boot) stamps lines that this text
    // completes or starts, when timestamps are on.
    void Write(std::u16string_view text, std::optional<uint64_t> nowMs = std::nullopt);
    // Formats as FormatDebugText does and writes the text (NKDbgPrintfW). The text is
    // formatted into a buffer the output keeps, under its lock.
    void Print(const char16_t* format, va_list args, std::optional<uint64_t> nowMs);
    // Ends a pending unterminated line as if a line break followed.
    void Flush();

    // Sinks.
    void EnableCapture(bool on);
    void EnableStderr(bool on);
    // Appends lines to a host file; an empty path closes it. False if it cannot open.
    bool SetFile(const std::filesystem::path& path);
    void EnableTimestamps(bool on);  // "[   12.345] " prefix on stderr and file lines
    // Captured lines beyond this many drop the oldest (default one million).
    void SetCaptureLimit(size_t lines);
    // A fourth sink: called with every completed line and the virtual time that stamps
    // it (when the writer gave one), with the output's lock held, so it must not call
    // back into this object. An empty function removes it.
    using LineObserver = std::function<void(std::optional<uint64_t> stampMs, std::string_view line)>;
    void SetLineObserver(LineObserver observer);

    // Capture buffer.
    std::vector<std::string> Lines() const;
    void Clear();
    bool Contains(std::string_view substring) const;
    size_t Count(std::string_view substring) const;  // lines containing it
    size_t DroppedLines() const;
    std::string Pending() const;  // the unterminated text so far

private:
    void WriteLocked(std::u16string_view text, std::optional<uint64_t> nowMs);
    // Hands the completed pending line to the sinks and clears it.
    void EmitPendingLocked();

    mutable std::mutex mutex_;
    bool capture_ = true;
    bool stderr_ = false;
    bool timestamps_ = false;
    size_t captureLimit_ = 1'000'000;
    size_t dropped_ = 0;
    std::FILE* file_ = nullptr;
    LineObserver observer_;
    std::deque<std::string> lines_;
    std::u16string pending_;
    std::string line_;        // the line being emitted, as UTF-8 (kept for its capacity)
    std::u16string printed_;  // the text Print formatted last (kept for its capacity)
    std::optional<uint64_t> pendingStamp_;  // time of the first text of the pending line
};

}  // namespace sim::ce
