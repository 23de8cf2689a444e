// The video sink's own figures, on the simulated camera's frames: one map
// against the floors that the SDK's interface and the log set, the log lines
// alone, whole frames. The sink's classes are linked in; the frames and
// their raw data come from the simulator's library, so that the compiler
// cannot see through their virtual calls, exactly as it cannot with the
// vendor's SDK.
#include "bench_harness.h"
#include "core/log_line.h"
#include "counting_new.h"
#include "sdk/sink_video.h"
#include "simulator/sim_control.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::Context;
using bench::figure;
using bench::Loop;
using bench::Spread;
using bench::spreadOf;

constexpr std::uint64_t kTimestamp = 1766400000123456ULL;

const unsigned char* expectedPixels = nullptr;
std::uint64_t pixelBytesCopied = 0;

// A BGRA frame of width × height pixels, stamped as a camera stamps it,
// with a left sensor and a right one of the given sizes when they are not 0.
calderix::sim::FrameSpec frameOf(std::int32_t width, std::int32_t height, std::uint32_t leftWidth,
                                 std::uint32_t leftHeight, std::uint32_t rightWidth = 0,
                                 std::uint32_t rightHeight = 0) {
    calderix::sim::FrameSpec spec;
    spec.width = width;
    spec.height = height;
    spec.timestamp = {1766400000, 123456};
    spec.recordTime = {42, 0};
    calderix::sim::SensorSpec sensor;
    if (leftWidth != 0) {
        sensor.width = leftWidth;
        sensor.height = leftHeight;
        spec.left = sensor;
    }
    if (rightWidth != 0) {
        sensor.width = rightWidth;
        sensor.height = rightHeight;
        spec.right = sensor;
    }
    return spec;
}

void keepMap(const float* temperatures, std::uint32_t, std::uint32_t) {
    bench::keep(temperatures);
}

// The host gets the frame's own buffer or a copy of it.
void countCopies(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    if (pixels != expectedPixels) {
        pixelBytesCopied += std::uint64_t{width} * height * 4;
    }
}

// The floor that the SDK's interface sets: the same virtual temperatureAt
// calls as the sink makes, straight into a preallocated array. Its loop is
// placed as such a loop runs fastest (bench/CMakeLists.txt), so that what
// the sink's own placement costs shows above it.
void convertMap(ie::MxPEG::MX_ThermalRawData& raw, float* map) {
    const std::uint32_t width = raw.width();
    const std::uint32_t height = raw.height();
    float* out = map;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *out++ = raw.temperatureAt(x, y, 0);
        }
    }
    keepMap(map, width, height);
}

// The three lines that a frame of one map must write, flushed, with the
// sink's own pieces.
void mapFrameLines(std::uint32_t count, std::uint32_t width, std::uint32_t height) {
    calderix::logLine("received video frame #", count, " buffSize: ", std::uint64_t{16}, " type: ", "BGRA",
                      " recordTime: ", 42, " ts: ", kTimestamp);
    calderix::logLine("  Got thermal raw data from left sensor ");
    calderix::logLine(width, "+", height);
}

void mapRows(const Context& context) {
    std::fprintf(stderr,
                 "one map through the sink, against the floor of the SDK's interface, bare and with the three log "
                 "lines\nthat a frame of one map writes (what is left above 1 is Calderix's own cost):\n");
    std::fprintf(stderr, "%-8s %-22s %-22s %-22s %-22s %s\n", "map", "floor ns/px", "floor+lines ns/px",
                 "sink ns/px", "sink/floor", "sink/(floor+lines)");
    const std::uint32_t sizes[][2] = {{160, 120}, {336, 252}, {640, 480}};
    for (const auto& size : sizes) {
        const std::uint32_t width = size[0];
        const std::uint32_t height = size[1];
        const double perPixel = 1e9 / (double(width) * height);
        unsigned char framePixels[16] = {};
        // Frames of 2 × 2 pixels, in a buffer they do not own, each with one
        // map; the floor asks a sensor of such a frame.
        const calderix::sim::FrameSpec spec = frameOf(2, 2, width, height);
        const auto raw = calderix::sim::makeFrame(spec, framePixels)->thermalRawData(ie::MxPEG::kLeftSensor);
        std::vector<float> map(std::size_t{width} * height);
        std::uint32_t count = 0;
        calderix::SinkVideo sink("stream");
        sink.setCallbacks(keepMap, countCopies);

        const Loop bare{[&](std::uint64_t n) {
                            for (std::uint64_t i = 0; i < n; ++i) {
                                convertMap(*raw, map.data());
                            }
                        },
                        {}};
        const Loop withLines{[&](std::uint64_t n) {
                                 for (std::uint64_t i = 0; i < n; ++i) {
                                     mapFrameLines(++count, width, height);
                                     convertMap(*raw, map.data());
                                 }
                             },
                             {}};
        const Loop throughSink{[&](std::uint64_t n) {
                                   for (std::uint64_t i = 0; i < n; ++i) {
                                       sink.consumeFrame(calderix::sim::makeFrame(spec, framePixels));
                                   }
                               },
                               {}};
        const auto times = context.harness.alternate({bare, withLines, throughSink});
        const Spread floorNs = spreadOf(times[0]);
        const Spread linesNs = spreadOf(times[1]);
        const Spread sinkNs = spreadOf(times[2]);
        const Spread overFloor = spreadOf(bench::ratios(times[2], times[0]));
        const Spread overLines = spreadOf(bench::ratios(times[2], times[1]));
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        std::fprintf(stderr, "%-8s %-22s %-22s %-22s %-22s %s\n", name.c_str(), figure(floorNs, perPixel, 3).c_str(),
                     figure(linesNs, perPixel, 3).c_str(), figure(sinkNs, perPixel, 3).c_str(),
                     figure(overFloor, 1, 3).c_str(), figure(overLines, 1, 3).c_str());
        context.record("map " + name + " floor ns/px", floorNs, perPixel);
        context.record("map " + name + " floor+lines ns/px", linesNs, perPixel);
        context.record("map " + name + " sink ns/px", sinkNs, perPixel);
        context.record("map " + name + " sink/floor", overFloor, 1);
        context.record("map " + name + " sink/(floor+lines)", overLines, 1);
    }
}

void logRows(const Context& context) {
    std::uint32_t count = 0;
    const Loop oneLine{[&](std::uint64_t n) {
                           for (std::uint64_t i = 0; i < n; ++i) {
                               calderix::logLine("received video frame #", ++count, " buffSize: ",
                                                 std::uint64_t{1228800}, " type: ", "BGRA", " recordTime: ", 42,
                                                 " ts: ", kTimestamp);
                           }
                       },
                       {}};
    const Loop threeLines{[&](std::uint64_t n) {
                              for (std::uint64_t i = 0; i < n; ++i) {
                                  mapFrameLines(++count, 160, 120);
                              }
                          },
                          {}};
    const auto times = context.harness.alternate({oneLine, threeLines});
    const Spread one = spreadOf(times[0]);
    const Spread three = spreadOf(times[1]);
    std::fprintf(stderr, "log lines, each written whole and flushed: one line %s ns; a map frame's three %s ns\n",
                 figure(one, 1e9, 0).c_str(), figure(three, 1e9, 0).c_str());
    context.record("log one line ns", one, 1e9);
    context.record("log three lines ns", three, 1e9);
}

void wholeFrameRows(const Context& context) {
    constexpr std::uint32_t kWidth = 640;
    constexpr std::uint32_t kHeight = 480;
    constexpr std::uint32_t kMapWidth = 336;
    constexpr std::uint32_t kMapHeight = 252;
    std::vector<unsigned char> pixels(std::size_t{kWidth} * kHeight * 4);
    const calderix::sim::FrameSpec spec = frameOf(static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight),
                                                  kMapWidth, kMapHeight, kMapWidth, kMapHeight);
    calderix::SinkVideo sink("stream");
    sink.setCallbacks(keepMap, countCopies);
    expectedPixels = pixels.data();
    // The pixels are the benchmark's, as a camera's frame has them in a
    // buffer of the SDK's: the sink's figures leave out their filling.
    const auto frame = [&] { return calderix::sim::makeFrame(spec, pixels.data()); };

    std::uint32_t count = 0;
    const Loop frames{[&](std::uint64_t n) {
                          for (std::uint64_t i = 0; i < n; ++i) {
                              sink.consumeFrame(frame());
                          }
                      },
                      {}};
    const Loop lines{[&](std::uint64_t n) {
                         for (std::uint64_t i = 0; i < n; ++i) {
                             calderix::logLine("received video frame #", ++count, " buffSize: ",
                                               std::uint64_t{pixels.size()}, " type: ", "BGRA", " recordTime: ", 42,
                                               " ts: ", kTimestamp);
                             calderix::logLine("  Got thermal raw data from left sensor ");
                             calderix::logLine(kMapWidth, "+", kMapHeight);
                             calderix::logLine("  Got thermal raw data from right sensor ");
                             calderix::logLine(kMapWidth, "+", kMapHeight);
                         }
                     },
                     {}};
    const auto times = context.harness.alternate({frames, lines});
    const Spread frameTime = spreadOf(times[0]);
    const Spread logShare = spreadOf(bench::ratios(times[1], times[0]));

    // What the sink allocates and copies once warm; the frames themselves
    // are the SDK's.
    long allocations = 0;
    pixelBytesCopied = 0;
    const int counted = 10;
    for (int i = 0; i < counted; ++i) {
        auto next = frame();
        calderix::counting_new::start();
        sink.consumeFrame(std::move(next));
        allocations += calderix::counting_new::stop();
    }
    std::fprintf(stderr, "whole frames through the sink (640x480 BGRA, two 336x252 maps):\n");
    std::fprintf(stderr, "  %s us a frame, %.0f frames/s; its five log lines %s %% of it\n",
                 figure(frameTime, 1e6, 1).c_str(), frameTime.median > 0 ? 1 / frameTime.median : 0.0,
                 figure(logShare, 100, 2).c_str());
    std::fprintf(stderr, "  heap allocations per frame: %.0f; pixel bytes copied per frame: %.0f\n",
                 double(allocations) / counted, double(pixelBytesCopied) / counted);
    context.record("whole frame us", frameTime, 1e6);
    context.record("whole frame log %", logShare, 100);
    context.record("whole frame allocations", double(allocations) / counted);
    context.record("whole frame pixel bytes copied", double(pixelBytesCopied) / counted);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runGroups(argc, argv, "calderix_sink_bench",
                            {{"map", mapRows}, {"log", logRows}, {"frame", wholeFrameRows}});
}
