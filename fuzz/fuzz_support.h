// What the fuzz targets share: a check that stops the run with a message, and caller
// buffers of every kind a hostile or careless program hands to a driver.
#pragma once

#include <sys/mman.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

// Stops the run: libFuzzer saves the input that got here as a crash.
[[noreturn]] inline void Failed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

#define FUZZ_REQUIRE(cond, ...)                     \
    do {                                            \
        if (!(cond)) ::fuzz::Failed(__VA_ARGS__);   \
    } while (0)

// Two pages: the first readable (and writable unless read-only), the second neither, so
// that any access past the first page faults. Filled once; reset with Fill.
class GuardedPage {
public:
    static constexpr size_t kSize = 4096;
    explicit GuardedPage(bool readOnly) : readOnly_(readOnly) {
        base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) Failed("mmap failed");
        Protect(PROT_READ | PROT_WRITE);
    }
    ~GuardedPage() { munmap(base_, 2 * kSize); }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // Fills the page with `byte`, then takes the write access away when read-only.
    void Fill(uint8_t byte) {
        Protect(PROT_READ | PROT_WRITE);
        std::memset(base_, byte, kSize);
        if (readOnly_) Protect(PROT_READ);
    }
    uint8_t* data() const { return base_; }

private:
    void Protect(int prot) {
        if (mprotect(base_, kSize, prot) != 0) Failed("mprotect failed");
    }
    const bool readOnly_;
    uint8_t* base_;
};

// How a caller's buffer pointer is made.
enum class BufferKind : uint8_t {
    Null,      // no buffer, whatever the length says
    Valid,     // exactly the length given, readable and writable, canaries on both sides
    ReadOnly,  // readable for up to one page, then a page that faults; writes fault
    NoAccess,  // a page that can be neither read nor written
    kMaxValue = NoAccess,
};

// One caller buffer for one call. Valid buffers are heap blocks of exactly the length
// (so AddressSanitizer sees any direct access beyond it) framed by canaries, which the
// guarded copies of the code under test could otherwise cross unseen.
class CallerBuffer {
public:
    static constexpr size_t kCanary = 16;
    static constexpr uint8_t kCanaryByte = 0xA5;
    static constexpr size_t kMaxValid = 8192;

    CallerBuffer(BufferKind kind, uint32_t length, const std::vector<uint8_t>& content, GuardedPage& readOnly,
                 GuardedPage& noAccess)
        : kind_(kind), length_(length) {
        switch (kind) {
            case BufferKind::Null: ptr_ = nullptr; break;
            case BufferKind::Valid:
                if (length > kMaxValid) Failed("a valid buffer of %u bytes", length);
                block_.assign(kCanary + length + kCanary, kCanaryByte);
                std::memset(block_.data() + kCanary, 0, length);
                if (!content.empty())
                    for (size_t at = 0; at < length; at += content.size())
                        std::memcpy(block_.data() + kCanary + at, content.data(), std::min(content.size(), length - at));
                ptr_ = block_.data() + kCanary;
                break;
            case BufferKind::ReadOnly:
                readOnly.Fill(content.empty() ? 0 : content[0]);
                ptr_ = readOnly.data();
                break;
            case BufferKind::NoAccess: ptr_ = noAccess.data() + GuardedPage::kSize; break;
        }
        if (kind == BufferKind::Valid) before_.assign(block_.begin(), block_.end());
    }

    // Moves keep the heap block (and so the pointer into it); copies would not.
    CallerBuffer(CallerBuffer&&) = default;
    CallerBuffer& operator=(CallerBuffer&&) = default;
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;

    void* get() const { return ptr_; }
    uint32_t length() const { return length_; }
    BufferKind kind() const { return kind_; }

    // Nothing was written outside the buffer (and, when `unchanged`, nothing inside it).
    void CheckFrame(bool unchanged, const char* what) const {
        if (kind_ != BufferKind::Valid) return;
        for (size_t i = 0; i < kCanary; ++i) {
            FUZZ_REQUIRE(block_[i] == kCanaryByte, "%s: byte %zu before the buffer was written", what, kCanary - i);
            FUZZ_REQUIRE(block_[kCanary + length_ + i] == kCanaryByte, "%s: byte %zu past the %u-byte buffer written",
                         what, i, length_);
        }
        if (unchanged)
            FUZZ_REQUIRE(std::memcmp(block_.data(), before_.data(), block_.size()) == 0, "%s: buffer was written", what);
    }

private:
    BufferKind kind_;
    uint32_t length_;
    void* ptr_ = nullptr;
    std::vector<uint8_t> block_;
    std::vector<uint8_t> before_;
};

// A length for a buffer of `kind`: one of the lengths the interfaces care about, a
// small one, or (for buffers that are not real heap blocks) anything at all.
inline uint32_t PickLength(FuzzedDataProvider& in, BufferKind kind, const std::vector<uint32_t>& interesting) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            if (!interesting.empty()) return interesting[in.ConsumeIntegralInRange<size_t>(0, interesting.size() - 1)];
            [[fallthrough]];
        case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 128);
        case 2: return in.ConsumeIntegralInRange<uint32_t>(0, 4096);
        default:
            if (kind == BufferKind::Valid) return in.ConsumeIntegralInRange<uint32_t>(0, CallerBuffer::kMaxValid);
            return in.ConsumeIntegral<uint32_t>();
    }
}

inline BufferKind PickKind(FuzzedDataProvider& in) { return in.ConsumeEnum<BufferKind>(); }

}  // namespace fuzz
