// What regions' statistics cost a frame: frames of the scripted camera
// through calderix_run without regions, with regions that together cover
// both maps whole, and with eight boxes of a sixteenth of a map each; and
// the same statistics measured alone, by the core, in the same two maps,
// as a share of a whole frame's CPU.
#include "bench_harness.h"
#include "calderix_stream.h"
#include "core/regions.h"
#include "simulator/sim_control.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bench::Context;
using bench::figure;
using bench::Loop;
using bench::Spread;
using bench::spreadOf;

// Builds five timed loops over the same pair of map sizes and hands them to the harness in one
// call, so that their times can be divided by one another. Three loops open a scripted connection
// and count frames through the callbacks until the wanted number has come; two call the core's
// measurement directly on maps filled here. One set of box lists feeds both paths, in the public
// arrays for the first and converted to core definitions for the second. The run without regions
// is the divisor of every ratio.
constexpr std::uint32_t kMapWidth = 336;
constexpr std::uint32_t kMapHeight = 252;

// Each iteration holds exactly one frame, so the script's length equals the number of frames the
// loop asks for.
calderix::sim::Script scriptOf(std::uint64_t frames) {
    calderix::sim::Script script;
    script.scripted = true;
    calderix::sim::FrameSpec frame;
    frame.width = 640;
    frame.height = 480;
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

// Regions in the public form.
struct Regions {
    std::vector<std::int32_t> kinds;
    std::vector<std::int32_t> sensors;
    std::vector<std::uint32_t> counts;
    std::vector<double> values;

    void box(std::int32_t sensor, double x, double y, double width, double height) {
        kinds.push_back(CALDERIX_REGION_BOX);
        sensors.push_back(sensor);
        counts.push_back(4);
        values.insert(values.end(), {x, y, width, height});
    }
    // Box i takes values 4i up to, but not including, 4i + 4: box 1 reads values 4 to 7. That
    // holds only while every region is a box of four values; kinds and counts are not consulted
    // here, so another kind of region would need its own offsets.
    std::vector<calderix::RegionDefinition> definitions() const {
        std::vector<calderix::RegionDefinition> out;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            out.push_back(calderix::RegionDefinition{calderix::RegionKind::Box,
                                                     static_cast<calderix::Sensor>(sensors[i]),
                                                     {values.begin() + static_cast<std::ptrdiff_t>(4 * i),
                                                      values.begin() + static_cast<std::ptrdiff_t>(4 * i + 4)}});
        }
        return out;
    }
};

Regions wholeMaps() {
    Regions regions;
    regions.box(CALDERIX_SENSOR_LEFT, 0, 0, kMapWidth, kMapHeight);
    regions.box(CALDERIX_SENSOR_RIGHT, 0, 0, kMapWidth, kMapHeight);
    return regions;
}

// Four boxes of a quarter of the width and height on each map, apart.
Regions eightBoxes() {
    Regions regions;
    const double width = kMapWidth / 4.0;
    const double height = kMapHeight / 4.0;
    for (const std::int32_t sensor : {CALDERIX_SENSOR_LEFT, CALDERIX_SENSOR_RIGHT}) {
        for (int i = 0; i < 4; ++i) {
            // With a width of 84 and a height of 63, i from 0 to 3 gives rows 0, 3, 2 and 1, so
            // the corners are (0, 0), (84, 189), (168, 126) and (252, 63). No two boxes share a
            // column or a row.
            regions.box(sensor, width * i, height * ((i * 3) % 4), width, height);
        }
    }
    return regions;
}

// State of one run, passed as the callbacks' context: onFrame advances frames, and shouldStop
// compares it with wanted.
struct Host {
    std::uint64_t frames = 0;
    std::uint64_t wanted = 0;
    float seen = 0;
};

void onFrame(void* context, const CalderixFrame* frame) {
    auto& host = *static_cast<Host*>(context);
    // The run without regions has no mean to read. Otherwise the one at the start of the array is
    // added up, so that the host uses a result of each frame.
    if (frame->regionCount > 0) {
        host.seen += frame->regions[CALDERIX_REGION_MEAN];
    }
    ++host.frames;
}

bool shouldStop(void* context) {
    const auto& host = *static_cast<const Host*>(context);
    return host.frames >= host.wanted;
}

void regionRows(const Context& context) {
    const Regions whole = wholeMaps();
    const Regions boxes = eightBoxes();
    // Takes a pointer so that null can stand for no regions. The loop keeps that pointer, so the
    // lists must outlive the timing. Its second function scripts the n frames of the connection
    // that the first one then opens, and so has to run before it.
    const auto runWith = [&context](const Regions* regions) {
        return Loop{[&context, regions](std::uint64_t n) {
                        // Value initialisation leaves the region count at 0 and the pointers null
                        // when no regions are given.
                        CalderixMeasurements measurements{};
                        measurements.size = sizeof measurements;
                        if (regions != nullptr) {
                            measurements.regionCount = static_cast<std::uint32_t>(regions->kinds.size());
                            measurements.regionKinds = regions->kinds.data();
                            measurements.regionSensors = regions->sensors.data();
                            measurements.regionValueCounts = regions->counts.data();
                            measurements.regionValues = regions->values.data();
                        }
                        CalderixHandlers handlers{};
                        handlers.size = sizeof handlers;
                        handlers.onFrame = onFrame;
                        handlers.shouldStop = shouldStop;
                        handlers.log = CALDERIX_LOG_NONE;
                        handlers.measurements = &measurements;
                        Host host;
                        host.wanted = n;
                        // A run that ended well but short would still be divided by n frames and
                        // look too fast, so the count is checked as well as the status.
                        if (calderix_run("bench-regions", "admin", "secret", &handlers, &host) != CALDERIX_RUN_OK ||
                            host.frames != n) {
                            context.fail("calderix_run did not deliver its frames");
                        }
                        bench::keep(&host.seen);
                    },
                    [](std::uint64_t n) { calderix::sim::scriptNextConnection(scriptOf(n)); }};
    };

    // The core alone, on two maps as the sink builds them.
    std::vector<float> left(std::size_t{kMapWidth} * kMapHeight);
    std::vector<float> right(left.size());
    for (std::uint32_t y = 0; y < kMapHeight; ++y) {
        for (std::uint32_t x = 0; x < kMapWidth; ++x) {
            // Values rise along both axes: x = 100, y = 2 gives 20 + 1 + 2 = 23. Both maps get the
            // same ones.
            left[std::size_t{y} * kMapWidth + x] = 20.0f + static_cast<float>(x) / 100.0f + static_cast<float>(y);
            right[std::size_t{y} * kMapWidth + x] = left[std::size_t{y} * kMapWidth + x];
        }
    }
    // The records point into the vectors, which must not be resized from here on.
    const calderix::MapRecord leftMap{calderix::Sensor::Left, kMapWidth, kMapHeight, left.data()};
    const calderix::MapRecord rightMap{calderix::Sensor::Right, kMapWidth, kMapHeight, right.data()};
    calderix::FrameRecord record;
    record.mapCount = 2;
    record.maps[0] = &leftMap;
    record.maps[1] = &rightMap;
    calderix::RegionSet wholeSet(whole.definitions());
    calderix::RegionSet boxSet(boxes.definitions());
    // Room for the larger set, eight regions; the set of two whole maps fills less of it.
    std::vector<float> results(8 * calderix::kRegionFields);
    // The set is built once outside the loop, so its construction stays out of the measured time.
    const auto measureWith = [&](calderix::RegionSet& set) {
        return Loop{[&](std::uint64_t n) {
                        for (std::uint64_t i = 0; i < n; ++i) {
                            set.measure(record, results.data());
                            // Kept on each pass, so that the compiler cannot drop a measurement
                            // whose results the next one overwrites.
                            bench::keep(results.data());
                        }
                    },
                    {}};
    };

    // The order here fixes the indices below: 0 no regions, 1 whole maps, 2 eight boxes, 3 and 4
    // the core alone on the same two sets.
    const auto times = context.harness.alternate(
        {runWith(nullptr), runWith(&whole), runWith(&boxes), measureWith(wholeSet), measureWith(boxSet)});
    // Ratios are formed from the measured times first and their spread taken after, not one
    // summary divided by another.
    const Spread wholeRatio = spreadOf(bench::ratios(times[1], times[0]));
    const Spread boxRatio = spreadOf(bench::ratios(times[2], times[0]));
    const Spread wholeShare = spreadOf(bench::ratios(times[3], times[0]));
    const Spread boxShare = spreadOf(bench::ratios(times[4], times[0]));
    std::fprintf(stderr,
                 "frames from the scripted camera (640x480 BGRA, two 336x252 maps) through calderix_run, log off;\n"
                 "CPU of the process per frame, and the regions' statistics alone (the core, the same two maps):\n");
    std::fprintf(stderr, "  %-46s %-26s %s\n", "", "us a frame", "ratio to no regions");
    // Times are in seconds, so a scale of 1e6 prints microseconds: 0.00085 s appears as 850.0.
    std::fprintf(stderr, "  %-46s %s\n", "no regions", figure(spreadOf(times[0]), 1e6, 1).c_str());
    std::fprintf(stderr, "  %-46s %-26s %s\n", "both maps whole (2 boxes)", figure(spreadOf(times[1]), 1e6, 1).c_str(),
                 figure(wholeRatio, 1, 3).c_str());
    std::fprintf(stderr, "  %-46s %-26s %s\n", "8 boxes of a sixteenth of a map", figure(spreadOf(times[2]), 1e6, 1).c_str(),
                 figure(boxRatio, 1, 3).c_str());
    std::fprintf(stderr, "  %-46s %-26s %s\n", "statistics alone, both maps whole",
                 figure(spreadOf(times[3]), 1e6, 1).c_str(), figure(wholeShare, 1, 3).c_str());
    std::fprintf(stderr, "  %-46s %-26s %s\n", "statistics alone, 8 boxes", figure(spreadOf(times[4]), 1e6, 1).c_str(),
                 figure(boxShare, 1, 3).c_str());
    context.record("regions none us", spreadOf(times[0]), 1e6);
    context.record("regions whole maps/none", wholeRatio, 1);
    context.record("regions 8 boxes/none", boxRatio, 1);
    // Recorded as a percentage, while the table above prints the plain ratio: 0.012 there is 1.2
    // here.
    context.record("regions whole maps alone %", wholeShare, 100);
    context.record("regions 8 boxes alone %", boxShare, 100);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runGroups(argc, argv, "calderix_regions_bench", {{"regions", regionRows}});
}
