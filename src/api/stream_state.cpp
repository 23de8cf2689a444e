#include "stream_state.h"

#include "core/wipe.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace calderix {
namespace {

// The bytes of video a frame brings: the buffer's size as the SDK states
// it, none without a buffer.
std::uint64_t videoBytes(const FrameRecord& frame) noexcept {
    return frame.pixels != nullptr ? frame.bufferSize : 0;
}

std::uint64_t mapPixels(const FrameRecord& frame, std::size_t i) noexcept {
    return i < frame.mapCount ? std::uint64_t{frame.maps[i]->width} * frame.maps[i]->height : 0;
}

void describe(const FrameRecord& frame, FrameInfo& info) noexcept {
    std::fill(std::begin(info), std::end(info), 0);
    info[CALDERIX_INFO_NUMBER] = frame.number;
    info[CALDERIX_INFO_CAMERA_TIME_US] = frame.cameraTimeUs;
    info[CALDERIX_INFO_RECORD_TIME] = frame.recordTime;
    info[CALDERIX_INFO_RECEIVED_US] = frame.receivedUs;
    info[CALDERIX_INFO_IMAGE_MODE] = frame.imageMode;
    info[CALDERIX_INFO_BUFFER_SIZE] = static_cast<std::int64_t>(videoBytes(frame));
    info[CALDERIX_INFO_WIDTH] = frame.width;
    info[CALDERIX_INFO_HEIGHT] = frame.height;
    info[CALDERIX_INFO_MAP_COUNT] = frame.mapCount;
    const int fields[2][3] = {{CALDERIX_INFO_MAP0_SENSOR, CALDERIX_INFO_MAP0_WIDTH, CALDERIX_INFO_MAP0_HEIGHT},
                              {CALDERIX_INFO_MAP1_SENSOR, CALDERIX_INFO_MAP1_WIDTH, CALDERIX_INFO_MAP1_HEIGHT}};
    for (std::size_t i = 0; i < 2; ++i) {
        info[fields[i][0]] = i < frame.mapCount ? static_cast<std::int64_t>(frame.maps[i]->sensor) : -1;
        if (i < frame.mapCount) {
            info[fields[i][1]] = frame.maps[i]->width;
            info[fields[i][2]] = frame.maps[i]->height;
        }
    }
    info[CALDERIX_INFO_LEFT] = static_cast<std::int64_t>(frame.left);
    info[CALDERIX_INFO_RIGHT] = static_cast<std::int64_t>(frame.right);
}

bool fits(const ReadBuffers& into, std::uint64_t video, std::uint64_t map0, std::uint64_t map1) noexcept {
    return video <= into.videoCapacity && map0 <= into.mapCapacity[0] && map1 <= into.mapCapacity[1];
}

bool fits(const ReadBuffers& into, const FrameInfo& info) noexcept {
    return fits(into, static_cast<std::uint64_t>(info[CALDERIX_INFO_BUFFER_SIZE]),
                static_cast<std::uint64_t>(info[CALDERIX_INFO_MAP0_WIDTH] * info[CALDERIX_INFO_MAP0_HEIGHT]),
                static_cast<std::uint64_t>(info[CALDERIX_INFO_MAP1_WIDTH] * info[CALDERIX_INFO_MAP1_HEIGHT]));
}

}  // namespace

StreamState::StreamState(const char* hostName, const char* userName, const char* userPassword,
                         std::uint32_t frames, Log::Target log)
    : host(hostName), user(userName), depth(frames), logTarget(log) {
    try {
        password = userPassword;
    } catch (...) {
        wipe(password);
        throw;
    }
}

StreamState::~StreamState() {
    wipe(password);
}

void StreamState::start() {
    thread = std::thread([this] { run(); });
}

void StreamState::run() noexcept {
    Connection connection{host.c_str(), user.c_str(), password.c_str(), this, nullptr, nullptr,
                          Log(logTarget, nullptr, nullptr)};
    const std::int32_t result = runConnection(connection, *this);
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    connectionResult = loginRejected && result == CALDERIX_RUN_OK ? CALDERIX_RUN_AUTHENTICATION_FAILED : result;
    if (connectionResult == CALDERIX_RUN_AUTHENTICATION_FAILED) {
        try {
            error = "Authentication failed";
        } catch (const std::exception&) {
        }
    }
    changed.notify_all();
}

void StreamState::failed(const char* text) noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    try {
        error = text;
    } catch (const std::exception&) {
        error.clear();
    }
}

void StreamState::authenticationFailed() {
    const std::lock_guard<std::mutex> lock(mutex);
    loginRejected = true;
    stopRequested.store(true);
    queueEvent(CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed");
}

void StreamState::connectionAborted() {
    const std::lock_guard<std::mutex> lock(mutex);
    queueEvent(CALDERIX_EVENT_CONNECTION_ABORTED, 0, "Connection aborted");
}

void StreamState::notification(std::int32_t number, const char* text) {
    const std::lock_guard<std::mutex> lock(mutex);
    queueEvent(CALDERIX_EVENT_NOTIFICATION, number, text != nullptr ? text : "");
}

void StreamState::queueEvent(std::int32_t kind, std::int32_t number, const char* text) noexcept {
    // Called with the lock held.
    try {
        StoredEvent event{kind, number, lastFrame, text};
        if (events.size() >= CALDERIX_EVENT_QUEUE_DEPTH) {
            events.pop_front();
        }
        events.push_back(std::move(event));
        changed.notify_all();
    } catch (const std::exception&) {
    }
}

void StreamState::outOfMemory() noexcept {
    stopRequested.store(true);
    const std::lock_guard<std::mutex> lock(mutex);
    memoryRanOut = true;
    changed.notify_all();
}

void StreamState::giveBack(std::unique_ptr<StoredFrame> frame) noexcept {
    // Called with the lock held. A spare that cannot be kept is freed.
    try {
        spare.push_back(std::move(frame));
    } catch (const std::exception&) {
    }
}

void StreamState::frame(const FrameRecord& record) {
    const std::uint64_t bytes = videoBytes(record);
    std::unique_ptr<StoredFrame> slot;
    {
        std::unique_lock<std::mutex> lock(mutex);
        lastFrame = record.number;
        if (waiter != nullptr && waiter->state == Waiter::State::Waiting && queue.empty() &&
            fits(*waiter->into, bytes, mapPixels(record, 0), mapPixels(record, 1))) {
            Waiter* const taker = waiter;
            waiter = nullptr;
            taker->state = Waiter::State::Filling;
            lock.unlock();
            // The read waits for this copy, whatever happens meanwhile, so
            // its buffers are still there.
            if (bytes > 0) {
                std::memcpy(taker->into->video, record.pixels, static_cast<std::size_t>(bytes));
            }
            for (std::size_t i = 0; i < record.mapCount; ++i) {
                if (mapPixels(record, i) > 0) {
                    std::memcpy(taker->into->maps[i], record.maps[i]->temperatures,
                                static_cast<std::size_t>(mapPixels(record, i)) * sizeof(float));
                }
            }
            describe(record, *taker->info);
            lock.lock();
            (*taker->info)[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
            taker->state = Waiter::State::Filled;
            changed.notify_all();
            return;
        }
        if (!spare.empty()) {
            slot = std::move(spare.back());
            spare.pop_back();
        }
    }
    try {
        if (!slot) {
            slot = std::make_unique<StoredFrame>();
        }
        if (bytes > 0) {
            slot->video.assign(record.pixels, record.pixels + bytes);
        } else {
            slot->video.clear();
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (i < record.mapCount) {
                const float* const temperatures = record.maps[i]->temperatures;
                slot->maps[i].assign(temperatures, temperatures + mapPixels(record, i));
            } else {
                slot->maps[i].clear();
            }
        }
        describe(record, slot->info);
        const std::lock_guard<std::mutex> lock(mutex);
        if (queue.size() >= depth) {
            // Let go of the oldest now, and count it now.
            std::unique_ptr<StoredFrame> oldest = std::move(queue.front());
            queue.pop_front();
            ++dropped;
            queue.push_back(std::move(slot));
            giveBack(std::move(oldest));
        } else {
            queue.push_back(std::move(slot));
        }
        changed.notify_all();
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

std::int32_t StreamState::endStatus() const noexcept {
    if (memoryRanOut) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
    return connectionResult == CALDERIX_RUN_AUTHENTICATION_FAILED ? CALDERIX_STREAM_AUTHENTICATION_FAILED
                                                                   : CALDERIX_STREAM_ENDED;
}

std::int32_t StreamState::read(std::int32_t timeoutMs, const ReadBuffers& into, FrameInfo& info) {
    std::fill(std::begin(info), std::end(info), 0);
    std::unique_lock<std::mutex> lock(mutex);
    ++readers;
    Waiter self{&into, &info, Waiter::State::Waiting};
    const auto leave = [this](std::int32_t status) {
        if (--readers == 0) {
            changed.notify_all();
        }
        return status;
    };
    const auto somethingToSay = [this] { return closing || !queue.empty() || ended || memoryRanOut; };
    if (!somethingToSay() && timeoutMs != 0 && waiter == nullptr) {
        waiter = &self;
    }
    const auto ready = [&] {
        return self.state == Waiter::State::Filled || (self.state == Waiter::State::Waiting && somethingToSay());
    };
    if (timeoutMs < 0) {
        changed.wait(lock, ready);
    } else if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready) &&
               self.state == Waiter::State::Filling) {
        // A frame is being copied into the buffers: the read has it.
        changed.wait(lock, ready);
    }
    // Done waiting: from here on no frame may be copied into the buffers
    // behind the read's back.
    if (waiter == &self) {
        waiter = nullptr;
    }
    if (self.state == Waiter::State::Filled) {
        return leave(CALDERIX_STREAM_OK);
    }
    if (closing) {
        return leave(CALDERIX_STREAM_CLOSED);
    }
    if (queue.empty()) {
        return leave(ended || memoryRanOut ? endStatus() : CALDERIX_STREAM_TIMEOUT);
    }
    std::copy(std::begin(queue.front()->info), std::end(queue.front()->info), std::begin(info));
    info[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
    if (!fits(into, info)) {
        return leave(CALDERIX_STREAM_BUFFER_TOO_SMALL);
    }
    // Take the frame out and copy it without the lock, so the camera's
    // thread never waits for the host's copy.
    std::unique_ptr<StoredFrame> taken = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    if (!taken->video.empty()) {
        std::memcpy(into.video, taken->video.data(), taken->video.size());
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!taken->maps[i].empty()) {
            std::memcpy(into.maps[i], taken->maps[i].data(), taken->maps[i].size() * sizeof(float));
        }
    }
    lock.lock();
    giveBack(std::move(taken));
    return leave(CALDERIX_STREAM_OK);
}

std::int32_t StreamState::readEvent(std::int32_t timeoutMs, EventInfo& info, char* text, std::uint32_t capacity) {
    std::unique_lock<std::mutex> lock(mutex);
    ++readers;
    const auto somethingToSay = [this] { return closing || !events.empty() || ended; };
    if (timeoutMs < 0) {
        changed.wait(lock, somethingToSay);
    } else {
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), somethingToSay);
    }
    // Without an event, every field is 0 and the text "".
    StoredEvent taken{0, 0, 0, {}};
    const std::string* said = &taken.text;
    std::int32_t status = CALDERIX_STREAM_OK;
    if (closing) {
        status = CALDERIX_STREAM_CLOSED;
    } else if (!events.empty()) {
        taken = std::move(events.front());
        events.pop_front();
    } else if (!ended) {
        status = CALDERIX_STREAM_TIMEOUT;
    } else if (endTaken) {
        status = CALDERIX_STREAM_ENDED;
    } else {
        endTaken = true;
        taken = StoredEvent{CALDERIX_EVENT_ENDED, connectionResult, lastFrame, {}};
        said = &error;
    }
    info[CALDERIX_EVENT_INFO_KIND] = taken.kind;
    info[CALDERIX_EVENT_INFO_NUMBER] = taken.number;
    info[CALDERIX_EVENT_INFO_FRAME] = taken.frame;
    info[CALDERIX_EVENT_INFO_TEXT_LENGTH] = static_cast<std::int64_t>(said->size());
    if (capacity > 0) {
        const std::size_t count = std::min<std::size_t>(said->size(), capacity - 1);
        std::memcpy(text, said->data(), count);
        text[count] = '\0';
    }
    if (--readers == 0) {
        changed.notify_all();
    }
    return status;
}

void StreamState::close() noexcept {
    stopRequested.store(true);
    {
        std::unique_lock<std::mutex> lock(mutex);
        closing = true;
        changed.notify_all();
        // Reads under way leave before the stream goes.
        changed.wait(lock, [this] { return readers == 0; });
    }
    if (thread.joinable()) {
        thread.join();
    }
}

std::int32_t StreamState::result() {
    const std::lock_guard<std::mutex> lock(mutex);
    return connectionResult;
}

std::string StreamState::errorText() {
    const std::lock_guard<std::mutex> lock(mutex);
    return error;
}

}  // namespace calderix
