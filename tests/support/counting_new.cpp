#include "counting_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long failAt = 0;

void* allocate(std::size_t size) {
    if (counting && ++allocations == failAt) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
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

}  // namespace counting_new
}  // namespace calderix

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
