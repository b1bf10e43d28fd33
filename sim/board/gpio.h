// The board's GPIO lines; their stream driver "GIO1:" is GpioDriver (gpio_driver.h).
//
// GpioBank is the line model. Every line has a mode (bit 0 input, bit 1 interrupt on a
// rising edge, bit 2 on a falling edge), an output latch, an input level driven by the
// board (the door switch, the comparator, the charger's STAT pin, ...), a bound event,
// an armed flag and a wake flag. The pin level is the latch while the line is an output
// and the input level while it is an input. An edge of the input level that the mode
// selects interrupts: the bound event is set and the line disarms until Rearm (binding
// an event arms the line, as interrupt initialisation does). An edge on a line enabled
// as a wake source also asks the board to wake the system, armed or not.
//
// Board parts that follow an output (the host-port supply switch, the backup charger,
// the charger's disable pin) register an observer; the board brings its driven inputs
// up to date through a sampler that the bank calls before each read of an input line,
// so that lines computed from virtual time are current when a driver looks.
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board_lock.h"
#include "board/device_util.h"
#include "ce/devices.h"
#include "ce/record_ring.h"

namespace sim::board {

class BoardMemory;
class BoardTrace;
class BusMonitor;

constexpr DWORD kGpioLineCount = 192;  // six banks of 32

// What a line looks like at power-on.
struct GpioPowerOn {
    DWORD line;
    uint32_t mode;      // GIO_MODE_*
    uint32_t level;     // the latch for an output, the input level for an input
};

struct GpioLineState {
    uint32_t mode = GIO_MODE_INPUT;
    uint32_t latch = 0;
    uint32_t input = 0;
    uint32_t pin = 0;  // what a read returns
    HANDLE event = nullptr;
    bool armed = false;
    bool wake = false;
    uint64_t interrupts = 0;  // interrupts that set the bound event
};

// One write of an output latch by a driver (GioDriveHigh/GioDriveLow).
struct GpioWrite {
    uint64_t timeMs = 0;
    DWORD line = 0;
    uint32_t level = 0;
    bool changed = false;  // the pin level changed with it
};

// What brings the board's driven inputs up to date: the bank calls it before each read
// of an input line, without its own lock held (the sampler drives inputs through the
// bank).
class GpioSampler {
public:
    virtual void SampleLine(DWORD line) = 0;

protected:
    ~GpioSampler() = default;
};

class GpioBank {
public:
    using Clock = std::function<uint64_t()>;
    using Observer = std::function<void(uint32_t pinLevel)>;
    using WakeHandler = std::function<void(DWORD line)>;

    // `memory` (optional) receives the register image of the bank the battery driver
    // maps (the fifth bank, lines 128-159: OE, DATAIN, DATAOUT).
    // `recordCapacity`: how many output writes the write record keeps.
    GpioBank(Clock clock, BoardTrace& trace, BoardMemory* memory = nullptr,
             size_t recordCapacity = sim::ce::kRecordCapacity);
    GpioBank(const GpioBank&) = delete;
    GpioBank& operator=(const GpioBank&) = delete;

    // ---- Board side ----------------------------------------------------------------
    void PowerOn(const std::vector<GpioPowerOn>& lines);
    // A boot after the handheld had no power: the outputs among `lines` are set again as
    // at power-on (their observers see the change); inputs keep what the board drives.
    void RestartOutputs(const std::vector<GpioPowerOn>& lines);
    // Drives the input level of a line; an edge the mode selects interrupts. Inline: the
    // board drives its inputs at every read of them, and most find the level unchanged
    // (no edge, no new pin level, nothing to carry out): that look takes the lock and
    // lets it go with nothing between that could throw, and only a change hands it to
    // a unique_lock.
    void DriveInput(DWORD line, uint32_t level) {
        if (!Valid(line)) return;
        const uint32_t input = level ? 1 : 0;
        mutex_.lock();
        if (lines_[line].s.input == input) {
            mutex_.unlock();
            return;
        }
        std::unique_lock lock(mutex_, std::adopt_lock);
        ChangeInput(line, input, lock);
    }
    // A short low pulse on an input that idles high: a falling edge, then a rising one.
    void PulseInput(DWORD line);
    void SetObserver(DWORD line, Observer observer);
    // Set once, before the drivers run; `sampler` outlives the reads of the bank.
    void SetSampler(GpioSampler& sampler);
    void SetWakeHandler(WakeHandler handler);

    GpioLineState Line(DWORD line) const;
    uint32_t Pin(DWORD line) const;
    // The latest output writes (the record keeps the last kRecordCapacity), oldest first.
    std::vector<GpioWrite> Writes(std::optional<DWORD> line = std::nullopt) const;
    void ClearWrites();

    // ---- Driver side (false: the line does not exist) ---------------------------------
    bool DriveHigh(DWORD line) { return Drive(line, 1); }
    bool DriveLow(DWORD line) { return Drive(line, 0); }
    bool Drive(DWORD line, uint32_t level);
    // Inline, with the sampler called directly: it is every GPIO read a driver makes.
    bool ReadLevel(DWORD line, uint32_t& level) {
        if (!Valid(line)) return false;
        std::unique_lock lock(mutex_);
        if (GpioSampler* sampler = sampler_; sampler && (lines_[line].s.mode & GIO_MODE_INPUT)) {
            lock.unlock();
            sampler->SampleLine(line);
            lock.lock();
        }
        level = lines_[line].s.pin;
        return true;
    }
    bool SetMode(DWORD line, uint32_t mode);
    bool BindEvent(DWORD line, HANDLE event);
    bool Rearm(DWORD line);
    bool SetWake(DWORD line, bool enable);

private:
    struct LineRec {
        GpioLineState s;
        Observer observer;
    };
    // What a change decided under the lock, carried out after it is released.
    struct Effects {
        std::vector<HANDLE> events;
        std::vector<std::pair<Observer, uint32_t>> observers;
        std::vector<DWORD> wakes;
        std::vector<std::string> notes;
    };

    static bool Valid(DWORD line) { return line < kGpioLineCount; }
    static uint32_t PinOf(const GpioLineState& s) { return (s.mode & GIO_MODE_INPUT) ? s.input : s.latch; }
    // Applies a new state to a line, finding edges and observer calls. mutex_ held.
    void UpdateLocked(DWORD line, GpioLineState next, Effects& fx);
    void EdgeLocked(DWORD line, LineRec& l, bool rising, Effects& fx);
    // The register image: whole at power-on, then the bits of a mirrored line whenever
    // its mode, pin or latch changes.
    void MirrorLocked();
    void MirrorLineLocked(DWORD line);
    void Run(Effects& fx);
    // A new input level on a line (mutex_ held by `lock`, released before the effects).
    void ChangeInput(DWORD line, uint32_t input, std::unique_lock<BoardMutex>& lock);

    const Clock clock_;
    BoardTrace& trace_;
    BoardMemory* const memory_;
    mutable BoardMutex mutex_;
    std::vector<LineRec> lines_;
    sim::ce::RecordRing<GpioWrite> writes_;
    GpioSampler* sampler_ = nullptr;
    WakeHandler wake_;
};

}  // namespace sim::board
