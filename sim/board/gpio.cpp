/*
 * Models the GPIO lines: it derives pin levels, finds input edges and keeps a register image of
 * one bank in board memory. Changes to a running line's mode, latch or input build a copy of its
 * state and pass it to UpdateLocked, which stores it under mutex_ and collects the consequences in
 * an Effects. Run carries those out once the lock is released, so observers and the wake handler
 * can call back into the bank. PowerOn, by contrast, writes the states directly and has no such
 * effects.
 */
#include "board/gpio.h"

#include <string>

#include "board/board_memory.h"
#include "board/bus.h"
#include "board/trace.h"

namespace sim::board {

namespace {

// The bank whose registers the battery driver maps: the block at 0x49056000 is the
// SoC's fifth GPIO bank, lines 128-159 (with the low-battery line 140 and the host-port
// supply enable 141), and the offsets of its output-enable, input and output registers.
constexpr DWORD kMirroredFirstLine = 128;
constexpr uint32_t kRegOe = 0x34;
constexpr uint32_t kRegDataIn = 0x38;
constexpr uint32_t kRegDataOut = 0x3C;

std::string LineText(DWORD line) { return "GPIO " + std::to_string(line); }

}  // namespace

// Lines start as inputs at level 0, so the first image written has all 32 output-enable bits set
// and both data registers 0.
GpioBank::GpioBank(Clock clock, BoardTrace& trace, BoardMemory* memory, size_t recordCapacity)
    : clock_(std::move(clock)), trace_(trace), memory_(memory), lines_(kGpioLineCount), writes_(recordCapacity) {
    std::lock_guard lock(mutex_);
    MirrorLocked();
}

void GpioBank::PowerOn(const std::vector<GpioPowerOn>& lines) {
    std::lock_guard lock(mutex_);
    for (const auto& p : lines) {
        if (!Valid(p.line)) continue;
        GpioLineState& s = lines_[p.line].s;
        s.mode = p.mode;
        // The level goes only to the side the mode selects; the other keeps its value and shows on
        // the pin if the mode is switched later.
        if (p.mode & GIO_MODE_INPUT)
            s.input = p.level ? 1 : 0;
        else
            s.latch = p.level ? 1 : 0;
        s.pin = PinOf(s);
    }
    MirrorLocked();
}

void GpioBank::RestartOutputs(const std::vector<GpioPowerOn>& lines) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        for (const auto& p : lines) {
            if (!Valid(p.line) || (p.mode & GIO_MODE_INPUT)) continue;
            GpioLineState next = lines_[p.line].s;
            next.mode = p.mode;
            next.latch = p.level ? 1 : 0;
            // Going through UpdateLocked, unlike PowerOn, is what makes observers hear of the
            // change; the effects of all the lines are gathered and run together.
            UpdateLocked(p.line, next, fx);
        }
    }
    Run(fx);
}

// Callers pass a full copy of the line's state with their fields changed. The pin is worked out
// again here, so a caller need not set it, but a stale copy would undo newer changes to the other
// fields.
void GpioBank::UpdateLocked(DWORD line, GpioLineState next, Effects& fx) {
    LineRec& l = lines_[line];
    next.pin = PinOf(next);
    const uint32_t oldPin = l.s.pin;
    const uint32_t oldInput = l.s.input;
    // An edge needs the line to be an input both before and after: switching an output at 1 to an
    // input at 0 moves the pin but does not interrupt.
    const bool inputEdge = (next.mode & GIO_MODE_INPUT) && (l.s.mode & GIO_MODE_INPUT) && next.input != oldInput;
    const bool mirrored = memory_ && line >= kMirroredFirstLine && line < kMirroredFirstLine + 32 &&
                          (next.mode != l.s.mode || next.pin != oldPin || next.latch != l.s.latch);
    // The new state must be stored first, because the mirror and edge steps below read the line's
    // record, and EdgeLocked changes it.
    l.s = next;
    if (mirrored) MirrorLineLocked(line);
    if (inputEdge) EdgeLocked(line, l, next.input != 0, fx);
    if (next.pin != oldPin && l.observer) fx.observers.emplace_back(l.observer, next.pin);
}

void GpioBank::EdgeLocked(DWORD line, LineRec& l, bool rising, Effects& fx) {
    const uint32_t selected = rising ? GIO_MODE_INT_RISING : GIO_MODE_INT_FALLING;
    // An edge the mode does not select ends here, so it cannot wake the system either.
    if (!(l.s.mode & selected)) return;
    if (l.s.armed && l.s.event) {
        l.s.armed = false;
        ++l.s.interrupts;
        fx.events.push_back(l.s.event);
        fx.notes.push_back(LineText(line) + (rising ? " rising edge: interrupt" : " falling edge: interrupt"));
    }
    if (l.s.wake) fx.wakes.push_back(line);
}

void GpioBank::MirrorLineLocked(DWORD line) {
    const uint32_t bit = 1u << (line - kMirroredFirstLine);
    const GpioLineState& s = lines_[line].s;
    const auto put = [&](uint32_t reg, bool set) {
        const uint32_t was = memory_->Read32(Area::GpioRegs, reg);
        memory_->Write32(Area::GpioRegs, reg, set ? (was | bit) : (was & ~bit));
    };
    put(kRegOe, s.mode & GIO_MODE_INPUT);
    put(kRegDataIn, s.pin != 0);
    put(kRegDataOut, s.latch != 0);
}

void GpioBank::MirrorLocked() {
    if (!memory_) return;
    uint32_t oe = 0, in = 0, out = 0;
    for (DWORD i = 0; i < 32; ++i) {
        const GpioLineState& s = lines_[kMirroredFirstLine + i].s;
        if (s.mode & GIO_MODE_INPUT) oe |= 1u << i;
        if (s.pin) in |= 1u << i;
        if (s.latch) out |= 1u << i;
    }
    memory_->Write32(Area::GpioRegs, kRegOe, oe);
    memory_->Write32(Area::GpioRegs, kRegDataIn, in);
    memory_->Write32(Area::GpioRegs, kRegDataOut, out);
}

// Call without mutex_ held. Events are set before the observers and the wake handler run, and the
// notes are moved out, so an Effects can be run only once.
void GpioBank::Run(Effects& fx) {
    for (auto& note : fx.notes) trace_.Add("gpio", std::move(note));
    for (HANDLE h : fx.events) EventModify(h, EVENT_SET);
    for (auto& [observer, level] : fx.observers) observer(level);
    if (wake_)
        for (DWORD line : fx.wakes) wake_(line);
}

void GpioBank::ChangeInput(DWORD line, uint32_t input, std::unique_lock<BoardMutex>& lock) {
    Effects fx;
    GpioLineState next = lines_[line].s;
    next.input = input;
    UpdateLocked(line, next, fx);
    // Run calls out of the bank, so the caller's lock is let go here and is no longer held on
    // return.
    lock.unlock();
    Run(fx);
}

void GpioBank::PulseInput(DWORD line) {
    if (!Valid(line)) return;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        // A line already low has no falling edge to give and gets only the rising one; either way
        // it is left high.
        if (next.input) {
            next.input = 0;
            UpdateLocked(line, next, fx);
        }
        // Taken afresh because the falling edge may have disarmed the line; the old copy would arm
        // it again. With both edges selected, one pulse therefore sets the event once.
        next = lines_[line].s;
        next.input = 1;
        UpdateLocked(line, next, fx);
    }
    Run(fx);
}

void GpioBank::SetObserver(DWORD line, Observer observer) {
    if (!Valid(line)) return;
    std::lock_guard lock(mutex_);
    lines_[line].observer = std::move(observer);
}

void GpioBank::SetSampler(GpioSampler& sampler) {
    std::lock_guard lock(mutex_);
    sampler_ = &sampler;
}

void GpioBank::SetWakeHandler(WakeHandler handler) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(handler);
}

GpioLineState GpioBank::Line(DWORD line) const {
    std::lock_guard lock(mutex_);
    return Valid(line) ? lines_[line].s : GpioLineState{};
}

uint32_t GpioBank::Pin(DWORD line) const {
    std::lock_guard lock(mutex_);
    return Valid(line) ? lines_[line].s.pin : 0;
}

std::vector<GpioWrite> GpioBank::Writes(std::optional<DWORD> line) const {
    std::lock_guard lock(mutex_);
    if (!line) return writes_.ToVector();
    std::vector<GpioWrite> out;
    for (const auto& w : writes_)
        if (w.line == *line) out.push_back(w);
    return out;
}

void GpioBank::ClearWrites() {
    std::lock_guard lock(mutex_);
    writes_.Clear();
}

bool GpioBank::Drive(DWORD line, uint32_t level) {
    if (!Valid(line)) return false;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        const uint32_t oldPin = next.pin;
        next.latch = level ? 1 : 0;
        UpdateLocked(line, next, fx);
        // On a line in input mode the latch is stored but the pin stays, so the write is recorded
        // with changed false and leaves no trace note.
        const bool changed = lines_[line].s.pin != oldPin;
        writes_.Add(GpioWrite{clock_(), line, next.latch, changed});
        if (changed) fx.notes.push_back(LineText(line) + (next.latch ? " driven high" : " driven low"));
    }
    Run(fx);
    return true;
}

// A mode change can move the pin by swapping its source: with latch 1 and input 0, going from
// output to input takes it from 1 to 0 and calls the observer.
bool GpioBank::SetMode(DWORD line, uint32_t mode) {
    if (!Valid(line)) return false;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        next.mode = mode;
        UpdateLocked(line, next, fx);
    }
    Run(fx);
    return true;
}

bool GpioBank::BindEvent(DWORD line, HANDLE event) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    GpioLineState& s = lines_[line].s;
    s.event = event;
    // Binding a null event disarms the line, so a later edge neither counts as an interrupt nor
    // sets anything.
    s.armed = event != nullptr;
    return true;
}

bool GpioBank::Rearm(DWORD line) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    // Only the flag is set: an edge that came while the line was disarmed is not replayed, and the
    // next selected one interrupts.
    lines_[line].s.armed = true;
    return true;
}

bool GpioBank::SetWake(DWORD line, bool enable) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    lines_[line].s.wake = enable;
    return true;
}

}  // namespace sim::board
