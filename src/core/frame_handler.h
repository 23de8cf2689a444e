// The frame-level seam between the video sink and whoever receives its
// frames: Connect's three host functions, the callback API's frame handler,
// a stream's queue.
#ifndef CALDERIX_CORE_FRAME_HANDLER_H
#define CALDERIX_CORE_FRAME_HANDLER_H

#include "calderix_stream.h"

namespace calderix {

class FrameHandler {
public:
    virtual ~FrameHandler() = default;

    // Each map as soon as it is converted, before the frame's other sensor
    // is read; valid during the call.
    virtual void map(const CalderixMap& map) = 0;
    // The frame's end, once per frame, after its maps: the whole record,
    // with every map it holds still valid. A standard exception thrown here
    // is logged and the connection goes on.
    virtual void frame(const CalderixFrame& frame) = 0;
    // Whether frame() needs every map of the frame at once; otherwise each
    // map is built in the one array every map is built in.
    virtual bool keepsMapsTogether() const noexcept = 0;
};

}  // namespace calderix

#endif
