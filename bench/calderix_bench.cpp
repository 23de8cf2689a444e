// Benchmarks of the frame path and of a connection's set-up and teardown.
// Standard output, where the library logs, goes to /dev/null; the figures go
// to standard error (and to --benchmark_out).
#include "bench_doubles.h"
#include "calderix.h"
#include "common/log_line.h"
#include "counting_new.h"
#include "frames/sink_video.h"
#include "simulator/sim_control.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <iostream>
#include <vector>

namespace {

const unsigned char* expectedPixels = nullptr;
long pixelBytesCopied = 0;
std::uint64_t frameBytes = 0;

void onMap(const float* temperatures, std::uint32_t, std::uint32_t) {
    benchmark::DoNotOptimize(temperatures);
}

// The host gets the frame's own buffer or a copy of it.
void onVideo(const unsigned char* pixels, std::uint32_t, std::uint32_t) {
    if (pixels != expectedPixels) {
        pixelBytesCopied += static_cast<long>(frameBytes);
    }
}

// The floor that the SDK's interface sets: the same virtual temperatureAt
// calls, straight into a preallocated array.
void MapFloor(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto raw = bench::makeRawData(width, height);
    std::vector<float> map(std::size_t{width} * height);
    for (auto _ : state) {
        ie::MxPEG::MX_ThermalRawData& r = *raw;
        const std::uint32_t w = r.width();
        const std::uint32_t h = r.height();
        float* out = map.data();
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                *out++ = r.temperatureAt(x, y, 0);
            }
        }
        onMap(map.data(), w, h);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// One sensor's map through consumeFrame: the frame line, the sensor and size
// lines, the conversion and both host calls.
void MapThroughSink(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto raw = bench::makeRawData(width, height);
    unsigned char pixels[16] = {};
    calderix::SinkVideo sink("stream");
    sink.setCallbacks(onMap, onVideo);
    expectedPixels = pixels;
    for (auto _ : state) {
        sink.consumeFrame(bench::makeFrame(2, 2, pixels, raw, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// Whole dual-sensor frames with a BGRA picture, as a camera delivers them;
// also counts what the sink allocates and copies per frame once warm.
void WholeFrame(benchmark::State& state) {
    constexpr std::int32_t kVideoWidth = 640;
    constexpr std::int32_t kVideoHeight = 480;
    std::vector<unsigned char> pixels(std::size_t{kVideoWidth} * kVideoHeight * 4);
    const auto left = bench::makeRawData(336, 252);
    const auto right = bench::makeRawData(336, 252);
    calderix::SinkVideo sink("stream");
    sink.setCallbacks(onMap, onVideo);
    expectedPixels = pixels.data();
    frameBytes = pixels.size();
    sink.consumeFrame(bench::makeFrame(kVideoWidth, kVideoHeight, pixels.data(), left, right));  // warm-up

    long sinkAllocations = 0;
    pixelBytesCopied = 0;
    for (auto _ : state) {
        auto frame = bench::makeFrame(kVideoWidth, kVideoHeight, pixels.data(), left, right);
        calderix::counting_new::start();
        sink.consumeFrame(std::move(frame));
        sinkAllocations += calderix::counting_new::stop();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(sinkAllocations), benchmark::Counter::kAvgIterations);
    state.counters["pixel_bytes_copied_per_frame"] =
        benchmark::Counter(static_cast<double>(pixelBytesCopied), benchmark::Counter::kAvgIterations);
}

// The log lines of one such frame alone, with the same pieces.
void WholeFrameLogLines(benchmark::State& state) {
    const std::uint32_t count = 7;
    const std::uint64_t size = 640 * 480 * 4;
    const std::uint64_t ts = 1766400000123456ULL;
    for (auto _ : state) {
        calderix::logLine("received video frame #", count, " buffSize: ", size, " type: ", "BGRA",
                          " recordTime: ", 42, " ts: ", ts);
        calderix::logLine("  Got thermal raw data from left sensor ");
        calderix::logLine(336u, "+", 252u);
        calderix::logLine("  Got thermal raw data from right sensor ");
        calderix::logLine(336u, "+", 252u);
    }
    state.SetItemsProcessed(state.iterations());
}

// One frame line alone, and the three lines of a frame with one map (the
// frame, sensor and size lines MapThroughSink writes).
void OneLogLine(benchmark::State& state) {
    std::uint32_t count = 0;
    for (auto _ : state) {
        calderix::logLine("received video frame #", ++count, " buffSize: ", std::uint64_t{1228800}, " type: ",
                          "BGRA", " recordTime: ", 42, " ts: ", std::uint64_t{1766400000123456ULL});
    }
    state.SetItemsProcessed(state.iterations());
}

void MapFrameLogLines(benchmark::State& state) {
    std::uint32_t count = 0;
    for (auto _ : state) {
        calderix::logLine("received video frame #", ++count, " buffSize: ", std::uint64_t{16}, " type: ", "BGRA",
                          " recordTime: ", 0, " ts: ", std::uint64_t{0});
        calderix::logLine("  Got thermal raw data from left sensor ");
        calderix::logLine(160u, "+", 120u);
    }
    state.SetItemsProcessed(state.iterations());
}

bool stopAtOnce() {
    return true;
}

// A whole connection against the simulated camera whose host stops at the
// first question: set-up, one iteration, teardown.
void ConnectSetupAndTeardown(benchmark::State& state) {
    long total = 0;
    for (auto _ : state) {
        calderix::sim::Script script;
        script.scripted = true;
        calderix::sim::scriptNextConnection(std::move(script));
        calderix::counting_new::start();
        benchmark::DoNotOptimize(Connect("camera", "admin", "secret", onMap, onVideo, stopAtOnce));
        total += calderix::counting_new::stop();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_connect"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}

void MapSizes(benchmark::internal::Benchmark* b) {
    b->Args({160, 120})->Args({336, 252})->Args({640, 480});
}

BENCHMARK(MapFloor)->Apply(MapSizes);
BENCHMARK(MapThroughSink)->Apply(MapSizes);
BENCHMARK(WholeFrame);
BENCHMARK(WholeFrameLogLines);
BENCHMARK(OneLogLine);
BENCHMARK(MapFrameLogLines);
BENCHMARK(ConnectSetupAndTeardown);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return 1;
    }
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
