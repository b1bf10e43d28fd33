/*
 * Backs five fixed physical address ranges with heap arrays and gives two routes to the same
 * bytes. Map turns a physical range into a raw pointer for code that loads and stores directly,
 * while the typed reads and writes go through At, which aborts on an offset outside the area. The
 * named accessors at the end are thin wrappers that fix the area, offset and width of one field.
 * The constructor must allocate the areas before anything else runs, and the storage then stays in
 * place until destruction, so mapped pointers live as long as the object.
 */
#include "board/board_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::board {

namespace {

// The rows must stand in the order of the Area enumerators: Info and storage_ use the enumerator's
// value as the index, so a swapped row would pair one area's size with another's bytes.
constexpr std::array<AreaInfo, kAreaCount> kAreas = {{
    {Area::DriverGlobals, BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE, "driver globals"},
    {Area::BspArgs, BSP_ARGS_PA, BSP_ARGS_SIZE, "BSP arguments"},
    {Area::GpioRegs, BSP_GPIO_REGS_PA, BSP_GPIO_REGS_SIZE, "GPIO registers"},
    {Area::UsbPower, BSP_USB_POWER_REG_PA, BSP_USB_POWER_REG_SIZE, "USB POWER register"},
    {Area::DelayTimer, BSP_DELAY_TIMER_REGS_PA, BSP_DELAY_TIMER_REGS_SIZE, "delay timer registers"},
}};

size_t Index(Area area) { return static_cast<size_t>(area); }

}  // namespace

BoardMemory::BoardMemory() {
    for (const auto& info : kAreas) {
        // Rounds up to whole 8-byte words, so a 1-byte area gets one word and a 9-byte area two.
        // Bounds checks still use info.size, so the padding is not reachable through Map or At.
        const size_t words = (info.size + 7) / 8;
        storage_[Index(info.area)] = std::make_unique<uint64_t[]>(words);  // zero-filled
    }
    // These setters write through storage_, so they can only run after the loop has allocated
    // every area.
    SetBootStatus(kBootStatusBootDone);
    SetMinOpm(1);
    for (uint32_t user = 0; user < field::kMinOpmUsers; ++user) SetMinOpmRequest(user, 1);
}

const std::array<AreaInfo, kAreaCount>& BoardMemory::Areas() { return kAreas; }

const AreaInfo& BoardMemory::Info(Area area) { return kAreas[Index(area)]; }

// Only a range wholly inside one area matches. One that starts in an area and runs past its end
// gives nullptr, even if another area begins right there, since each area has its own allocation.
void* BoardMemory::Map(DWORD pa, DWORD size) {
    if (size == 0) return nullptr;
    for (const auto& info : kAreas) {
        // The ends are summed in 64 bits: with pa 0xFFFFFFFC and size 8, a 32-bit sum would wrap
        // to 4 and pass the test, while here it is 0x100000004 and fails.
        const uint64_t start = info.physAddr, end = start + info.size;
        if (pa >= start && uint64_t{pa} + size <= end)
            return reinterpret_cast<uint8_t*>(storage_[Index(info.area)].get()) + (pa - start);
    }
    return nullptr;
}

// The span has the area's exact size, without the padding of the last word.
std::span<uint8_t> BoardMemory::Bytes(Area area) {
    return {reinterpret_cast<uint8_t*>(storage_[Index(area)].get()), Info(area).size};
}

std::span<const uint8_t> BoardMemory::Bytes(Area area) const {
    return {reinterpret_cast<const uint8_t*>(storage_[Index(area)].get()), Info(area).size};
}

const uint8_t* BoardMemory::At(Area area, uint32_t offset, uint32_t width) const {
    const AreaInfo& info = Info(area);
    // The sum is 64-bit, so an offset near 0xFFFFFFFF cannot wrap round to a small value and slip
    // through.
    if (uint64_t{offset} + width > info.size) {
        std::fprintf(stderr, "BoardMemory: %u-byte access at 0x%X is outside the %s (0x%X bytes)\n", width,
                     offset, info.name, info.size);
        std::abort();
    }
    return reinterpret_cast<const uint8_t*>(storage_[Index(area)].get()) + offset;
}

uint8_t* BoardMemory::At(Area area, uint32_t offset, uint32_t width) {
    // Shares the bounds check of the const overload. Casting const away is valid because the words
    // themselves are not const.
    return const_cast<uint8_t*>(static_cast<const BoardMemory*>(this)->At(area, offset, width));
}

uint8_t BoardMemory::Read8(Area area, uint32_t offset) const { return *At(area, offset, 1); }

uint16_t BoardMemory::Read16(Area area, uint32_t offset) const {
    const uint8_t* p = At(area, offset, 2);
    // Joined byte by byte, so the result depends neither on the host's byte order nor on
    // alignment: bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t BoardMemory::Read32(Area area, uint32_t offset) const {
    const uint8_t* p = At(area, offset, 4);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void BoardMemory::Write8(Area area, uint32_t offset, uint8_t value) { *At(area, offset, 1) = value; }

void BoardMemory::Write16(Area area, uint32_t offset, uint16_t value) {
    uint8_t* p = At(area, offset, 2);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void BoardMemory::Write32(Area area, uint32_t offset, uint32_t value) {
    uint8_t* p = At(area, offset, 4);
    // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Read at every sample of the low-battery line (its polarity): the field's place is
// checked when this is compiled rather than at each read.
uint32_t BoardMemory::BoardRevision() const {
    static_assert(field::kBoardRevision + 4 <= BSP_DRIVER_GLOBALS_SIZE);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(storage_[Index(Area::DriverGlobals)].get()) +
                       field::kBoardRevision;
    // Masks on reading only. SetBoardRevision stores all 32 bits, so after setting 0x0A the field
    // holds 0x0A and this returns 2.
    return (uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24)) & 7;
}
void BoardMemory::SetBoardRevision(uint32_t revision) {
    Write32(Area::DriverGlobals, field::kBoardRevision, revision);
}

bool BoardMemory::UsbSoftConnected() const { return (Read8(Area::UsbPower, 0) & POWER_SOFTCONN) != 0; }
void BoardMemory::SetUsbSoftConnect(bool on) {
    // Read, change one bit, write back: the other bits of the byte, which a driver may have set
    // through its mapping, are kept.
    const uint8_t v = Read8(Area::UsbPower, 0);
    Write8(Area::UsbPower, 0, on ? static_cast<uint8_t>(v | POWER_SOFTCONN) : static_cast<uint8_t>(v & ~POWER_SOFTCONN));
}

uint32_t BoardMemory::BootStatus() const { return Read32(Area::BspArgs, field::kBootStatus); }
void BoardMemory::SetBootStatus(uint32_t value) { Write32(Area::BspArgs, field::kBootStatus, value); }
uint32_t BoardMemory::SkipPowerButton() const { return Read32(Area::BspArgs, field::kSkipPowerButton); }
void BoardMemory::SetSkipPowerButton(uint32_t value) { Write32(Area::BspArgs, field::kSkipPowerButton, value); }
uint32_t BoardMemory::MinOpm() const { return Read32(Area::BspArgs, field::kMinOpm); }
void BoardMemory::SetMinOpm(uint32_t value) { Write32(Area::BspArgs, field::kMinOpm, value); }

uint8_t BoardMemory::MinOpmRequest(uint32_t user) const {
    // A user id out of range reads as 0 and its write is dropped, where other accessors abort on a
    // bad offset. User 3 is the byte at 0x8C + 3 = 0x8F.
    return user < field::kMinOpmUsers ? Read8(Area::BspArgs, field::kMinOpmRequest + user) : 0;
}
void BoardMemory::SetMinOpmRequest(uint32_t user, uint8_t opm) {
    if (user < field::kMinOpmUsers) Write8(Area::BspArgs, field::kMinOpmRequest + user, opm);
}

uint32_t BoardMemory::CritSuspendPending() const { return Read32(Area::DriverGlobals, field::kCritSuspendPending); }
void BoardMemory::SetCritSuspendPending(uint32_t value) {
    Write32(Area::DriverGlobals, field::kCritSuspendPending, value);
}
// This byte and the two battery bytes below have no named setter; they change through a mapped
// pointer, Bytes or Write8.
uint8_t BoardMemory::CritSuspendLatched() const { return Read8(Area::DriverGlobals, field::kCritSuspendLatched); }
uint8_t BoardMemory::BattPresentOrAc() const { return Read8(Area::DriverGlobals, field::kBattPresentOrAc); }
uint8_t BoardMemory::BattDoorRemoved() const { return Read8(Area::DriverGlobals, field::kBattDoorRemoved); }
uint32_t BoardMemory::UsbHostVbusOn() const { return Read32(Area::DriverGlobals, field::kUsbHostVbusOn); }
void BoardMemory::SetUsbHostVbusOn(uint32_t value) { Write32(Area::DriverGlobals, field::kUsbHostVbusOn, value); }
uint32_t BoardMemory::PressEnterBeforeSuspend() const {
    return Read32(Area::DriverGlobals, field::kPressEnterBeforeSuspend);
}
void BoardMemory::SetPressEnterBeforeSuspend(uint32_t value) {
    Write32(Area::DriverGlobals, field::kPressEnterBeforeSuspend, value);
}

}  // namespace sim::board
