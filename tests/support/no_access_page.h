// One page that can be neither read nor written: a caller's bad buffer.
#pragma once

#include <sys/mman.h>

#include <cstddef>

class NoAccessPage {
public:
    NoAccessPage() : page_(mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~NoAccessPage() { munmap(page_, kSize); }
    NoAccessPage(const NoAccessPage&) = delete;
    NoAccessPage& operator=(const NoAccessPage&) = delete;
    template <class T>
    T* As() const {
        return static_cast<T*>(page_);
    }

private:
    static constexpr size_t kSize = 4096;
    void* page_;
};
