// Run-time libraries of the simulated handheld: the platform libraries a driver binds
// with LoadLibraryW/GetProcAddressW ("\Windows\DrvDll.dll", "RTC.dll", ...) and those it
// imports by ordinal ("ceddk.dll"). The board (or a test) registers each library as a
// list of in-process entry points; nothing is loaded from the host file system.
//
// Look-up rules:
//  - a library registered under a bare file name ("RTC.dll") lives in "\Windows";
//  - a request with a folder ("\Windows\DrvDll.dll") matches that full path;
//  - a request with a bare file name matches the file name of any registered library,
//    those in "\Windows" first, then in the order they were registered;
//  - all path comparisons ignore case ("/" counts as "\"); entry names do not.
// Each library keeps a load count. A module handle stays valid from the load that
// takes the count from 0 to 1 until the FreeLibrary that takes it back to 0; a later
// load gives a new handle, so a stale handle is refused rather than silently reused.
#pragma once

#include <ceapi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::ce {

// One entry point of a library: a name, an ordinal, or both.
struct Export {
    std::string name;       // empty: reachable by ordinal only
    WORD ordinal = 0;       // 0: reachable by name only
    FARPROC address = nullptr;

    template <class Fn>
    static Export Named(std::string name, Fn* fn) {
        return Export{std::move(name), 0, ToProc(fn)};
    }
    template <class Fn>
    static Export Ordinal(WORD ordinal, Fn* fn, std::string name = {}) {
        return Export{std::move(name), ordinal, ToProc(fn)};
    }
    // Any function's address as an entry (the caller calls it with its real type).
    template <class Fn>
    static FARPROC ToProc(Fn* fn) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
    }
};

class Libraries {
public:
    Libraries() : generation_(NextGeneration()) {}
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;

    // Makes a library available under `path`, replacing one registered there before.
    // Handles already loaded from the replaced library keep using its entries.
    void Register(std::u16string path, std::vector<Export> exports);
    // Makes the library unavailable to later loads; modules already loaded stay usable
    // until they are freed. Returns false when nothing was registered there.
    bool Unregister(std::u16string_view path);
    // Removes one named entry (also from modules already loaded). Returns false when
    // the library or the entry does not exist.
    bool RemoveExport(std::u16string_view path, std::string_view name);
    bool RemoveOrdinal(std::u16string_view path, WORD ordinal);

    // Current load count of the library that `path` finds (0 when none is loaded).
    DWORD LoadCount(std::u16string_view path) const;
    bool IsRegistered(std::u16string_view path) const;

    // The platform calls. Failures set the last error: ERROR_MOD_NOT_FOUND (no such
    // library), ERROR_PROC_NOT_FOUND (no such entry), ERROR_INVALID_HANDLE (not a
    // loaded module), ERROR_INVALID_PARAMETER (NULL name).
    HMODULE Load(LPCWSTR path);
    BOOL Free(HMODULE module);
    FARPROC GetProc(HMODULE module, LPCWSTR procName);

    // Import binding: resolves an entry of a library without loading it (imports are
    // bound for the life of the importing module, so they take no reference). NULL with
    // ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND when it cannot be bound. Each import
    // is looked up once and then answered from a cache, which any change to the
    // libraries (register, unregister, an entry removed) empties.
    FARPROC ResolveImport(std::u16string_view library, std::string_view name);
    FARPROC ResolveImport(std::u16string_view library, WORD ordinal);

    // One import call site's binding: what its last look-up found, valid while the
    // libraries stay as they were then (generations are unique in the process, so a
    // site never takes another Libraries' binding for its own). A call site keeps one
    // per host thread and answers its calls without the lock or the cache's search.
    struct ImportSite {
        uint64_t generation = 0;  // 0: not bound yet
        FARPROC proc = nullptr;
        DWORD error = ERROR_SUCCESS;
    };
    FARPROC ResolveImport(ImportSite& site, std::u16string_view library, std::string_view name) {
        return Resolve(site, library, name, 0);
    }
    FARPROC ResolveImport(ImportSite& site, std::u16string_view library, WORD ordinal) {
        return Resolve(site, library, {}, ordinal);
    }

private:
    FARPROC Resolve(ImportSite& site, std::u16string_view library, std::string_view name, WORD ordinal) {
        const uint64_t generation = generation_.load(std::memory_order_acquire);
        if (site.generation != generation) {
            site.proc = Bind(library, name, ordinal);
            site.error = site.proc ? ERROR_SUCCESS : ::GetLastError();
            site.generation = generation;
        } else if (!site.proc) {
            ::SetLastError(site.error);
        }
        return site.proc;
    }
    static uint64_t NextGeneration();
    // Empties the import cache and ends every call site's binding. Caller holds mutex_.
    void ImportsChanged() {
        imports_.clear();
        generation_.store(NextGeneration(), std::memory_order_release);
    }

    struct Library {
        std::u16string path;  // canonical: folder and name as registered
        std::vector<Export> exports;
        DWORD loadCount = 0;
        uintptr_t handle = 0;  // module handle while loaded
    };

    static std::u16string Canonical(std::u16string_view path);
    static std::u16string Fold(std::u16string_view text);
    static std::u16string_view FileName(std::u16string_view path);
    // 2: the request names this library's full path; 1: a bare-name request matches
    // its file name in another folder; 0: no match.
    static int MatchRank(const Library& lib, std::u16string_view request);
    // The registered library a request names, or nullptr. Caller holds mutex_.
    std::shared_ptr<Library> FindLocked(std::u16string_view request) const;
    static FARPROC Lookup(const Library& lib, std::optional<std::string_view> name, WORD ordinal);
    // The binding of one import as the last look-up found it: the entry, or the error.
    struct BoundImport {
        std::u16string library;
        std::string name;  // empty when bound by ordinal
        WORD ordinal = 0;
        FARPROC proc = nullptr;
        DWORD error = ERROR_SUCCESS;
    };
    FARPROC Bind(std::u16string_view library, std::string_view name, WORD ordinal);


    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Library>> registered_;       // in registration order
    std::map<uintptr_t, std::shared_ptr<Library>> loaded_;   // by module handle
    uintptr_t nextHandle_ = 0x10000;
    std::vector<BoundImport> imports_;  // the import cache, emptied by every change
    std::atomic<uint64_t> generation_;  // changed with every change of the libraries
};

}  // namespace sim::ce
