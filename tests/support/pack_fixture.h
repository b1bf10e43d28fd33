// The "gauge started" layer: the driver fixture plus the gauge record under test.
#pragma once

#include "support/driver_fixture.h"

#include "batt_pack.h"

class PackTest : public DriverFixture {
protected:
    // Starts the gauge driver as the battery interface does and lets its poll thread
    // take the cache reset it starts with.
    void StartPack() {
        pack = PackInit(nullptr);
        ASSERT_NE(pack, nullptr);
        Settle();
    }
    // Runs the poll thread through one whole pass (nine readings, 100 ms apart).
    void RunFirstPass() { Advance(900ms); }

    void StopPack() {
        PackDeinit(pack);
        pack = nullptr;
    }

    void TearDown() override {
        if (pack != nullptr) {
            StopPack();
        }
        DriverFixture::TearDown();
    }

    // Bus reads of one register pair's low byte.
    uint64_t Reads(uint8_t reg) { return hdqBus().Count(reg, sim::board::BusKind::Read); }
    uint64_t Writes(uint8_t reg) { return hdqBus().Count(reg, sim::board::BusKind::Write); }

    PACK_DEVICE* pack = nullptr;
};
