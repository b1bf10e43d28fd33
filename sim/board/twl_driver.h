// "TWL1:", the stream driver of the TWL companion chip (Twl, twl.h).
//
// TwlDriver is "TWL1:": the seven-word direct-call table {context, read, write, bind,
// (none), enable, flag}, or, when it refuses the table, the file interface and the
// three requests. The file position is the register address: SetFilePointer sets it to
// the distance whatever the move method (register addresses are absolute), and reads
// and writes transfer consecutive registers from there without moving it. Every
// register byte read or written is one transaction on the bus monitor (register =
// address), every request one Request transaction (register = interrupt id or, for the
// table, the request code).
#pragma once

#include <ceapi.h>
#include <bsp.h>

#include <atomic>
#include <memory>

#include "board/twl.h"
#include "board/device_util.h"
#include "ce/devices.h"

namespace sim::board {

class BusMonitor;

class TwlDriver final : public sim::ce::StreamDevice, public std::enable_shared_from_this<TwlDriver> {
public:
    static constexpr const char16_t* kDeviceName = u"TWL1:";

    struct DirectTable {
        DWORD_PTR context;
        PFN_TWL_READ read;
        PFN_TWL_WRITE write;
        PFN_TWL_BIND_EVENT bindEvent;
        void* unused;
        PFN_TWL_ENABLE_INTR enableIntr;
        PFN_TWL_SET_INTR_FLAG setIntrFlag;
    };
    static_assert(sizeof(DirectTable) == 7 * sizeof(DWORD_PTR), "seven words");

    TwlDriver(Twl& twl, BusMonitor& bus);
    std::unique_ptr<sim::ce::DeviceHandle> Open(DWORD access, DWORD share) override;

    void RefuseDirectTable(bool refuse) { refuseTable_.store(refuse); }
    void Detach() { twl_.Detach(); }
    size_t OpenHandles() const { return openHandles_.load(); }

    // The operations both paths share. Read answers the bytes read (0 on failure).
    DWORD Read(DWORD address, void* buffer, DWORD size);
    BOOL Write(DWORD address, const void* buffer, DWORD size);
    BOOL BindEvent(DWORD intrId, HANDLE event);
    BOOL EnableInterrupt(DWORD intrId, DWORD value);
    BOOL SetInterruptFlag(DWORD intrId, DWORD value);

private:
    class Handle;
    friend class device::DriverHandle<TwlDriver>;
    BOOL IoControl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* bytesReturned);

    static DWORD EntryRead(DWORD_PTR context, DWORD address, void* buffer, DWORD size);
    static BOOL EntryWrite(DWORD_PTR context, DWORD address, const void* buffer, DWORD size);
    static BOOL EntryBindEvent(DWORD_PTR context, DWORD intrId, HANDLE event);
    static BOOL EntryEnableIntr(DWORD_PTR context, DWORD intrId, DWORD value);
    static BOOL EntrySetIntrFlag(DWORD_PTR context, DWORD intrId, DWORD value);

    device::PartLink<Twl> twl_;
    BusMonitor& bus_;
    std::atomic<bool> refuseTable_{false};
    std::atomic<size_t> openHandles_{0};
};

}  // namespace sim::board
