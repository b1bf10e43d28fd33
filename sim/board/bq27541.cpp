/*
 * Answers byte-wide register reads and writes for a simulated battery gauge, turning pack
 * measurements and configuration into 16-bit values. An access first checks that the pack is
 * present and whether it has been reinserted, then goes to the standard commands, the Control
 * words or the data-flash block registers. Flash bytes travel through one 32-byte buffer:
 * selecting a block loads it, register writes change the buffer, and a matching checksum copies it
 * back to flash. Public methods that touch gauge state take the mutex, while methods ending in
 * Locked expect it to be held already and may call one another freely. Settings live in the
 * configuration and outlast a power cycle, whereas the seal, the open block and the Control answer
 * start afresh.
 */
#include "board/bq27541.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "board/pack.h"
#include "board/trace.h"
#include "ce/textconv.h"

namespace sim::board {

using sim::ce::text::Hex;

using namespace bq27541;

namespace {

constexpr uint32_t kItConfigSize = 256;
constexpr uint32_t kManufacturerSize = 3 * kBlockDataSize;
constexpr const char* kSource = "gauge";

// Rounds to nearest and saturates, so an out-of-range value sticks at the end of the scale instead
// of wrapping: 70000 gives 65535 and -5 gives 0.
uint16_t Unsigned(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L)); }
// Saturates to the int16 range, then returns the two's-complement bit pattern for the register
// pair: -250 becomes 0xFF06.
uint16_t Signed(double v) {
    return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)));
}
// Minutes to deliver `mah` at `ma`; 65535 when not applicable.
uint16_t Minutes(double mah, double ma) {
    // Also catches zero and negative currents, so callers can pass a negated setting without
    // checking its sign and no division by zero can follow.
    if (ma < 1.0) return 0xFFFF;
    // The cap is 65534 because 65535 is reserved for "not applicable". For example, 1000 mAh at
    // 500 mA gives 1000 * 60 / 500 = 120 minutes.
    return static_cast<uint16_t>(std::min(65534.0, std::floor(std::max(0.0, mah) * 60.0 / ma)));
}

// Writes byte by byte, so odd offsets such as 25 or 53 need no alignment: 3000 is 0x0BB8 and is
// stored as 0x0B, 0xB8. The caller must leave room for two bytes at the offset.
void PutBigEndian(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<uint8_t>(value);
}

}  // namespace

Block GaugeConfig::TextBlock(std::string_view text) {
    Block block{};
    std::copy_n(text.begin(), std::min(text.size(), block.size()), block.begin());
    return block;
}

// The Impedance Track configuration: eight 32-byte blocks, words big-endian. The
// entries the pack ships with; all else zero.
std::vector<uint8_t> GaugeConfig::DefaultItConfig() {
    std::vector<uint8_t> bytes(kItConfigSize, 0);
    bytes[0] = 0x01;                // Load Select: average current of the last run
    bytes[1] = 0x00;                // Load Mode: constant current
    bytes[21] = 15;                 // Max Res Factor
    bytes[22] = 3;                  // Min Res Factor
    PutBigEndian(bytes, 25, 800);   // Ra Filter
    PutBigEndian(bytes, 48, 3000);  // Terminate Voltage, mV
    PutBigEndian(bytes, 53, 0);     // User Rate, mA
    PutBigEndian(bytes, 59, 0);     // Reserve Capacity, mAh
    return bytes;
}

Bq27541::Bq27541(BatteryPack& pack, BoardTrace& trace, Clock clock, GaugeConfig config)
    : pack_(pack), trace_(trace), clock_(std::move(clock)) {
    // Construction shares the path of a pack exchange, so flash and volatile state are built in
    // one place and both subclasses exist before any other method runs.
    Reconfigure(std::move(config));
}

void Bq27541::Reconfigure(GaugeConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
    // Forces exactly 256 bytes whatever the caller supplied: a short vector is padded with zeros
    // and a long one is cut, so blocks 0 to 7 exist.
    config_.itConfig.resize(kItConfigSize, 0);
    flash_.clear();
    // The three 32-byte blocks lie end to end in one 96-byte subclass, which lets block index
    // times 32 find any of them.
    auto& mfg = flash_[kSubclassManufacturerInfo];
    mfg.resize(kManufacturerSize);
    std::copy(config_.manufacturerA.begin(), config_.manufacturerA.end(), mfg.begin());
    std::copy(config_.manufacturerB.begin(), config_.manufacturerB.end(), mfg.begin() + kBlockDataSize);
    std::copy(config_.manufacturerC.begin(), config_.manufacturerC.end(), mfg.begin() + 2 * kBlockDataSize);
    flash_[kSubclassItConfig] = config_.itConfig;
    // Set here and not in PowerUpLocked, so an Impedance Track enable sent over the bus survives a
    // power cycle and is undone only by a new configuration.
    itEnabled_ = config_.impedanceTrackEnabled;
    commits_ = 0;
    rejects_ = 0;
    // Must come after config_ is replaced, because power-up takes the seal state from it.
    PowerUpLocked();
}

GaugeConfig Bq27541::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void Bq27541::PowerCycle() {
    std::lock_guard lock(mutex_);
    PowerUpLocked();
}

// Resets what a loss of power would lose, leaving flash_, itEnabled_ and the counters alone.
// openSubclass_ and openIndex_ may keep old values, since they are used only while open_ is not
// None.
void Bq27541::PowerUpLocked() {
    // Records the insertion this power-up belongs to; otherwise CheckPowerLocked would reset the
    // gauge again on every access.
    seenInsertions_ = pack_.InsertionCount();
    sealed_ = config_.sealed;
    answerCommand_ = kControlStatus;
    controlLow_ = 0;
    keyFirstWordSeen_ = false;
    atRateMa_ = 0;
    atRateLow_ = 0;
    blockControl_ = 0x01;
    dfClass_ = 0;
    dfBlock_ = 0;
    open_ = Open::None;
    buffer_.fill(0);
    latch_.reset();
}

// Compares insertion counts because a pack may be taken out and put back between two accesses,
// with neither of them finding it absent.
void Bq27541::CheckPowerLocked() {
    if (pack_.InsertionCount() != seenInsertions_) PowerUpLocked();
}

bool Bq27541::Reachable() { return pack_.Present(); }

// ---- Register access -------------------------------------------------------------------

bool Bq27541::ReadRegister(uint8_t addr, uint8_t& value) {
    std::lock_guard lock(mutex_);
    if (!pack_.Present()) {
        latch_.reset();
        return false;
    }
    CheckPowerLocked();
    // Takes the latched byte and clears it at once, so it serves only the very next access. Any
    // read or write in between discards it, and a late high-byte read cannot return half of an old
    // value.
    const auto latch = latch_;
    latch_.reset();
    if (addr <= kDesignCapacity + 1) {
        if (addr & 1) {
            if (latch && latch->first == addr) {
                value = latch->second;
            } else {
                // A high byte read without its low byte just before is computed afresh, and is not
                // counted as a command read.
                value = static_cast<uint8_t>(StandardLocked(static_cast<uint8_t>(addr - 1)) >> 8);
            }
        } else {
            const uint16_t word = StandardLocked(addr);
            // Counting happens here and not in StandardLocked, so values fetched through
            // StandardCommand do not affect the rate check.
            if (addr != kControl) CountReadLocked(addr);
            value = static_cast<uint8_t>(word);
            // Keeps the high half of this same reading. If a voltage fell from 0x0F00 to 0x0EFF
            // between the two byte reads, recomputing would give 0x0E00, a value that never
            // existed.
            latch_ = std::make_pair(static_cast<uint8_t>(addr + 1), static_cast<uint8_t>(word >> 8));
        }
        return true;
    }
    if (addr == kDataFlashClass) {
        value = dfClass_;
    } else if (addr == kDataFlashBlock) {
        value = dfBlock_;
    } else if (addr >= kBlockData && addr < kBlockData + kBlockDataSize) {
        value = open_ == Open::None ? 0 : buffer_[addr - kBlockData];
    } else if (addr == kBlockDataChecksum) {
        value = BlockChecksumLocked();
    } else if (addr == kBlockDataControl) {
        value = blockControl_;
    } else {
        value = 0;
    }
    return true;
}

bool Bq27541::WriteRegister(uint8_t addr, uint8_t value) {
    std::lock_guard lock(mutex_);
    latch_.reset();
    if (!pack_.Present()) return false;
    CheckPowerLocked();
    switch (addr) {
        case kControl: controlLow_ = value; break;
        // The high byte triggers the command, so the low byte must be written first: 0x20 to
        // register 0x00 and then 0x00 to 0x01 sends 0x0020.
        case kControl + 1: ControlWordLocked(static_cast<uint16_t>(controlLow_ | (value << 8))); break;
        case kAtRate: atRateLow_ = value; break;
        // AtRate changes only when its high byte arrives, so a half-written value is never used:
        // 0x9C then 0xFF gives 0xFF9C, which is -100 mA.
        case kAtRate + 1: atRateMa_ = static_cast<int16_t>(atRateLow_ | (value << 8)); break;
        case kDataFlashClass: dfClass_ = value; break;
        // Writing the block number is what loads the buffer, so DataFlashClass and
        // BlockDataControl must be set beforehand. Changing them later has no effect on the block
        // already open.
        case kDataFlashBlock:
            dfBlock_ = value;
            OpenBlockLocked();
            break;
        case kBlockDataChecksum: CommitLocked(value); break;
        case kBlockDataControl: blockControl_ = value; break;
        default:
            // Changes only the buffer; the bytes reach flash when CommitLocked accepts a checksum.
            if (addr >= kBlockData && addr < kBlockData + kBlockDataSize && OpenBlockWritableLocked())
                buffer_[addr - kBlockData] = value;
            // Writes to read-only registers are ignored, as on the chip.
            break;
    }
    return true;
}

// ---- Control ---------------------------------------------------------------------------

uint16_t Bq27541::ControlStatusLocked() const {
    uint16_t status = kStatusFas;
    if (sealed_) status |= kStatusSs;
    if (itEnabled_) status |= kStatusQen;
    return status;
}

uint16_t Bq27541::ControlAnswerLocked() const {
    switch (answerCommand_) {
        case kDeviceType: return config_.deviceType;
        case kFwVersion: return config_.firmwareVersion;
        case kHwVersion: return config_.hardwareVersion;
        default: return ControlStatusLocked();
    }
}

// Runs the two-step unseal before the ordinary subcommands. With a key of 0xAAAABBBB, 0xBBBB
// followed by 0xAAAA unseals, while any other word between them disarms the sequence.
void Bq27541::ControlWordLocked(uint16_t word) {
    const uint16_t keyLow = static_cast<uint16_t>(config_.unsealKey);
    const uint16_t keyHigh = static_cast<uint16_t>(config_.unsealKey >> 16);
    // Falls back to the status answer first, so only the three identity subcommands below need to
    // choose another one.
    answerCommand_ = kControlStatus;
    if (sealed_ && keyFirstWordSeen_ && word == keyHigh) {
        keyFirstWordSeen_ = false;
        sealed_ = false;
        trace_.Add(kSource, "unsealed");
        return;
    }
    // Recomputed for each word that does not unseal. Repeating the low word keeps the sequence
    // armed, so low, low, high still unseals.
    keyFirstWordSeen_ = sealed_ && word == keyLow;
    switch (word) {
        case kDeviceType:
        case kFwVersion:
        case kHwVersion: answerCommand_ = word; break;
        case kSealed:
            if (!sealed_) {
                sealed_ = true;
                // Closes the open block, as it may belong to a subclass that can be opened only
                // while unsealed and would otherwise stay writable through the buffer.
                open_ = Open::None;
                trace_.Add(kSource, "sealed");
            }
            break;
        case kItEnable:
            if (!sealed_ && !itEnabled_) {
                itEnabled_ = true;
                trace_.Add(kSource, "Impedance Track enabled");
            }
            break;
        default: break;
    }
}

// ---- Standard commands -----------------------------------------------------------------

uint16_t Bq27541::DesignLocked() {
    return config_.designCapacityMah ? *config_.designCapacityMah : Unsigned(pack_.DesignMah());
}

// A learned value replaces the pack's own capacity everywhere, including in the remaining charge
// derived from it. At 50 percent with 2000 mAh learned, the gauge reports 1000 mAh remaining.
uint16_t Bq27541::FullChargeLocked(double packFullChargeMah) const {
    return config_.learnedFullChargeMah ? *config_.learnedFullChargeMah : Unsigned(packFullChargeMah);
}

uint16_t Bq27541::StandardLocked(uint8_t command) {
    // The commands the gauge's settings and the pack's standing facts (its temperature,
    // capacities and cycle count, kept apart from its charge and currents) answer alone
    // are answered without a look at the pack's electrical state at this instant.
    switch (command) {
        case kControl: return ControlAnswerLocked();
        case kAtRate: return static_cast<uint16_t>(atRateMa_);
        case kTemperature: return Unsigned(pack_.TemperatureDeciK());
        case kFullAvailableCapacity:
        case kFullChargeCapacity: return FullChargeLocked(pack_.FullChargeMah());
        // The signed setting goes out as its two's-complement pattern: the default -10 mA reads as
        // 0xFFF6.
        case kStandbyCurrent: return static_cast<uint16_t>(config_.standbyCurrentMa);
        case kMaxLoadCurrent: return static_cast<uint16_t>(config_.maxLoadCurrentMa);
        case kCycleCount: return static_cast<uint16_t>(std::min<uint32_t>(pack_.CycleCount(), 0xFFFF));
        case kDesignCapacity: return DesignLocked();
        case kAtRateTimeToEmpty:
        case kNominalAvailableCapacity:
        case kRemainingCapacity:
        case kStandbyTimeToEmpty:
        case kMaxLoadTimeToEmpty:
        case kStateOfCharge: return FromChargeLocked(command);
        case kVoltage:
        case kFlags:
        case kAverageCurrent:
        case kTimeToEmpty:
        case kTimeToFull:
        case kAvailableEnergy:
        case kAveragePower:
        case kTimeToEmptyAtConstantPower: return FromPackLocked(command);
        default: return 0;  // reserved addresses read as zero
    }
}

uint16_t Bq27541::FromChargeLocked(uint8_t command) {
    // The charge held is worked out from the pack's state alone, without its currents.
    const double socPercent = pack_.SocPercent();
    const double fcc = FullChargeLocked(pack_.FullChargeMah());
    const double rm = socPercent / 100.0 * fcc;
    switch (command) {
        // The operand is promoted to int before negation, so even -32768 becomes 32768 without
        // overflow. A zero or positive rate means no discharge and yields 65535.
        case kAtRateTimeToEmpty: return atRateMa_ < 0 ? Minutes(rm, -atRateMa_) : 0xFFFF;
        case kNominalAvailableCapacity:
        case kRemainingCapacity: return Unsigned(rm);
        // Discharge settings are negative, so negating gives the load. A setting of zero or above
        // ends in the "not applicable" result of Minutes.
        case kStandbyTimeToEmpty: return Minutes(rm, -static_cast<double>(config_.standbyCurrentMa));
        case kMaxLoadTimeToEmpty: return Minutes(rm, -static_cast<double>(config_.maxLoadCurrentMa));
        case kStateOfCharge: return Unsigned(std::round(socPercent));
        default: return 0;
    }
}

uint16_t Bq27541::FromPackLocked(uint8_t command) {
    // One snapshot feeds the whole calculation, so current, voltage and charge belong to the same
    // instant.
    const PackSnapshot p = pack_.Snapshot();
    const double fcc = FullChargeLocked(p.fullChargeMah);
    const double rm = p.socPercent / 100.0 * fcc;
    const double current = p.currentMa;
    // Worked out by the commands that answer from them only.
    const auto energy10mWh = [&] { return rm * p.ocvMv / 1000.0 / 10.0; };
    const auto power10mW = [&] { return current * p.terminalMv / 1000.0 / 10.0; };
    switch (command) {
        case kVoltage: return Unsigned(p.terminalMv);
        case kFlags: {
            // The flags compare the rounded percentage, the same figure StateOfCharge reports:
            // 10.4 counts as 10 and sets SOC1 at the default threshold, and 99.5 counts as full.
            const double soc = std::round(p.socPercent);
            uint16_t flags = 0;
            const bool charging = current >= 1.0;
            // An idle pack counts as discharging, since only a current of at least 1 mA is
            // charging. At rest and 50 percent with normal temperature, the default flags are
            // 0x0101.
            if (!charging) flags |= kFlagDsg;
            if (soc >= 100.0) flags |= kFlagFc;
            else flags |= kFlagChg;
            if (soc <= config_.soc1Percent) flags |= kFlagSoc1;
            if (soc <= config_.socfPercent) flags |= kFlagSocf;
            if (charging && p.temperatureDeciK >= config_.chargeOverTempDeciK) flags |= kFlagOtc;
            if (!charging && p.temperatureDeciK >= config_.dischargeOverTempDeciK) flags |= kFlagOtd;
            return flags;
        }
        case kAverageCurrent: return Signed(current);
        case kTimeToEmpty: return current <= -1.0 ? Minutes(rm, -current) : 0xFFFF;
        case kTimeToFull: return current >= 1.0 ? Minutes(fcc - rm, current) : 0xFFFF;
        case kAvailableEnergy: return Unsigned(energy10mWh());
        case kAveragePower: return Signed(power10mW());
        case kTimeToEmptyAtConstantPower: {
            const double power = power10mW();
            // Energy and power share the same factor of ten, so Minutes works on them as it does
            // on mAh and mA: 370 against a draw of 180 gives 123 minutes.
            return power <= -1.0 ? Minutes(energy10mWh(), -power) : 0xFFFF;
        }
        default: return 0;
    }
}

// Keeps a sliding one-second window per command. At a limit of 2, reads at 0, 400 and 999 ms break
// it on the third; were the third at 1000 ms, the first would have dropped out and two would
// remain.
void Bq27541::CountReadLocked(uint8_t command) {
    const uint64_t now = clock_();
    ++reads_[command / 2];
    auto& recent = recent_[command / 2];
    // Growth must precede the push, because a full ring overwrites its oldest entry. A new ring
    // has capacity 0 and so counts as full; it grows to 4, then 8, then 16.
    if (recent.full()) recent.set_capacity(std::max<size_t>(4, 2 * recent.capacity()));
    recent.push_back(now);
    while (!recent.empty() && now - recent.front() >= 1000) recent.pop_front();
    if (static_cast<double>(recent.size()) <= config_.maxReadsPerSecond) return;
    ++violations_;
    // Looked up before the new finding is added, which would otherwise match itself and suppress
    // the trace line.
    const bool first = std::none_of(findings_.begin(), findings_.end(),
                                    [&](const RateFinding& f) { return f.command == command; });
    if (findings_.size() < kMaxFindings)
        findings_.push_back(RateFinding{command, now, static_cast<uint32_t>(recent.size())});
    if (first)
        trace_.Add(kSource, "command " + Hex(command, 2) + " read " + std::to_string(recent.size()) +
                                " times within 1 s (limit " + std::to_string(config_.maxReadsPerSecond) + ")");
}

// ---- Data flash ----------------------------------------------------------------------

std::vector<uint8_t>* Bq27541::SubclassLocked(uint8_t subclass) {
    auto it = flash_.find(subclass);
    return it == flash_.end() ? nullptr : &it->second;
}

void Bq27541::OpenBlockLocked() {
    // Closes and zeroes first, so a refused request leaves no block open and no bytes from the
    // previous one in the buffer.
    open_ = Open::None;
    buffer_.fill(0);
    const bool manufacturerAccess = sealed_ || blockControl_ != 0;
    if (manufacturerAccess) {
        // Register values 1 to 3 map to indexes 0 to 2, and DataFlashClass is ignored on this
        // path.
        if (dfBlock_ < 1 || dfBlock_ > 3) return;
        open_ = Open::Manufacturer;
        openSubclass_ = kSubclassManufacturerInfo;
        openIndex_ = static_cast<uint8_t>(dfBlock_ - 1);
    } else {
        const auto* bytes = SubclassLocked(dfClass_);
        // Refuses an unknown subclass or a block starting at or past its end. With 256 bytes,
        // block 7 starts at 224 and opens, while block 8 starts at 256 and does not.
        if (!bytes || size_t{dfBlock_} * kBlockDataSize >= bytes->size()) return;
        open_ = Open::Subclass;
        openSubclass_ = dfClass_;
        openIndex_ = dfBlock_;
    }
    const auto& bytes = *SubclassLocked(openSubclass_);
    const size_t start = size_t{openIndex_} * kBlockDataSize;
    // Limits the copy to what the subclass holds; the rest of the buffer stays zero.
    const size_t n = std::min<size_t>(kBlockDataSize, bytes.size() - start);
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(start), n, buffer_.begin());
}

bool Bq27541::OpenBlockWritableLocked() const {
    if (open_ == Open::None) return false;
    // Manufacturer block A is read-only while sealed.
    return !(sealed_ && openSubclass_ == kSubclassManufacturerInfo && openIndex_ == 0);
}

// The sum wraps at 8 bits and is then subtracted from 0xFF: bytes 0x01 and 0x0F with zeros
// elsewhere sum to 0x10 and give 0xEF.
uint8_t Bq27541::BlockChecksumLocked() const {
    uint8_t sum = 0;
    for (uint8_t b : buffer_) sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(0xFF - sum);
}

void Bq27541::CommitLocked(uint8_t checksum) {
    // Built up front because each outcome below reports it. The block number is the zero-based
    // index, so manufacturer block A appears as block 0 although the bus selects it with 1.
    const std::string where = open_ == Open::None ? std::string("no open block")
                                                  : "subclass " + std::to_string(openSubclass_) + " block " +
                                                        std::to_string(openIndex_);
    // Writability is checked before the checksum, so even a correct checksum for sealed block A is
    // counted as a reject and changes nothing.
    if (!OpenBlockWritableLocked()) {
        ++rejects_;
        trace_.Add(kSource, "block checksum " + Hex(checksum, 2) + " ignored: " +
                                (open_ == Open::None ? where : where + " is read-only"));
        return;
    }
    const uint8_t expected = BlockChecksumLocked();
    if (checksum != expected) {
        ++rejects_;
        trace_.Add(kSource, "block checksum " + Hex(checksum, 2) + " wrong (expected " + Hex(expected, 2) + "), " +
                                where + " not written");
        return;
    }
    // The pointer can be dereferenced here because a writable block was opened from an existing
    // subclass, and subclasses disappear only in Reconfigure, which also closes the block.
    auto& bytes = *SubclassLocked(openSubclass_);
    const size_t start = size_t{openIndex_} * kBlockDataSize;
    const size_t n = std::min<size_t>(kBlockDataSize, bytes.size() - start);
    std::copy_n(buffer_.begin(), n, bytes.begin() + static_cast<ptrdiff_t>(start));
    // The block stays open after a commit, so more bytes can be changed and committed without
    // selecting it again.
    ++commits_;
    trace_.Add(kSource, where + " committed");
}

// ---- Settings and state ---------------------------------------------------------------

void Bq27541::SetDesignCapacity(std::optional<uint16_t> mah) {
    std::lock_guard lock(mutex_);
    // Takes effect on the next read and lasts through power cycles until Reconfigure. An empty
    // value returns to the pack's own design capacity.
    config_.designCapacityMah = mah;
}

void Bq27541::SetLearnedFullChargeCapacity(std::optional<uint16_t> mah) {
    std::lock_guard lock(mutex_);
    config_.learnedFullChargeMah = mah;
}

void Bq27541::SetDeviceType(uint16_t type) {
    std::lock_guard lock(mutex_);
    config_.deviceType = type;
}

void Bq27541::SetUnsealKey(uint32_t key) {
    std::lock_guard lock(mutex_);
    config_.unsealKey = key;
}

// Changes the present seal only; config_.sealed is untouched, so the next power-up restores the
// configured state. A half-entered key is forgotten.
void Bq27541::SetSealed(bool sealed) {
    std::lock_guard lock(mutex_);
    sealed_ = sealed;
    keyFirstWordSeen_ = false;
}

void Bq27541::SetMaxReadsPerSecond(double rate) {
    std::lock_guard lock(mutex_);
    config_.maxReadsPerSecond = rate;
}

bool Bq27541::Sealed() const {
    std::lock_guard lock(mutex_);
    return sealed_;
}

bool Bq27541::ImpedanceTrackEnabled() const {
    std::lock_guard lock(mutex_);
    return itEnabled_;
}

uint16_t Bq27541::ControlStatus() const {
    std::lock_guard lock(mutex_);
    return ControlStatusLocked();
}

uint16_t Bq27541::StandardCommand(uint8_t command) {
    std::lock_guard lock(mutex_);
    return StandardLocked(command);
}

Block Bq27541::ManufacturerBlock(int index) const {
    std::lock_guard lock(mutex_);
    Block block{};
    if (index < 0 || index > 2) return block;
    // Reads flash and not the buffer, so bytes written over the bus but not yet committed do not
    // show. The entry exists from construction onwards, so at() finds it.
    const auto& bytes = flash_.at(kSubclassManufacturerInfo);
    std::copy_n(bytes.begin() + index * kBlockDataSize, kBlockDataSize, block.begin());
    return block;
}

// Takes no lock itself, as SetDataFlash does. A full 32-byte block is always written, so a shorter
// text also clears the tail of the one before.
void Bq27541::SetManufacturerBlock(int index, std::span<const uint8_t> bytes) {
    if (index < 0 || index > 2) return;
    Block block{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
    SetDataFlash(kSubclassManufacturerInfo, static_cast<uint32_t>(index) * kBlockDataSize, block);
}

std::vector<uint8_t> Bq27541::DataFlash(uint8_t subclass) const {
    std::lock_guard lock(mutex_);
    auto it = flash_.find(subclass);
    return it == flash_.end() ? std::vector<uint8_t>{} : it->second;
}

// Writes flash directly, without regard to the seal or checksum and without counting a commit.
// Bytes past the end of the subclass are dropped, and an unknown subclass is ignored.
void Bq27541::SetDataFlash(uint8_t subclass, uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    auto* flash = SubclassLocked(subclass);
    if (!flash || offset >= flash->size()) return;
    const size_t n = std::min(bytes.size(), flash->size() - offset);
    std::copy_n(bytes.begin(), n, flash->begin() + offset);
}

uint16_t Bq27541::GaugingParameter(uint32_t offset) const {
    std::lock_guard lock(mutex_);
    const auto& bytes = flash_.at(kSubclassItConfig);
    // Both bytes must lie inside the subclass: offset 254 is the last that works, and 255 returns
    // 0.
    if (offset + 1 >= bytes.size()) return 0;
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

uint64_t Bq27541::BlockCommits() const {
    std::lock_guard lock(mutex_);
    return commits_;
}

uint64_t Bq27541::ChecksumRejects() const {
    std::lock_guard lock(mutex_);
    return rejects_;
}

// Control reports 0 because ReadRegister does not count it, and an odd or out-of-range address
// also gives 0.
uint64_t Bq27541::CommandReads(uint8_t command) const {
    std::lock_guard lock(mutex_);
    // Only standard commands (even low-byte addresses) are counted.
    return (command & 1) || command / 2 >= kCommandSlots ? 0 : reads_[command / 2];
}

std::vector<RateFinding> Bq27541::RateFindings() const {
    std::lock_guard lock(mutex_);
    return findings_;
}

uint64_t Bq27541::RateViolations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// The only place the read statistics are cleared; Reconfigure and power cycles keep them. Emptying
// the time windows as well means earlier reads cannot push the next one over the limit.
void Bq27541::ResetConformance() {
    std::lock_guard lock(mutex_);
    reads_.fill(0);
    for (auto& recent : recent_) recent.clear();
    findings_.clear();
    violations_ = 0;
}

}  // namespace sim::board
