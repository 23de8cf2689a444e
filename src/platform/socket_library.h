// The platform's socket library: Windows Sockets on Windows, our stand-in on
// POSIX systems (socket_posix.h).
#ifndef CALDERIX_PLATFORM_SOCKET_LIBRARY_H
#define CALDERIX_PLATFORM_SOCKET_LIBRARY_H

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include "socket_posix.h"
#endif

#endif
