/*
 * Finds the module that holds an address and works on its mapped image. moduleOf does the lookup
 * for all three functions, and its flags decide whether the module's reference count is left alone
 * or the module is pinned. publishedStateOf then walks the PE headers to the section table and
 * returns the start of the section with the published name.
 */
#include "platform/module.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>

namespace calderix {
namespace platform {
namespace {

HMODULE moduleOf(const void* address, DWORD flags) noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags, static_cast<LPCSTR>(address), &module)) {
        return nullptr;
    }
    return module;
}

}  // namespace

void* publishedStateOf(const void* address) noexcept {
    HMODULE const module = moduleOf(address, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (module == nullptr) {
        return nullptr;
    }
    // A module handle is the address where the image is mapped, so header offsets and section
    // addresses are added to it.
    auto* const base = reinterpret_cast<unsigned char*>(module);
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) {
        return nullptr;
    }
    // The section table follows the optional header.
    const auto* section = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        reinterpret_cast<const unsigned char*>(&nt->OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // A section name of full length has no terminating NUL; the extra zero byte supplies it
        // for strcmp.
        char name[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
        std::memcpy(name, section->Name, IMAGE_SIZEOF_SHORT_NAME);
        if (std::strcmp(name, CALDERIX_PUBLISHED_SECTION) == 0) {
            // The object is taken to start the section, which relies on one published object per
            // module.
            return base + section->VirtualAddress;
        }
    }
    return nullptr;
}

void* exportOfModuleOf(const void* address, const char* name) noexcept {
    HMODULE const module = moduleOf(address, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

void pinModuleOf(const void* address) noexcept {
    moduleOf(address, GET_MODULE_HANDLE_EX_FLAG_PIN);
}

}  // namespace platform
}  // namespace calderix
