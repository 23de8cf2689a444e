#include "counting_new.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long failAt = 0;
thread_local void (*releaseWatcher)(const unsigned char*, std::size_t) = nullptr;

void* allocate(std::size_t size) {
    if (counting && ++allocations == failAt) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (p != nullptr && releaseWatcher != nullptr) {
#if defined(_WIN32)
        const std::size_t size = _msize(p);
#else
        const std::size_t size = malloc_usable_size(p);
#endif
        releaseWatcher(static_cast<const unsigned char*>(p), size);
    }
    std::free(p);
}

}  // namespace

namespace calderix {
namespace counting_new {

void start(long fail) {
    allocations = 0;
    failAt = fail;
    counting = true;
}

long stop() {
    counting = false;
    return allocations;
}

void watchReleases(void (*watcher)(const unsigned char*, std::size_t)) {
    releaseWatcher = watcher;
}

}  // namespace counting_new
}  // namespace calderix

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
// The non-throwing forms count and fail as the others do, and take their
// blocks from the same place, so that every form of delete can release them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
