// What a frame costs a host by each way it can receive one, through the
// built libraries as a host links them: Connect, the callback API and a
// stream read, on the scripted camera; and a connection's set-up and
// teardown.
#include "bench_harness.h"
#include "calderix.h"
#include "calderix_stream.h"
#include "counting_new.h"
#include "simulator/sim_control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::Context;
using bench::figure;
using bench::Loop;
using bench::Spread;
using bench::spreadOf;

constexpr std::uint32_t kVideoWidth = 640;
constexpr std::uint32_t kVideoHeight = 480;
constexpr std::uint32_t kMapWidth = 336;
constexpr std::uint32_t kMapHeight = 252;
constexpr std::size_t kVideoBytes = std::size_t{kVideoWidth} * kVideoHeight * 4;
constexpr std::size_t kMapPixels = std::size_t{kMapWidth} * kMapHeight;

const Context* current = nullptr;

calderix::sim::Script scriptOf(std::uint64_t frames) {
    calderix::sim::Script script;
    script.scripted = true;
    calderix::sim::FrameSpec frame;
    frame.width = static_cast<std::int32_t>(kVideoWidth);
    frame.height = static_cast<std::int32_t>(kVideoHeight);
    calderix::sim::SensorSpec sensor;
    sensor.width = kMapWidth;
    sensor.height = kMapHeight;
    frame.left = sensor;
    frame.right = sensor;
    calderix::sim::Iteration iteration;
    iteration.frames.push_back(frame);
    script.iterations.assign(static_cast<std::size_t>(frames), iteration);
    return script;
}

// The host's own buffers, into which every way copies the same bytes: the
// video and both maps.
struct HostBuffers {
    std::vector<std::uint8_t> video = std::vector<std::uint8_t>(kVideoBytes);
    std::vector<float> maps[2] = {std::vector<float>(kMapPixels), std::vector<float>(kMapPixels)};
    std::uint64_t frames = 0;
    std::uint64_t wanted = 0;
    std::size_t nextMap = 0;
};

void copyInto(void* to, std::size_t capacity, const void* from, std::size_t bytes) {
    if (bytes > capacity) {
        current->fail("a frame larger than the host's buffers");
        return;
    }
    std::memcpy(to, from, bytes);
}

// Connect's functions take no context.
HostBuffers connectHost;

void connectMap(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    std::vector<float>& map = connectHost.maps[connectHost.nextMap++ % 2];
    copyInto(map.data(), map.size() * sizeof(float), temperatures, std::size_t{width} * height * sizeof(float));
}

void connectVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    copyInto(connectHost.video.data(), connectHost.video.size(), pixels, std::size_t{width} * height * 4);
    connectHost.nextMap = 0;
    ++connectHost.frames;
}

bool connectStop() {
    return connectHost.frames >= connectHost.wanted;
}

void runFrame(void* context, const CalderixFrame* frame) {
    auto& host = *static_cast<HostBuffers*>(context);
    if (frame->pixels != nullptr) {
        copyInto(host.video.data(), host.video.size(), frame->pixels, static_cast<std::size_t>(frame->bufferSize));
    }
    for (std::uint32_t i = 0; i < frame->mapCount; ++i) {
        const CalderixMap& map = *frame->maps[i];
        copyInto(host.maps[i].data(), host.maps[i].size() * sizeof(float), map.temperatures,
                 std::size_t{map.width} * map.height * sizeof(float));
    }
    ++host.frames;
}

bool runStop(void* context) {
    const auto& host = *static_cast<const HostBuffers*>(context);
    return host.frames >= host.wanted;
}

void cameraRows(const Context& context) {
    const Loop connect{[&](std::uint64_t n) {
                           connectHost.frames = 0;
                           connectHost.wanted = n;
                           if (Connect("bench-camera", "admin", "secret", connectMap, connectVideo, connectStop) != 0 ||
                               connectHost.frames != n) {
                               context.fail("Connect did not deliver its frames");
                           }
                       },
                       [](std::uint64_t n) { calderix::sim::scriptNextConnection(scriptOf(n)); }};

    HostBuffers runHost;
    CalderixHandlers handlers{};
    handlers.size = sizeof handlers;
    handlers.onFrame = runFrame;
    handlers.shouldStop = runStop;
    handlers.log = CALDERIX_LOG_NONE;
    const Loop run{[&](std::uint64_t n) {
                       runHost.frames = 0;
                       runHost.wanted = n;
                       if (calderix_run("bench-camera", "admin", "secret", &handlers, &runHost) != CALDERIX_RUN_OK ||
                           runHost.frames != n) {
                           context.fail("calderix_run did not deliver its frames");
                       }
                   },
                   [](std::uint64_t n) { calderix::sim::scriptNextConnection(scriptOf(n)); }};

    // The connection runs on the stream's own thread, on the processor of
    // the other connections; the reader is this thread, on another.
    HostBuffers readHost;
    std::uint64_t framesRead = 0;
    std::uint64_t framesDropped = 0;
    const Loop stream{[&](std::uint64_t n) {
                          std::int32_t status = CALDERIX_STREAM_OK;
                          CalderixStream* handle = nullptr;
                          context.placement.startThreads([&] {
                              handle = calderix_stream_start("bench-stream", "admin", "secret", 1, &status);
                          });
                          if (handle == nullptr) {
                              context.fail(std::string("calderix_stream_start: ") +
                                           calderix_stream_status_text(status));
                              return;
                          }
                          context.placement.toReader();
                          std::int64_t info[CALDERIX_INFO_COUNT] = {};
                          std::uint64_t reads = 0;
                          while (static_cast<std::uint64_t>(info[CALDERIX_INFO_NUMBER]) < n) {
                              status = calderix_stream_read_frame(
                                  handle, 10000, readHost.video.data(), static_cast<std::uint32_t>(kVideoBytes),
                                  readHost.maps[0].data(), static_cast<std::uint32_t>(kMapPixels),
                                  readHost.maps[1].data(), static_cast<std::uint32_t>(kMapPixels), info,
                                  CALDERIX_INFO_COUNT);
                              if (status != CALDERIX_STREAM_OK) {
                                  context.fail(std::string("calderix_stream_read_frame: ") +
                                               calderix_stream_status_text(status));
                                  break;
                              }
                              ++reads;
                          }
                          context.placement.toConnections();
                          framesRead += reads;
                          framesDropped += static_cast<std::uint64_t>(info[CALDERIX_INFO_DROPPED]);
                          calderix_stream_close(handle);
                      },
                      [](std::uint64_t n) { calderix::sim::scriptNextConnectionTo("bench-stream", scriptOf(n)); }};

    // Connect once more, against itself: the noise that the other two
    // ratios stand out from.
    const auto times = context.harness.alternate({connect, run, stream, connect});
    const Spread runRatio = spreadOf(bench::ratios(times[1], times[0]));
    const Spread streamRatio = spreadOf(bench::ratios(times[2], times[0]));
    const Spread againRatio = spreadOf(bench::ratios(times[3], times[0]));
    std::fprintf(stderr,
                 "frames from the scripted camera (640x480 BGRA, two 336x252 maps), the host copying the video "
                 "and both\nmaps into its own buffers; CPU of the process per frame:\n");
    std::fprintf(stderr, "  %-46s %-26s %s\n", "", "us a frame", "ratio to Connect");
    const char* const names[] = {"Connect, logging", "calderix_run, log off", "stream read, depth 1, logging",
                                 "Connect again"};
    const Spread* const ratios[] = {nullptr, &runRatio, &streamRatio, &againRatio};
    for (std::size_t i = 0; i < 4; ++i) {
        if (ratios[i] != nullptr) {
            std::fprintf(stderr, "  %-46s %-26s %s\n", names[i], figure(spreadOf(times[i]), 1e6, 1).c_str(),
                         figure(*ratios[i], 1, 3).c_str());
        } else {
            std::fprintf(stderr, "  %-46s %s\n", names[i], figure(spreadOf(times[i]), 1e6, 1).c_str());
        }
    }
    std::fprintf(stderr, "  the stream's reader let go of %llu of %llu frames\n",
                 static_cast<unsigned long long>(framesDropped),
                 static_cast<unsigned long long>(framesRead + framesDropped));
    context.record("camera Connect us", spreadOf(times[0]), 1e6);
    context.record("camera calderix_run us", spreadOf(times[1]), 1e6);
    context.record("camera stream us", spreadOf(times[2]), 1e6);
    context.record("camera calderix_run/Connect", runRatio, 1);
    context.record("camera stream/Connect", streamRatio, 1);
    context.record("camera Connect/Connect", againRatio, 1);
    context.record("camera stream frames let go", double(framesDropped));
    context.record("camera stream frames", double(framesRead + framesDropped));
}

void keepMap(const float*, std::uint32_t, std::uint32_t) {}
void keepVideo(const unsigned char*, std::uint32_t, std::uint32_t) {}

bool stopAtOnce() {
    return true;
}

void connectRows(const Context& context) {
    const auto once = [&] {
        // One pass that brings nothing: past its script the camera would
        // sleep a millisecond first.
        calderix::sim::Script script;
        script.scripted = true;
        script.iterations.resize(1);
        calderix::sim::scriptNextConnection(std::move(script));
        if (Connect("bench-camera", "admin", "secret", keepMap, keepVideo, stopAtOnce) != 0) {
            context.fail("Connect failed");
        }
    };
    const Loop connections{[&](std::uint64_t n) {
                               for (std::uint64_t i = 0; i < n; ++i) {
                                   once();
                               }
                           },
                           {}};
    const Spread time = spreadOf(context.harness.alternate({connections})[0]);
    calderix::counting_new::start();
    once();
    const long allocations = calderix::counting_new::stop();
    std::fprintf(stderr, "Connect set-up and teardown (scripted camera, stop at once): %s us",
                 figure(time, 1e6, 1).c_str());
#if defined(_WIN32)
    // Each DLL has its own operator new, which this program cannot count.
    (void)allocations;
    std::fprintf(stderr, "\n");
#else
    std::fprintf(stderr, ", %ld allocations\n", allocations);
    context.record("connect setup allocations", double(allocations));
#endif
    context.record("connect setup us", time, 1e6);
}

void withContext(const Context& context, void (*rows)(const Context&)) {
    current = &context;
    rows(context);
    current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runGroups(argc, argv, "calderix_host_bench",
                            {{"camera", [](const Context& c) { withContext(c, cameraRows); }},
                             {"connect", [](const Context& c) { withContext(c, connectRows); }}});
}
