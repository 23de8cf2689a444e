// A replacement of the global operator new for test and benchmark programs:
// counts the allocations made on this thread, can make one of them fail, and
// shows a test each block before it is released (by any thread).
// Link counting_new.cpp into the program to use it. On ELF systems the
// replacement also serves the shared libraries the program loads.
#ifndef CALDERIX_TESTS_SUPPORT_COUNTING_NEW_H
#define CALDERIX_TESTS_SUPPORT_COUNTING_NEW_H

#include <cstddef>

namespace calderix {
namespace counting_new {

// From now on count this thread's allocations; when failAt is n > 0, the
// n-th of them throws std::bad_alloc.
void start(long failAt = 0);
// Stops counting and returns how many allocations were counted.
long stop();
// Whether the program's operator new is this one: valgrind puts its own in
// its place, which counts nothing.
bool replaced();
// Until set to null, every block that any thread releases is shown to
// `watcher` (its address and usable size) before it goes back to the heap:
// a secret may go with the last reference to its holder, on whichever
// thread drops it. The watcher is called on those threads at once.
void watchReleases(void (*watcher)(const unsigned char* block, std::size_t size));

}  // namespace counting_new
}  // namespace calderix

#endif
