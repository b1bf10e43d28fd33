// Files of the simulated handheld. Device-style paths (\Temp\BatteryLogFile.txt) live
// below a host root folder: components are separated by backslashes and, as on the
// platform's file systems, compared without regard to (ASCII) case; a new file or
// folder keeps the case it was created with. A name of the form XXXn: (three letters, a
// digit, a colon) opens the registered stream device instead (Devices).
// Files and device opens are kernel handles, closed with CloseHandle. The folders \Temp
// and \Windows exist from boot, as on the handheld.
//
// Confinement: a path can only name something below the root. Names with a ".."
// component, a drive letter or any other colon, a forward slash (host paths such as
// /etc/passwd), or a UNC prefix are refused with ERROR_BAD_PATHNAME before anything on
// the host is touched. Paths are resolved component by component from an open handle
// on the root without following symbolic links, so a symbolic link anywhere in the
// tree (even one pointing inside it) is refused with ERROR_ACCESS_DENIED and nothing
// outside the root is ever opened, created or deleted. Names with characters the
// platform forbids (< > " | ? * and control characters) fail with ERROR_INVALID_NAME.
//
// Share modes follow the platform: an open that asks for read or write access conflicts
// with an existing open that did not share that access, and an existing open's access
// conflicts with a new open that does not share it (ERROR_SHARING_VIOLATION). Opens
// with access 0 take part in neither. DeleteFileW of a file that is open for reading or
// writing fails with ERROR_SHARING_VIOLATION.
//
// Writes go straight to the host file (no buffering), so FlushFileBuffers has nothing
// to write; it is counted (FlushCount) but does not force the host's own cache to disk.
//
// Faults for reliability tests. The fault plans (see fault.h) of the calls:
//   "CreateFileW"  target: a device name such as GIO1: as given, or a file's device
//                  path such as \Temp\x.txt (a pattern without a leading backslash
//                  gets one); a failing open fails with the plan's error, else
//                  ERROR_GEN_FAILURE;
//   "WriteFile"    target: the file's device path; a failing write writes nothing and
//                  fails with the plan's error, else ERROR_WRITE_FAULT. A write also
//                  goes through in part (a full medium, a pulled card, a power cut):
//     ShortNext(n)       the next write writes only its first n bytes, returns TRUE
//                        and reports that count; it is taken before the plans'
//                        failures are asked;
//     CutAfter(n, mode)  writes go on until n more bytes have been written; the write
//                        that would pass that count writes only up to it. With
//                        WriteCut::Short it returns TRUE reporting the bytes it wrote,
//                        and later writes go through again; with WriteCut::Fail it
//                        fails like a failing write (the bytes before the cut stay
//                        written) and so does every later write the plan matches
//                        until ClearFaults: the card was pulled or the power cut in
//                        the middle of the write.
// ClearFaults ends all of them.
#pragma once

#include <ceapi.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/fault.h"

namespace sim::ce {

class Kernel;
class Devices;

inline constexpr DWORD kFileAttributeDirectory = 0x10;
inline constexpr DWORD kErrorNegativeSeek = 131;

class FileSystem {
public:
    FileSystem(Kernel& kernel, Devices& devices, const std::filesystem::path& root);
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // ---- Platform functions (the seam's functions forward here) --------------------
    HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD share, DWORD disposition);
    BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD read);
    BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD count, LPDWORD written);
    DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
    BOOL FlushFileBuffers(HANDLE h);
    BOOL SetEndOfFile(HANDLE h);
    DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
    BOOL DeleteFile(LPCWSTR name);
    DWORD GetFileAttributes(LPCWSTR name);
    BOOL CreateDirectory(LPCWSTR name);
    BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned);

    // ---- Controller API ------------------------------------------------------------
    const std::filesystem::path& root() const { return root_; }
    // The host path of a device path as written (without looking up the case of
    // existing names), or nullopt when the path is refused.
    std::optional<std::filesystem::path> HostPath(std::u16string_view devicePath) const;
    // Whole-file access for tests and scenarios, with the same confinement rules.
    // ReadAll gives nullopt for a file it cannot reach or that holds more than `limit`
    // bytes (a far seek and one write make a sparse file of gigabytes: it is refused
    // from its size, without reading it). WriteAll creates missing folders.
    static constexpr size_t kReadAllLimit = size_t{64} << 20;
    std::optional<std::string> ReadAll(std::u16string_view devicePath, size_t limit = kReadAllLimit) const;
    bool WriteAll(std::u16string_view devicePath, std::string_view bytes);
    bool Exists(std::u16string_view devicePath) const;
    size_t OpenCount(std::u16string_view devicePath) const;  // open handles on that file
    uint64_t FlushCount() const;

    FaultPlan& faults(std::string_view call, std::u16string_view target = u"*");
    void ClearFaults();

    struct Impl;

private:
    std::filesystem::path root_;
    std::shared_ptr<Impl> impl_;  // shared with open files, which may outlive this object
};

}  // namespace sim::ce
