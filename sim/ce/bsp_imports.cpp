// The board support calls a driver binds by import: the CEDDK I2C client (by ordinal),
// the real-time clock library and the maker's device-API library. Each call binds its
// entry in the library the board registered and calls it; when the library or the
// entry is missing, the call fails (0, FALSE or NULL) with ERROR_MOD_NOT_FOUND or
// ERROR_PROC_NOT_FOUND as the last error, as an unresolved import would.

#include <bsp.h>
#include <ceapi.h>

#include <type_traits>

#include "ce/libraries.h"
#include "ce/system.h"

namespace {

constexpr std::u16string_view kCeddk = u"ceddk.dll";
constexpr std::u16string_view kRtc = u"RTC.dll";
constexpr std::u16string_view kDeviceApi = u"Tarn_DeviceApi.dll";


// An entry is stored as FARPROC; it is called with the type the import declares.
template <class Fn>
Fn* As(FARPROC proc) {
    return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(proc));
}

// Each entry point binds through a site of its own (named by the entry point itself, as
// two entries may share a type), kept per host thread: the board's calls come often,
// and a bound site answers at once. Static TLS, since the library is loaded with the
// program: no look-up call on every access.
template <auto* Entry>
auto Bind(std::u16string_view library, WORD ordinal) {
    [[gnu::tls_model("initial-exec")]] static thread_local sim::ce::Libraries::ImportSite site;
    return As<std::remove_pointer_t<decltype(Entry)>>(
        sim::ce::System::Current().libraries().ResolveImport(site, library, ordinal));
}

template <auto* Entry>
auto Bind(std::u16string_view library, std::string_view name) {
    [[gnu::tls_model("initial-exec")]] static thread_local sim::ce::Libraries::ImportSite site;
    return As<std::remove_pointer_t<decltype(Entry)>>(
        sim::ce::System::Current().libraries().ResolveImport(site, library, name));
}

}  // namespace

extern "C" {

DWORD I2CGetDeviceIdFromMembase(DWORD dwMemBase) {
    auto fn = Bind<&I2CGetDeviceIdFromMembase>(kCeddk, CEDDK_ORD_I2C_GET_DEVICE_ID_FROM_MEMBASE);
    return fn ? fn(dwMemBase) : 0;
}

HANDLE I2COpen(DWORD dwDeviceId) {
    auto fn = Bind<&I2COpen>(kCeddk, CEDDK_ORD_I2C_OPEN);
    return fn ? fn(dwDeviceId) : nullptr;
}

void I2CClose(HANDLE hContext) {
    if (auto fn = Bind<&I2CClose>(kCeddk, CEDDK_ORD_I2C_CLOSE)) fn(hContext);
}

DWORD I2CRead(HANDLE hContext, DWORD dwSubAddr, VOID* pBuffer, DWORD dwCount) {
    auto fn = Bind<&I2CRead>(kCeddk, CEDDK_ORD_I2C_READ);
    return fn ? fn(hContext, dwSubAddr, pBuffer, dwCount) : 0;
}

DWORD I2CWrite(HANDLE hContext, DWORD dwSubAddr, const VOID* pBuffer, DWORD dwCount) {
    auto fn = Bind<&I2CWrite>(kCeddk, CEDDK_ORD_I2C_WRITE);
    return fn ? fn(hContext, dwSubAddr, pBuffer, dwCount) : 0;
}

BOOL I2CSetSubAddressMode(HANDLE hContext, DWORD dwMode) {
    auto fn = Bind<&I2CSetSubAddressMode>(kCeddk, CEDDK_ORD_I2C_SET_SUBADDRESS_MODE);
    return fn ? fn(hContext, dwMode) : FALSE;
}

BOOL I2CSetSlaveAddress(HANDLE hContext, DWORD dwAddress) {
    auto fn = Bind<&I2CSetSlaveAddress>(kCeddk, CEDDK_ORD_I2C_SET_SLAVE_ADDRESS);
    return fn ? fn(hContext, dwAddress) : FALSE;
}

DWORD RtcGetSystemTimeSeconds(void) {
    auto fn = Bind<&RtcGetSystemTimeSeconds>(kRtc, "RtcGetSystemTimeSeconds");
    return fn ? fn() : 0;
}

BOOL DeviceApiInit(void) {
    auto fn = Bind<&DeviceApiInit>(kDeviceApi, "DeviceApiInit");
    return fn ? fn() : FALSE;
}

BOOL DeviceApiDeinit(void) {
    auto fn = Bind<&DeviceApiDeinit>(kDeviceApi, "DeviceApiDeinit");
    return fn ? fn() : FALSE;
}

BOOL DeviceApiGet(DWORD dwItem, DWORD dwArg1, DWORD dwArg2, DWORD dwArg3, DWORD* pdwValue) {
    auto fn = Bind<&DeviceApiGet>(kDeviceApi, "DeviceApiGet");
    return fn ? fn(dwItem, dwArg1, dwArg2, dwArg3, pdwValue) : FALSE;
}

BOOL DeviceApiSet(DWORD dwItem, DWORD dwArg1, DWORD dwArg2, DWORD dwArg3) {
    auto fn = Bind<&DeviceApiSet>(kDeviceApi, "DeviceApiSet");
    return fn ? fn(dwItem, dwArg1, dwArg2, dwArg3) : FALSE;
}

}  // extern "C"
