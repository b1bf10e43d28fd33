// A booted kernel for each test, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ce/kernel.h"

namespace sim::ce::test {

using std::chrono::milliseconds;

class KernelTest : public ::testing::Test {
protected:
    void Boot(SystemOptions options = {}) {
        kernel_.reset();
        kernel_ = std::make_unique<Kernel>(options);
    }
    void SetUp() override { Boot(); }
    void TearDown() override {
        if (kernel_) {
            EXPECT_EQ(kernel_->LiveThreadCount(), 0u) << "a test left simulated threads running";
        }
        kernel_.reset();
    }
    Kernel& k() { return *kernel_; }
    uint64_t Now() { return kernel_->clock().NowMs(); }

    std::unique_ptr<Kernel> kernel_;
};

// Starts a simulated thread running `fn(arg)`; returns its handle.
inline HANDLE Start(LPTHREAD_START_ROUTINE fn, void* arg = nullptr) {
    HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

}  // namespace sim::ce::test
