// What a frame costs a host by each way it can receive one, through the
// built libraries as a host links them: Connect, the callback API, a
// stream's copying and borrowing reads, supervised and not, on the live
// simulated camera, unpaced and paced as a camera sends; and a
// connection's set-up and teardown.
#include "bench_harness.h"
#include "calderix.h"
#include "calderix_stream.h"
#include "counting_new.h"
#include "simulator/sim_control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::Context;
using bench::figure;
using bench::Loop;
using bench::Spread;
using bench::spreadOf;

// The live camera's frames: 640x480 BGRA, a 336x252 and a 160x120 map,
// replayed from a loop rendered once per process, so that the camera's own
// work is the same small part of every row and no frame is allocated.
constexpr std::uint32_t kVideoWidth = 640;
constexpr std::uint32_t kVideoHeight = 480;
constexpr std::uint32_t kMapWidth = 336;
constexpr std::uint32_t kMapHeight = 252;
constexpr std::size_t kVideoBytes = std::size_t{kVideoWidth} * kVideoHeight * 4;
constexpr std::size_t kMapPixels = std::size_t{kMapWidth} * kMapHeight;
constexpr double kPacedFramesPerSecond = 25;
// Frames a stream reads before its round is timed: a connection of hours
// takes its buffers once.
constexpr std::uint64_t kWarmFrames = 4;

const Context* current = nullptr;

calderix::sim::Script liveCamera() {
    calderix::sim::Script script;
    script.framesPerSecond = kPacedFramesPerSecond;
    return script;
}

// The host's own buffers, into which every copying way copies the same
// bytes: the video and both maps.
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

// A stream's read of one frame into `info`: a status.
using StreamRead = std::function<std::int32_t(CalderixStream*, std::int64_t* info)>;
using StreamBegin = std::function<std::int32_t(CalderixStream**)>;

// Frames the stream rows' readers read and let go.
struct StreamCounts {
    std::uint64_t read = 0;
    std::uint64_t dropped = 0;
};

// A round of one stream: started on the connections' processor and its
// first frames read off the clock, while it takes its buffers; on the clock, read from another
// processor until the camera has sent `n` frames more; closed off the clock.
// What a stream's start and close cost is not a frame's: Connect's rows pay
// a connection's set-up (the last row, a small part of a round) but no
// thread's start.
struct StreamRound {
    CalderixStream* handle = nullptr;
    std::uint64_t first = 0;
    std::uint64_t reads = 0;
    std::int64_t info[CALDERIX_INFO_COUNT] = {};
};

Loop streamLoop(const Context& context, const char* host, const char* name, StreamBegin begin, StreamRead read,
                StreamCounts& counts, StreamRound& round) {
    const auto readOne = [&context, name, read, &round] {
        const std::int32_t status = read(round.handle, round.info);
        if (status != CALDERIX_STREAM_OK) {
            context.fail(std::string(name) + ": " + calderix_stream_status_text(status));
            return false;
        }
        ++round.reads;
        return true;
    };
    return Loop{[readOne, &round](std::uint64_t n) {
                    if (round.handle == nullptr) {
                        return;
                    }
                    while (static_cast<std::uint64_t>(round.info[CALDERIX_INFO_NUMBER]) < round.first + n &&
                           readOne()) {
                    }
                },
                [&context, host, name, begin, readOne, &round](std::uint64_t) {
                    calderix::sim::scriptNextConnectionTo(host, liveCamera());
                    std::int32_t status = CALDERIX_STREAM_OK;
                    round = StreamRound();
                    context.placement.startThreads([&] { status = begin(&round.handle); });
                    if (round.handle == nullptr) {
                        context.fail(std::string(name) + ": " + calderix_stream_status_text(status));
                        return;
                    }
                    context.placement.toReader();
                    // The stream's buffers are taken in its first frames.
                    for (std::uint64_t i = 0; i < kWarmFrames && readOne(); ++i) {
                        round.first = static_cast<std::uint64_t>(round.info[CALDERIX_INFO_NUMBER]);
                    }
                },
                [&context, &counts, &round] {
                    context.placement.toConnections();
                    if (round.handle == nullptr) {
                        return;
                    }
                    const std::uint64_t timed = round.reads < kWarmFrames ? 0 : round.reads - kWarmFrames;
                    counts.read += timed;
                    counts.dropped += static_cast<std::uint64_t>(round.info[CALDERIX_INFO_NUMBER]) - round.first - timed;
                    calderix_stream_close(round.handle);
                    round.handle = nullptr;
                }};
}

// "median (quartiles)" of context switches a frame, or "-" where the
// system does not count them.
std::string switchesOf(const bench::Rounds& rounds, std::size_t row) {
    return rounds.switches.empty() ? std::string("-") : figure(spreadOf(rounds.switches[row]), 1, 2);
}

// The rows of one pacing: `paced` false, frames as fast as Calderix takes
// them (the simulator's virtual clock, with which the camera waits for
// nothing); true, 25 a second by the real clock, as a camera sends them.
void cameraRows(const Context& context, bool paced) {
    const bench::Harness harness = paced ? context.harness.paced() : context.harness;
    calderix::sim::useVirtualClock(!paced);

    const Loop connect{[&](std::uint64_t n) {
                           connectHost.frames = 0;
                           connectHost.wanted = n;
                           if (Connect("bench-camera", "admin", "secret", connectMap, connectVideo, connectStop) != 0 ||
                               connectHost.frames != n) {
                               context.fail("Connect did not deliver its frames");
                           }
                       },
                       [](std::uint64_t) { calderix::sim::scriptNextConnection(liveCamera()); }};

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
                   [](std::uint64_t) { calderix::sim::scriptNextConnection(liveCamera()); }};

    // The connection runs on the stream's own thread, on the processor of
    // the other connections; the reader is this thread, on another. Every
    // stream logs as Connect does.
    HostBuffers readHost;
    const StreamBegin unsupervised = [](CalderixStream** handle) {
        return calderix_stream_begin("bench-stream", "admin", "secret", 1, CALDERIX_LOG_STDOUT, handle);
    };
    const StreamBegin supervised = [](CalderixStream** handle) {
        return calderix_stream_begin_supervised("bench-stream", "admin", "secret", 1, CALDERIX_LOG_STDOUT, 0, 0, 0, 0,
                                                handle);
    };
    const StreamRead copying = [&readHost](CalderixStream* handle, std::int64_t* info) {
        return calderix_stream_read_frame(handle, 10000, readHost.video.data(), static_cast<std::uint32_t>(kVideoBytes),
                                          readHost.maps[0].data(), static_cast<std::uint32_t>(kMapPixels),
                                          readHost.maps[1].data(), static_cast<std::uint32_t>(kMapPixels), info,
                                          CALDERIX_INFO_COUNT);
    };
    // The host reads the frame where it lies, as a borrowing host does.
    const StreamRead borrowing = [](CalderixStream* handle, std::int64_t* info) {
        std::uint64_t frame = 0;
        const std::uint8_t* video = nullptr;
        const float* maps[2] = {nullptr, nullptr};
        const std::int32_t status =
            calderix_stream_acquire_frame(handle, 10000, &frame, &video, &maps[0], &maps[1], info, CALDERIX_INFO_COUNT);
        if (status != CALDERIX_STREAM_OK) {
            return status;
        }
        bench::keep(video);
        bench::keep(maps[0]);
        bench::keep(maps[1]);
        return calderix_stream_release_frame(handle, frame);
    };
    StreamCounts counts[3];
    StreamRound round;
    const Loop streamCopy = streamLoop(context, "bench-stream", "calderix_stream_read_frame", unsupervised, copying,
                                       counts[0], round);
    const Loop streamBorrow = streamLoop(context, "bench-stream", "calderix_stream_acquire_frame", unsupervised,
                                         borrowing, counts[1], round);
    const Loop streamSupervised = streamLoop(context, "bench-stream", "supervised calderix_stream_read_frame",
                                             supervised, copying, counts[2], round);

    // Connect once more, against itself: the noise that the other ratios
    // stand out from.
    const bench::Rounds rounds =
        harness.measure({connect, run, streamCopy, streamBorrow, streamSupervised, connect});
    calderix::sim::useVirtualClock(false);
    const auto& times = rounds.cpu;
    std::vector<Spread> toConnect;
    for (std::size_t i = 0; i < times.size(); ++i) {
        toConnect.push_back(spreadOf(bench::ratios(times[i], times[0])));
    }
    const Spread supervision = spreadOf(bench::ratios(times[4], times[2]));

    std::fprintf(stderr,
                 "frames from the live simulated camera (640x480 BGRA, 336x252 and 160x120 maps), %s; the host\n"
                 "copying the video and both maps into its own buffers (the borrowing read: reading them where they "
                 "lie);\nCPU of the process per frame the camera sent, and its context switches (voluntary and "
                 "involuntary):\n",
                 paced ? "paced at 25 frames a second" : "unpaced (as fast as they are taken)");
    std::fprintf(stderr, "  %-40s %-26s %-22s %s\n", "", "us a frame", "ratio to Connect", "switches a frame");
    const char* const names[] = {"Connect, copying",
                                 "calderix_run, log off",
                                 "stream read_frame, depth 1 (copying)",
                                 "stream acquire/release (borrowing)",
                                 "supervised stream read_frame, no faults",
                                 "Connect again"};
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::fprintf(stderr, "  %-40s %-26s %-22s %s\n", names[i], figure(spreadOf(times[i]), 1e6, 1).c_str(),
                     i == 0 ? "1" : figure(toConnect[i], 1, 3).c_str(), switchesOf(rounds, i).c_str());
    }
    std::fprintf(stderr, "  supervised / unsupervised stream read: %s\n", figure(supervision, 1, 3).c_str());
    const char* const readers[] = {"copying", "borrowing", "supervised"};
    std::fprintf(stderr, "  frames the streams' readers let go:");
    for (std::size_t i = 0; i < 3; ++i) {
        std::fprintf(stderr, "%s %s %llu of %llu", i == 0 ? "" : ",", readers[i],
                     static_cast<unsigned long long>(counts[i].dropped),
                     static_cast<unsigned long long>(counts[i].read + counts[i].dropped));
    }
    std::fprintf(stderr, "\n");

    const std::string mode = paced ? "paced " : "camera ";
    const char* const keys[] = {"Connect", "calderix_run", "stream", "borrow", "supervised", "Connect again"};
    for (std::size_t i = 0; i < times.size(); ++i) {
        context.record(mode + keys[i] + " us", spreadOf(times[i]), 1e6);
        if (i > 0) {
            context.record(mode + keys[i] + "/Connect", toConnect[i], 1);
        }
        if (!rounds.switches.empty()) {
            context.record(mode + keys[i] + " switches", spreadOf(rounds.switches[i]), 1);
        }
    }
    context.record(mode + "supervised/stream", supervision, 1);
    for (std::size_t i = 0; i < 3; ++i) {
        context.record(mode + readers[i] + " frames let go", double(counts[i].dropped));
        context.record(mode + readers[i] + " frames", double(counts[i].read + counts[i].dropped));
    }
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

void unpacedRows(const Context& context) {
    cameraRows(context, false);
}

void pacedRows(const Context& context) {
    cameraRows(context, true);
}

void withContext(const Context& context, void (*rows)(const Context&)) {
    current = &context;
    rows(context);
    current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runGroups(argc, argv, "calderix_host_bench",
                            {{"camera", [](const Context& c) { withContext(c, unpacedRows); }},
                             {"paced", [](const Context& c) { withContext(c, pacedRows); }},
                             {"connect", [](const Context& c) { withContext(c, connectRows); }}});
}
