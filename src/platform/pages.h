// Memory taken from the system in whole pages, outside the heap: for
// blocks as large as a frame that come and go while a camera runs for
// months. A heap keeps what such a block held once it is freed, cut up
// among its threads' arenas, so that a process holds more and more of it;
// pages given back here leave the process at once.
#ifndef CALDERIX_PLATFORM_PAGES_H
#define CALDERIX_PLATFORM_PAGES_H

#include <cstddef>

namespace calderix {
namespace platform {

// At least `bytes` (above 0) of fresh, zeroed memory, on a page boundary.
// Throws std::bad_alloc when the system has none to give.
void* allocatePages(std::size_t bytes);

// Gives back a block of allocatePages, with the size it was asked for;
// nothing for null.
void freePages(void* block, std::size_t bytes) noexcept;

}  // namespace platform
}  // namespace calderix

#endif
