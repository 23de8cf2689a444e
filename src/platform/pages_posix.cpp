#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#  define CALDERIX_PAGES_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define CALDERIX_PAGES_ASAN 1
#  endif
#endif
#if defined(CALDERIX_PAGES_ASAN)
#  include <sanitizer/asan_interface.h>
#endif

namespace calderix {
namespace platform {
namespace {

#if defined(CALDERIX_PAGES_ASAN)
// The last page's part past the block: AddressSanitizer sees a write there
// as the overflow it is, as it would past a block of the heap.
void markSlack(void* block, std::size_t bytes, bool usable) noexcept {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t slack = (page - bytes % page) % page;
    char* const past = static_cast<char*>(block) + bytes;
    if (usable) {
        ASAN_UNPOISON_MEMORY_REGION(past, slack);
    } else {
        ASAN_POISON_MEMORY_REGION(past, slack);
    }
}
#else
void markSlack(void*, std::size_t, bool) noexcept {}
#endif

}  // namespace

void* allocatePages(std::size_t bytes) {
    void* const block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    markSlack(block, bytes, false);
    return block;
}

void freePages(void* block, std::size_t bytes) noexcept {
    if (block != nullptr) {
        // (Pages mapped there later start usable.)
        markSlack(block, bytes, true);
        munmap(block, bytes);
    }
}

}  // namespace platform
}  // namespace calderix
