#include "board/i2c.h"

#include <algorithm>
#include <array>
#include <vector>

#include "board/bus.h"
#include "ce/libraries.h"

namespace sim::board {

namespace {

// The handheld's I2C controllers by physical base, with their bus ids.
constexpr std::pair<DWORD, DWORD> kControllers[] = {
    {0x48070000, 1},
    {0x48072000, 2},
    {0x48060000, 3},
};

constexpr DWORD kRegisterSpace = 0x100;  // registers a one-byte sub-address reaches

BoardMutex g_mutex;                 // guards g_active and its connections
CeddkLibrary* g_active = nullptr;    // the library the exports serve

}  // namespace

// ---------------------------------------------------------------------------------
// The bus
// ---------------------------------------------------------------------------------

I2cBus::I2cBus(DWORD controllerBase, BusMonitor& monitor) : base_(controllerBase), monitor_(monitor) {}

void I2cBus::Attach(uint8_t address, I2cDevice& device) {
    if (address >= kAddressCount) return;
    std::lock_guard lock(mutex_);
    devices_[address] = Device{&device, 0};
}

// One transfer of `count` registers from `reg` (or from where the last one left the
// device's register pointer), counted on the monitor under its first register.
bool I2cBus::Transfer(uint8_t address, std::optional<uint8_t> reg, uint8_t* data, DWORD count, bool write) {
    std::lock_guard lock(mutex_);
    Device* d = address < kAddressCount && devices_[address].device ? &devices_[address] : nullptr;
    const uint8_t first = reg ? *reg : (d ? d->pointer : 0);
    if (!monitor_.Begin(first, write ? BusKind::Write : BusKind::Read) || !d || count == 0) return false;
    for (DWORD i = 0; i < count; ++i) {
        const uint8_t r = static_cast<uint8_t>(first + i);
        if (!(write ? d->device->WriteRegister(r, data[i]) : d->device->ReadRegister(r, data[i]))) return false;
        d->pointer = static_cast<uint8_t>(r + 1);
    }
    return true;
}

// ---------------------------------------------------------------------------------
// "ceddk.dll"
// ---------------------------------------------------------------------------------

CeddkLibrary::CeddkLibrary(sim::ce::Libraries& libraries, I2cBus& bus) : libraries_(libraries), bus_(bus) {
    // Base 0x48060000 gives id 3. A base outside the table leaves busId_ at 0, an id Open refuses,
    // so no connection could then match it.
    for (const auto& [base, id] : kControllers)
        if (base == bus.controllerBase()) busId_ = id;
    {
        std::lock_guard lock(g_mutex);
        g_active = this;
    }
    using sim::ce::Export;
    libraries_.Register(kPath, {
        Export::Ordinal(CEDDK_ORD_I2C_OPEN, &Open, "I2COpen"),
        Export::Ordinal(CEDDK_ORD_I2C_CLOSE, &Close, "I2CClose"),
        Export::Ordinal(CEDDK_ORD_I2C_READ, &Read, "I2CRead"),
        Export::Ordinal(CEDDK_ORD_I2C_WRITE, &Write, "I2CWrite"),
        Export::Ordinal(CEDDK_ORD_I2C_SET_SUBADDRESS_MODE, &SetSubAddressMode, "I2CSetSubAddressMode"),
        Export::Ordinal(CEDDK_ORD_I2C_SET_SLAVE_ADDRESS, &SetSlaveAddress, "I2CSetSlaveAddress"),
        Export::Ordinal(CEDDK_ORD_I2C_GET_DEVICE_ID_FROM_MEMBASE, &GetDeviceIdFromMembase, "I2CGetDeviceIdFromMembase"),
    });
}

CeddkLibrary::~CeddkLibrary() {
    libraries_.Unregister(kPath);
    std::lock_guard lock(g_mutex);
    if (g_active == this) g_active = nullptr;
}

size_t CeddkLibrary::OpenConnections() const {
    std::lock_guard lock(g_mutex);
    return connections_.size();
}

CeddkLibrary* CeddkLibrary::Lock(std::unique_lock<BoardMutex>& lock) {
    lock = std::unique_lock(g_mutex);
    return g_active;
}

CeddkLibrary::Connection* CeddkLibrary::LockConnection(std::unique_lock<BoardMutex>& lock, HANDLE context) {
    CeddkLibrary* self = Lock(lock);
    Connection* c = self ? self->Find(context) : nullptr;
    if (!c) SetLastError(ERROR_INVALID_HANDLE);
    return c;
}

DWORD CeddkLibrary::GetDeviceIdFromMembase(DWORD memBase) {
    for (const auto& [base, id] : kControllers)
        if (base == memBase) return id;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

HANDLE CeddkLibrary::Open(DWORD deviceId) {
    std::unique_lock<BoardMutex> lock;
    CeddkLibrary* self = Lock(lock);
    bool known = false;
    for (const auto& [base, id] : kControllers)
        if (id == deviceId) known = true;
    if (!self || !known) {
        SetLastError(self ? ERROR_INVALID_PARAMETER : ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    connection->busId = deviceId;
    HANDLE h = connection.get();
    self->connections_.push_back(std::move(connection));
    return h;
}

void CeddkLibrary::Close(HANDLE context) {
    std::unique_lock<BoardMutex> lock;
    CeddkLibrary* self = Lock(lock);
    const auto is = [context](const std::unique_ptr<Connection>& c) { return c.get() == context; };
    if (!self || std::erase_if(self->connections_, is) == 0) SetLastError(ERROR_INVALID_HANDLE);
}

BOOL CeddkLibrary::SetSubAddressMode(HANDLE context, DWORD mode) {
    std::unique_lock<BoardMutex> lock;
    Connection* c = LockConnection(lock, context);
    if (!c) return FALSE;
    if (mode > I2C_SUBADDRESS_MODE_16) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    c->subAddressMode = mode;
    return TRUE;
}

BOOL CeddkLibrary::SetSlaveAddress(HANDLE context, DWORD address) {
    std::unique_lock<BoardMutex> lock;
    Connection* c = LockConnection(lock, context);
    if (!c) return FALSE;
    if (address > 0x7F) {  // 7-bit addresses
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    c->slave = static_cast<uint8_t>(address);
    c->slaveSet = true;
    return TRUE;
}

DWORD CeddkLibrary::Read(HANDLE context, DWORD subAddr, VOID* buffer, DWORD count) {
    return Transfer(context, subAddr, buffer, count, false);
}

DWORD CeddkLibrary::Write(HANDLE context, DWORD subAddr, const VOID* buffer, DWORD count) {
    return Transfer(context, subAddr, const_cast<VOID*>(buffer), count, true);
}

DWORD CeddkLibrary::Transfer(HANDLE context, DWORD subAddr, void* buffer, DWORD count, bool write) {
    // The live library and a copy of the connection, taken under the library's lock
    // in one go; the transfer itself runs without it.
    CeddkLibrary* self = nullptr;
    Connection c;
    {
        std::lock_guard lock(g_mutex);
        self = g_active;
        const Connection* found = self ? self->Find(context) : nullptr;
        if (!found) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        c = *found;
    }
    // One-byte sub-addresses: no transfer spans more registers than there are, so a
    // larger count is refused before anything is allocated for it.
    if (buffer == nullptr || count == 0 || count > kRegisterSpace) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only the charger's controller has devices; a transfer elsewhere finds nobody.
    // The charger takes one register byte, so 16-bit sub-addresses do not reach it.
    if (c.busId != self->busId_ || !c.slaveSet || c.subAddressMode == I2C_SUBADDRESS_MODE_16 || subAddr > 0xFF) {
        SetLastError(ERROR_IO_DEVICE);
        return 0;
    }
    const std::optional<uint8_t> reg =
        c.subAddressMode == I2C_SUBADDRESS_MODE_0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(subAddr));
    // The transfer's bytes: only the first `count` are used, and they reach the caller
    // (or the device) only once they are all set, by the caller's buffer or the device.
    std::array<uint8_t, kRegisterSpace> bytes;
    bool ok = false;
    if (write) {
        if (!CeSafeCopyMemory(bytes.data(), buffer, count)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ok = self->bus_.Write(c.slave, reg, bytes.data(), count);
    } else {
        ok = self->bus_.Read(c.slave, reg, bytes.data(), count);
        if (ok && !CeSafeCopyMemory(buffer, bytes.data(), count)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (!ok) {
        SetLastError(ERROR_IO_DEVICE);
        return 0;
    }
    return count;
}

}  // namespace sim::board
