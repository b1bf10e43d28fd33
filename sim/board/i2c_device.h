// What a chip on an I2C bus offers the bus: one register byte at a time.
#pragma once

#include <cstdint>

namespace sim::board {

class I2cDevice {
public:
    // False: the register does not exist (the transfer fails). True: `value` is set.
    virtual bool ReadRegister(uint8_t reg, uint8_t& value) = 0;
    virtual bool WriteRegister(uint8_t reg, uint8_t value) = 0;

protected:
    ~I2cDevice() = default;
};

}  // namespace sim::board
