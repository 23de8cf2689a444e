// calderix-soak: many simulated cameras in one process, each on a
// supervised stream read through the polling API, each failing every few
// seconds in one way (scripts/soak). It prints, per kind of fault, the
// faults injected, how many recovered and how fast, and the frames the
// hosts got against those the cameras sent; the process's memory,
// descriptors and threads at the start and the end; and exits 1 when one
// of them is not as a camera left alone for months needs it.
//
//   calderix-soak [--cameras N] [--seconds S] [--every P] [--watchdog-ms W] [--backoff-ms B] [--backoff-max-ms M]
//                 [--depth D] [--trace S]
//
// The kinds, one a camera in turn: drop (an error ends the connection),
// abort ("connection aborted", then silence), stall (no frames, which only
// the watchdog sees), refuse (the camera restarts and refuses connections
// for a while) and late (frames late and uneven). A changed password (login)
// is no fault to recover from: unless the host asks for retries, the
// stream ends at once with its own status, and a last camera shows that.
#include "calderix_stream.h"
#include "simulator/sim_control.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int cameras = 16;
    double seconds = 600;
    double every = 5;
    int watchdogMs = 1000;
    int backoffMs = 250;
    int backoffMaxMs = 2000;
    // Each stream's queue: room for a reader held up 160 ms, and no more,
    // so that the buffers a stream keeps for its depth stay few (it keeps
    // what its queue once needed), and memory that grows is a leak.
    int depth = 4;
    double trace = 0;  // figures every so many seconds while it runs; 0: none
};

struct Kind {
    const char* name;
    double duration;  // of the fault's effect, in seconds; 0 for one at an instant
};

// Long enough that the watchdog, not the stall's end, ends a stall; a
// restart outlasts the first delays; late frames for a while.
const Kind kKinds[] = {{"drop", 0}, {"abort", 0}, {"stall", 3}, {"refuse", 1.5}, {"late", 2}};

double now() {
    return calderix::sim::clockSeconds();
}

struct Event {
    double at;
    std::int64_t kind;
    std::int64_t delayMs;  // a reconnection's delay, else 0
};

struct Camera {
    std::string host;
    const Kind* kind = nullptr;  // null: the login camera
    double period = 0;
    CalderixStream* stream = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::vector<double> frames;  // when each frame was read
    std::vector<std::int64_t> connections;  // and the connection it came on
    std::vector<Event> events;
    std::uint64_t letGo = 0;
    std::int32_t ended = -1;  // the status that ended the reads, -1 while they go on
    double endedAt = 0;
};

// The process's resident memory in kB and threads, from /proc; its open
// descriptors.
struct Usage {
    long rssKb = 0;
    long heapKb = 0;  // what the program's allocations hold, of it
    long arenaKb = 0;  // what the allocator's arenas hold from the system, in use or free
    long mappedKb = 0;  // blocks the allocator mapped one by one
    long threads = 0;
    long descriptors = 0;
};

Usage usage() {
    Usage u;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            u.rssKb = std::atol(line.c_str() + 6);
        } else if (line.compare(0, 8, "Threads:") == 0) {
            u.threads = std::atol(line.c_str() + 8);
        }
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 heap = mallinfo2();
    u.heapKb = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
    u.arenaKb = static_cast<long>(heap.arena / 1024);
    u.mappedKb = static_cast<long>(heap.hblkhd / 1024);
#endif
    if (DIR* const fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') {
                ++u.descriptors;
            }
        }
        closedir(fds);
        --u.descriptors;  // the one reading the folder
    }
    return u;
}

// The figures as they stand while the streams run: the median of each over
// nine looks a quarter of a second apart. Resident memory moves by a frame
// buffer or two from one moment to the next (1.6 MB each: a read that holds
// one, a burst of late frames the queue takes in, a pool that a window has
// not yet shrunk), and one look would measure those moments, not growth;
// the start's and the end's figures are taken alike.
Usage settledUsage() {
    constexpr int kLooks = 9;
    std::vector<Usage> looks;
    for (int i = 0; i < kLooks; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        looks.push_back(usage());
    }
    const auto median = [&looks](long Usage::*field) {
        std::vector<long> values;
        for (const Usage& u : looks) {
            values.push_back(u.*field);
        }
        std::nth_element(values.begin(), values.begin() + kLooks / 2, values.end());
        return values[kLooks / 2];
    };
    Usage u;
    u.rssKb = median(&Usage::rssKb);
    u.heapKb = median(&Usage::heapKb);
    u.arenaKb = median(&Usage::arenaKb);
    u.mappedKb = median(&Usage::mappedKb);
    u.threads = median(&Usage::threads);
    u.descriptors = median(&Usage::descriptors);
    return u;
}

void readFrames(Camera& camera, const std::atomic<bool>& stop) {
    std::int64_t info[CALDERIX_INFO_COUNT] = {};
    while (!stop.load()) {
        std::uint64_t frame = 0;
        const std::int32_t status =
            calderix_stream_acquire_frame(camera.stream, 100, &frame, nullptr, nullptr, nullptr, info, CALDERIX_INFO_COUNT);
        const double at = now();
        std::int64_t event[CALDERIX_EVENT_INFO_COUNT] = {};
        char text[128];
        std::vector<Event> events;
        while (calderix_stream_read_event(camera.stream, 0, event, CALDERIX_EVENT_INFO_COUNT, text, sizeof text) ==
               CALDERIX_STREAM_OK) {
            std::int64_t delay = 0;
            if (event[CALDERIX_EVENT_INFO_KIND] == CALDERIX_EVENT_RECONNECTING) {
                const char* const in = std::strstr(text, " in ");
                delay = in != nullptr ? std::atoll(in + 4) : 0;
            }
            events.push_back({at, event[CALDERIX_EVENT_INFO_KIND], delay});
        }
        const std::lock_guard<std::mutex> lock(camera.mutex);
        camera.events.insert(camera.events.end(), events.begin(), events.end());
        if (status == CALDERIX_STREAM_OK) {
            camera.frames.push_back(at);
            camera.connections.push_back(info[CALDERIX_INFO_CONNECTION]);
            camera.letGo = static_cast<std::uint64_t>(info[CALDERIX_INFO_DROPPED]);
            calderix_stream_release_frame(camera.stream, frame);
        } else if (status != CALDERIX_STREAM_TIMEOUT) {
            camera.ended = status;
            camera.endedAt = at;
            return;
        }
    }
}

struct KindResult {
    int cameras = 0;
    int faults = 0;
    int recovered = 0;
    int reconnections = 0;
    double worst = 0;        // seconds from a fault's end to the next frame
    double worstOver = -1e9;  // the worst of that less its bound
    double worstBound = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t read = 0;
    std::uint64_t letGo = 0;
};

bool number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        double value = 0;
        if (i + 1 < argc && number(argv[i + 1], value)) {
            if (arg == "--cameras") {
                o.cameras = static_cast<int>(value);
            } else if (arg == "--seconds") {
                o.seconds = value;
            } else if (arg == "--every") {
                o.every = value;
            } else if (arg == "--watchdog-ms") {
                o.watchdogMs = static_cast<int>(value);
            } else if (arg == "--backoff-ms") {
                o.backoffMs = static_cast<int>(value);
            } else if (arg == "--trace") {
                o.trace = value;
            } else if (arg == "--depth") {
                o.depth = static_cast<int>(value);
            } else if (arg == "--backoff-max-ms") {
                o.backoffMaxMs = static_cast<int>(value);
            } else {
                value = 0;
            }
        }
        if (value == 0) {
            std::fprintf(stderr,
                         "usage: calderix-soak [--cameras N] [--seconds S] [--every P] [--watchdog-ms W] "
                         "[--backoff-ms B] [--backoff-max-ms M] [--depth D] [--trace S]\n");
            return 2;
        }
        ++i;
    }
    // The library's log (every reconnection's lines) to the null device.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return 1;
    }

    // A thread first, so that a runtime that starts its own with the first
    // (ThreadSanitizer's) has it in the figures before the streams too; and
    // a camera's first 60 frames, so that the simulator's loop of frames,
    // rendered once per process and kept, is there before them too.
    std::thread([] {}).join();
    {
        calderix_sim_set_faults("soak-warm.camera", "", nullptr, 0);
        CalderixStream* warm = nullptr;
        calderix_stream_begin("soak-warm.camera", "admin", "secret", 1, CALDERIX_LOG_STDOUT, &warm);
        std::int64_t info[CALDERIX_INFO_COUNT] = {};
        std::uint64_t frame = 0;
        while (warm != nullptr && info[CALDERIX_INFO_NUMBER] < 60 &&
               calderix_stream_acquire_frame(warm, 5000, &frame, nullptr, nullptr, nullptr, info,
                                             CALDERIX_INFO_COUNT) == CALDERIX_STREAM_OK) {
            calderix_stream_release_frame(warm, frame);
        }
        calderix_stream_close(warm);
    }
    // This program's own notes of every frame and event, made room for
    // before the first figures, so that memory that grows is the library's.
    // The room is written once too: the system gives a page only when it is
    // first written, and room never written would come into the resident
    // memory as the notes fill it, some 7 kB a second.
    std::vector<Camera> cameras(static_cast<std::size_t>(o.cameras) + 1);
    const auto framesDue = static_cast<std::size_t>(o.seconds * 30) + 1000;
    const auto eventsDue = static_cast<std::size_t>(o.seconds / o.every * 6) + 100;
    for (Camera& camera : cameras) {
        camera.frames.resize(framesDue);
        camera.frames.clear();
        camera.connections.resize(framesDue);
        camera.connections.clear();
        camera.events.resize(eventsDue);
        camera.events.clear();
    }
    const Usage before = usage();
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        Camera& camera = cameras[i];
        camera.host = "soak-" + std::to_string(i) + ".camera";
        std::string plan;
        if (i < static_cast<std::size_t>(o.cameras)) {
            camera.kind = &kKinds[i % (sizeof kKinds / sizeof kKinds[0])];
            // Periods a little apart, so that the cameras do not fail in step.
            camera.period = o.every + 0.1 * static_cast<double>(i);
            char entry[96];
            std::snprintf(entry, sizeof entry, "%s/%g", camera.kind->name, camera.period);
            plan = entry;
            if (camera.kind->duration > 0) {
                std::snprintf(entry, sizeof entry, "+%g", camera.kind->duration);
                plan += entry;
            }
            plan += ",seed=" + std::to_string(i + 1);
        } else {
            camera.period = std::min(3.0, o.seconds / 2);
            plan = "login@" + std::to_string(camera.period);
        }
        char message[256];
        if (calderix_sim_set_faults(camera.host.c_str(), plan.c_str(), message, sizeof message) != 0) {
            std::fprintf(stderr, "%s: %s\n", plan.c_str(), message);
            return 1;
        }
        const std::int32_t status = calderix_stream_begin_supervised(
            camera.host.c_str(), "admin", "secret", static_cast<std::uint32_t>(o.depth), CALDERIX_LOG_STDOUT, o.watchdogMs, o.backoffMs,
            o.backoffMaxMs, 0, &camera.stream);
        if (status != CALDERIX_STREAM_OK) {
            std::fprintf(stderr, "%s: %s\n", camera.host.c_str(), calderix_stream_status_text(status));
            return 1;
        }
    }
    std::atomic<bool> stop{false};
    const double started = now();
    for (Camera& camera : cameras) {
        camera.reader = std::thread([&camera, &stop] { readFrames(camera, stop); });
    }
    std::fprintf(stderr,
                 "calderix-soak: %d cameras for %g s, supervised streams of depth %d (watchdog %d ms, backoff %d ms to %d ms), "
                 "a fault every %g s or so on each,\none kind a camera: drop, abort, stall+%g s, refuse+%g s, "
                 "late+%g s; and one camera whose password changes at %g s\n",
                 o.cameras, o.seconds, o.depth, o.watchdogMs, o.backoffMs, o.backoffMaxMs, o.every, kKinds[2].duration,
                 kKinds[3].duration, kKinds[4].duration, cameras.back().period);

    // The start's figures once every camera runs and the first faults have
    // come and gone: its buffers are all there by then.
    const double warm = std::min(10.0, o.seconds / 4);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::duration<double>(warm));
    const Usage start = settledUsage();
    // The end's looks end when the run does.
    const auto finish = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds - warm - 2 * 2);
    for (auto next = std::chrono::steady_clock::now();; ) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.trace > 0 ? o.trace : o.seconds));
        if (o.trace <= 0 || next >= finish) {
            break;
        }
        std::this_thread::sleep_until(next);
        const Usage u = usage();
        std::fprintf(stderr, "%8.1f s  RSS %8ld kB  heap %8ld kB  arenas %8ld kB  mapped %8ld kB  threads %3ld  descriptors %3ld\n",
                     now() - started, u.rssKb, u.heapKb, u.arenaKb, u.mappedKb, u.threads, u.descriptors);
    }
    std::this_thread::sleep_until(finish);
    const Usage end = settledUsage();
    stop.store(true);
    const double stopped = now();
    for (Camera& camera : cameras) {
        camera.reader.join();
    }
    std::vector<std::int64_t> received(cameras.size());
    std::vector<std::uint64_t> sent(cameras.size());
    std::vector<double> origin(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // The cameras still send: a count between two frames, the frames
        // sent the same before and after it, and none on its way into the
        // stream. A frame takes well under a millisecond of the 40 between
        // two, so a few tries find such a moment; failing that, the closest.
        calderix::sim::CameraCounts counts;
        for (int attempt = 0; attempt < 50; ++attempt) {
            calderix::sim::cameraCounts(cameras[i].host, counts);
            std::int64_t health[CALDERIX_HEALTH_COUNT] = {};
            calderix_stream_health(cameras[i].stream, health, CALDERIX_HEALTH_COUNT);
            calderix::sim::CameraCounts again;
            calderix::sim::cameraCounts(cameras[i].host, again);
            if (again.framesSent == counts.framesSent &&
                (attempt == 0 || counts.framesSent - static_cast<std::uint64_t>(health[CALDERIX_HEALTH_FRAMES]) <
                                     sent[i] - static_cast<std::uint64_t>(received[i]))) {
                sent[i] = counts.framesSent;
                received[i] = health[CALDERIX_HEALTH_FRAMES];
            }
            if (sent[i] == static_cast<std::uint64_t>(received[i])) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        origin[i] = counts.origin;
    }
    std::vector<CalderixStream*> streams;
    for (const Camera& camera : cameras) {
        streams.push_back(camera.stream);
    }
    calderix_stream_close_many(streams.data(), static_cast<std::uint32_t>(streams.size()), nullptr);
    const Usage after = usage();

    // Each fault: its end (a stall's, as far as a host can know it, when the
    // watchdog may see it), the first frame read after it, and the longest
    // delay announced before that frame, which with a second for the
    // connection and the read bounds the recovery.
    std::map<std::string, KindResult> results;
    const double margin = o.backoffMaxMs / 1000.0 + o.watchdogMs / 1000.0 + 2;
    for (std::size_t i = 0; i + 1 < cameras.size(); ++i) {
        const Camera& camera = cameras[i];
        KindResult& r = results[camera.kind->name];
        ++r.cameras;
        r.sent += sent[i];
        r.received += static_cast<std::uint64_t>(received[i]);
        r.read += camera.frames.size();
        r.letGo += camera.letGo;
        for (const Event& e : camera.events) {
            r.reconnections += e.kind == CALDERIX_EVENT_RECONNECTED;
        }
        const bool stall = std::string(camera.kind->name) == "stall";
        for (int k = 1;; ++k) {
            const double at = origin[i] + k * camera.period;
            const double faultEnd =
                at + (stall ? std::min(camera.kind->duration, o.watchdogMs / 1000.0) : camera.kind->duration);
            if (faultEnd + margin > stopped) {
                break;
            }
            ++r.faults;
            // Past a fault that ends the connection, the first frame of a
            // later one: a frame read late from before the fault is none.
            const bool reconnects = std::string(camera.kind->name) != "late";
            auto next = std::lower_bound(camera.frames.begin(), camera.frames.end(), at);
            const std::int64_t faulted =
                next == camera.frames.begin() ? 0 : camera.connections[static_cast<std::size_t>(next - camera.frames.begin()) - 1];
            next = std::lower_bound(next, camera.frames.end(), faultEnd);
            while (reconnects && next != camera.frames.end() &&
                   camera.connections[static_cast<std::size_t>(next - camera.frames.begin())] <= faulted) {
                ++next;
            }
            if (next == camera.frames.end() || *next > at + camera.period) {
                continue;  // no frame before the next fault: not recovered
            }
            ++r.recovered;
            std::int64_t delay = 0;
            for (const Event& e : camera.events) {
                if (e.at >= at && e.at <= *next && e.kind == CALDERIX_EVENT_RECONNECTING) {
                    delay = std::max(delay, e.delayMs);
                }
            }
            const double took = *next - faultEnd;
            const double bound = static_cast<double>(delay) / 1000.0 + 1;
            r.worst = std::max(r.worst, took);
            if (took - bound > r.worstOver) {
                r.worstOver = took - bound;
                r.worstBound = bound;
            }
        }
    }

    bool well = true;
    std::fprintf(stderr, "\n%-7s %7s %7s %9s %12s %10s %22s %8s %8s\n", "kind", "cameras", "faults", "recovered",
                 "reconnected", "worst s", "(bound s at the worst)", "sent", "received");
    for (const Kind& kind : kKinds) {
        const KindResult& r = results[kind.name];
        std::fprintf(stderr, "%-7s %7d %7d %9d %12d %10.3f %22.3f %8llu %8llu", kind.name, r.cameras, r.faults,
                     r.recovered, r.reconnections, r.worst, r.worstBound, static_cast<unsigned long long>(r.sent),
                     static_cast<unsigned long long>(r.received));
        std::string wrong;
        if (r.recovered != r.faults) {
            wrong += " not every fault recovered;";
        }
        if (r.worstOver > 0) {
            wrong += " a recovery past its bound;";
        }
        if (r.sent != r.received || r.letGo > 0) {
            wrong += " frames lost;";
        }
        std::fprintf(stderr, "%s\n", wrong.empty() ? "" : ("  FAILED:" + wrong).c_str());
        well = well && wrong.empty();
    }
    std::uint64_t read = 0;
    std::uint64_t letGo = 0;
    for (const auto& [name, r] : results) {
        read += r.read;
        letGo += r.letGo;
    }
    std::fprintf(stderr, "frames the hosts read: %llu, let go by their streams: %llu\n",
                 static_cast<unsigned long long>(read), static_cast<unsigned long long>(letGo));

    const Camera& login = cameras.back();
    const bool loginEnded = login.ended == CALDERIX_STREAM_AUTHENTICATION_FAILED;
    std::fprintf(stderr, "login: the password changed at %g s; the stream %s", login.period,
                 loginEnded ? "ended with CALDERIX_STREAM_AUTHENTICATION_FAILED" : "did not end as it should");
    if (loginEnded) {
        std::fprintf(stderr, " %.3f s later\n", login.endedAt - origin.back() - login.period);
    } else {
        std::fprintf(stderr, " (%d)\n", login.ended);
        well = false;
    }
    for (std::size_t i = 0; i + 1 < cameras.size(); ++i) {
        if (cameras[i].ended >= 0) {
            std::fprintf(stderr, "%s: the reads ended (%s)\n", cameras[i].host.c_str(),
                         calderix_stream_status_text(cameras[i].ended));
            well = false;
        }
    }

    std::fprintf(stderr, "\n%-44s %10s %14s %8s %12s\n", "process", "RSS kB", "heap in use kB", "threads",
                 "descriptors");
    const auto show = [](const char* when, const Usage& u) {
        std::fprintf(stderr, "%-44s %10ld %14ld %8ld %12ld\n", when, u.rssKb, u.heapKb, u.threads, u.descriptors);
    };
    show("before the streams", before);
    char when[64];
    std::snprintf(when, sizeof when, "start (%g s in, median of 9 looks in 2 s)", warm);
    show(when, start);
    show("end (median of 9 looks, before the close)", end);
    show("after the close", after);
    // The streams' memory while they run: resident memory within 5 %. It
    // holds each stream's frame buffers, which a queue that filled while its
    // reader was held up keeps (as many as its depth): "heap in use" shows
    // them. Once they are closed, what the program holds is what it held
    // before them (where the allocator tells: glibc's main arena and its
    // mapped blocks) and a megabyte, with the simulator's records below:
    // what a connection or a fault leaves behind would stay.
    if (end.threads != start.threads || end.descriptors != start.descriptors || after.threads != before.threads ||
        after.descriptors != before.descriptors) {
        std::fprintf(stderr, "FAILED: threads or descriptors grew\n");
        well = false;
    }
    if (end.rssKb > start.rssKb + start.rssKb / 20) {
        std::fprintf(stderr, "FAILED: resident memory grew by %.1f %% while the streams ran\n",
                     100.0 * static_cast<double>(end.rssKb - start.rssKb) / static_cast<double>(start.rssKb));
        well = false;
    }
    // The simulator keeps each thread's last connection's record (up to
    // 4,096 calls and pixel buffers, some 200 kB) for its tests: a stream's
    // thread leaves that much behind it.
    const long kept = 1024 + 256 * static_cast<long>(cameras.size() + 1);
    if (after.heapKb > before.heapKb + kept) {
        std::fprintf(stderr, "FAILED: the closed streams left %ld kB in use\n", after.heapKb - before.heapKb);
        well = false;
    }
    std::fprintf(stderr, "%s after %.0f s\n", well ? "well" : "NOT WELL", stopped - started);
    return well ? 0 : 1;
}
