/*
 * Finds a function's name in two stages: the dynamic linker is asked first, and its answer is used
 * only for an exact address match. Otherwise the module's file is parsed as ELF, and its functions
 * are kept as a sorted list that a binary search can use. The lists are cached by module path and
 * shared by all callers under one mutex.
 */
#include "symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace battsim {

namespace {

struct Function {
    uintptr_t start = 0, size = 0;  // relative to the module's load address
    std::string name;               // as the table has it (mangled): demangled when found
};

// A name that does not demangle, such as a plain C one, comes back unchanged. The demangler
// allocates its result with malloc, hence the free, which accepts null too.
std::string Demangle(const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && demangled) ? demangled : name;
    std::free(demangled);
    return out;
}

// The whole file in one read; empty when it cannot be read.
std::string ReadImage(const std::string& path) {
    // Opening at the end makes tellg give the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    std::string image(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(image.data(), size)) return {};
    return image;
}

// The functions of a shared object's .symtab, sorted by address; empty when the file
// cannot be read or has no such table (a stripped module).
std::vector<Function> ReadSymbolTable(const std::string& path) {
    std::vector<Function> out;
    const std::string image = ReadImage(path);
    if (image.size() < sizeof(ElfW(Ehdr)) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return out;
    // Bounds check for every offset taken from the file. Subtracting from the image size avoids
    // the wraparound that offset + bytes could have.
    auto at = [&](size_t offset, size_t bytes) -> const char* {
        return offset <= image.size() && bytes <= image.size() - offset ? image.data() + offset : nullptr;
    };
    ElfW(Ehdr) eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(ElfW(Shdr))) return out;  // another class than this process's
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    const char* table = at(eh.e_shoff, sizeof(ElfW(Shdr)) * sections.size());
    if (!table) return out;
    std::memcpy(sections.data(), table, sizeof(ElfW(Shdr)) * sections.size());
    for (const auto& sh : sections) {
        // A symbol table's sh_link is the index of the string section that holds its names.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(ElfW(Sym))) continue;
        const auto& strings = sections[sh.sh_link];
        const char* syms = at(sh.sh_offset, sh.sh_size);
        const char* names = at(strings.sh_offset, strings.sh_size);
        if (!syms || !names) continue;
        for (size_t i = 0; i < sh.sh_size / sizeof(ElfW(Sym)); ++i) {
            // Copied out because the image is a byte buffer that need not be aligned for the
            // struct.
            ElfW(Sym) sym;
            std::memcpy(&sym, syms + i * sizeof sym, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size) continue;
            const char* name = names + sym.st_name;
            // The name must end inside its string section, or building the std::string would read
            // past it.
            if (std::memchr(name, '\0', strings.sh_size - sym.st_name) == nullptr) continue;
            // 32-bit ARM marks Thumb code with the lowest address bit.
            out.push_back({static_cast<uintptr_t>(sym.st_value) & ~uintptr_t{1}, static_cast<uintptr_t>(sym.st_size),
                           name});
        }
    }
    std::sort(out.begin(), out.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
    return out;
}

}  // namespace

std::string FunctionName(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return "";
    // dladdr reports the nearest exported symbol at or below the address, so without the equality
    // test an internal function would get its exported neighbour's name.
    if (info.dli_sname && info.dli_saddr == address) return Demangle(info.dli_sname);
    if (!info.dli_fname || !info.dli_fbase) return "";
    static std::mutex mutex;
    static std::map<std::string, std::vector<Function>> tables;
    std::lock_guard lk(mutex);
    auto it = tables.find(info.dli_fname);
    // An empty table is cached too, so a stripped module is not read again on each call.
    if (it == tables.end()) it = tables.emplace(info.dli_fname, ReadSymbolTable(info.dli_fname)).first;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    const auto& fns = it->second;
    // Finds the first function starting after the offset; the one before it is the candidate. With
    // functions at 0x1000 (size 0x40) and 0x1080, offset 0x1010 steps back to 0x1000 and matches,
    // while 0x1050 lies in the gap and gives "".
    auto f = std::upper_bound(fns.begin(), fns.end(), offset, [](uintptr_t o, const Function& fn) { return o < fn.start; });
    if (f == fns.begin()) return "";
    --f;
    // A symbol recorded with size 0 has no known extent, so it matches only at its exact start.
    if (offset >= f->start && (offset < f->start + f->size || (f->size == 0 && offset == f->start))) {
        return Demangle(f->name.c_str());
    }
    return "";
}

}  // namespace battsim
