/*
 * Answers the start-up and clean-up calls without touching a socket. With the test seam compiled
 * in, both calls also count themselves, and the seam's functions set a failure or a hook for them
 * to use; this state is per thread, so tests on different threads do not disturb each other.
 */
#include "socket_posix.h"

#include <cstring>

#if defined(CALDERIX_SOCKETS_TEST_SEAM)
namespace {
thread_local int pendingFailure = 0;
thread_local int startups = 0;
thread_local int cleanups = 0;
thread_local void (*cleanupHook)() = nullptr;
}  // namespace
#endif

extern "C" int WSAStartup(WORD versionRequested, WSADATA* data) {
#if defined(CALDERIX_SOCKETS_TEST_SEAM)
    // Counted before the failure check, so failed start-ups count too.
    ++startups;
    if (pendingFailure != 0) {
        const int code = pendingFailure;
        // Cleared so that the failure happens once: after failNextStartup(7), one call returns 7
        // and the next 0.
        pendingFailure = 0;
        return code;
    }
#endif
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = versionRequested;
        data->wHighVersion = versionRequested;
        std::strcpy(data->szDescription, "POSIX sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

extern "C" int WSACleanup(void) {
#if defined(CALDERIX_SOCKETS_TEST_SEAM)
    ++cleanups;
    if (cleanupHook != nullptr) {
        cleanupHook();
    }
#endif
    return 0;
}

#if defined(CALDERIX_SOCKETS_TEST_SEAM)
namespace calderix {
namespace sockets_stub {

void failNextStartup(int code) {
    pendingFailure = code;
}

int startupCount() {
    return startups;
}

int cleanupCount() {
    return cleanups;
}

void onCleanup(void (*hook)()) {
    cleanupHook = hook;
}

}  // namespace sockets_stub
}  // namespace calderix
#endif
