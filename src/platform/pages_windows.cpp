#include "platform/pages.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>

namespace calderix {
namespace platform {

void* allocatePages(std::size_t bytes) {
    void* const block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void freePages(void* block, std::size_t) noexcept {
    if (block != nullptr) {
        // The whole reservation goes, whatever its size.
        VirtualFree(block, 0, MEM_RELEASE);
    }
}

}  // namespace platform
}  // namespace calderix
