// calderix-scale: many simulated cameras in one process, one thread and one
// Connect each, with callbacks that copy every map and frame as a real host
// does. Prints the frames each camera delivered against those due, the CPU
// per camera and the resident memory per camera. Linux only (getrusage,
// /proc/self/status).
//
//   calderix-scale [--cameras N] [--seconds S] [--fps F] [--log FILE]
//   calderix-scale --simulator-only [FRAMES]
//
// --simulator-only measures the simulated camera alone: one live camera
// driven through the SDK's factory as fast as it goes, its frames dropped
// unread, the CPU per frame of its first pass through the scene loop and of
// the replay after it.
//
// The library's log (standard output) goes to /dev/null, or to --log FILE;
// the report to standard output as it was at the start.
#include "calderix.h"
#include "sdk/mxpeg_sdk.h"
#include "simulator/sim_control.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int cameras = 256;
    double seconds = 20.0;
    double fps = 25.0;
    std::string log = "/dev/null";
    long simulatorFrames = 0;  // > 0: --simulator-only
};

// One camera's host: copies of the latest maps and frame, and what arrived.
struct Host {
    std::string name;
    std::vector<float> maps[2];
    std::size_t mapsThisFrame = 0;
    std::vector<unsigned char> frame;
    long frames = 0;
    Clock::time_point first;
    Clock::time_point last;
    double maxLate = 0;  // seconds behind the schedule its first frame set
};

thread_local Host* host = nullptr;
Clock::duration period;
Clock::time_point deadline;

void onMap(const float* temperatures, std::uint32_t width, std::uint32_t height) {
    std::vector<float>& copy = host->maps[host->mapsThisFrame++ % 2];
    copy.assign(temperatures, temperatures + std::size_t{width} * height);
}

void onVideo(const unsigned char* pixels, std::uint32_t width, std::uint32_t height) {
    const Clock::time_point now = Clock::now();
    if (pixels != nullptr) {
        host->frame.assign(pixels, pixels + std::size_t{width} * height * 4);
    }
    host->mapsThisFrame = 0;
    if (host->frames == 0) {
        host->first = now;
    }
    const double late = std::chrono::duration<double>(now - (host->first + host->frames * period)).count();
    host->maxLate = std::max(host->maxLate, late);
    host->last = now;
    ++host->frames;
}

// Stops after the last frame due before the deadline: a camera that keeps
// up delivers exactly fps × seconds frames.
bool shouldStop() {
    return Clock::now() + period >= deadline;
}

struct Memory {
    double rss = 0;  // MiB
    double hwm = 0;  // MiB
};

Memory memory() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        const auto kb = [&line] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
        if (line.rfind("VmRSS:", 0) == 0) {
            m.rss = kb();
        } else if (line.rfind("VmHWM:", 0) == 0) {
            m.hwm = kb();
        }
    }
    return m;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int runCameras(const Settings& s, std::FILE* report) {
    period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.fps));
    std::vector<Host> hosts(static_cast<std::size_t>(s.cameras));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        hosts[i].name = "camera-" + std::to_string(i + 1) + ".scale";
        calderix_sim_script_host(hosts[i].name.c_str(), s.fps, 0);
    }
    const Memory before = memory();

    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool go = false;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(hosts.size());
    for (Host& h : hosts) {
        threads.emplace_back([&, hp = &h] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
            }
            host = hp;
            if (Connect(hp->name.c_str(), "admin", "", onMap, onVideo, shouldStop) != CALDERIX_RESULT_OK) {
                ++failed;
            }
        });
    }
    double cpuStart = 0;
    Clock::time_point start;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting == s.cameras; });
        cpuStart = cpuSeconds();
        start = Clock::now();
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
        go = true;
    }
    changed.notify_all();
    // Resident memory while every camera runs, a little before the end.
    const Clock::duration lead = std::chrono::seconds(1);
    std::this_thread::sleep_until(deadline - std::min(lead, (deadline - start) / 4));
    const Memory running = memory();
    for (std::thread& t : threads) {
        t.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const Memory after = memory();

    const long expected = std::lround(s.fps * s.seconds);
    long least = hosts.front().frames;
    long most = least;
    long total = 0;
    double slowest = 1e9;
    double rateSum = 0;
    double maxLate = 0;
    for (const Host& h : hosts) {
        least = std::min(least, h.frames);
        most = std::max(most, h.frames);
        total += h.frames;
        const double span = std::chrono::duration<double>(h.last - h.first).count();
        const double rate = h.frames > 1 && span > 0 ? static_cast<double>(h.frames - 1) / span : 0.0;
        slowest = std::min(slowest, rate);
        rateSum += rate;
        maxLate = std::max(maxLate, h.maxLate);
    }
    const double cameraSeconds = s.cameras * s.seconds;
    std::fprintf(report,
                 "calderix-scale: %d simulated cameras at %g fps for %g s, one thread and Connect each (%u cores)\n",
                 s.cameras, s.fps, s.seconds, std::thread::hardware_concurrency());
    std::fprintf(report, "frames per camera: %ld to %ld of %ld due (%g fps x %g s); %ld of %ld in all; %d failed\n",
                 least, most, expected, s.fps, s.seconds, total, expected * s.cameras, failed.load());
    std::fprintf(report,
                 "fps achieved per camera: %.2f mean, %.2f slowest; "
                 "latest frame %.1f ms behind its camera's schedule\n",
                 rateSum / s.cameras, slowest, maxLate * 1e3);
    std::fprintf(report, "CPU: %.2f s over %.2f s; %.5f s per camera-second (%.2f %% of a core a camera)\n", cpu, wall,
                 cpu / cameraSeconds, 100.0 * cpu / cameraSeconds);
    std::fprintf(report,
                 "resident memory: %.1f MiB before, %.1f MiB while running, peak %.1f MiB: "
                 "%.2f MiB a camera (peak %.2f MiB)\n",
                 before.rss, running.rss, after.hwm, (running.rss - before.rss) / s.cameras,
                 (after.hwm - before.rss) / s.cameras);
    return least == expected && failed.load() == 0 ? 0 : 1;
}

// The SDK's callback objects for --simulator-only: frames and audio are
// dropped unread.
class DroppingVideo : public ie::MxPEG::MxPEG_SinkVideo {
public:
    std::int32_t consumeFrame(std::unique_ptr<ie::MxPEG::MxPEG_Image>) override {
        ++frames;
        return 1;
    }
    long frames = 0;
};

class DroppingAudio : public ie::MxPEG::MxPEG_SinkAudio {
public:
    std::int32_t queryAudioA() override { return 0; }
    std::int32_t queryAudioB() override { return 0; }
    std::int32_t consumeAudio(std::unique_ptr<ie::MxPEG::MxPEG_Audio>) override { return 1; }
    std::int64_t queryAudioC() override { return 0; }
};

class QuietListener : public ie::MxPEG::MxPEG_EventNotificationListener {
public:
    void logMessage(std::int32_t, const char*) override {}
};

int runSimulatorOnly(const Settings& s, std::FILE* report) {
    // The loop of the scene has 50 frames; a simulator without one renders
    // every frame, and both passes cost the same.
    constexpr long kFirstPass = 50;
    const long frames = std::max(s.simulatorFrames, 2 * kFirstPass);
    calderix_sim_script_host("simulator.scale", 1e9, 0);
    const auto video = std::make_shared<DroppingVideo>();
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        std::make_shared<DroppingAudio>(), video, MxPEG_ImageMode_BGRA, nullptr, std::make_shared<QuietListener>());
    client->setUrl("http://simulator.scale/control/eventstream.jpg");
    client->start();
    const double t0 = threadCpuSeconds();
    while (video->frames < kFirstPass) {
        client->runIteration();
    }
    const double t1 = threadCpuSeconds();
    while (video->frames < frames) {
        client->runIteration();
    }
    const double t2 = threadCpuSeconds();
    client->stop(false);
    std::fprintf(report, "simulated camera alone, CPU a frame (640x480 BGRA, 336x252 and 160x120 maps):\n");
    std::fprintf(report, "  frames 1-%ld: %.1f us\n", kFirstPass, (t1 - t0) / kFirstPass * 1e6);
    std::fprintf(report, "  frames %ld-%ld: %.1f us\n", kFirstPass + 1, frames,
                 (t2 - t1) / static_cast<double>(frames - kFirstPass) * 1e6);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: calderix-scale [--cameras N] [--seconds S] [--fps F] [--log FILE]\n"
                         "       calderix-scale --simulator-only [FRAMES]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cameras" && hasValue) {
            s.cameras = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            s.seconds = std::atof(argv[++i]);
        } else if (arg == "--fps" && hasValue) {
            s.fps = std::atof(argv[++i]);
        } else if (arg == "--log" && hasValue) {
            s.log = argv[++i];
        } else if (arg == "--simulator-only") {
            s.simulatorFrames = hasValue && argv[i + 1][0] != '-' ? std::atol(argv[++i]) : 1000;
        } else {
            usage();
        }
    }
    if (s.cameras < 1 || s.seconds <= 0 || s.fps <= 0) {
        usage();
    }
    // The report keeps the standard output the program was given; the
    // library's log, which goes to standard output, goes to the log file.
    std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    const int log = open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (report == nullptr || log < 0 || dup2(log, STDOUT_FILENO) < 0) {
        std::perror("calderix-scale");
        return 2;
    }
    close(log);
    const int status = s.simulatorFrames > 0 ? runSimulatorOnly(s, report) : runCameras(s, report);
    std::fclose(report);
    return status;
}
