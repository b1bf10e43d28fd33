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

GpioBank::GpioBank(Clock clock, BoardTrace& trace, BoardMemory* memory)
    : clock_(std::move(clock)), trace_(trace), memory_(memory), lines_(kGpioLineCount) {
    std::lock_guard lock(mutex_);
    MirrorLocked();
}

void GpioBank::PowerOn(const std::vector<GpioPowerOn>& lines) {
    std::lock_guard lock(mutex_);
    for (const auto& p : lines) {
        if (!Valid(p.line)) continue;
        GpioLineState& s = lines_[p.line].s;
        s.mode = p.mode;
        if (p.mode & GIO_MODE_INPUT)
            s.input = p.level ? 1 : 0;
        else
            s.latch = p.level ? 1 : 0;
        s.pin = PinOf(s);
    }
    MirrorLocked();
}

void GpioBank::UpdateLocked(DWORD line, GpioLineState next, Effects& fx) {
    LineRec& l = lines_[line];
    next.pin = PinOf(next);
    const uint32_t oldPin = l.s.pin;
    const uint32_t oldInput = l.s.input;
    const bool inputEdge = (next.mode & GIO_MODE_INPUT) && (l.s.mode & GIO_MODE_INPUT) && next.input != oldInput;
    l.s = next;
    if (inputEdge) EdgeLocked(line, l, next.input != 0, fx);
    if (next.pin != oldPin && l.observer) fx.observers.emplace_back(l.observer, next.pin);
}

void GpioBank::EdgeLocked(DWORD line, LineRec& l, bool rising, Effects& fx) {
    const uint32_t selected = rising ? GIO_MODE_INT_RISING : GIO_MODE_INT_FALLING;
    if (!(l.s.mode & selected)) return;
    if (l.s.armed && l.s.event) {
        l.s.armed = false;
        ++l.s.interrupts;
        fx.events.push_back(l.s.event);
        fx.notes.push_back(LineText(line) + (rising ? " rising edge: interrupt" : " falling edge: interrupt"));
    }
    if (l.s.wake) fx.wakes.push_back(line);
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

void GpioBank::Run(Effects& fx) {
    for (auto& note : fx.notes) trace_.Add("gpio", std::move(note));
    for (HANDLE h : fx.events) EventModify(h, EVENT_SET);
    for (auto& [observer, level] : fx.observers) observer(level);
    if (wake_)
        for (DWORD line : fx.wakes) wake_(line);
}

void GpioBank::DriveInput(DWORD line, uint32_t level) {
    if (!Valid(line)) return;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        next.input = level ? 1 : 0;
        UpdateLocked(line, next, fx);
        MirrorLocked();
    }
    Run(fx);
}

void GpioBank::PulseInput(DWORD line) {
    if (!Valid(line)) return;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        if (next.input) {
            next.input = 0;
            UpdateLocked(line, next, fx);
        }
        next = lines_[line].s;
        next.input = 1;
        UpdateLocked(line, next, fx);
        MirrorLocked();
    }
    Run(fx);
}

void GpioBank::SetObserver(DWORD line, Observer observer) {
    if (!Valid(line)) return;
    std::lock_guard lock(mutex_);
    lines_[line].observer = std::move(observer);
}

void GpioBank::SetSampler(Sampler sampler) {
    std::lock_guard lock(mutex_);
    sampler_ = std::move(sampler);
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
        const bool changed = lines_[line].s.pin != oldPin;
        writes_.Add(GpioWrite{clock_(), line, next.latch, changed});
        if (changed) fx.notes.push_back(LineText(line) + (next.latch ? " driven high" : " driven low"));
        MirrorLocked();
    }
    Run(fx);
    return true;
}

bool GpioBank::ReadLevel(DWORD line, uint32_t& level) {
    if (!Valid(line)) return false;
    Sampler sampler;
    {
        std::lock_guard lock(mutex_);
        if (lines_[line].s.mode & GIO_MODE_INPUT) sampler = sampler_;
    }
    if (sampler) sampler(line);
    std::lock_guard lock(mutex_);
    level = lines_[line].s.pin;
    return true;
}

bool GpioBank::SetMode(DWORD line, uint32_t mode) {
    if (!Valid(line)) return false;
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        GpioLineState next = lines_[line].s;
        next.mode = mode;
        UpdateLocked(line, next, fx);
        MirrorLocked();
    }
    Run(fx);
    return true;
}

bool GpioBank::BindEvent(DWORD line, HANDLE event) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    GpioLineState& s = lines_[line].s;
    s.event = event;
    s.armed = event != nullptr;
    return true;
}

bool GpioBank::Rearm(DWORD line) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    lines_[line].s.armed = true;
    return true;
}

bool GpioBank::SetWake(DWORD line, bool enable) {
    if (!Valid(line)) return false;
    std::lock_guard lock(mutex_);
    lines_[line].s.wake = enable;
    return true;
}

// ---------------------------------------------------------------------------------
// "GIO1:"
// ---------------------------------------------------------------------------------

class GpioDriver::Handle final : public sim::ce::DeviceHandle {
public:
    explicit Handle(std::shared_ptr<GpioDriver> driver) : driver_(std::move(driver)) { ++driver_->openHandles_; }
    ~Handle() override { --driver_->openHandles_; }
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) override {
        return driver_->IoControl(code, in, inLen, out, outLen, bytesReturned);
    }

private:
    std::shared_ptr<GpioDriver> driver_;
};

GpioDriver::GpioDriver(GpioBank& bank, BusMonitor& bus) : bank_(bank), bus_(bus) {}

std::unique_ptr<sim::ce::DeviceHandle> GpioDriver::Open(DWORD, DWORD) {
    if (!bank_.get()) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return std::make_unique<Handle>(shared_from_this());
}

void GpioDriver::ClearEntry(unsigned position, bool cleared) {
    if (position < 1 || position > GIO_TABLE_ENTRIES) return;
    if (cleared)
        clearedEntries_.fetch_or(1u << position);
    else
        clearedEntries_.fetch_and(~(1u << position));
}

GpioDriver::DirectTable GpioDriver::Table() {
    DirectTable t{};
    t.context = reinterpret_cast<DWORD_PTR>(this);
    t.entries[GIO_ENTRY_DRIVE_HIGH - 1] = &EntryDriveHigh;
    t.entries[GIO_ENTRY_DRIVE_LOW - 1] = &EntryDriveLow;
    t.entries[GIO_ENTRY_READ_LEVEL - 1] = &EntryReadLevel;
    t.entries[GIO_ENTRY_SET_MODE - 1] = &EntrySetMode;
    t.entries[GIO_ENTRY_BIND_EVENT - 1] = &EntryBindEvent;
    t.entries[GIO_ENTRY_REARM - 1] = &EntryRearm;
    t.entries[GIO_ENTRY_SET_WAKE - 1] = &EntrySetWake;
    const uint32_t cleared = clearedEntries_.load();
    for (unsigned pos = 1; pos <= GIO_TABLE_ENTRIES; ++pos)
        if (cleared & (1u << pos)) t.entries[pos - 1] = nullptr;
    return t;
}

BOOL GpioDriver::Do(Op op, DWORD line, DWORD_PTR arg, uint32_t* level) {
    GpioBank* bank = bank_.get();
    if (!bank) return device::Fail(ERROR_DEVICE_NOT_CONNECTED);
    const BusKind kind = op == Op::ReadLevel                         ? BusKind::Read
                         : (op == Op::DriveHigh || op == Op::DriveLow) ? BusKind::Write
                                                                       : BusKind::Request;
    if (!bus_.Begin(line, kind)) return device::Fail(ERROR_GEN_FAILURE);
    bool ok = false;
    switch (op) {
        case Op::DriveHigh: ok = bank->DriveHigh(line); break;
        case Op::DriveLow: ok = bank->DriveLow(line); break;
        case Op::ReadLevel: {
            uint32_t v = 0;
            ok = bank->ReadLevel(line, v);
            if (level) *level = v;
            break;
        }
        case Op::SetMode: ok = bank->SetMode(line, static_cast<uint32_t>(arg)); break;
        case Op::BindEvent: ok = bank->BindEvent(line, reinterpret_cast<HANDLE>(arg)); break;
        case Op::Rearm: ok = bank->Rearm(line); break;
        case Op::SetWake: ok = bank->SetWake(line, arg != 0); break;
    }
    return ok ? TRUE : device::Fail(ERROR_INVALID_PARAMETER);
}

BOOL GpioDriver::IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned) {
    if (!device::StartRequest(bytesReturned, bank_.get() != nullptr)) return FALSE;
    if (code == IOCTL_GET_DIRECT_TABLE) {
        const DirectTable table = Table();
        return device::AnswerDirectTable(bus_, BSP_GPIO_GUID, refuseTable_.load(), in, inLen, out, outLen,
                                         bytesReturned, &table, sizeof table);
    }
    // Every line request starts with the line number.
    DWORD words[2] = {0, 0};
    auto need = [&](DWORD n) { return device::CopyIn(words, in, inLen, n * sizeof(DWORD)); };
    switch (code) {
        case GIO_IOCTL_DRIVE_HIGH:
        case GIO_IOCTL_DRIVE_LOW:
        case GIO_IOCTL_REARM:
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do(code == GIO_IOCTL_DRIVE_HIGH ? Op::DriveHigh : code == GIO_IOCTL_DRIVE_LOW ? Op::DriveLow : Op::Rearm,
                      words[0], 0);
        case GIO_IOCTL_READ_LEVEL: {
            if (!need(1)) return device::Fail(ERROR_INVALID_PARAMETER);
            if (out == nullptr || outLen < sizeof(DWORD)) return device::Fail(ERROR_INSUFFICIENT_BUFFER);
            uint32_t level = 0;
            if (!Do(Op::ReadLevel, words[0], 0, &level)) return FALSE;
            const DWORD value = level;
            if (!device::CopyOut(out, outLen, &value, sizeof value)) return device::Fail(ERROR_INVALID_PARAMETER);
            device::SetReturned(bytesReturned, sizeof value);
            return TRUE;
        }
        case GIO_IOCTL_SET_MODE:
        case GIO_IOCTL_SET_WAKE:
            if (!need(2)) return device::Fail(ERROR_INVALID_PARAMETER);
            return Do(code == GIO_IOCTL_SET_MODE ? Op::SetMode : Op::SetWake, words[0], words[1]);
        case GIO_IOCTL_BIND_EVENT: {
            // {line, event handle}: the handle is pointer-sized and aligned (16 bytes on
            // this host); a target-sized request carries it as a 32-bit word (8 bytes).
            struct {
                DWORD line;
                HANDLE event;
            } wide{};
            if (inLen >= sizeof wide) {
                if (!device::CopyIn(&wide, in, inLen, sizeof wide)) return device::Fail(ERROR_INVALID_PARAMETER);
                return Do(Op::BindEvent, wide.line, reinterpret_cast<DWORD_PTR>(wide.event));
            }
            if (inLen == 2 * sizeof(DWORD) && need(2)) return Do(Op::BindEvent, words[0], words[1]);
            return device::Fail(ERROR_INVALID_PARAMETER);
        }
        default:
            return device::Fail(ERROR_NOT_SUPPORTED);
    }
}

namespace {
GpioDriver* Self(DWORD_PTR context) { return reinterpret_cast<GpioDriver*>(context); }
}  // namespace

// Direct entries: the same operations; a failure answers 0.
DWORD_PTR GpioDriver::EntryDriveHigh(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do(Op::DriveHigh, line, 0); }
DWORD_PTR GpioDriver::EntryDriveLow(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do(Op::DriveLow, line, 0); }
DWORD_PTR GpioDriver::EntryReadLevel(DWORD_PTR c, DWORD line, DWORD_PTR) {
    uint32_t level = 0;
    return Self(c)->Do(Op::ReadLevel, line, 0, &level) ? level : 0;
}
DWORD_PTR GpioDriver::EntrySetMode(DWORD_PTR c, DWORD line, DWORD_PTR mode) { return Self(c)->Do(Op::SetMode, line, mode); }
DWORD_PTR GpioDriver::EntryBindEvent(DWORD_PTR c, DWORD line, DWORD_PTR ev) { return Self(c)->Do(Op::BindEvent, line, ev); }
DWORD_PTR GpioDriver::EntryRearm(DWORD_PTR c, DWORD line, DWORD_PTR) { return Self(c)->Do(Op::Rearm, line, 0); }
DWORD_PTR GpioDriver::EntrySetWake(DWORD_PTR c, DWORD line, DWORD_PTR on) { return Self(c)->Do(Op::SetWake, line, on); }

}  // namespace sim::board
