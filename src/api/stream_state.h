// One open stream: its connection's thread, the frames it holds for the
// host, and the reads that wait for them.
#ifndef CALDERIX_API_STREAM_STATE_H
#define CALDERIX_API_STREAM_STATE_H

#include "calderix_stream.h"
#include "sdk/connection_driver.h"
#include "core/alarms.h"
#include "core/delivery.h"
#include "core/regions.h"
#include "api/supervision.h"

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
    // An alarm's transition (CALDERIX_EVENT_ALARM): its new state, and the
    // statistic and time stamp of the frame that moved it.
    std::int32_t state = 0;
    std::int64_t cameraTimeUs = 0;
    double value = 0;
};

// One array of a frame buffer: a frame's video or one of its maps. An array
// of a frame's size is the system's pages, not the heap's: a stream makes
// and frees such arrays on its camera's thread as its host falls behind
// and catches up, for months, and a heap would keep what they held,
// strewn among its threads' arenas, so that the host's memory only grows.
// Smaller ones (a thumbnail's, a test's) are the heap's.
template <typename T>
class FrameArray {
public:
    // The size from which an array is pages of its own.
    static constexpr std::uint64_t kPagedBytes = 64 * 1024;

    FrameArray() = default;
    ~FrameArray() { release(); }
    FrameArray(const FrameArray&) = delete;
    FrameArray& operator=(const FrameArray&) = delete;

    T* get() const noexcept { return data_; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    bool paged() const noexcept { return capacity_ * sizeof(T) >= kPagedBytes; }
    // Holds at least `count` elements, keeping none of what it held.
    // Throws std::bad_alloc.
    T* reserve(std::uint64_t count);

private:
    void release() noexcept;

    T* data_ = nullptr;
    std::uint64_t capacity_ = 0;
};

// One frame buffer of a stream's pool: the frame's video, its maps (built
// there by the sink) and its fields. A buffer the host borrows stays where
// it is until the host gives it back.
struct FrameBuffer {
    FrameArray<std::uint8_t> video;
    std::uint64_t videoBytes = 0;  // the video it holds: none without a pixel buffer
    std::array<FrameArray<float>, 2> maps;
    FrameInfo info{};
    std::vector<float> regions;  // the regions' statistics, kRegionFields floats a region
    std::uint64_t counted = 0;  // the bytes the pool counts for it
    std::uint64_t bytes() const noexcept {
        return video.capacity() + (maps[0].capacity() + maps[1].capacity()) * sizeof(float);
    }
};

// A frame the host borrowed: where its parts are, valid until it is given
// back.
struct BorrowedFrame {
    const std::uint8_t* video;  // null without a pixel buffer
    std::array<const float*, 2> maps;  // null without the map
};

class StreamState : public Delivery, public FrameHandler {
public:
    // Which frame a read takes of those the stream holds.
    enum class Take { Oldest, Newest };
    // Frames, counted from the first, come in windows of this many; at a
    // window's end the spare buffers that none of its frames needed are
    // freed.
    static constexpr std::uint32_t kSpareWindow = 32;

    // Copies the texts; throws std::bad_alloc.
    StreamState(const char* host, const char* user, const char* password, std::uint32_t depth,
                Log::Target log = Log::Target::StandardOutput, const SupervisionSettings& supervision = {});
    ~StreamState() override;
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // The connection, on the stream's thread.
    void run() noexcept;
    void start();  // throws std::system_error when no thread can start

    // Waits for a frame and copies it, as calderix_stream_read_frame says
    // (Take::Oldest) or calderix_stream_read (Take::Newest, the older ones
    // counted as dropped). Throws std::bad_alloc.
    std::int32_t read(std::int32_t timeoutMs, const ReadBuffers& into, FrameInfo& info,
                      Take take = Take::Oldest);
    // Waits for the oldest frame and lends its buffer, as
    // calderix_stream_acquire_frame says: `*lent` receives it, to come back
    // through giveBackBorrowed; `info` receives its fields, and is left
    // as it was without a frame. Throws std::bad_alloc.
    std::int32_t borrow(std::int32_t timeoutMs, std::unique_ptr<FrameBuffer>& lent, FrameInfo& info);
    // Takes back a buffer that borrow lent: CALDERIX_STREAM_OK, or
    // CALDERIX_STREAM_CLOSED after close, the buffer then freed.
    std::int32_t giveBackBorrowed(std::unique_ptr<FrameBuffer> buffer) noexcept;
    // The most bytes of frame buffers the stream holds (0: no limit).
    void setMemoryLimit(std::uint64_t bytes) noexcept;
    // The bytes of frame buffers the stream holds, lent ones included.
    std::uint64_t bufferBytes();
    // Waits for an event and takes it, as calderix_stream_read_event says:
    // its fields into `info`, its text into `text` of `capacity` bytes.
    std::int32_t readEvent(std::int32_t timeoutMs, EventInfo& info, char* text, std::uint32_t capacity);
    // The regions every later frame is measured in; the alarm rules go with
    // the regions before. Throws std::bad_alloc.
    void setRegions(std::vector<RegionDefinition> regions);
    // The alarm rules, as calderix_stream_set_alarms takes them, checked
    // against the regions set: a status. Throws std::bad_alloc.
    std::int32_t setAlarms(std::uint32_t count, const std::uint32_t* regions, const std::int32_t* statistics,
                           const std::int32_t* conditions, const double* limits, const double* windows,
                           const double* delays, const double* hysteresis, std::uint32_t* refused);
    // As calderix_stream_acknowledge says.
    std::int32_t acknowledge(std::uint32_t alarm) noexcept;
    // The statistics of the frame last read, as calderix_stream_read_regions says.
    std::int32_t readRegions(float* results, std::uint32_t capacity, std::uint32_t& count);
    // Stops the connection, ends the reads that wait, waits for those that
    // copy and for the thread; frees the frames but those lent.
    void close() noexcept;
    // The same in two halves, so that many streams can be asked to stop
    // before any is waited for.
    void askToClose() noexcept;
    void finishClose() noexcept;
    std::int32_t result();
    std::string errorText();
    // The health fields, as calderix_stream_health says.
    void health(std::int64_t* fields, std::uint32_t count) const noexcept { watch.health(fields, count); }

    // What the connection calls, on the stream's thread.
    bool shouldStop() override { return stopRequested.load() || watch.shouldEnd(); }
    void failed(const char* text) noexcept override;
    void authenticationFailed() override;
    void connectionAborted() override;
    void notification(std::int32_t number, const char* text) override;
    void map(const MapRecord&) override {}
    void frame(const FrameRecord& frame) override;
    bool keepsMapsTogether() const noexcept override { return true; }
    float* mapArray(std::size_t index, std::uint64_t pixels) noexcept override;

private:
    // A read that waits with nothing queued. The camera's thread hands the
    // next frame that fits to the first of them in line, and wakes that
    // one only. Waiters live as long as the stream, so a wake that comes
    // after its read has left touches nothing freed.
    struct Waiter {
        // Filling: the camera's thread writes the frame into the read's own
        // buffers, and the read must not return before it is Filled.
        enum class State { Waiting, Handed, TooSmall, Filling, Filled } state = State::Waiting;
        const ReadBuffers* into = nullptr;  // null: any frame (a borrow)
        FrameInfo* info = nullptr;          // the fields of a frame too large for `into`
        std::unique_ptr<FrameBuffer> frame; // the frame handed over
        Waiter* next = nullptr;             // in line, or among the free
        std::condition_variable wake;
    };

    void outOfMemory() noexcept;
    void outOfMemoryLocked() noexcept;
    // The buffer the coming frame is built in: the full queue's oldest, a
    // spare, one from the heap (within the limit) or, past the limit, the
    // queue's oldest; none when every buffer is lent and the limit is
    // reached. Called on the camera's thread.
    void obtainBuffer() noexcept;
    // Keeps a buffer back from a read as a spare, or frees it when the
    // stream holds more than its depth, what is lent and one to build the
    // next frame in. With the lock.
    void giveBack(std::unique_ptr<FrameBuffer> frame) noexcept;
    void freeBuffer(std::unique_ptr<FrameBuffer> frame) noexcept;
    // Frees the spare given back longest ago. With the lock.
    void freeOldestSpare() noexcept;
    std::int32_t endStatus() const noexcept;
    // Waits in line for the next frame; with the lock. Throws std::bad_alloc.
    std::int32_t waitInLine(std::unique_lock<std::mutex>& lock, std::int32_t timeoutMs, const ReadBuffers* into,
                            FrameInfo& info, std::unique_ptr<FrameBuffer>& taken);
    // Every read in line wakes to see the stream closed or ended; with the lock.
    void wakeEveryWaiter() noexcept;
    // Queues an event behind the others, letting the oldest go when the
    // queue is full; an event there is no memory for is let go.
    void queueEvent(std::int32_t kind, std::int32_t number, const char* text) noexcept;
    // A frame reached the stream; with the lock.
    void arrived(std::uint32_t number) noexcept;
    // Connections one after another, until the stream stops.
    void runSupervised();
    // The frame's transitions, queued as events, when the alarms are of the
    // regions it was measured in; with the lock.
    void followAlarms(const FrameRecord& record, std::uint64_t regionsMeasured) noexcept;
    void queueAlarm(const AlarmTransition& transition) noexcept;
    // The frame last read's statistics are the buffer's now; with the lock.
    void noteRead(const FrameBuffer& frame) noexcept;

    std::string host;
    std::string user;
    std::string password;
    const std::uint32_t depth;
    const Log::Target logTarget;

    std::mutex mutex;
    std::condition_variable changed;  // events, the end, and reads leaving
    std::deque<std::unique_ptr<FrameBuffer>> queue;  // oldest first, at most `depth`
    std::vector<std::unique_ptr<FrameBuffer>> spare; // buffers to build the next frames in
    std::vector<std::unique_ptr<Waiter>> waiters;    // every waiter made, owned
    Waiter* line = nullptr;          // the reads in line, first first
    Waiter* freeWaiters = nullptr;
    std::uint64_t buffers = 0;       // frame buffers made and not freed, lent ones included
    std::uint64_t lent = 0;          // of which the host holds
    std::uint64_t poolBytes = 0;     // their bytes
    std::uint64_t lastFrameBytes = 0;
    std::uint64_t memoryLimit = 0;   // 0: none
    std::unique_ptr<FrameBuffer> building;  // the camera's thread's, for the frame under way
    // The frames of the window under way, and the fewest spares the pool
    // held when one of them took its buffer.
    std::uint32_t windowFrames = 0;
    std::size_t fewestSpares = 0;
    std::uint64_t dropped = 0;
    std::deque<StoredEvent> events;  // oldest first, at most CALDERIX_EVENT_QUEUE_DEPTH; the end not among them
    std::uint32_t lastFrame = 0;     // the number of the last frame that reached the stream
    bool endTaken = false;           // a read has taken the end event
    int readers = 0;
    // A read or borrow in progress, counted while the lock is held, so that
    // a close waits for it; the last to leave tells the close.
    struct Reading {
        explicit Reading(StreamState& stream) noexcept : stream_(stream) { ++stream_.readers; }
        ~Reading() {
            if (--stream_.readers == 0) {
                stream_.changed.notify_all();
            }
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        StreamState& stream_;
    };
    bool closing = false;
    bool ended = false;
    bool memoryRanOut = false;
    bool loginRejected = false;
    std::int32_t connectionResult = -1;
    std::string error;
    std::atomic<bool> stopRequested{false};
    // With the lock: the regions set (null: none), counted so that alarm
    // rules follow only the frames measured in the regions they were set
    // on; the statistics the last read returned.
    std::shared_ptr<RegionSet> regions;
    std::uint64_t regionsSet = 0;
    std::unique_ptr<AlarmSet> alarms;
    std::vector<float> lastRead;
    // The camera's thread's: the frame's statistics, and its transitions.
    std::vector<float> measured;
    std::vector<AlarmTransition> transitions;
    ConnectionWatch watch;
    std::thread thread;
};

}  // namespace calderix

#endif
