// The bq27541 fuel gauge in the battery pack, as the HDQ bus sees it: a file of 8-bit
// registers. Standard commands are 16-bit little-endian register pairs computed from
// the pack at the moment the low byte is read (the high byte read next comes from the
// same reading); control subcommands are 16-bit words written to 0x00/0x01 whose answer
// is read back from the same pair; data flash is reached 32 bytes at a time through
// the block registers and committed by a correct block checksum.
//
// Behaviour beyond the register map (model choices, documented here once):
//  - Control answers: DEVICE_TYPE, FW_VERSION and HW_VERSION answer their own word;
//    every other write to Control (CONTROL_STATUS, SEALED, IT_ENABLE, the unseal key
//    words, unknown subcommands) leaves CONTROL_STATUS as the answer, so a sequence
//    such as "write a key word, read Control" reads the sealed state back.
//  - Unseal: the two key words must be written one right after the other (low word
//    first); any other Control word in between starts over. Full access is not
//    modelled: FAS stays set.
//  - SEALED and IT_ENABLE are refused while sealed, as on the chip.
//  - Sealed, DataFlashBlock 1, 2, 3 open manufacturer blocks A, B, C; A is read-only
//    there. Unsealed with BlockDataControl 0, DataFlashClass and DataFlashBlock open
//    any block of a known subclass; with BlockDataControl non-zero the manufacturer
//    blocks are opened as when sealed. BlockDataControl reads back what was written;
//    it is 0x01 after power-up.
//  - The block checksum register reads 0xFF minus the 8-bit sum of the open block as
//    it stands (written bytes included); writing the matching value commits the block
//    to data flash, any other value commits nothing.
//  - Data flash belongs to the gauge, not to the driver: it survives driver reloads and
//    removing the pack; Reconfigure() models a different pack.
//  - Removing the pack (or taking the gauge off the bus) powers the gauge down: when it
//    is back, the volatile state (seal, Control answer, open block, AtRate) is as after
//    power-up.
//  - Command-rate conformance: every read of a standard command's low byte is counted;
//    a read of one command when more than maxReadsPerSecond reads of it fall within
//    the last second is recorded as a finding. Control (0x00) is exempt: its reads
//    answer subcommands written just before.
#pragma once

#include <boost/circular_buffer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "board/board_clock.h"
#include "board/board_lock.h"

namespace sim::board {

class BatteryPack;
struct PackSnapshot;
class BoardTrace;

namespace bq27541 {
// Standard commands (low-byte addresses).
constexpr uint8_t kControl = 0x00;
constexpr uint8_t kAtRate = 0x02;
constexpr uint8_t kAtRateTimeToEmpty = 0x04;
constexpr uint8_t kTemperature = 0x06;
constexpr uint8_t kVoltage = 0x08;
constexpr uint8_t kFlags = 0x0A;
constexpr uint8_t kNominalAvailableCapacity = 0x0C;
constexpr uint8_t kFullAvailableCapacity = 0x0E;
constexpr uint8_t kRemainingCapacity = 0x10;
constexpr uint8_t kFullChargeCapacity = 0x12;
constexpr uint8_t kAverageCurrent = 0x14;
constexpr uint8_t kTimeToEmpty = 0x16;
constexpr uint8_t kTimeToFull = 0x18;
constexpr uint8_t kStandbyCurrent = 0x1A;
constexpr uint8_t kStandbyTimeToEmpty = 0x1C;
constexpr uint8_t kMaxLoadCurrent = 0x1E;
constexpr uint8_t kMaxLoadTimeToEmpty = 0x20;
constexpr uint8_t kAvailableEnergy = 0x22;
constexpr uint8_t kAveragePower = 0x24;
constexpr uint8_t kTimeToEmptyAtConstantPower = 0x26;
constexpr uint8_t kCycleCount = 0x2A;
constexpr uint8_t kStateOfCharge = 0x2C;
constexpr uint8_t kDesignCapacity = 0x3C;
// Data-flash access.
constexpr uint8_t kDataFlashClass = 0x3E;
constexpr uint8_t kDataFlashBlock = 0x3F;
constexpr uint8_t kBlockData = 0x40;  // 0x40..0x5F
constexpr uint8_t kBlockDataSize = 32;
constexpr uint8_t kBlockDataChecksum = 0x60;
constexpr uint8_t kBlockDataControl = 0x61;
// Control subcommands.
constexpr uint16_t kControlStatus = 0x0000;
constexpr uint16_t kDeviceType = 0x0001;
constexpr uint16_t kFwVersion = 0x0002;
constexpr uint16_t kHwVersion = 0x0003;
constexpr uint16_t kSealed = 0x0020;
constexpr uint16_t kItEnable = 0x0021;
// CONTROL_STATUS bits.
constexpr uint16_t kStatusFas = 0x4000;
constexpr uint16_t kStatusSs = 0x2000;
constexpr uint16_t kStatusQen = 0x0001;
// Flags bits.
constexpr uint16_t kFlagOtc = 0x8000;  // over-temperature while charging
constexpr uint16_t kFlagOtd = 0x4000;  // over-temperature while discharging
constexpr uint16_t kFlagFc = 0x0200;   // full charge
constexpr uint16_t kFlagChg = 0x0100;  // charging allowed
constexpr uint16_t kFlagSoc1 = 0x0004; // state of charge at or below the first threshold
constexpr uint16_t kFlagSocf = 0x0002; // state of charge at or below the final threshold
constexpr uint16_t kFlagDsg = 0x0001;  // discharging
// Data-flash subclasses.
constexpr uint8_t kSubclassManufacturerInfo = 58;  // blocks A, B, C
constexpr uint8_t kSubclassItConfig = 80;          // gauging parameters, big-endian words
constexpr uint16_t kDeviceTypeBq27541 = 0x0541;
constexpr uint32_t kDefaultUnsealKey = 0x36720414;
}  // namespace bq27541

using Block = std::array<uint8_t, bq27541::kBlockDataSize>;

// Every setting of the gauge model, with the defaults of the pack the handheld ships
// with.
struct GaugeConfig {
    uint32_t unsealKey = bq27541::kDefaultUnsealKey;  // low word is sent first
    uint16_t deviceType = bq27541::kDeviceTypeBq27541;
    uint16_t firmwareVersion = 0x0125;
    uint16_t hardwareVersion = 0x0060;
    std::optional<uint16_t> designCapacityMah;     // empty: the pack's design capacity
    std::optional<uint16_t> learnedFullChargeMah;  // empty: what the pack delivers
    bool sealed = true;                             // at power-up
    bool impedanceTrackEnabled = true;
    int16_t standbyCurrentMa = -10;
    int16_t maxLoadCurrentMa = -500;
    uint8_t soc1Percent = 10;   // Flags SOC1 at or below
    uint8_t socfPercent = 2;    // Flags SOCF at or below
    uint32_t chargeOverTempDeciK = 3282;     // 55 degC: Flags OTC while charging
    uint32_t dischargeOverTempDeciK = 3332;  // 60 degC: Flags OTD while discharging
    double maxReadsPerSecond = 2.0;
    // Manufacturer information. Block A holds a 20-character date code: characters
    // 2-5 the year, 6-7 the month, 8-9 the day, 11-14 a sequence number.
    Block manufacturerA = TextBlock("TB20250612-0042BQ541");
    Block manufacturerB{};
    Block manufacturerC{};
    // The Impedance Track configuration subclass (8 blocks of 32 bytes).
    std::vector<uint8_t> itConfig = DefaultItConfig();

    static Block TextBlock(std::string_view text);  // zero-padded, cut at 32
    static std::vector<uint8_t> DefaultItConfig();
};

struct RateFinding {
    uint8_t command;         // standard command (low-byte address)
    uint64_t timeMs;         // virtual time of the read that broke the limit
    uint32_t readsInWindow;  // reads of that command within the last second, this one included
};

class Bq27541 {
public:
    using Clock = BoardClock;  // virtual ms

    Bq27541(BatteryPack& pack, BoardTrace& trace, Clock clock, GaugeConfig config = {});
    Bq27541(const Bq27541&) = delete;
    Bq27541& operator=(const Bq27541&) = delete;

    // One register access. False when the gauge does not answer (no pack).
    bool ReadRegister(uint8_t addr, uint8_t& value);
    bool WriteRegister(uint8_t addr, uint8_t value);
    bool Reachable();  // the pack is in

    // Powers the gauge down and up again (volatile state as after power-up). The board
    // calls it when the gauge comes back on the bus.
    void PowerCycle();
    // A different pack with its own gauge: configuration and data flash from `config`,
    // the commit and checksum counters cleared.
    void Reconfigure(GaugeConfig config);
    GaugeConfig config() const;

    // ---- Settings ----------------------------------------------------------------------
    void SetDesignCapacity(std::optional<uint16_t> mah);
    void SetLearnedFullChargeCapacity(std::optional<uint16_t> mah);
    void SetDeviceType(uint16_t type);
    void SetUnsealKey(uint32_t key);
    void SetSealed(bool sealed);
    void SetMaxReadsPerSecond(double rate);

    // ---- State -------------------------------------------------------------------------
    bool Sealed() const;
    bool ImpedanceTrackEnabled() const;
    uint16_t ControlStatus() const;
    // The value the standard command would answer now (no counting, no latching).
    uint16_t StandardCommand(uint8_t command);

    // ---- Data flash ----------------------------------------------------------------
    Block ManufacturerBlock(int index) const;  // 0 A, 1 B, 2 C
    void SetManufacturerBlock(int index, std::span<const uint8_t> bytes);  // zero-padded
    std::vector<uint8_t> DataFlash(uint8_t subclass) const;  // empty when unknown
    void SetDataFlash(uint8_t subclass, uint32_t offset, std::span<const uint8_t> bytes);
    uint16_t GaugingParameter(uint32_t offset) const;  // big-endian word of subclass 80
    uint64_t BlockCommits() const;
    uint64_t ChecksumRejects() const;

    // ---- Conformance ---------------------------------------------------------------
    uint64_t CommandReads(uint8_t command) const;
    std::vector<RateFinding> RateFindings() const;  // the first kMaxFindings kept
    uint64_t RateViolations() const;                // all of them
    void ResetConformance();
    static constexpr size_t kMaxFindings = 1000;

private:
    enum class Open : uint8_t { None, Manufacturer, Subclass };

    void PowerUpLocked();
    void CheckPowerLocked();
    uint16_t StandardLocked(uint8_t command);
    uint16_t FromChargeLocked(uint8_t command);  // a command answered from the charge held now
    uint16_t FromPackLocked(uint8_t command);    // a command answered from the pack's answer now
    uint16_t ControlAnswerLocked() const;
    uint16_t ControlStatusLocked() const;
    void ControlWordLocked(uint16_t word);
    void OpenBlockLocked();
    bool OpenBlockWritableLocked() const;
    uint8_t BlockChecksumLocked() const;
    void CommitLocked(uint8_t checksum);
    void CountReadLocked(uint8_t command);
    std::vector<uint8_t>* SubclassLocked(uint8_t subclass);
    uint16_t DesignLocked();
    uint16_t FullChargeLocked(double packFullChargeMah) const;  // given the pack's full-charge capacity

    BatteryPack& pack_;
    BoardTrace& trace_;
    const Clock clock_;
    mutable BoardMutex mutex_;
    GaugeConfig config_;
    // Data flash, by subclass (58: blocks A, B, C; 80: the gauging parameters).
    std::map<uint8_t, std::vector<uint8_t>> flash_;

    // Volatile state.
    uint64_t seenInsertions_ = 0;
    bool sealed_ = true;
    bool itEnabled_ = true;
    uint16_t answerCommand_ = bq27541::kControlStatus;
    uint8_t controlLow_ = 0;
    bool keyFirstWordSeen_ = false;
    int16_t atRateMa_ = 0;
    uint8_t atRateLow_ = 0;
    uint8_t blockControl_ = 0x01;
    uint8_t dfClass_ = 0;
    uint8_t dfBlock_ = 0;
    Open open_ = Open::None;
    uint8_t openSubclass_ = 0;
    uint8_t openIndex_ = 0;  // block index within the subclass
    Block buffer_{};
    std::optional<std::pair<uint8_t, uint8_t>> latch_;  // high-byte address, value

    uint64_t commits_ = 0;
    uint64_t rejects_ = 0;
    // Read counts of the standard commands, by command / 2 (their low bytes are even).
    static constexpr size_t kCommandSlots = bq27541::kDesignCapacity / 2 + 1;
    std::array<uint64_t, kCommandSlots> reads_{};
    // Each command's read times within the last second, oldest first. A ring that doubles
    // when a burst fills it (nothing limits the reads at one instant), so a read adds and
    // drops times without allocating once it has room for a second's reads.
    std::array<boost::circular_buffer<uint64_t>, kCommandSlots> recent_;
    std::vector<RateFinding> findings_;
    uint64_t violations_ = 0;
};

}  // namespace sim::board
