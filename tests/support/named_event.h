// A named event the driver signals, opened by the test before the driver loads so that
// every set is seen (and taken) exactly once.
#pragma once

#include <ceapi.h>

class NamedEvent {
public:
    explicit NamedEvent(const char16_t* name) : h_(CreateEventW(nullptr, FALSE, FALSE, name)) {}
    ~NamedEvent() { CloseHandle(h_); }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    bool Taken() { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

private:
    HANDLE h_;
};
