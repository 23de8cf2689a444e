#include "counting_new.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long failAt = 0;
std::atomic<void (*)(const unsigned char*, std::size_t)> releaseWatcher{nullptr};

constexpr std::size_t kFilledUpTo = 64 * 1024;

void* allocate(std::size_t size) {
    if (counting && ++allocations == failAt) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        // What the heap's earlier blocks held (a secret freed elsewhere, by
        // code the watch does not see) must not show through a block's
        // unwritten part, where a release watcher would find it. Small
        // blocks only, where strings live: a frame's buffers are left as
        // they come, for the benchmarks' sake.
        if (size <= kFilledUpTo) {
            std::memset(p, 0xcd, size == 0 ? 1 : size);
        }
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    const auto watcher = releaseWatcher.load();
    if (p != nullptr && watcher != nullptr) {
#if defined(_WIN32)
        const std::size_t size = _msize(p);
#else
        const std::size_t size = malloc_usable_size(p);
#endif
        watcher(static_cast<const unsigned char*>(p), size);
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

bool replaced() {
    start();
    ::operator delete(::operator new(16));
    return stop() > 0;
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
