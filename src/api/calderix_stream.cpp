// CalderixStream's polling API: each stream runs its connection on a thread
// of its own and holds its frames until the host reads them.
//
// Handles are numbers, not addresses: a stream's slot in a table and the
// slot's generation, so a handle that was closed (or never opened) is
// recognised and refused, and a stream lives on while a call that found it
// still uses it.
#include "calderix_stream.h"

#include "api/measurements.h"
#include "api/stream_state.h"

#include "platform/module.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

using calderix::BorrowedFrame;
using calderix::EventInfo;
using calderix::FrameBuffer;
using calderix::FrameInfo;
using calderix::Log;
using calderix::ReadBuffers;
using calderix::StreamState;

namespace {

// Streams and borrowed frames are named alike: a slot's generation in the
// high half, the slot's index + 1 in the low one, so that 0 names nothing
// and a name once given is not given again while the generations last.

// Names `index` anew.
std::uint64_t named(std::uint32_t& generation, std::size_t index) noexcept {
    // The generation is raised before use, so a new slot with generation 0 gives its first name
    // with 1. After 0xffffffff it wraps to 1, which keeps 0 for slots that were never named.
    if (++generation == 0) {
        generation = 1;
    }
    // Index 2 in generation 5 gives 0x0000000500000003.
    return (std::uint64_t{generation} << 32) | (std::uint64_t{index} + 1);
}

// The slot `name` gives in a table of `size` slots; false for none of them.
bool slotOf(std::uint64_t name, std::size_t size, std::size_t& index) noexcept {
    // Only the low half counts here; the caller compares the generation. In a table of 3 slots,
    // low halves 1 to 3 give the indices 0 to 2, and 0 or 4 is refused.
    const std::uint64_t slot = name & 0xffffffffu;
    if (slot == 0 || slot > size) {
        return false;
    }
    index = static_cast<std::size_t>(slot - 1);
    return true;
}

// The high half of a name, to be compared with the slot's current generation: a difference means
// the name is from an earlier use of the slot.
std::uint32_t generationOf(std::uint64_t name) noexcept {
    return static_cast<std::uint32_t>(name >> 32);
}

// Maps handles to streams under one mutex. It hands out shared pointers, so a stream found by one
// call outlives its removal by another until that call is done.
class HandleTable {
public:
    // Throws std::bad_alloc.
    CalderixStream* add(std::shared_ptr<StreamState> stream) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t index;
        if (!free_.empty()) {
            // Takes the slot freed last. Its index leaves the free list only after the stream is
            // in place, and neither step allocates.
            index = free_.back();
            entries_[index].stream = std::move(stream);
            free_.pop_back();
        } else {
            // If the table cannot grow, the exception leaves it as it was. Generation 0 becomes 1
            // when the slot is named below.
            entries_.push_back(Entry{0, std::move(stream)});
            index = entries_.size() - 1;
        }
        // Renaming on each use makes old handles stale: slot 0 is first 0x100000001 and, after a
        // close and a new stream, 0x200000001, so the first handle no longer matches.
        const std::uint64_t handle = named(entries_[index].generation, index);
        // The number only travels as a pointer and is not an address to read from. Both halves
        // need a uintptr_t of 64 bits.
        return reinterpret_cast<CalderixStream*>(static_cast<std::uintptr_t>(handle));
    }

    std::shared_ptr<StreamState> find(CalderixStream* handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry* const entry = lookup(handle);
        // The shared pointer is copied while the lock is held; a copy made later could race with
        // remove().
        return entry != nullptr ? entry->stream : nullptr;
    }

    // Of several threads closing the same handle, one gets the stream and the others get null, so
    // a stream is closed once.
    std::shared_ptr<StreamState> remove(CalderixStream* handle) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry* const entry = lookup(handle);
        if (entry == nullptr) {
            return nullptr;
        }
        // Moved out rather than reset in place, so that the stream's end, which may take time,
        // happens with the caller and not under this lock.
        std::shared_ptr<StreamState> stream = std::move(entry->stream);
        entry->stream.reset();
        // Growing the free list can fail, and this method must not throw. The stream is returned
        // all the same.
        try {
            free_.push_back(static_cast<std::size_t>(entry - entries_.data()));
        } catch (const std::exception&) {
            // The slot stays unused.
        }
        return stream;
    }

private:
    // An empty stream pointer marks a free slot. The generation outlives the stream, since it is
    // what tells old handles from new ones.
    struct Entry {
        std::uint32_t generation;
        std::shared_ptr<StreamState> stream;
    };

    // The caller must hold mutex_ and drop the pointer before unlocking, because add() can move
    // the entries when the vector grows.
    Entry* lookup(CalderixStream* handle) noexcept {
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
        std::size_t index;
        if (!slotOf(value, entries_.size(), index)) {
            return nullptr;
        }
        Entry& entry = entries_[index];
        // A free slot still has its last generation, so the generation alone would accept a handle
        // that was just closed; the stream must be there too.
        return entry.stream && entry.generation == generationOf(value) ? &entry : nullptr;
    }

    // Guards both vectors. free_ holds indices into entries_, whose slots are reused and not
    // erased.
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> free_;
};

// Made at the first call and never destroyed: a stream's thread or close
// may still run while the process exits. Null only when memory ran out.
HandleTable* handles() noexcept {
    // The language runs this initialiser once, even when first calls race. If it fails, the null
    // stays for the life of the process, so callers test for it.
    static HandleTable* const table = new (std::nothrow) HandleTable;
    return table;
}

// An unknown handle and a missing table both give null. Locking may throw std::system_error, which
// passes through to the caller.
std::shared_ptr<StreamState> find(CalderixStream* handle) {
    HandleTable* const table = handles();
    return table != nullptr ? table->find(handle) : nullptr;
}

// The same, null also when the table cannot be asked: for the calls whose
// only failure is an unknown handle.
std::shared_ptr<StreamState> findOrNull(CalderixStream* handle) noexcept {
    try {
        return find(handle);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The frames hosts have borrowed, named like the streams, so that a frame
// given back twice, given back stale or made up is refused rather than
// freed. Each holds its buffer and, through its
// stream, the stream's pool, so that a frame given back after its stream
// closed is freed then.
class FrameTable {
public:
    // A slot for the next frame, before the frame is taken. Throws
    // std::bad_alloc.
    std::size_t reserve() {
        const std::lock_guard<std::mutex> lock(mutex_);
        // With no free slot the table grows by one, and the new slot goes through the free list
        // like any other.
        if (free_.empty()) {
            entries_.emplace_back();
            // Room for every slot in the free list, so that giving one back
            // never allocates.
            try {
                // With 3 entries the list has room for at least 3 indices, and a slot is listed at
                // most once, so later push_back calls stay within that room.
                free_.reserve(entries_.size());
            } catch (...) {
                // Undoes the growth, so no slot exists that the free list has no room for.
                entries_.pop_back();
                throw;
            }
            free_.push_back(entries_.size() - 1);
        }
        // Taking the index off the list makes the slot the caller's alone. It must go on to lend()
        // or unreserve(), or the slot is lost to later frames.
        const std::size_t index = free_.back();
        free_.pop_back();
        return index;
    }

    // Returns a slot that lent nothing. Its generation is unchanged, since no name was given out.
    void unreserve(std::size_t index) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(index);
    }

    // Lends the frame from the reserved slot; returns its name.
    std::uint64_t lend(std::size_t index, CalderixStream* handle, std::shared_ptr<StreamState> stream,
                       std::unique_ptr<FrameBuffer> buffer) noexcept {
        // Fills the slot and names it under one lock, so giveBack() cannot see a half-filled
        // entry. All steps are moves or assignments, which lets this be noexcept once a slot is
        // reserved.
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry& entry = entries_[index];
        entry.handle = handle;
        entry.stream = std::move(stream);
        entry.buffer = std::move(buffer);
        return named(entry.generation, index);
    }

    // The frame `name` of the stream `handle`, out of the table; false
    // when it is not a frame that stream lent.
    bool giveBack(CalderixStream* handle, std::uint64_t name, std::shared_ptr<StreamState>& stream,
                  std::unique_ptr<FrameBuffer>& buffer) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t index;
        if (!slotOf(name, entries_.size(), index)) {
            return false;
        }
        Entry& entry = entries_[index];
        // Three checks: the slot is lending now, the name is from this loan and not an earlier
        // one, and the frame came from this stream. A second return of the same name fails the
        // first check or, if the slot was lent again, the second.
        if (!entry.buffer || entry.generation != generationOf(name) || entry.handle != handle) {
            return false;
        }
        // Both owners move out to the caller, so the buffer is handled after the lock is released.
        // The slot is then empty and can be lent again.
        stream = std::move(entry.stream);
        buffer = std::move(entry.buffer);
        entry.stream.reset();
        entry.handle = nullptr;
        free_.push_back(index);
        return true;
    }

private:
    // The handle is kept only to compare with the one the host passes back. The stream may be
    // closed by then, so it is not looked up in the handle table.
    struct Entry {
        std::uint32_t generation = 0;
        CalderixStream* handle = nullptr;
        std::shared_ptr<StreamState> stream;
        std::unique_ptr<FrameBuffer> buffer;  // null while the slot lends nothing
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> free_;
};

// Made at the first borrow and never destroyed, like the handles: a frame
// the host never gives back goes with the process (the library, once a
// stream has started, stays loaded until then).
FrameTable* frames() noexcept {
    static FrameTable* const table = new (std::nothrow) FrameTable;
    return table;
}

// One value for the whole process: with several threads opening streams, it holds the status of
// whichever attempt finished last.
std::atomic<std::int32_t> lastOpenStatus{CALDERIX_STREAM_OK};

// Once a stream has started, the library stays loaded until the process
// ends: its threads run its code, so a host that unloads it with a stream
// open (MATLAB's unloadlibrary after an error) must not pull it away.
void pinLibrary() noexcept {
    static std::once_flag pinned;
    try {
        // call_once lets later streams skip the work, but if the call throws, the flag stays unset
        // and the next stream tries again. The function's own address serves to identify the
        // module.
        std::call_once(pinned, [] { calderix::platform::pinModuleOf(reinterpret_cast<const void*>(&pinLibrary)); });
    } catch (const std::exception&) {
    }
}

// Shared by both read calls, which differ in whether they take the oldest or the newest frame. It
// turns exceptions into statuses, since none may cross the C interface.
std::int32_t readFrame(CalderixStream* handle, std::int32_t timeoutMs, const ReadBuffers& into, FrameInfo& info,
                       StreamState::Take take) {
    // Cleared before anything can fail, because both callers copy the fields out whatever the
    // status is.
    std::fill(std::begin(info), std::end(info), 0);
    try {
        // This pointer keeps the stream alive during the wait, even if another thread closes the
        // handle meanwhile.
        const std::shared_ptr<StreamState> stream = find(handle);
        if (!stream) {
            return CALDERIX_STREAM_INVALID_HANDLE;
        }
        return stream->read(timeoutMs, into, info, take);
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    } catch (const std::system_error&) {
        return CALDERIX_STREAM_NO_THREAD;
    }
}

// Opens a stream in steps that can be undone: check, create, enter in the table, pin the library,
// start the thread. The host gets the handle only after the last one.
std::int32_t beginStream(const char* host, const char* user, const char* password, std::uint32_t depth,
                         std::int32_t log, const calderix::SupervisionSettings& supervision,
                         CalderixStream** handleOut) {
    // Cleared even before the arguments are checked, so a failed open does not leave the host with
    // an old handle.
    if (handleOut != nullptr) {
        *handleOut = nullptr;
    }
    // Each return from here goes through this, which keeps the process-wide open status in step
    // with the returned one.
    const auto report = [](std::int32_t value) {
        lastOpenStatus.store(value);
        return value;
    };
    // A depth of 0 is refused, and so is the host log target, since this interface takes no log
    // handler.
    if (host == nullptr || user == nullptr || password == nullptr || depth == 0 || handleOut == nullptr ||
        (log != CALDERIX_LOG_STDOUT && log != CALDERIX_LOG_NONE)) {
        return report(CALDERIX_STREAM_INVALID_ARGUMENT);
    }
    const Log::Target target = log == CALDERIX_LOG_NONE ? Log::Target::None : Log::Target::StandardOutput;
    HandleTable* const table = handles();
    std::shared_ptr<StreamState> stream;
    CalderixStream* handle = nullptr;
    try {
        if (table == nullptr) {
            // Thrown to share the catch below: a missing table and a failed allocation are
            // reported alike.
            throw std::bad_alloc();
        }
        stream = std::make_shared<StreamState>(host, user, password, depth, target, supervision);
        // Entered before the thread starts, because the table may run out of memory. At this point
        // failure costs only an idle object, with no running connection to stop.
        handle = table->add(stream);
    } catch (const std::bad_alloc&) {
        return report(CALDERIX_STREAM_NO_MEMORY);
    }
    // Must come before start(): from then on a thread runs this library's code.
    pinLibrary();
    try {
        stream->start();
    } catch (const std::exception&) {
        // The slot is freed and, once the local pointer goes too, so is the stream. The host has
        // not seen this handle.
        table->remove(handle);
        return report(CALDERIX_STREAM_NO_THREAD);
    }
    *handleOut = handle;
    return report(CALDERIX_STREAM_OK);
}

}  // namespace

extern "C" {

int32_t calderix_stream_begin(const char* host, const char* user, const char* password, uint32_t depth, int32_t log,
                              CalderixStream** handleOut) {
    return beginStream(host, user, password, depth, log, calderix::SupervisionSettings{}, handleOut);
}

int32_t calderix_stream_begin_supervised(const char* host, const char* user, const char* password, uint32_t depth,
                                         int32_t log, int32_t watchdogMs, int32_t backoffMs, int32_t backoffMaxMs,
                                         int32_t retryLogin, CalderixStream** handleOut) {
    calderix::SupervisionSettings supervision;
    // Refused settings do not reach beginStream, so its two duties on failure are repeated here:
    // clearing the handle and recording the open status.
    if (!calderix::supervisionFrom(watchdogMs, backoffMs, backoffMaxMs, retryLogin, supervision)) {
        if (handleOut != nullptr) {
            *handleOut = nullptr;
        }
        lastOpenStatus.store(CALDERIX_STREAM_INVALID_ARGUMENT);
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    return beginStream(host, user, password, depth, log, supervision, handleOut);
}

int32_t calderix_stream_health(CalderixStream* stream, int64_t* health, uint32_t count) {
    // A null buffer is accepted only with a count of 0; the other calls treat their buffers the
    // same way.
    if (health == nullptr && count > 0) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    const std::shared_ptr<StreamState> found = findOrNull(stream);
    if (!found) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    found->health(health, count);
    return CALDERIX_STREAM_OK;
}

// Returns the handle itself, null on failure, with the reason in the optional status. The log goes
// to standard output.
CalderixStream* calderix_stream_start(const char* host, const char* user, const char* password, uint32_t depth,
                                      int32_t* status) {
    CalderixStream* handle = nullptr;
    const std::int32_t result = calderix_stream_begin(host, user, password, depth, CALDERIX_LOG_STDOUT, &handle);
    if (status != nullptr) {
        *status = result;
    }
    return handle;
}

CalderixStream* calderix_stream_open(const char* host, const char* user, const char* password) {
    // Holds a depth of 1 and passes no status, so a host that gets null asks
    // calderix_stream_open_status for the reason.
    return calderix_stream_start(host, user, password, 1, nullptr);
}

int32_t calderix_stream_open_status(void) {
    return lastOpenStatus.load();
}

int32_t calderix_stream_read_frame(CalderixStream* stream, int32_t timeoutMs, uint8_t* video, uint32_t videoCapacity,
                                   float* map0, uint32_t map0Capacity, float* map1, uint32_t map1Capacity,
                                   int64_t* info, uint32_t infoCount) {
    if ((video == nullptr && videoCapacity > 0) || (map0 == nullptr && map0Capacity > 0) ||
        (map1 == nullptr && map1Capacity > 0) || (info == nullptr && infoCount > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    FrameInfo fields;
    // Takes the frames in order, the oldest held one first, whereas calderix_stream_read takes the
    // newest.
    const std::int32_t status =
        readFrame(stream, timeoutMs, ReadBuffers{video, videoCapacity, {map0, map1}, {map0Capacity, map1Capacity}},
                  fields, StreamState::Take::Oldest);
    // Copies no more fields than both sides have: a host asking for 4 gets the first 4, and one
    // asking for more finds the excess untouched. This also happens on failure, when an unknown
    // handle gives zeros.
    std::copy_n(fields, std::min<std::uint32_t>(infoCount, CALDERIX_INFO_COUNT), info);
    return status;
}

int32_t calderix_stream_read(CalderixStream* stream, int32_t timeoutMs, uint8_t* video, uint32_t videoCapacity,
                             uint32_t* videoWidth, uint32_t* videoHeight, float* map0, uint32_t map0Capacity,
                             uint32_t* map0Width, uint32_t* map0Height, float* map1, uint32_t map1Capacity,
                             uint32_t* map1Width, uint32_t* map1Height, uint32_t* mapCount,
                             uint32_t* frameNumber, uint32_t* dropped) {
    // The nine size and count outputs are required, since they are written without further checks
    // below. Only the pixel and map buffers may be left out, with a capacity of 0.
    if (videoWidth == nullptr || videoHeight == nullptr || map0Width == nullptr || map0Height == nullptr ||
        map1Width == nullptr || map1Height == nullptr || mapCount == nullptr || frameNumber == nullptr ||
        dropped == nullptr || (video == nullptr && videoCapacity > 0) || (map0 == nullptr && map0Capacity > 0) ||
        (map1 == nullptr && map1Capacity > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    FrameInfo info;
    const std::int32_t status =
        readFrame(stream, timeoutMs, ReadBuffers{video, videoCapacity, {map0, map1}, {map0Capacity, map1Capacity}},
                  info, StreamState::Take::Newest);
    // Narrows a field to the 32 bits this call returns. The outputs are written for every status
    // from here on, so an unknown handle yields zeros in all of them.
    const auto field = [&info](int index) { return static_cast<std::uint32_t>(info[index]); };
    *videoWidth = field(CALDERIX_INFO_WIDTH);
    *videoHeight = field(CALDERIX_INFO_HEIGHT);
    *map0Width = field(CALDERIX_INFO_MAP0_WIDTH);
    *map0Height = field(CALDERIX_INFO_MAP0_HEIGHT);
    *map1Width = field(CALDERIX_INFO_MAP1_WIDTH);
    *map1Height = field(CALDERIX_INFO_MAP1_HEIGHT);
    *mapCount = field(CALDERIX_INFO_MAP_COUNT);
    *frameNumber = field(CALDERIX_INFO_NUMBER);
    *dropped = field(CALDERIX_INFO_DROPPED);
    return status;
}

int32_t calderix_stream_result(CalderixStream* stream, int32_t* result) {
    if (result == nullptr) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    // A result has no other failure to report, so a table that cannot be asked counts as an
    // unknown handle.
    const std::shared_ptr<StreamState> found = findOrNull(stream);
    if (!found) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    *result = found->result();
    return CALDERIX_STREAM_OK;
}

int32_t calderix_stream_error_text(CalderixStream* stream, char* text, uint32_t capacity) {
    if (text == nullptr && capacity > 0) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    try {
        const std::shared_ptr<StreamState> found = find(stream);
        if (!found) {
            return CALDERIX_STREAM_INVALID_HANDLE;
        }
        // Works on its own copy of the text, so the length and the bytes belong together.
        const std::string error = found->errorText();
        if (capacity > 0) {
            // One byte is kept for the terminator: with a capacity of 8, "Authentication failed"
            // becomes "Authent". The test for 0 above keeps capacity - 1 from wrapping round. A
            // shortened text still returns OK.
            const std::size_t count = std::min<std::size_t>(error.size(), capacity - 1);
            std::memcpy(text, error.data(), count);
            text[count] = '\0';
        }
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
    return CALDERIX_STREAM_OK;
}

int32_t calderix_stream_read_event(CalderixStream* stream, int32_t timeoutMs, int64_t* event, uint32_t eventCount,
                                   char* text, uint32_t textCapacity) {
    if ((event == nullptr && eventCount > 0) || (text == nullptr && textCapacity > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    // Zeroed, so the copy at the end has defined values when no stream was found or the wait
    // threw.
    EventInfo fields = {};
    std::int32_t status;
    try {
        const std::shared_ptr<StreamState> found = find(stream);
        if (found) {
            status = found->readEvent(timeoutMs, fields, text, textCapacity);
        } else {
            status = CALDERIX_STREAM_INVALID_HANDLE;
            // readEvent did not run in this branch, so the text is emptied here and the host does
            // not read an old one.
            if (textCapacity > 0) {
                text[0] = '\0';
            }
        }
    } catch (const std::system_error&) {
        status = CALDERIX_STREAM_NO_THREAD;
    }
    std::copy_n(fields, std::min<std::uint32_t>(eventCount, CALDERIX_EVENT_INFO_COUNT), event);
    return status;
}

int32_t calderix_stream_set_regions(CalderixStream* stream, uint32_t count, const int32_t* kinds,
                                    const int32_t* sensors, const uint32_t* valueCounts, const double* values,
                                    uint32_t* refused) {
    try {
        const std::shared_ptr<StreamState> found = find(stream);
        if (!found) {
            return CALDERIX_STREAM_INVALID_HANDLE;
        }
        std::vector<calderix::RegionDefinition> regions;
        const std::int32_t status =
            calderix::regionsFrom(count, kinds, sensors, valueCounts, values, regions, refused);
        // The regions reach the stream only when the whole list was accepted. On refusal the
        // stream is left alone, and refused is passed on for regionsFrom to fill.
        if (status == CALDERIX_STREAM_OK) {
            found->setRegions(std::move(regions));
        }
        return status;
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
}

int32_t calderix_stream_set_alarms(CalderixStream* stream, uint32_t count, const uint32_t* regions,
                                   const int32_t* statistics, const int32_t* conditions, const double* limits,
                                   const double* windows, const double* delays, const double* hysteresis,
                                   uint32_t* refused) {
    try {
        const std::shared_ptr<StreamState> found = find(stream);
        if (!found) {
            return CALDERIX_STREAM_INVALID_HANDLE;
        }
        // The arrays go to the stream as given, unlike the regions, which are converted here
        // first. The stream's status is returned unchanged.
        return found->setAlarms(count, regions, statistics, conditions, limits, windows, delays, hysteresis,
                                refused);
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
}

int32_t calderix_stream_acknowledge(CalderixStream* stream, uint32_t alarm) {
    const std::shared_ptr<StreamState> found = findOrNull(stream);
    if (!found) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    return found->acknowledge(alarm);
}

int32_t calderix_stream_read_regions(CalderixStream* stream, float* results, uint32_t capacity, uint32_t* count) {
    // count is required, as it is set to 0 before the lookup and stays so for an unknown handle.
    // results may be null with a capacity of 0.
    if (count == nullptr || (results == nullptr && capacity > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    *count = 0;
    try {
        const std::shared_ptr<StreamState> found = find(stream);
        if (!found) {
            return CALDERIX_STREAM_INVALID_HANDLE;
        }
        return found->readRegions(results, capacity, *count);
    } catch (const std::bad_alloc&) {
        return CALDERIX_STREAM_NO_MEMORY;
    }
}

int32_t calderix_stream_close(CalderixStream* stream) {
    HandleTable* const table = handles();
    // Removing the handle first means new calls refuse it at once, while calls already under way
    // keep their own pointer. A second close finds nothing and gets INVALID_HANDLE.
    const std::shared_ptr<StreamState> found = table != nullptr ? table->remove(stream) : nullptr;
    if (!found) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    // Done outside the table's lock, so other streams stay usable while this one ends.
    found->close();
    return CALDERIX_STREAM_OK;
}

int32_t calderix_stream_close_many(CalderixStream* const* streams, uint32_t count, int32_t* statuses) {
    if (streams == nullptr && count > 0) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    HandleTable* const table = handles();
    std::vector<std::shared_ptr<StreamState>> found;
    try {
        // The list is allocated before any handle is removed, so on failure all streams are still
        // in the table and the slower way below can close them.
        found.resize(count);
    } catch (const std::bad_alloc&) {
        // One at a time, then.
        std::int32_t status = CALDERIX_STREAM_OK;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int32_t closed = calderix_stream_close(streams[i]);
            if (statuses != nullptr) {
                statuses[i] = closed;
            }
            // Keeps the last failure and goes on, so one bad handle does not leave the rest open.
            status = closed != CALDERIX_STREAM_OK ? closed : status;
        }
        return status;
    }
    // Every stream is asked to stop before any is waited for, so that their
    // connections end together.
    std::int32_t status = CALDERIX_STREAM_OK;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Removal also settles duplicates: for the same valid handle given twice, the first entry
        // gets OK and the second INVALID_HANDLE, and the stream is closed once. The call then
        // returns INVALID_HANDLE, though the others are closed.
        found[i] = table != nullptr ? table->remove(streams[i]) : nullptr;
        if (found[i]) {
            found[i]->askToClose();
        } else {
            status = CALDERIX_STREAM_INVALID_HANDLE;
        }
        if (statuses != nullptr) {
            statuses[i] = found[i] ? CALDERIX_STREAM_OK : CALDERIX_STREAM_INVALID_HANDLE;
        }
    }
    // Second pass: waits for the streams that were asked above. The pointers in found keep them
    // alive between the passes.
    for (const std::shared_ptr<StreamState>& stream : found) {
        if (stream) {
            stream->finishClose();
        }
    }
    return status;
}

int32_t calderix_stream_acquire_frame(CalderixStream* stream, int32_t timeoutMs, uint64_t* frame,
                                      const uint8_t** video, const float** map0, const float** map1,
                                      int64_t* info, uint32_t infoCount) {
    if (frame == nullptr || (info == nullptr && infoCount > 0)) {
        return CALDERIX_STREAM_INVALID_ARGUMENT;
    }
    *frame = 0;
    // All outputs start out empty, so a timeout, an unknown handle or missing memory gives the
    // host null pointers and frame 0.
    BorrowedFrame parts{nullptr, {nullptr, nullptr}};
    FrameInfo fields = {};
    std::int32_t status;
    try {
        FrameTable* const table = frames();
        const std::shared_ptr<StreamState> found = find(stream);
        if (!found) {
            status = CALDERIX_STREAM_INVALID_HANDLE;
        } else if (table == nullptr) {
            status = CALDERIX_STREAM_NO_MEMORY;
        } else {
            // Reserved before the frame is taken from the stream: growing the table afterwards
            // could fail with the frame already removed from the queue.
            const std::size_t slot = table->reserve();
            std::unique_ptr<FrameBuffer> buffer;
            try {
                status = found->borrow(timeoutMs, buffer, fields);
            } catch (const std::bad_alloc&) {
                // Gives the reserved slot back before the outer catch turns the exception into a
                // status.
                table->unreserve(slot);
                throw;
            }
            if (status == CALDERIX_STREAM_OK) {
                // The addresses are read before the buffer moves into the table. Moving the
                // unique_ptr does not move the memory, so they stay valid until the frame is given
                // back.
                parts.video = buffer->videoBytes > 0 ? buffer->video.get() : nullptr;
                for (std::size_t i = 0; i < 2; ++i) {
                    const int width = i == 0 ? CALDERIX_INFO_MAP0_WIDTH : CALDERIX_INFO_MAP1_WIDTH;
                    // A map with width 0 is not part of this frame, so the host gets null rather
                    // than the buffer's memory.
                    parts.maps[i] = fields[width] > 0 ? buffer->maps[i].get() : nullptr;
                }
                *frame = table->lend(slot, stream, found, std::move(buffer));
            } else {
                // Nothing was borrowed, for example because the wait ended without a frame, so the
                // slot goes back unnamed.
                table->unreserve(slot);
            }
        }
    } catch (const std::bad_alloc&) {
        status = CALDERIX_STREAM_NO_MEMORY;
    }
    // The three picture and map pointers are optional; a host that needs only one passes null for
    // the others.
    if (video != nullptr) {
        *video = parts.video;
    }
    if (map0 != nullptr) {
        *map0 = parts.maps[0];
    }
    if (map1 != nullptr) {
        *map1 = parts.maps[1];
    }
    std::copy_n(fields, std::min<std::uint32_t>(infoCount, CALDERIX_INFO_COUNT), info);
    return status;
}

int32_t calderix_stream_release_frame(CalderixStream* stream, uint64_t frame) {
    FrameTable* const table = frames();
    std::shared_ptr<StreamState> owner;
    std::unique_ptr<FrameBuffer> buffer;
    // Looks in the frame table and not in the handle table, so a frame can still be given back
    // after its stream was closed. The handle must be the one it was acquired with.
    if (table == nullptr || !table->giveBack(stream, frame, owner, buffer)) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    // owner keeps the stream's state alive during this call, even when the table's entry was the
    // last thing that held it.
    return owner->giveBackBorrowed(std::move(buffer));
}

int32_t calderix_stream_set_memory_limit(CalderixStream* stream, uint64_t bytes) {
    const std::shared_ptr<StreamState> found = findOrNull(stream);
    if (!found) {
        return CALDERIX_STREAM_INVALID_HANDLE;
    }
    // The limit is passed on as given; no range is checked here.
    found->setMemoryLimit(bytes);
    return CALDERIX_STREAM_OK;
}

}  // extern "C"
