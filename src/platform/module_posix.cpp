/*
 * Finds the loaded ELF module that covers an address, then reads its published note or reaches it
 * through the dynamic loader. publishedStateOf walks the modules with dl_iterate_phdr, picks one
 * with holds and has noteIn turn the note into a pointer. The other two functions take the
 * module's file name from dladdr and reopen it with RTLD_NOLOAD, which loads nothing new.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace calderix {
namespace platform {
namespace {

constexpr std::uint32_t kNoteType = 0x43647801;
constexpr char kNoteName[] = "Calderix";

// Takes the address into the dl_iterate_phdr callback and the result out, since the callback gets
// a single void pointer.
struct Search {
    std::uintptr_t address;
    void* found;
};

bool holds(const dl_phdr_info& module, std::uintptr_t address) noexcept {
    for (int i = 0; i < module.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = module.dlpi_phdr[i];
        const std::uintptr_t start = module.dlpi_addr + segment.p_vaddr;
        // Comparing the offset avoids an overflow in start + p_memsz. With start 0x1000 and size
        // 0x200, 0x11ff is inside and 0x1200 is not.
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) {
            return true;
        }
    }
    return false;
}

void* noteIn(const dl_phdr_info& module) noexcept {
    for (int i = 0; i < module.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = module.dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        const char* at = reinterpret_cast<const char*>(module.dlpi_addr + segment.p_vaddr);
        const char* const end = at + segment.p_memsz;
        while (end - at >= 12) {
            std::uint32_t nameSize, descSize, type;
            std::memcpy(&nameSize, at, 4);
            std::memcpy(&descSize, at + 4, 4);
            std::memcpy(&type, at + 8, 4);
            const char* const name = at + 12;
            // Name and descriptor are each padded to 4 bytes. For our note the 9 name bytes take
            // 12, so the descriptor begins 24 bytes into the note and the next note 32 bytes in.
            const char* const desc = name + ((nameSize + 3u) & ~3u);
            const char* const next = desc + ((descSize + 3u) & ~3u);
            if (next > end) {
                break;
            }
            if (type == kNoteType && nameSize == sizeof kNoteName && descSize == 8 &&
                std::memcmp(name, kNoteName, sizeof kNoteName) == 0) {
                std::int64_t distance;
                std::memcpy(&distance, desc, sizeof distance);
                // The distance counts from the descriptor itself, so it holds wherever the module
                // is mapped.
                return const_cast<char*>(desc) + distance;
            }
            at = next;
        }
    }
    return nullptr;
}

}  // namespace

void* publishedStateOf(const void* address) noexcept {
    Search search{reinterpret_cast<std::uintptr_t>(address), nullptr};
    dl_iterate_phdr(
        [](dl_phdr_info* module, std::size_t, void* data) -> int {
            Search& s = *static_cast<Search*>(data);
            if (!holds(*module, s.address)) {
                return 0;
            }
            s.found = noteIn(*module);
            // Non-zero ends the walk, even when noteIn found nothing: the module holding the
            // address has been seen.
            return 1;
        },
        &search);
    return search.found;
}

void* exportOfModuleOf(const void* address, const char* name) noexcept {
    Dl_info where{};
    if (dladdr(address, &where) == 0 || where.dli_fname == nullptr) {
        return nullptr;
    }
    void* const module = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (module == nullptr) {
        return nullptr;
    }
    void* const symbol = dlsym(module, name);
    // Drops only the reference added by the dlopen above; the symbol stays usable while others
    // keep the module loaded.
    dlclose(module);
    return symbol;
}

void pinModuleOf(const void* address) noexcept {
    Dl_info where{};
    if (dladdr(address, &where) != 0 && where.dli_fname != nullptr) {
        // Never closed: the reference, and RTLD_NODELETE, keep it.
        dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace platform
}  // namespace calderix
