#include "stream_state.h"

#include "api/measurements.h"
#include "core/wipe.h"
#include "platform/pages.h"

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
    info[CALDERIX_INFO_BUFFER_SIZE] = static_cast<std::int64_t>(frame.bufferSize);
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

bool fits(const ReadBuffers& into, const FrameBuffer& frame) noexcept {
    const FrameInfo& info = frame.info;
    return fits(into, frame.videoBytes,
                static_cast<std::uint64_t>(info[CALDERIX_INFO_MAP0_WIDTH] * info[CALDERIX_INFO_MAP0_HEIGHT]),
                static_cast<std::uint64_t>(info[CALDERIX_INFO_MAP1_WIDTH] * info[CALDERIX_INFO_MAP1_HEIGHT]));
}

std::uint64_t mapPixels(const FrameBuffer& frame, std::size_t i) noexcept {
    const int fields[2][2] = {{CALDERIX_INFO_MAP0_WIDTH, CALDERIX_INFO_MAP0_HEIGHT},
                              {CALDERIX_INFO_MAP1_WIDTH, CALDERIX_INFO_MAP1_HEIGHT}};
    return static_cast<std::uint64_t>(frame.info[fields[i][0]] * frame.info[fields[i][1]]);
}

}  // namespace

template <typename T>
T* FrameArray<T>::reserve(std::uint64_t count) {
    if (data_ == nullptr || count > capacity_) {
        if (count > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        release();
        const auto bytes = static_cast<std::size_t>(count * sizeof(T));
        data_ = bytes >= kPagedBytes ? static_cast<T*>(platform::allocatePages(bytes))
                                     : new T[static_cast<std::size_t>(count)];
        capacity_ = count;
    }
    return data_;
}

template <typename T>
void FrameArray<T>::release() noexcept {
    if (paged()) {
        platform::freePages(data_, static_cast<std::size_t>(capacity_ * sizeof(T)));
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
}

template class FrameArray<std::uint8_t>;
template class FrameArray<float>;

StreamState::StreamState(const char* hostName, const char* userName, const char* userPassword,
                         std::uint32_t frames, Log::Target log, const SupervisionSettings& supervision)
    : host(hostName), user(userName), depth(frames), logTarget(log), watch(supervision, supervisionClock()) {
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

void StreamState::runSupervised() {
    const Connection connection{host.c_str(), user.c_str(), password.c_str(), this, nullptr, nullptr,
                                Log(logTarget, nullptr, nullptr)};
    supervise(
        watch,
        [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // An event's frame count is of its own connection's frames.
                lastFrame = 0;
                if (alarms) {
                    alarms->connectionBegins();
                }
            }
            runConnection(connection, *this);
        },
        [this] { return stopRequested.load(); },
        [this](std::int32_t kind, std::int32_t number, const char* text) {
            const std::lock_guard<std::mutex> lock(mutex);
            queueEvent(kind, number, text);
        });
}

void StreamState::run() noexcept {
    std::int32_t result = CALDERIX_RUN_OK;
    if (watch.settings().on) {
        try {
            runSupervised();
        } catch (const std::bad_alloc&) {
            outOfMemory();
        }
    } else {
        watch.begin(1);
        Connection connection{host.c_str(), user.c_str(), password.c_str(), this, nullptr, nullptr,
                              Log(logTarget, nullptr, nullptr)};
        result = runConnection(connection, *this);
    }
    const std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    connectionResult = loginRejected && result == CALDERIX_RUN_OK ? CALDERIX_RUN_AUTHENTICATION_FAILED : result;
    if (connectionResult == CALDERIX_RUN_AUTHENTICATION_FAILED) {
        try {
            error = "Authentication failed";
        } catch (const std::exception&) {
        }
    }
    wakeEveryWaiter();
    changed.notify_all();
}

void StreamState::failed(const char* text) noexcept {
    if (watch.settings().on) {
        // The reason of this connection's end, not the stream's.
        watch.failed(text);
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    try {
        error = text;
    } catch (const std::exception&) {
        error.clear();
    }
}

void StreamState::authenticationFailed() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (watch.settings().on && watch.settings().retryLogin) {
        watch.loginRejected();
    } else {
        loginRejected = true;
        stopRequested.store(true);
    }
    queueEvent(CALDERIX_EVENT_AUTHENTICATION_FAILED, 0, "Authentication failed");
}

void StreamState::connectionAborted() {
    const std::lock_guard<std::mutex> lock(mutex);
    watch.aborted();
    queueEvent(CALDERIX_EVENT_CONNECTION_ABORTED, 0, "Connection aborted");
}

void StreamState::notification(std::int32_t number, const char* text) {
    const std::lock_guard<std::mutex> lock(mutex);
    queueEvent(CALDERIX_EVENT_NOTIFICATION, number, text != nullptr ? text : "");
}

void StreamState::queueEvent(std::int32_t kind, std::int32_t number, const char* text) noexcept {
    // Called with the lock held.
    try {
        StoredEvent event{kind, number, lastFrame, text, 0, 0, 0.0};
        if (events.size() >= CALDERIX_EVENT_QUEUE_DEPTH) {
            events.pop_front();
        }
        events.push_back(std::move(event));
        changed.notify_all();
    } catch (const std::exception&) {
    }
}

void StreamState::queueAlarm(const AlarmTransition& transition) noexcept {
    // Called with the lock held.
    try {
        StoredEvent event{CALDERIX_EVENT_ALARM, static_cast<std::int32_t>(transition.alarm), lastFrame,
                          alarmStateName(transition.state), static_cast<std::int32_t>(transition.state),
                          transition.cameraTimeUs, transition.value};
        if (events.size() >= CALDERIX_EVENT_QUEUE_DEPTH) {
            events.pop_front();
        }
        events.push_back(std::move(event));
        changed.notify_all();
    } catch (const std::exception&) {
    }
}

void StreamState::followAlarms(const FrameRecord& record, std::uint64_t regionsMeasured) noexcept {
    // Called with the lock held, after the frame arrived.
    if (!alarms || !regions || regionsMeasured != regionsSet) {
        return;
    }
    try {
        transitions.clear();
        alarms->evaluate(measured.data(), regions->size(), record.cameraTimeUs, record.number, transitions);
    } catch (const std::bad_alloc&) {
        outOfMemoryLocked();
    }
    for (const AlarmTransition& transition : transitions) {
        queueAlarm(transition);
    }
}

void StreamState::noteRead(const FrameBuffer& frame) noexcept {
    // Called with the lock held. Room for it was made when the regions were set.
    try {
        lastRead.assign(frame.regions.begin(), frame.regions.end());
    } catch (const std::bad_alloc&) {
        lastRead.clear();
    }
}

void StreamState::setRegions(std::vector<RegionDefinition> definitions) {
    std::shared_ptr<RegionSet> set;
    std::vector<float> room;
    if (!definitions.empty()) {
        room.reserve(definitions.size() * kRegionFields);
        set = std::make_shared<RegionSet>(std::move(definitions));
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (room.capacity() > lastRead.capacity()) {
        lastRead.swap(room);
    }
    regions = std::move(set);
    ++regionsSet;
    alarms.reset();
}

std::int32_t StreamState::setAlarms(std::uint32_t count, const std::uint32_t* regionIndices,
                                    const std::int32_t* statistics, const std::int32_t* conditions,
                                    const double* limits, const double* windows, const double* delays,
                                    const double* hysteresis, std::uint32_t* refused) {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<AlarmRule> rules;
    const std::int32_t status = alarmsFrom(regions ? regions->size() : 0, count, regionIndices, statistics,
                                           conditions, limits, windows, delays, hysteresis, rules, refused);
    if (status != CALDERIX_STREAM_OK) {
        return status;
    }
    if (rules.empty()) {
        alarms.reset();
    } else {
        alarms = std::make_unique<AlarmSet>(std::move(rules));
        transitions.reserve(2 * alarms->size());
    }
    return CALDERIX_STREAM_OK;
}

std::int32_t StreamState::acknowledge(std::uint32_t alarm) noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!alarms || alarm >= alarms->size()) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    AlarmTransition transition{};
    if (!alarms->acknowledge(alarm, transition)) {
        return CALDERIX_STREAM_ALARM_NOT_WAITING;
    }
    queueAlarm(transition);
    return CALDERIX_STREAM_OK;
}

std::int32_t StreamState::readRegions(float* results, std::uint32_t capacity, std::uint32_t& count) {
    const std::lock_guard<std::mutex> lock(mutex);
    count = static_cast<std::uint32_t>(lastRead.size() / kRegionFields);
    if (lastRead.size() > capacity) {
        return CALDERIX_STREAM_BUFFER_TOO_SMALL;
    }
    std::copy(lastRead.begin(), lastRead.end(), results);
    return CALDERIX_STREAM_OK;
}

void StreamState::arrived(std::uint32_t number) noexcept {
    // Called with the lock held.
    if (watch.frameArrived()) {
        queueEvent(CALDERIX_EVENT_RECONNECTED, static_cast<std::int32_t>(watch.connection()), "");
    }
    lastFrame = number;
}

void StreamState::outOfMemory() noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    outOfMemoryLocked();
}

void StreamState::outOfMemoryLocked() noexcept {
    stopRequested.store(true);
    memoryRanOut = true;
    wakeEveryWaiter();
    changed.notify_all();
}

void StreamState::wakeEveryWaiter() noexcept {
    // Called with the lock held.
    for (Waiter* waiter = line; waiter != nullptr; waiter = waiter->next) {
        waiter->wake.notify_one();
    }
}

void StreamState::freeBuffer(std::unique_ptr<FrameBuffer> frame) noexcept {
    // Called with the lock held.
    if (frame) {
        --buffers;
        poolBytes -= frame->counted;
    }
}

void StreamState::freeOldestSpare() noexcept {
    // Called with the lock held. The spare given back longest ago goes.
    std::unique_ptr<FrameBuffer> frame = std::move(spare.front());
    spare.erase(spare.begin());
    freeBuffer(std::move(frame));
}

void StreamState::giveBack(std::unique_ptr<FrameBuffer> frame) noexcept {
    // Called with the lock held. The stream keeps its depth, what the host
    // holds, and one buffer to build the next frame in: the camera often
    // begins that frame while the host still reads this one, and a buffer
    // freed now would be taken afresh a moment later, every frame. A spare
    // beyond those, or one that cannot be kept, is freed.
    if (closing || buffers > std::uint64_t{depth} + lent + 1) {
        freeBuffer(std::move(frame));
        return;
    }
    // Never allocates: the spares have room for every buffer (see
    // obtainBuffer), and this one is not among them.
    spare.push_back(std::move(frame));
}

void StreamState::setMemoryLimit(std::uint64_t bytes) noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    memoryLimit = bytes;
}

std::uint64_t StreamState::bufferBytes() {
    const std::lock_guard<std::mutex> lock(mutex);
    return poolBytes;
}

void StreamState::obtainBuffer() noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto oldest = [this] {
        // Let go of the oldest now, and count it now.
        building = std::move(queue.front());
        queue.pop_front();
        ++dropped;
    };
    if (queue.size() >= depth) {
        // The full queue lets its oldest go for the new frame.
        oldest();
    } else if (!spare.empty()) {
        building = std::move(spare.back());
        spare.pop_back();
    } else if (memoryLimit == 0 || poolBytes + lastFrameBytes <= memoryLimit) {
        try {
            // Room among the spares for every buffer, the new one too, so
            // that giving a buffer back never allocates.
            spare.reserve(static_cast<std::size_t>(buffers) + 1);
            building = std::make_unique<FrameBuffer>();
            ++buffers;
        } catch (const std::bad_alloc&) {
            outOfMemoryLocked();
        }
    } else if (!queue.empty()) {
        oldest();
    }
    fewestSpares = std::min(fewestSpares, spare.size());
}

float* StreamState::mapArray(std::size_t index, std::uint64_t pixels) noexcept {
    // The buffer stays the frame's until its end hands it over (or, should
    // a frame never reach its end, the next frame's).
    if (!building) {
        obtainBuffer();
    }
    if (!building || index > 1) {
        return nullptr;
    }
    try {
        return building->maps[index].reserve(pixels);
    } catch (const std::bad_alloc&) {
        outOfMemory();
        return nullptr;
    }
}

void StreamState::frame(const FrameRecord& record) {
    // Measured once, here, in the maps as built, whatever becomes of the
    // frame; the regions as they were when it came.
    std::shared_ptr<RegionSet> plan;
    std::uint64_t plannedAs = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        plan = regions;
        plannedAs = regionsSet;
    }
    std::size_t results = 0;
    if (plan) {
        try {
            results = plan->size() * kRegionFields;
            measured.resize(results);
            plan->measure(record, measured.data());
        } catch (const std::bad_alloc&) {
            outOfMemory();
            return;
        }
    }
    if (!building) {
        obtainBuffer();
    }
    if (!building) {
        // Every buffer is lent and the limit is reached, or memory ran out:
        // the frame is let go.
        const std::lock_guard<std::mutex> lock(mutex);
        arrived(record.number);
        followAlarms(record, plan ? plannedAs : 0);
        ++dropped;
        return;
    }
    FrameBuffer& frame = *building;
    Waiter* direct = nullptr;
    try {
        frame.regions.assign(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(results));
        frame.videoBytes = videoBytes(record);
        describe(record, frame.info);
        frame.info[CALDERIX_INFO_CONNECTION] = watch.connection();
        frame.info[CALDERIX_INFO_REGIONS] = static_cast<std::int64_t>(results / kRegionFields);
        for (std::size_t i = 0; i < record.mapCount; ++i) {
            const float* const temperatures = record.maps[i]->temperatures;
            const std::uint64_t pixels = mapPixels(record, i);
            // A map the sink built elsewhere than in the buffer is copied in.
            if (temperatures != frame.maps[i].get() && pixels > 0) {
                std::memcpy(frame.maps[i].reserve(pixels), temperatures,
                            static_cast<std::size_t>(pixels) * sizeof(float));
            }
        }
        {
            // A copying read that waits first in line, and that the frame
            // fits, gets the video straight from the SDK's buffer: one copy,
            // not one into the stream's buffer and another out of it. It is
            // claimed after the last step that can fail but the pool's own
            // copy, which a claimed read does not need: once claimed, it
            // waits for its buffers to be filled.
            const std::lock_guard<std::mutex> lock(mutex);
            if (line != nullptr && line->into != nullptr && fits(*line->into, frame)) {
                direct = line;
                line = direct->next;
                direct->next = nullptr;
                direct->state = Waiter::State::Filling;
            }
        }
        if (direct == nullptr && frame.videoBytes > 0) {
            std::memcpy(frame.video.reserve(frame.videoBytes), record.pixels,
                        static_cast<std::size_t>(frame.videoBytes));
        }
    } catch (const std::bad_alloc&) {
        // (No read is claimed yet, or none was: its video is not copied then.)
        const std::lock_guard<std::mutex> lock(mutex);
        arrived(record.number);
        outOfMemoryLocked();
        return;
    }
    if (direct != nullptr) {
        const ReadBuffers& into = *direct->into;
        if (frame.videoBytes > 0) {
            std::memcpy(into.video, record.pixels, static_cast<std::size_t>(frame.videoBytes));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const std::uint64_t pixels = mapPixels(frame, i);
            if (pixels > 0) {
                std::memcpy(into.maps[i], frame.maps[i].get(), static_cast<std::size_t>(pixels) * sizeof(float));
            }
        }
    }
    Waiter* chosen = direct;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        arrived(record.number);
        followAlarms(record, plan ? plannedAs : 0);
        poolBytes += frame.bytes() - frame.counted;
        frame.counted = frame.bytes();
        // What a frame takes, whether or not its video went through the buffer.
        lastFrameBytes = std::max(frame.counted, frame.videoBytes + (mapPixels(frame, 0) + mapPixels(frame, 1)) *
                                                                        std::uint64_t{sizeof(float)});
        if (direct != nullptr) {
            std::copy(std::begin(frame.info), std::end(frame.info), std::begin(*direct->info));
            (*direct->info)[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
            noteRead(frame);
            direct->state = Waiter::State::Filled;
        }
        // The first read in line that the frame fits takes it; those before
        // it, whose buffers are too small, learn its sizes.
        while (direct == nullptr && line != nullptr && chosen == nullptr) {
            Waiter* const first = line;
            line = first->next;
            first->next = nullptr;
            if (first->into == nullptr || fits(*first->into, frame)) {
                chosen = first;
            } else {
                std::copy(std::begin(frame.info), std::end(frame.info), std::begin(*first->info));
                (*first->info)[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
                first->state = Waiter::State::TooSmall;
                first->wake.notify_one();
            }
        }
        if (direct != nullptr) {
            // The buffer stays the one the next frame is built in.
        } else if (chosen != nullptr) {
            if (chosen->into == nullptr) {
                ++lent;
            }
            // Its count is of the frames before it.
            std::copy(std::begin(frame.info), std::end(frame.info), std::begin(*chosen->info));
            (*chosen->info)[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
            chosen->frame = std::move(building);
            chosen->state = Waiter::State::Handed;
        } else {
            // Below the depth: the buffer came from the full queue's oldest
            // otherwise.
            try {
                queue.push_back(std::move(building));
            } catch (const std::bad_alloc&) {
                outOfMemoryLocked();
            }
        }
        // Spares that no frame of a whole window needed go back to the
        // system: a pool that grew while its host fell behind (a burst of
        // late frames, a slow read) shrinks once the host has caught up,
        // and a pool in use keeps what it uses.
        if (++windowFrames >= kSpareWindow) {
            windowFrames = 0;
            for (std::size_t unused = std::min(fewestSpares, spare.size()); unused > 0; --unused) {
                freeOldestSpare();
            }
            fewestSpares = spare.size();
        }
    }
    // Woken after the lock is let go, so that the read need not wait for
    // it; its waiter outlives the read.
    if (chosen != nullptr) {
        chosen->wake.notify_one();
    }
}

std::int32_t StreamState::endStatus() const noexcept {
    if (memoryRanOut) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
    return connectionResult == CALDERIX_RUN_AUTHENTICATION_FAILED ? CALDERIX_STREAM_AUTHENTICATION_FAILED
                                                                   : CALDERIX_STREAM_ENDED;
}

std::int32_t StreamState::waitInLine(std::unique_lock<std::mutex>& lock, std::int32_t timeoutMs,
                                     const ReadBuffers* into, FrameInfo& info, std::unique_ptr<FrameBuffer>& taken) {
    Waiter* self = freeWaiters;
    if (self != nullptr) {
        freeWaiters = self->next;
    } else {
        waiters.push_back(std::make_unique<Waiter>());
        self = waiters.back().get();
    }
    self->state = Waiter::State::Waiting;
    self->into = into;
    self->info = &info;
    self->next = nullptr;
    Waiter** end = &line;
    while (*end != nullptr) {
        end = &(*end)->next;
    }
    *end = self;
    const auto ready = [&] {
        return self->state != Waiter::State::Waiting || closing || ended || memoryRanOut;
    };
    if (timeoutMs < 0) {
        self->wake.wait(lock, ready);
    } else {
        self->wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // Its buffers are being written: it may not go, timed out or closed, before that ends.
    self->wake.wait(lock, [&] { return self->state != Waiter::State::Filling; });
    std::int32_t status = CALDERIX_STREAM_OK;
    if (self->state == Waiter::State::Handed) {
        taken = std::move(self->frame);
    } else if (self->state == Waiter::State::Filled) {
        // In the read's buffers already; nothing taken.
    } else if (self->state == Waiter::State::TooSmall) {
        status = CALDERIX_STREAM_BUFFER_TOO_SMALL;
    } else {
        // Still in line: out of it.
        for (Waiter** at = &line; *at != nullptr; at = &(*at)->next) {
            if (*at == self) {
                *at = self->next;
                break;
            }
        }
        status = closing ? CALDERIX_STREAM_CLOSED
                         : ended || memoryRanOut ? endStatus() : CALDERIX_STREAM_TIMEOUT;
    }
    self->next = freeWaiters;
    freeWaiters = self;
    return status;
}

std::int32_t StreamState::read(std::int32_t timeoutMs, const ReadBuffers& into, FrameInfo& info, Take take) {
    std::fill(std::begin(info), std::end(info), 0);
    std::unique_lock<std::mutex> lock(mutex);
    const Reading reading(*this);
    std::unique_ptr<FrameBuffer> taken;
    if (closing) {
        return CALDERIX_STREAM_CLOSED;
    }
    if (!queue.empty()) {
        if (take == Take::Newest) {
            // The newest, the older ones skipped and counted.
            while (queue.size() > 1) {
                giveBack(std::move(queue.front()));
                queue.pop_front();
                ++dropped;
            }
        }
        std::copy(std::begin(queue.front()->info), std::end(queue.front()->info), std::begin(info));
        info[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
        if (!fits(into, *queue.front())) {
            return CALDERIX_STREAM_BUFFER_TOO_SMALL;
        }
        taken = std::move(queue.front());
        queue.pop_front();
    } else if (ended || memoryRanOut) {
        return endStatus();
    } else {
        const std::int32_t status = waitInLine(lock, timeoutMs, &into, info, taken);
        if (status != CALDERIX_STREAM_OK || !taken) {
            return status;  // (OK without a buffer: the frame is in `into` already)
        }
    }
    // Copied without the lock, so the camera's thread never waits for the
    // host's copy.
    lock.unlock();
    if (taken->videoBytes > 0) {
        std::memcpy(into.video, taken->video.get(), static_cast<std::size_t>(taken->videoBytes));
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint64_t pixels = mapPixels(*taken, i);
        if (pixels > 0) {
            std::memcpy(into.maps[i], taken->maps[i].get(), static_cast<std::size_t>(pixels) * sizeof(float));
        }
    }
    lock.lock();
    noteRead(*taken);
    giveBack(std::move(taken));
    return CALDERIX_STREAM_OK;
}

std::int32_t StreamState::borrow(std::int32_t timeoutMs, std::unique_ptr<FrameBuffer>& out, FrameInfo& info) {
    std::unique_lock<std::mutex> lock(mutex);
    const Reading reading(*this);
    if (closing) {
        return CALDERIX_STREAM_CLOSED;
    }
    if (!queue.empty()) {
        out = std::move(queue.front());
        queue.pop_front();
        ++lent;
        std::copy(std::begin(out->info), std::end(out->info), std::begin(info));
        info[CALDERIX_INFO_DROPPED] = static_cast<std::int64_t>(dropped);
    } else if (ended || memoryRanOut) {
        return endStatus();
    } else {
        const std::int32_t status = waitInLine(lock, timeoutMs, nullptr, info, out);
        if (status != CALDERIX_STREAM_OK) {
            return status;
        }
    }
    noteRead(*out);
    return CALDERIX_STREAM_OK;
}

std::int32_t StreamState::giveBackBorrowed(std::unique_ptr<FrameBuffer> buffer) noexcept {
    const std::lock_guard<std::mutex> lock(mutex);
    --lent;
    if (closing) {
        freeBuffer(std::move(buffer));
        return CALDERIX_STREAM_CLOSED;
    }
    giveBack(std::move(buffer));
    return CALDERIX_STREAM_OK;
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
    StoredEvent taken{0, 0, 0, {}, 0, 0, 0.0};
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
        taken = StoredEvent{CALDERIX_EVENT_ENDED, connectionResult, lastFrame, {}, 0, 0, 0.0};
        said = &error;
    }
    info[CALDERIX_EVENT_INFO_KIND] = taken.kind;
    info[CALDERIX_EVENT_INFO_NUMBER] = taken.number;
    info[CALDERIX_EVENT_INFO_FRAME] = taken.frame;
    info[CALDERIX_EVENT_INFO_TEXT_LENGTH] = static_cast<std::int64_t>(said->size());
    info[CALDERIX_EVENT_INFO_STATE] = taken.state;
    info[CALDERIX_EVENT_INFO_CAMERA_TIME_US] = taken.cameraTimeUs;
    std::int64_t bits = 0;
    static_assert(sizeof bits == sizeof taken.value, "a double is 64 bits");
    std::memcpy(&bits, &taken.value, sizeof bits);
    info[CALDERIX_EVENT_INFO_VALUE_BITS] = bits;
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
    askToClose();
    finishClose();
}

void StreamState::askToClose() noexcept {
    // Closing is marked before the connection is asked to stop: a stop seen
    // first ends it, and a read that came between would say ENDED, not CLOSED.
    const std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    stopRequested.store(true);
    wakeEveryWaiter();
    changed.notify_all();
}

void StreamState::finishClose() noexcept {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Reads under way leave before the stream goes.
        changed.wait(lock, [this] { return readers == 0; });
    }
    if (thread.joinable()) {
        thread.join();
    }
    // The frames go now; those the host borrowed when they come back.
    const std::lock_guard<std::mutex> lock(mutex);
    while (!queue.empty()) {
        freeBuffer(std::move(queue.front()));
        queue.pop_front();
    }
    while (!spare.empty()) {
        freeBuffer(std::move(spare.back()));
        spare.pop_back();
    }
    freeBuffer(std::move(building));
    line = nullptr;
    freeWaiters = nullptr;
    waiters.clear();
    wipe(password);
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
