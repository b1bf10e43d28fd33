/*
 * Exercises the simulated board memory from both of its sides: raw pointers that Map returns for a
 * physical address and size, and the named accessors that reach the same bytes. A store made
 * through one side is read back through the other, which pins field offsets, widths and byte
 * order. Each test builds its own BoardMemory, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "board/board_memory.h"

namespace sim::board {
namespace {

TEST(BoardMemory, MapsOnlyRangesInsideOneArea) {
    BoardMemory mem;
    struct Case {
        DWORD pa, size;
        bool mapped;
    };
    // A range maps when it is non-empty and lies wholly inside one area. The USB power area is a
    // single byte, so size 2 at its start already fails. The last row has an end that wraps to 0
    // in 32 bits (0xFFFFFFFF + 1), so a bounds check on the sum alone could accept it.
    const Case cases[] = {
        {BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE, true},
        {BSP_DRIVER_GLOBALS_PA + 0x200, 4, true},
        {BSP_DRIVER_GLOBALS_PA + BSP_DRIVER_GLOBALS_SIZE - 4, 8, false},  // runs past the end
        {BSP_ARGS_PA, BSP_ARGS_SIZE, true},
        {BSP_GPIO_REGS_PA, BSP_GPIO_REGS_SIZE, true},
        {BSP_USB_POWER_REG_PA, 1, true},
        {BSP_USB_POWER_REG_PA, 2, false},
        {BSP_USB_POWER_REG_PA - 1, 1, false},
        {BSP_DELAY_TIMER_REGS_PA, BSP_DELAY_TIMER_REGS_SIZE, true},
        {BSP_DELAY_TIMER_REGS_PA, 0, false},
        {0x12345678, 4, false},
        {0xFFFFFFFF, 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(mem.Map(c.pa, c.size) != nullptr, c.mapped) << std::hex << c.pa;
    // The same bytes from both sides: the driver-globals base plus an offset.
    auto* base = static_cast<uint8_t*>(mem.Map(BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE));
    EXPECT_EQ(static_cast<uint8_t*>(mem.Map(BSP_DRIVER_GLOBALS_PA + 0x200, 4)), base + 0x200);
    // The areas are accessed through DWORD pointers, so the base has to be suitably aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 8, 0u);
}

TEST(BoardMemory, BootsWithBootDoneAndNoOperatingPointRequests) {
    BoardMemory mem;
    EXPECT_EQ(mem.BootStatus(), kBootStatusBootDone);
    EXPECT_EQ(mem.MinOpm(), 1u);
    for (uint32_t user = 0; user < field::kMinOpmUsers; ++user) EXPECT_EQ(mem.MinOpmRequest(user), 1) << user;
    EXPECT_EQ(mem.CritSuspendPending(), 0u);
    EXPECT_EQ(mem.BoardRevision(), 0u);
    EXPECT_FALSE(mem.UsbSoftConnected());
}

TEST(BoardMemory, NamedFieldsSitAtTheirOffsetsLittleEndian) {
    BoardMemory mem;
    auto* globals = static_cast<uint8_t*>(mem.Map(BSP_DRIVER_GLOBALS_PA, BSP_DRIVER_GLOBALS_SIZE));
    auto* args = static_cast<uint8_t*>(mem.Map(BSP_ARGS_PA, BSP_ARGS_SIZE));
    auto* usb = static_cast<uint8_t*>(mem.Map(BSP_USB_POWER_REG_PA, 1));

    // The whole value is stored and the mask is applied on reading: 0x0D is binary 1101, and its
    // low three bits, 101, give 5.
    mem.SetBoardRevision(0x0000000D);  // only the low 3 bits are the revision
    EXPECT_EQ(*reinterpret_cast<DWORD*>(globals + 0x200), 0x0Du);
    EXPECT_EQ(mem.BoardRevision(), 5u);

    *reinterpret_cast<DWORD*>(globals + 0x1B4) = 1;  // the driver's store
    EXPECT_EQ(mem.CritSuspendPending(), 1u);
    globals[0x19C] = 1;
    globals[0x1F4] = 1;
    globals[0x1F6] = 1;
    EXPECT_EQ(mem.CritSuspendLatched(), 1);
    EXPECT_EQ(mem.BattPresentOrAc(), 1);
    EXPECT_EQ(mem.BattDoorRemoved(), 1);
    mem.SetUsbHostVbusOn(1);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(globals + 0x508), 1u);
    mem.SetPressEnterBeforeSuspend(1);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(globals + 0xB08), 1u);

    mem.SetBootStatus(kBootStatusBootDone | kBootStatusExternalPower);
    EXPECT_EQ(args[0x44], 0xA0);
    mem.SetSkipPowerButton(kSkipPowerButtonHostVbus);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(args + 0x48), 0x10u);
    // The per-user requests are bytes starting at 0x8C, so user 1 sits at 0x8D. The DWORD at 0x88
    // is a separate field, which is why the test stores 5 in both places.
    args[0x8C + 1] = 5;
    *reinterpret_cast<DWORD*>(args + 0x88) = 5;
    EXPECT_EQ(mem.MinOpmRequest(1), 5);
    EXPECT_EQ(mem.MinOpm(), 5u);
    EXPECT_EQ(mem.MinOpmRequest(8), 0);  // no such user

    // Soft connect is bit 0x40. Starting from 0x81 shows that setting and clearing it keep the
    // neighbouring bits: 0x81, 0xC1, then 0x81 again.
    usb[0] = 0x81;
    EXPECT_FALSE(mem.UsbSoftConnected());
    mem.SetUsbSoftConnect(true);
    EXPECT_EQ(usb[0], 0xC1);
    EXPECT_TRUE(mem.UsbSoftConnected());
    mem.SetUsbSoftConnect(false);
    EXPECT_EQ(usb[0], 0x81);

    // The bytes from 0x58 up are 44 33 22 11, so the halfword at 0x5A is made of 22 and 11 and
    // reads 0x1122.
    mem.Write32(Area::DelayTimer, 0x58, 0x11223344);
    EXPECT_EQ(mem.Read8(Area::DelayTimer, 0x58), 0x44);
    EXPECT_EQ(mem.Read16(Area::DelayTimer, 0x5A), 0x1122);
    EXPECT_EQ(mem.Bytes(Area::GpioRegs).size(), BSP_GPIO_REGS_SIZE);
}

TEST(BoardMemoryDeathTest, AccessOutsideAnAreaAborts) {
    BoardMemory mem;
    // EXPECT_DEATH runs the statement in a child process and matches its error output. Offset 0 is
    // inside the one-byte area, but a 32-bit read runs three bytes past it.
    EXPECT_DEATH(mem.Read32(Area::UsbPower, 0), "outside");
    EXPECT_DEATH(mem.Write8(Area::BspArgs, BSP_ARGS_SIZE, 0), "outside");
}

}  // namespace
}  // namespace sim::board
