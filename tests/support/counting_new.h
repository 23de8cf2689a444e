// A replacement of the global operator new for test and benchmark programs:
// counts the allocations made on this thread, and can make one of them fail.
// Link counting_new.cpp into the program to use it. On ELF systems the
// replacement also serves the shared libraries the program loads.
#ifndef CALDERIX_TESTS_SUPPORT_COUNTING_NEW_H
#define CALDERIX_TESTS_SUPPORT_COUNTING_NEW_H

namespace calderix {
namespace counting_new {

// From now on count this thread's allocations; when failAt is n > 0, the
// n-th of them throws std::bad_alloc.
void start(long failAt = 0);
// Stops counting and returns how many allocations were counted.
long stop();

}  // namespace counting_new
}  // namespace calderix

#endif
