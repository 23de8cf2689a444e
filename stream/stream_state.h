// The state of one open stream, shared by its connection's callbacks, the
// host's reads and close.
#ifndef CALDERIX_STREAM_STREAM_STATE_H
#define CALDERIX_STREAM_STREAM_STATE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calderix {

// One frame as the host receives it: its maps (at most two) and its video.
struct Frame {
    std::vector<std::uint8_t> video;
    std::uint32_t videoWidth = 0;
    std::uint32_t videoHeight = 0;
    std::array<std::vector<float>, 2> maps;
    std::array<std::uint32_t, 2> mapWidth{};
    std::array<std::uint32_t, 2> mapHeight{};
    std::uint32_t mapCount = 0;
    std::uint32_t number = 0;
};

}  // namespace calderix

// The newest frame waits in one slot (newest); the callbacks build the next
// one in their own buffers and swap them in; a read swaps the slot with the
// buffers it copies from. Three frames' buffers at most, however slow the
// host.
struct CalderixStream {
    std::string host;
    std::string user;
    std::string password;
    std::size_t slot = 0;

    // Touched only by the callbacks, which never overlap for one connection.
    calderix::Frame building;
    std::uint32_t framesReceived = 0;

    std::mutex mutex;
    std::condition_variable changed;
    calderix::Frame newest;          // the slot: the newest whole frame
    bool newestUnread = false;
    calderix::Frame reading;         // the buffers the last read took, swapped back in
    std::uint32_t dropped = 0;
    bool ended = false;
    std::int32_t result = -1;
    bool outOfMemory = false;
    bool closing = false;
    int readers = 0;
    std::atomic<bool> stopRequested{false};

    std::thread thread;

    void onMap(const float* temperatures, std::uint32_t width, std::uint32_t height) noexcept;
    void onVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) noexcept;
    void fail() noexcept;
};


#endif
