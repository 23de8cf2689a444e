// The one seam between the code that drives the camera SDK and the entry
// points that serve hosts: a frame record of the core's own, the
// connection's events, its failure and the stop question. It knows neither
// the SDK's classes nor the public structs; each entry point turns what
// arrives here into its own public form (Connect's three functions,
// CalderixFrame, the polling API's info array and event queue).
#ifndef CALDERIX_CORE_DELIVERY_H
#define CALDERIX_CORE_DELIVERY_H

#include <cstddef>
#include <cstdint>

namespace calderix {

// Which sensor a map is from. The values are the public header's, which a
// compile-time check in the entry points holds them to.
enum class Sensor : std::int32_t { Right = 0, Left = 1 };

// What a frame says of one of its sensors.
enum class SensorState : std::int32_t { Absent = 0, Map = 1, NoRadiometry = 2 };

// One temperature map: width * height floats, row after row.
struct MapRecord {
    Sensor sensor = Sensor::Left;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const float* temperatures = nullptr;
};

// One video frame and everything the SDK said of it; valid, with its maps
// and pixels, during the call that hands it over.
struct FrameRecord {
    std::uint32_t number = 0;         // the connection's count, 1 for its first frame
    std::int64_t cameraTimeUs = 0;    // the camera's time stamp: seconds * 1000000 + microseconds
    std::int32_t recordTime = 0;      // the first field of the frame's record time
    std::int64_t receivedUs = 0;      // arrival, microseconds since 1970 UTC
    std::int32_t imageMode = 0;       // as the SDK states it
    std::uint64_t bufferSize = 0;     // the pixel buffer's size as the SDK states it
    std::uint32_t width = 0;          // 0 x 0 for a negative size
    std::uint32_t height = 0;
    const std::uint8_t* pixels = nullptr;  // null when the SDK gives no buffer
    std::uint32_t mapCount = 0;       // 0 to 2
    const MapRecord* maps[2] = {nullptr, nullptr};  // left sensor before right
    SensorState left = SensorState::Absent;
    SensorState right = SensorState::Absent;
};

// Where the video sink hands its frames.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;

    // Each map as soon as it is converted, before the frame's other sensor
    // is read; valid during the call.
    virtual void map(const MapRecord& map) = 0;
    // The frame's end, once per frame, after its maps: the whole record,
    // with every map it holds still valid. A standard exception thrown here
    // is logged and the connection goes on.
    virtual void frame(const FrameRecord& frame) = 0;
    // Whether frame() needs every map of the frame at once; otherwise each
    // map is built in the one array every map is built in.
    virtual bool keepsMapsTogether() const noexcept = 0;
    // Where to build the frame's map number `index` (0 for its first, 1 for
    // its second) of `pixels` floats, asked before each map is built: an
    // array of the handler's own that stays valid through frame(), which
    // then needs no copy of it; or null (the default), and the sink builds
    // the map in its own array. A handler that can offer none (memory ran
    // out) answers null.
    virtual float* mapArray(std::size_t index, std::uint64_t pixels) noexcept {
        static_cast<void>(index);
        static_cast<void>(pixels);
        return nullptr;
    }
};

// What the camera client tells the callback objects, for a host that wants
// it in code rather than in the log. Called on the client's threads.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    virtual void authenticationFailed() = 0;
    virtual void connectionAborted() = 0;
    virtual void notification(std::int32_t number, const char* text) = 0;
};

// What one connection hands to the entry point that runs it beside its
// frames, which go to a FrameHandler of the entry point's (or, for Connect,
// straight to the host's two functions through the sink's setCallbacks).
class Delivery : public ConnectionEvents {
public:
    // Asked after every pass of the loop, on the thread that runs it.
    virtual bool shouldStop() = 0;
    // The text of the error that ends the connection, before the driver
    // returns 1; valid during the call.
    virtual void failed(const char* text) noexcept = 0;
};

}  // namespace calderix

#endif
