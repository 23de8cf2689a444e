/*
 * Provides the Winsock start-up and clean-up calls on POSIX without touching a socket: they count
 * their calls, can be told to fail one start-up, and can run a hook on clean-up. All of this state
 * is thread-local, so a thread sees only its own counts and settings.
 */
#include "socket_posix.h"

#include <cstring>

namespace {
thread_local int pendingFailure = 0;
thread_local int startups = 0;
thread_local int cleanups = 0;
thread_local void (*cleanupHook)() = nullptr;
}  // namespace

extern "C" int WSAStartup(WORD versionRequested, WSADATA* data) {
    ++startups;
    if (pendingFailure != 0) {
        const int code = pendingFailure;
        // Cleared before returning, so one set failure spoils one start-up.
        pendingFailure = 0;
        return code;
    }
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
    ++cleanups;
    if (cleanupHook != nullptr) {
        cleanupHook();
    }
    return 0;
}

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
