/*
 * Maps library and entry names to in-process function addresses and answers the platform's load,
 * free and look-up calls from them. Loads and import bindings pick a library from the registry
 * with FindLocked, while entry look-ups by module handle go through the table of loaded modules.
 * Both tables share the same Library objects, so a library dropped from the registry lives on
 * until its last load is freed. One mutex guards the tables and the import cache. Changes to the
 * registry or to an entry list call ImportsChanged under that mutex, which makes imports bind
 * afresh.
 */
#include "ce/libraries.h"

#include <algorithm>

#include "ce/system.h"

namespace sim::ce {
namespace {

constexpr std::u16string_view kLibraryFolder = u"\\Windows\\";

// Entry names are compared as ASCII: a wide name with any other character names no
// entry.
std::optional<std::string> NarrowName(LPCWSTR wide) {
    std::string out;
    for (const WCHAR* p = wide; *p; ++p) {
        if (*p > 0x7F) return std::nullopt;
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

// A value below 0x10000 is an ordinal carried in the pointer itself, so this test must come before
// anything reads the name as a string.
bool IsOrdinal(LPCWSTR procName) { return reinterpret_cast<uintptr_t>(procName) < 0x10000; }

}  // namespace

// Folds ASCII letters only; other characters must match exactly. The result serves comparisons,
// and the stored path keeps its case.
std::u16string Libraries::Fold(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c == u'/') c = u'\\';
    }
    return out;
}

std::u16string_view Libraries::FileName(std::u16string_view path) {
    auto cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

// "RTC.dll" becomes "\Windows\RTC.dll", and "Windows/RTC.dll" gains its leading separator to give
// the same path. Reading front() is valid because a separator was found, so the text is not empty.
std::u16string Libraries::Canonical(std::u16string_view path) {
    std::u16string out(path);
    std::replace(out.begin(), out.end(), u'/', u'\\');
    if (out.find(u'\\') == std::u16string::npos) return std::u16string(kLibraryFolder) + out;
    if (out.front() != u'\\') out.insert(out.begin(), u'\\');
    return out;
}

int Libraries::MatchRank(const Library& lib, std::u16string_view request) {
    // Without this, an empty request would become the bare folder path in Canonical and be
    // compared as if it named a library.
    if (request.empty()) return 0;
    if (Fold(lib.path) == Fold(Canonical(request))) return 2;
    // A bare name follows the search path: the library folder first (rank 2 above),
    // then any other folder.
    const bool hasFolder = request.find_first_of(u"\\/") != std::u16string_view::npos;
    return !hasFolder && Fold(FileName(lib.path)) == Fold(request) ? 1 : 0;
}

std::shared_ptr<Libraries::Library> Libraries::FindLocked(std::u16string_view request) const {
    std::shared_ptr<Library> best;
    int bestRank = 0;
    for (const auto& lib : registered_) {
        int rank = MatchRank(*lib, request);
        // The strict comparison keeps the earliest registered library among equal ranks, while a
        // later full-path match (2) still displaces a file-name match (1).
        if (rank > bestRank) {
            best = lib;
            bestRank = rank;
        }
    }
    return best;
}

uint64_t Libraries::NextGeneration() {
    // The first value handed out is 1, so an unbound ImportSite with generation 0 never matches.
    // Relaxed order is enough for unique numbers; ImportsChanged publishes them with a release
    // store.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Libraries::Register(std::u16string path, std::vector<Export> exports) {
    auto lib = std::make_shared<Library>();
    lib->path = Canonical(path);
    lib->exports = std::move(exports);
    std::lock_guard lock(mutex_);
    // A call site that reads the new generation early still waits for the mutex in Bind, and so
    // sees the finished change.
    ImportsChanged();
    auto folded = Fold(lib->path);
    // Compares full paths rather than using MatchRank, so a library with the same file name in
    // another folder is not replaced. A replacement keeps its predecessor's place in the search
    // order but starts with a load count of 0.
    auto it = std::find_if(registered_.begin(), registered_.end(),
                           [&](const auto& l) { return Fold(l->path) == folded; });
    if (it != registered_.end())
        *it = std::move(lib);
    else
        registered_.push_back(std::move(lib));
}

bool Libraries::Unregister(std::u16string_view path) {
    std::lock_guard lock(mutex_);
    auto lib = FindLocked(path);
    if (!lib) return false;
    ImportsChanged();
    registered_.erase(std::find(registered_.begin(), registered_.end(), lib));
    return true;
}

bool Libraries::RemoveExport(std::u16string_view path, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto lib = FindLocked(path);
    if (!lib) return false;
    ImportsChanged();
    auto before = lib->exports.size();
    // The check for an empty name keeps an empty request from erasing the entries that have only
    // an ordinal.
    std::erase_if(lib->exports, [&](const Export& e) { return !e.name.empty() && e.name == name; });
    return lib->exports.size() != before;
}

bool Libraries::RemoveOrdinal(std::u16string_view path, WORD ordinal) {
    std::lock_guard lock(mutex_);
    auto lib = FindLocked(path);
    // Ordinal 0 marks entries reachable by name only, so accepting it would erase all of those.
    if (!lib || ordinal == 0) return false;
    ImportsChanged();
    auto before = lib->exports.size();
    std::erase_if(lib->exports, [&](const Export& e) { return e.ordinal == ordinal; });
    return lib->exports.size() != before;
}

DWORD Libraries::LoadCount(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    if (auto lib = FindLocked(path)) return lib->loadCount;
    // An unregistered (or replaced) library may still be loaded.
    for (const auto& [handle, lib] : loaded_)
        if (MatchRank(*lib, path) > 0) return lib->loadCount;
    return 0;
}

bool Libraries::IsRegistered(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    return FindLocked(path) != nullptr;
}

HMODULE Libraries::Load(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto lib = FindLocked(path);
    if (!lib) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Only the load that raises the count from 0 assigns a handle: the first gets 0x10000, the
    // next 0x20000. Further loads of the same library return the handle it already has.
    if (lib->loadCount++ == 0) {
        lib->handle = nextHandle_;
        nextHandle_ += 0x10000;
        loaded_[lib->handle] = lib;
    }
    return reinterpret_cast<HMODULE>(lib->handle);
}

BOOL Libraries::Free(HMODULE module) {
    std::lock_guard lock(mutex_);
    auto it = loaded_.find(reinterpret_cast<uintptr_t>(module));
    if (it == loaded_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->second->loadCount == 0) {
        // Cleared before the erase, which may drop the last reference to an unregistered library
        // and destroy it.
        it->second->handle = 0;
        loaded_.erase(it);
    }
    return TRUE;
}

FARPROC Libraries::Lookup(const Library& lib, std::optional<std::string_view> name, WORD ordinal) {
    for (const auto& e : lib.exports) {
        // When a name is given the ordinal is ignored, and the first matching entry wins.
        if (name ? (!e.name.empty() && e.name == *name) : (e.ordinal != 0 && e.ordinal == ordinal))
            return e.address;
    }
    return nullptr;
}

FARPROC Libraries::GetProc(HMODULE module, LPCWSTR procName) {
    std::lock_guard lock(mutex_);
    auto it = loaded_.find(reinterpret_cast<uintptr_t>(module));
    if (it == loaded_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    FARPROC proc = nullptr;
    if (IsOrdinal(procName)) {
        auto ordinal = static_cast<WORD>(reinterpret_cast<uintptr_t>(procName));
        if (ordinal == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // A name that NarrowName refuses leaves proc null and ends as ERROR_PROC_NOT_FOUND, like a
        // name with no entry.
        proc = Lookup(*it->second, std::nullopt, ordinal);
    } else if (auto name = NarrowName(procName)) {
        proc = Lookup(*it->second, *name, 0);
    }
    if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
    return proc;
}

FARPROC Libraries::Bind(std::u16string_view library, std::string_view name, WORD ordinal) {
    std::lock_guard lock(mutex_);
    // The library text is compared exactly here, so two spellings of one path take separate cache
    // entries that bind to the same result.
    auto cached = std::find_if(imports_.begin(), imports_.end(), [&](const BoundImport& b) {
        return b.ordinal == ordinal && b.name == name && b.library == library;
    });
    if (cached == imports_.end()) {
        BoundImport bound{std::u16string(library), std::string(name), ordinal, nullptr, ERROR_SUCCESS};
        if (auto lib = FindLocked(library)) {
            // With neither a name nor an ordinal there is nothing to look up, and the result is
            // ERROR_PROC_NOT_FOUND.
            if (!name.empty() || ordinal != 0) {
                bound.proc = name.empty() ? Lookup(*lib, std::nullopt, ordinal) : Lookup(*lib, name, 0);
            }
            if (!bound.proc) bound.error = ERROR_PROC_NOT_FOUND;
        } else {
            bound.error = ERROR_MOD_NOT_FOUND;
        }
        // Failures are cached too, so a missing import is not searched for again until the
        // libraries change.
        cached = imports_.insert(imports_.end(), std::move(bound));
    }
    // Set on cached failures as well, because Resolve reads the last error straight after a failed
    // Bind. A success leaves the last error alone.
    if (!cached->proc) SetLastError(cached->error);
    return cached->proc;
}

FARPROC Libraries::ResolveImport(std::u16string_view library, std::string_view name) {
    return Bind(library, name, 0);  // an empty name binds no entry
}

FARPROC Libraries::ResolveImport(std::u16string_view library, WORD ordinal) { return Bind(library, {}, ordinal); }

}  // namespace sim::ce

// ---------------------------------------------------------------------------------
// Platform calls
// ---------------------------------------------------------------------------------
extern "C" {

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    return sim::ce::System::Current().libraries().Load(lpLibFileName);
}

BOOL FreeLibrary(HMODULE hLibModule) { return sim::ce::System::Current().libraries().Free(hLibModule); }

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
    // Checked ahead of the handle; GetProc would otherwise take NULL for ordinal 0 and report a
    // bad module first.
    if (!lpProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return sim::ce::System::Current().libraries().GetProc(hModule, lpProcName);
}

}  // extern "C"
