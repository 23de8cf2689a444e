// The connection driver: one connection from its URL to its teardown, for
// Connect and for the callback API and streams beside it.
#ifndef CALDERIX_SDK_CONNECTION_DRIVER_H
#define CALDERIX_SDK_CONNECTION_DRIVER_H

#include "calderix.h"
#include "sdk/callback_objects.h"
#include "core/log_line.h"
#include "core/delivery.h"

#include <cstdint>

namespace calderix {

struct Connection {
    const char* host;
    const char* user;
    const char* password;
    // Whole frames go to `frames`; when it is null, each map goes to
    // onTemperatureMap and each frame's pixels to onVideoFrame.
    FrameHandler* frames = nullptr;
    TemperatureMapCallback onTemperatureMap = nullptr;
    VideoFrameCallback onVideoFrame = nullptr;
    Log log;
};

// Runs the connection on the calling thread until delivery.shouldStop()
// answers true, as Connect does: 0 then, 1 when the socket library does not
// start or an error ends the connection. Texts and delivery must be valid.
// Nothing leaves but a forced unwind (a cancelled thread).
std::int32_t runConnection(const Connection& connection, Delivery& delivery);

}  // namespace calderix

#endif
