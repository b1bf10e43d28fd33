// Guard pages for a caller's bad buffers.
//
//   NoAccessPage bad;               one page that can be neither read nor written
//   DeviceIoControl(h, code, bad.As<BYTE>(), 4, ...);   // or bad.get() for a void*
//
//   GuardedPages pages;             an open page, then a no-access page, then a read-only
//   pages.open() + 4088             page, adjacent: a copy running from the open page
//                                   into the next one meets the guard after 8 bytes
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

class NoAccessPage {
public:
    NoAccessPage() : page_(mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~NoAccessPage() { munmap(page_, kSize); }
    NoAccessPage(const NoAccessPage&) = delete;
    NoAccessPage& operator=(const NoAccessPage&) = delete;
    template <class T = void>
    T* As() const {
        return static_cast<T*>(page_);
    }
    void* get() const { return page_; }

private:
    static constexpr size_t kSize = 4096;
    void* page_;
};

class GuardedPages {
public:
    // The open page is filled with `fill`; the read-only page too, before it is locked.
    explicit GuardedPages(char fill = 'A') : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        if (base_ == nullptr) return;
        std::memset(base_, fill, 3 * page_);
        mprotect(base_ + page_, page_, PROT_NONE);
        mprotect(base_ + 2 * page_, page_, PROT_READ);
    }
    ~GuardedPages() {
        if (base_ != nullptr) munmap(base_, 3 * page_);
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool ok() const { return base_ != nullptr; }
    char* open() const { return base_; }
    char* none() const { return base_ + page_; }
    char* readOnly() const { return base_ + 2 * page_; }
    size_t page() const { return page_; }

private:
    size_t page_;
    char* base_ = nullptr;
};
