// A stand-in for the two Windows Sockets calls Calderix makes, for POSIX
// systems, where sockets need no start-up. It lives in its own small shared
// library, as ws2_32 does on Windows. The build tree's copy also keeps
// per-thread counts and a failure seam for tests (CALDERIX_SOCKETS_TEST_SEAM);
// the installed copy has neither.
#ifndef CALDERIX_PLATFORM_SOCKET_POSIX_H
#define CALDERIX_PLATFORM_SOCKET_POSIX_H

#if defined(__GNUC__)
#  define CALDERIX_SOCKETS_API __attribute__((visibility("default")))
#else
#  define CALDERIX_SOCKETS_API
#endif

typedef unsigned short WORD;

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
} WSADATA;

extern "C" {
// Grants the version asked for and returns 0 (unless a test asked this
// thread to fail: then returns that code).
CALDERIX_SOCKETS_API int WSAStartup(WORD versionRequested, WSADATA* data);
CALDERIX_SOCKETS_API int WSACleanup(void);
}

#if defined(CALDERIX_SOCKETS_TEST_SEAM)
namespace calderix {
namespace sockets_stub {

// The next WSAStartup on this thread returns `code` (non-zero) once.
CALDERIX_SOCKETS_API void failNextStartup(int code);
// Calls made on this thread so far.
CALDERIX_SOCKETS_API int startupCount();
CALDERIX_SOCKETS_API int cleanupCount();
// Called by each WSACleanup on this thread, until set to null; lets a test
// see where the clean-up falls among the other effects of a connection.
CALDERIX_SOCKETS_API void onCleanup(void (*hook)());

}  // namespace sockets_stub
}  // namespace calderix
#endif

#endif
