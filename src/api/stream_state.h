// One open stream: its connection's thread, the frames it holds for the
// host, and the reads that wait for them.
#ifndef CALDERIX_API_STREAM_STATE_H
#define CALDERIX_API_STREAM_STATE_H

#include "calderix_stream.h"
#include "sdk/connection_driver.h"
#include "core/delivery.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calderix {

using FrameInfo = std::int64_t[CALDERIX_INFO_COUNT];
using EventInfo = std::int64_t[CALDERIX_EVENT_INFO_COUNT];

// Where one read copies a frame to: the host's buffers and their
// capacities (bytes of video, floats of each map).
struct ReadBuffers {
    std::uint8_t* video;
    std::uint32_t videoCapacity;
    std::array<float*, 2> maps;
    std::array<std::uint32_t, 2> mapCapacity;
};

// An event as the stream holds it until a read takes it.
struct StoredEvent {
    std::int32_t kind;
    std::int32_t number;
    std::uint32_t frame;  // the number of the frame before it, 0 before the first
    std::string text;
};

// A frame as the stream holds it until a read takes it.
struct StoredFrame {
    std::vector<std::uint8_t> video;
    std::array<std::vector<float>, 2> maps;
    FrameInfo info{};
};

class StreamState : public Delivery, public FrameHandler {
public:
    // Copies the texts; throws std::bad_alloc.
    StreamState(const char* host, const char* user, const char* password, std::uint32_t depth,
                Log::Target log = Log::Target::StandardOutput);
    ~StreamState() override;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // The connection, on the stream's thread.
    void run() noexcept;
    void start();  // throws std::system_error when no thread can start

    // Waits for a frame and copies it, as calderix_stream_read_frame says.
    std::int32_t read(std::int32_t timeoutMs, const ReadBuffers& into, FrameInfo& info);
    // Waits for an event and takes it, as calderix_stream_read_event says:
    // its fields into `info`, its text into `text` of `capacity` bytes.
    std::int32_t readEvent(std::int32_t timeoutMs, EventInfo& info, char* text, std::uint32_t capacity);
    // Stops the connection, ends the reads that wait, waits for those that
    // copy and for the thread.
    void close() noexcept;
    std::int32_t result();
    std::string errorText();

    // What the connection calls, on the stream's thread.
    bool shouldStop() override { return stopRequested.load(); }
    void failed(const char* text) noexcept override;
    void authenticationFailed() override;
    void connectionAborted() override;
    void notification(std::int32_t number, const char* text) override;
    void map(const MapRecord&) override {}
    void frame(const FrameRecord& frame) override;
    bool keepsMapsTogether() const noexcept override { return true; }

private:
    // A read that waits with nothing queued: the next frame that fits its
    // buffers is copied straight into them, on the camera's thread.
    struct Waiter {
        const ReadBuffers* into;
        FrameInfo* info;
        enum class State { Waiting, Filling, Filled } state;
    };

    void outOfMemory() noexcept;
    void giveBack(std::unique_ptr<StoredFrame> frame) noexcept;
    std::int32_t endStatus() const noexcept;
    // Queues an event behind the others, letting the oldest go when the
    // queue is full; an event there is no memory for is let go.
    void queueEvent(std::int32_t kind, std::int32_t number, const char* text) noexcept;

    std::string host;
    std::string user;
    std::string password;
    const std::uint32_t depth;
    const Log::Target logTarget;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<StoredFrame>> queue;  // oldest first, at most `depth`
    std::vector<std::unique_ptr<StoredFrame>> spare; // buffers to build the next frames in
    Waiter* waiter = nullptr;
    std::uint64_t dropped = 0;
    std::deque<StoredEvent> events;  // oldest first, at most CALDERIX_EVENT_QUEUE_DEPTH; the end not among them
    std::uint32_t lastFrame = 0;     // the number of the last frame that reached the stream
    bool endTaken = false;           // a read has taken the end event
    int readers = 0;
    bool closing = false;
    bool ended = false;
    bool memoryRanOut = false;
    bool loginRejected = false;
    std::int32_t connectionResult = -1;
    std::string error;
    std::atomic<bool> stopRequested{false};
    std::thread thread;
};

}  // namespace calderix

#endif
