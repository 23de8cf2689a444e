// CalderixStream: Connect on a thread of the stream's own, its frames kept in
// one slot that the host polls.
//
// Connect's callbacks carry no context, and the camera client may call them
// on a thread of its own, so each open stream takes one of a fixed set of
// slots, and its three callbacks are functions made for that slot.
#include "calderix_stream.h"

#include "calderix.h"
#include "common/wipe.h"
#include "stream/stream_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using calderix::Frame;
using calderix::wipe;

namespace {

// Kept per thread, so an open that fails on one thread does not change what another thread reads
// back. Each open sets it to OK before anything else.
thread_local std::int32_t openStatus = CALDERIX_STREAM_OK;

// An entry is non-null from the moment open claims it until releaseSlot clears it. The callbacks
// load it from the camera's threads while opens and closes run elsewhere, hence the atomics.
std::array<std::atomic<CalderixStream*>, CALDERIX_STREAM_MAX> slots{};

// The slot number is part of the function's type, so a plain function pointer is enough to find
// the stream: mapAt<2> looks only in slots[2].
template <std::size_t N>
void mapAt(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    if (CalderixStream* const stream = slots[N].load()) {
        stream->onMap(temperatures, width, height);
    }
}

template <std::size_t N>
void videoAt(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    if (CalderixStream* const stream = slots[N].load()) {
        stream->onVideo(pixels, width, height);
    }
}

template <std::size_t N>
bool stopAt() {
    // An empty slot answers true, so a connection without a stream ends instead of running on.
    CalderixStream* const stream = slots[N].load();
    return stream == nullptr || stream->stopRequested.load();
}

struct Callbacks {
    TemperatureMapCallback map;
    VideoFrameCallback video;
    StopRequestedCallback stop;
};

// Expands to one row per slot in index order: for N = 0, 1 the rows are {mapAt<0>, videoAt<0>,
// stopAt<0>} and {mapAt<1>, videoAt<1>, stopAt<1>}. A stream's slot number therefore indexes both
// slots and kCallbacks.
template <std::size_t... N>
constexpr std::array<Callbacks, sizeof...(N)> makeCallbacks(std::index_sequence<N...>) {
    return {{{mapAt<N>, videoAt<N>, stopAt<N>}...}};
}

constexpr std::array<Callbacks, CALDERIX_STREAM_MAX> kCallbacks =
    makeCallbacks(std::make_index_sequence<CALDERIX_STREAM_MAX>());

// Body of the stream's thread. It reads stream->slot without a lock, which works because open
// stores the slot before it starts the thread.
void run(CalderixStream* stream) noexcept {
    const Callbacks& callbacks = kCallbacks[stream->slot];
    const std::int32_t result = Connect(stream->host.c_str(), stream->user.c_str(), stream->password.c_str(),
                                        callbacks.map, callbacks.video, callbacks.stop);
    // The end is published under the mutex, so a read cannot check its condition, miss the change
    // and then sleep through the notification.
    const std::lock_guard<std::mutex> lock(stream->mutex);
    stream->ended = true;
    stream->result = result;
    stream->changed.notify_all();
}

void releaseSlot(CalderixStream* stream) noexcept {
    slots[stream->slot].store(nullptr);
}

}  // namespace

// Makes the next stopAt answer true, so that Connect returns, and wakes waiting reads. The flag is
// not cleared again, but a frame already in the slot can still be read first.
void CalderixStream::fail() noexcept {
    stopRequested.store(true);
    const std::lock_guard<std::mutex> lock(mutex);
    outOfMemory = true;
    changed.notify_all();
}

// Works on `building` without the lock, since only onMap and onVideo touch that frame outside the
// swap; their calls must not overlap.
void CalderixStream::onMap(const float* temperatures, std::uint32_t width, std::uint32_t height) noexcept {
    // A frame has two maps at most; a third means the frame before brought
    // no video (its size was negative), so its maps are let go.
    if (building.mapCount == 2) {
        building.mapCount = 0;
    }
    const std::size_t index = building.mapCount;
    try {
        // A null map becomes an empty one of size 0 x 0 and is still counted, so a map after it
        // keeps its index.
        if (temperatures == nullptr) {
            width = height = 0;
        }
        // One operand is widened first, so the product is computed in std::size_t. The vector
        // reuses its storage when the map fits.
        building.maps[index].assign(temperatures, temperatures + std::size_t{width} * height);
    } catch (const std::exception&) {
        fail();
        return;
    }
    building.mapWidth[index] = width;
    building.mapHeight[index] = height;
    building.mapCount = static_cast<std::uint32_t>(index + 1);
}

// The video part completes a frame: the maps gathered since the previous video are published with
// it.
void CalderixStream::onVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) noexcept {
    // Counted before the copy, so numbers follow what arrived and the host sees a gap where frames
    // were dropped.
    ++framesReceived;
    try {
        if (pixels != nullptr) {
            // Four bytes are read per pixel: 640 x 480 takes 1,228,800 bytes from `pixels`.
            building.video.assign(pixels, pixels + std::size_t{width} * height * 4);
        } else {
            building.video.clear();
            width = height = 0;
        }
    } catch (const std::exception&) {
        fail();
        return;
    }
    building.videoWidth = width;
    building.videoHeight = height;
    building.number = framesReceived;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // The frame in the slot was never read and is about to be replaced. If frames 5, 6 and 7
        // arrive between two reads, the host gets 7 and the count rises by 2.
        if (newestUnread) {
            ++dropped;
        }
        // Swapping exchanges the vectors' storage without copying pixels, so the lock is held
        // briefly.
        std::swap(newest, building);
        newestUnread = true;
        changed.notify_all();
    }
    // Start the next frame in the buffers the slot gave back.
    building.mapCount = 0;
}

extern "C" {

CalderixStream* calderix_stream_open(const char* host, const char* user, const char* password) {
    openStatus = CALDERIX_STREAM_OK;
    if (host == nullptr || user == nullptr || password == nullptr) {
        openStatus = CALDERIX_STREAM_INVALID_ARGUMENT;
        return nullptr;
    }
    CalderixStream* stream = nullptr;
    try {
        stream = new CalderixStream;
        stream->host = host;
        stream->user = user;
        stream->password = password;
    } catch (const std::bad_alloc&) {
        // Null here means the allocation of the stream itself failed; otherwise a text copy
        // failed, and the password may already be filled in.
        if (stream != nullptr) {
            wipe(stream->password);
        }
        delete stream;
        openStatus = CALDERIX_STREAM_NO_MEMORY;
        return nullptr;
    }

    bool placed = false;
    for (std::size_t slot = 0; slot < slots.size() && !placed; ++slot) {
        // Declared anew for each slot, because a failed exchange overwrites it with the stream
        // found there.
        CalderixStream* empty = nullptr;
        if (slots[slot].compare_exchange_strong(empty, stream)) {
            stream->slot = slot;
            placed = true;
        }
    }
    if (!placed) {
        wipe(stream->password);
        delete stream;
        openStatus = CALDERIX_STREAM_TOO_MANY;
        return nullptr;
    }

    try {
        // The slot must be claimed by now: Connect may call back at once, and stopAt would answer
        // true for an empty slot.
        stream->thread = std::thread(run, stream);
    } catch (const std::exception&) {
        releaseSlot(stream);
        wipe(stream->password);
        delete stream;
        openStatus = CALDERIX_STREAM_NO_THREAD;
        return nullptr;
    }
    return stream;
}

int32_t calderix_stream_open_status(void) {
    return openStatus;
}

int32_t calderix_stream_read(CalderixStream* stream, int32_t timeoutMs, uint8_t* video, uint32_t videoCapacity,
                             uint32_t* videoWidth, uint32_t* videoHeight, float* map0, uint32_t map0Capacity,
                             uint32_t* map0Width, uint32_t* map0Height, float* map1, uint32_t map1Capacity,
                             uint32_t* map1Width, uint32_t* map1Height, uint32_t* mapCount,
                             uint32_t* frameNumber, uint32_t* dropped) {
    // A null buffer is accepted with capacity 0, which lets the host ask for the sizes alone.
    if (stream == nullptr || videoWidth == nullptr || videoHeight == nullptr || map0Width == nullptr ||
        map0Height == nullptr || map1Width == nullptr || map1Height == nullptr || mapCount == nullptr ||
        frameNumber == nullptr || dropped == nullptr || (video == nullptr && videoCapacity > 0) ||
        (map0 == nullptr && map0Capacity > 0) || (map1 == nullptr && map1Capacity > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    *videoWidth = *videoHeight = *map0Width = *map0Height = *map1Width = *map1Height = 0;
    *mapCount = *frameNumber = 0;

    std::unique_lock<std::mutex> lock(stream->mutex);
    ++stream->readers;
    const auto ready = [stream] {
        return stream->closing || stream->newestUnread || stream->ended || stream->outOfMemory;
    };
    // A negative timeout waits without limit; 0 only looks at the current state.
    if (timeoutMs < 0) {
        stream->changed.wait(lock, ready);
    } else {
        stream->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // Called with the lock held; the count includes frames dropped while
    // the read waited.
    const auto leave = [stream, dropped](std::int32_t status) {
        *dropped = stream->dropped;
        if (--stream->readers == 0) {
            stream->changed.notify_all();
        }
        return status;
    };
    if (stream->closing) {
        return leave(CALDERIX_STREAM_CLOSED);
    }
    // An unread frame comes before the end or a memory failure, so the last frame is still
    // delivered.
    if (!stream->newestUnread) {
        return leave(stream->outOfMemory ? CALDERIX_STREAM_NO_MEMORY
                     : stream->ended     ? CALDERIX_STREAM_ENDED
                                         : CALDERIX_STREAM_TIMEOUT);
    }

    const Frame& frame = stream->newest;
    *videoWidth = frame.videoWidth;
    *videoHeight = frame.videoHeight;
    *mapCount = frame.mapCount;
    *frameNumber = frame.number;
    uint32_t* const widths[] = {map0Width, map1Width};
    uint32_t* const heights[] = {map0Height, map1Height};
    for (std::uint32_t i = 0; i < frame.mapCount; ++i) {
        *widths[i] = frame.mapWidth[i];
        *heights[i] = frame.mapHeight[i];
    }
    // Capacities count bytes for video and floats for maps. Only maps below mapCount are checked,
    // as the others may hold data from an older frame. On failure the frame stays unread for
    // another try, but a newer one of another size may replace it meanwhile.
    const bool fits = frame.video.size() <= videoCapacity &&
                      (frame.mapCount < 1 || frame.maps[0].size() <= map0Capacity) &&
                      (frame.mapCount < 2 || frame.maps[1].size() <= map1Capacity);
    if (!fits) {
        return leave(CALDERIX_STREAM_BUFFER_TOO_SMALL);
    }
    // Take the frame out of the slot and copy it without the lock, so the
    // camera's thread never waits for the host's copy.
    std::swap(stream->reading, stream->newest);
    stream->newestUnread = false;
    lock.unlock();
    const Frame& taken = stream->reading;
    // An empty part is skipped because the host's pointer may then be null, which memcpy does not
    // allow.
    if (!taken.video.empty()) {
        std::memcpy(video, taken.video.data(), taken.video.size());
    }
    float* const maps[] = {map0, map1};
    for (std::uint32_t i = 0; i < taken.mapCount; ++i) {
        if (!taken.maps[i].empty()) {
            std::memcpy(maps[i], taken.maps[i].data(), taken.maps[i].size() * sizeof(float));
        }
    }
    lock.lock();
    return leave(CALDERIX_STREAM_OK);
}

int32_t calderix_stream_result(CalderixStream* stream, int32_t* result) {
    if (stream == nullptr || result == nullptr) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    const std::lock_guard<std::mutex> lock(stream->mutex);
    *result = stream->result;
    return CALDERIX_STREAM_OK;
}

// Stops the connection, sends waiting reads away, then frees the stream. No other call may use the
// stream once this one can free it.
void calderix_stream_close(CalderixStream* stream) {
    if (stream == nullptr) {
        return;
    }
    stream->stopRequested.store(true);
    {
        std::unique_lock<std::mutex> lock(stream->mutex);
        stream->closing = true;
        stream->changed.notify_all();
        // Reads under way leave before the stream goes.
        stream->changed.wait(lock, [stream] { return stream->readers == 0; });
    }
    // Joined after the mutex is released, because run takes it to record the end; holding it here
    // would deadlock.
    if (stream->thread.joinable()) {
        stream->thread.join();
    }
    // Only after the join, so a new stream cannot take the slot while Connect still runs with its
    // callbacks.
    releaseSlot(stream);
    wipe(stream->password);
    delete stream;
}

// The texts are string literals: valid for the program's life and not to be freed.
const char* calderix_stream_status_text(int32_t status) {
    switch (status) {
    case CALDERIX_STREAM_OK: return "a frame was read";
    case CALDERIX_STREAM_TIMEOUT: return "no new frame came in the time given";
    case CALDERIX_STREAM_BUFFER_TOO_SMALL: return "a buffer is too small for the frame; the sizes say what it needs";
    case CALDERIX_STREAM_ENDED: return "the connection has ended";
    case CALDERIX_STREAM_CLOSED: return "the stream was closed";
    case CALDERIX_STREAM_INVALID_ARGUMENT: return "an argument is null or invalid";
    case CALDERIX_STREAM_NO_MEMORY: return "memory ran out";
    case CALDERIX_STREAM_NO_THREAD: return "the stream's thread could not be started";
    case CALDERIX_STREAM_TOO_MANY: return "too many streams are open";
    default: return "unknown status";
    }
}

}  // extern "C"
