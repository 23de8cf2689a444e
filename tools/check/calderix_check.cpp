// calderix-check: does this EventStreamClientSDK fit this build of Calderix,
// and does a camera send anything through it?
//
// It loads the SDK library as Calderix would (by name, so the system's loader
// looks where it looks for Calderix's own import, beside this program first),
// or the one given, and looks up every name Calderix takes from it. Only then
// does it load CalderixStream, by name at run time: a library that lacks a
// name would otherwise stop this program from starting, which is the very
// failure it exists to explain.
#include "calderix.h"
#include "calderix_stream.h"
#include "platform/library.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Pairs a name looked up in the SDK library with the text printed under it when the lookup fails.
struct SdkName {
    const char* name;
    const char* what;
};

// Every name Calderix and CalderixStream import from the SDK, as this
// build's compiler decorates them (from tools/check/sdk_names_*.txt).
const SdkName kSdkNames[] = {
#include "sdk_names.inc"
};

// Serves three lookups: loading by name, completing a folder given with --sdk, and asking which
// library of that name is already loaded.
const char* const kSdkFile = CALDERIX_SDK_FILE;
const char* const kStreamFile = CALDERIX_STREAM_FILE;

// ---------------------------------------------------------------------------
// The system's loader (platform/library.h).

using calderix::platform::findFunction;
using calderix::platform::Library;
using calderix::platform::findName;
using calderix::platform::isFolder;
using calderix::platform::loadedLibrary;
using calderix::platform::loadLibrary;
using calderix::platform::loadLibraryAt;
using calderix::platform::libraryPath;
using calderix::platform::pathByName;
using calderix::platform::samePath;

// Where loadLibrary looks for a file name, as this program's run path
// makes it: as the loader finds Calderix's own import of the SDK.
#if defined(_WIN32)
const char* const kSearchPlaces = "this program's folder, the system folders, the current folder and PATH";
#else
const char* const kSearchPlaces = "LD_LIBRARY_PATH, the folder of libCalderix.so and the system's library folders";
#endif

// ---------------------------------------------------------------------------
// The connection.

struct SensorSeen {
    std::uint32_t maps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Width and height keep the first map's size; this turns true at the first map that differs
    // and stays true, even if the size changes back.
    bool sizeChanged = false;
    bool hasRange = false;  // some map had a pixel
    float coldest = 0.0f;
    float hottest = 0.0f;
    std::uint32_t withoutRadiometry = 0;  // frames that had it, without a map
};

const std::size_t kNotificationsShown = 3;

// Shared by the callbacks and tryConnection. The lock guards what the callbacks write; frames is
// atomic as well, so shouldStop can poll it without the lock. wanted, start and limit are set
// before the run and not changed during it. The first and last times, stamps and sizes mean
// something only once frames is above 0.
struct Seen {
    std::mutex lock;
    std::atomic<std::uint32_t> frames{0};
    std::uint32_t wanted = 25;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration limit{};
    std::chrono::steady_clock::time_point firstFrame;
    std::chrono::steady_clock::time_point lastFrame;
    std::int64_t firstStampUs = 0;  // the camera's time stamps
    std::int64_t lastStampUs = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool sizeChanged = false;
    std::uint32_t yuvFrames = 0;
    SensorSeen left;
    SensorSeen right;
    std::uint32_t notifications = 0;
    std::vector<std::string> firstNotifications;  // up to kNotificationsShown
    std::uint32_t aborted = 0;
    std::string endText;
};

// Folds one map into its sensor's totals; the caller holds the lock. A map without pixels still
// counts in maps but leaves hasRange false. Maps of 30 to 42, 40 to 51 and 10 to 10 degrees widen
// the range step by step: 30 to 42, 30 to 51, then 10 to 51.
void noteMap(SensorSeen& sensor, const CalderixMap& map) {
    if (sensor.maps == 0) {
        sensor.width = map.width;
        sensor.height = map.height;
    } else {
        sensor.sizeChanged = sensor.sizeChanged || sensor.width != map.width || sensor.height != map.height;
    }
    ++sensor.maps;
    // Widened before the multiplication, so that the product is formed in size_t and not in 32
    // bits.
    const std::size_t count = std::size_t{map.width} * map.height;
    // An empty range must not reach minmax_element: it would return the end position twice, and
    // that cannot be dereferenced.
    if (count == 0 || map.temperatures == nullptr) {
        return;
    }
    const auto range = std::minmax_element(map.temperatures, map.temperatures + count);
    // The first map with pixels replaces the initial 0.0 instead of being compared with it;
    // otherwise a scene of 30 to 42 degrees would show 0.0 as its coldest.
    sensor.coldest = sensor.hasRange ? std::min(sensor.coldest, *range.first) : *range.first;
    sensor.hottest = sensor.hasRange ? std::max(sensor.hottest, *range.second) : *range.second;
    sensor.hasRange = true;
}

// Copies what it needs out of the frame and keeps no pointer into it. The clock is read before the
// lock is taken, so a wait for the lock does not shift the arrival time.
void onFrame(void* context, const CalderixFrame* frame) {
    Seen& seen = *static_cast<Seen*>(context);
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> hold(seen.lock);
    // The count before this frame, so 0 marks the first one. Load here and store at the end lose
    // no count, because both happen under the lock.
    const std::uint32_t number = seen.frames.load();
    if (number == 0) {
        seen.firstFrame = now;
        seen.firstStampUs = frame->cameraTimeUs;
        seen.width = frame->width;
        seen.height = frame->height;
    } else {
        seen.sizeChanged = seen.sizeChanged || seen.width != frame->width || seen.height != frame->height;
    }
    seen.lastFrame = now;
    seen.lastStampUs = frame->cameraTimeUs;
    seen.yuvFrames += frame->imageMode == CALDERIX_IMAGE_MODE_YUV ? 1 : 0;
    seen.left.withoutRadiometry += frame->left == CALDERIX_SENSOR_NO_RADIOMETRY ? 1 : 0;
    seen.right.withoutRadiometry += frame->right == CALDERIX_SENSOR_NO_RADIOMETRY ? 1 : 0;
    for (std::uint32_t i = 0; i < frame->mapCount; ++i) {
        const CalderixMap& map = *frame->maps[i];
        // Two buckets only: whatever is not the left sensor is counted as the right one.
        noteMap(map.sensor == CALDERIX_SENSOR_LEFT ? seen.left : seen.right, map);
    }
    // Stored last, so that a count seen by shouldStop stands for a frame whose figures are already
    // noted.
    seen.frames.store(number + 1);
}

// Copies the event's text into strings of its own, since the results are printed after the run.
// Kinds other than the three tested here are ignored.
void onEvent(void* context, const CalderixEvent* event) {
    Seen& seen = *static_cast<Seen*>(context);
    const std::lock_guard<std::mutex> hold(seen.lock);
    if (event->kind == CALDERIX_EVENT_NOTIFICATION) {
        ++seen.notifications;
        // Later notifications are only counted, which bounds the memory used however many the
        // camera sends.
        if (seen.firstNotifications.size() < kNotificationsShown) {
            seen.firstNotifications.push_back(std::to_string(event->number) + ": " + event->text);
        }
    } else if (event->kind == CALDERIX_EVENT_CONNECTION_ABORTED) {
        ++seen.aborted;
    } else if (event->kind == CALDERIX_EVENT_ENDED) {
        seen.endText = event->text;
    }
}

// Ends the run at whichever comes first, the wanted number of frames or the time limit. It takes
// no lock and relies on the limits staying unchanged during the run.
bool shouldStop(void* context) {
    Seen& seen = *static_cast<Seen*>(context);
    return seen.frames.load() >= seen.wanted || std::chrono::steady_clock::now() - seen.start >= seen.limit;
}

double seconds(std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double>(span).count();
}

const char* plural(std::uint32_t count, const char* one, const char* more) {
    return count == 1 ? one : more;
}

// Distinguishes three cases: maps came, frames had the sensor but no map, or the sensor never
// appeared. With 3 maps, the first of 3x2 and others smaller, a range of 10 to 51 and one frame
// without radiometry, it prints "3 maps of 3x2 (and other sizes), 10.0 to 51.0 degC; in 1 frame
// more without advanced radiometry".
void printSensor(const char* name, const SensorSeen& sensor) {
    std::printf("  %s sensor: ", name);
    if (sensor.maps > 0) {
        std::printf("%u %s of %ux%u%s, ", sensor.maps, plural(sensor.maps, "map", "maps"), sensor.width,
                    sensor.height, sensor.sizeChanged ? " (and other sizes)" : "");
        if (sensor.hasRange) {
            std::printf("%.1f to %.1f degC", static_cast<double>(sensor.coldest), static_cast<double>(sensor.hottest));
        } else {
            std::printf("no temperatures");
        }
        if (sensor.withoutRadiometry > 0) {
            std::printf("; in %u %s more without advanced radiometry", sensor.withoutRadiometry,
                        plural(sensor.withoutRadiometry, "frame", "frames"));
        }
    } else if (sensor.withoutRadiometry > 0) {
        std::printf("in %u %s, without advanced radiometry: no temperature map", sensor.withoutRadiometry,
                    plural(sensor.withoutRadiometry, "frame", "frames"));
    } else {
        std::printf("none in the frames");
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------

// As the Python command takes it.
const char* const kPasswordVariable = "CALDERIX_PASSWORD";

// After a successful parse, camera is either empty (no connection wanted) or holds exactly host,
// user and password, in that order.
struct Options {
    std::string sdk;  // empty: by name, as Calderix
    std::vector<std::string> camera;
    std::uint32_t frames = 25;
    double seconds = 10.0;
};

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: calderix-check [--sdk PATH] [--frames N] [--seconds S] [--] [HOST USER [PASSWORD]]\n"
                 "\n"
                 "Checks that the camera SDK (%s) that Calderix %d.%d.%d would load has every\n"
                 "name Calderix takes from it, and says whether it is Calderix's simulated camera.\n"
                 "With HOST USER PASSWORD it then connects through CalderixStream until N frames\n"
                 "(default 25) or S seconds (default 10) have passed, and prints what came.\n"
                 "Without PASSWORD it takes $%s, which other users cannot read as they can\n"
                 "a command line.\n"
                 "  --sdk PATH   check this library (or the one of that name in this folder) instead\n"
                 "Exit status: 0 when all is well, 1 when not, 2 for a wrong command line.\n",
                 kSdkFile, CALDERIX_VERSION_MAJOR, CALDERIX_VERSION_MINOR, CALDERIX_VERSION_PATCH, kPasswordVariable);
}

// Empty when the command line is good, else what is wrong with it.
std::string parse(int argc, char** argv, Options& options, bool& help) {
    bool optionsEnd = false;  // after "--", a password may start with -
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        // The empty test comes before argument[0] is looked at, and lets "" through as a
        // positional argument, which is how an empty password is given.
        if (optionsEnd || argument.empty() || argument[0] != '-') {
            options.camera.push_back(argument);
        } else if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "--help" || argument == "-h") {
            // Returns at once, so arguments after --help are not checked, while a mistake before
            // it is still reported.
            help = true;
            // Unknown options are sorted out before the test for a value, so a mistyped last
            // option is called unknown and not said to need a value. The final else below can then
            // only be --seconds.
            return "";
        } else if (argument != "--sdk" && argument != "--frames" && argument != "--seconds") {
            return "unknown option " + argument;
        } else if (!hasValue) {
            return argument + " needs a value";
        } else if (argument == "--sdk") {
            options.sdk = argv[++i];
        } else if (argument == "--frames") {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            // The end test rejects trailing text such as "25x". An empty value converts to 0 and
            // is rejected as such; "-5" wraps to a huge unsigned number, which the upper bound
            // catches.
            if (*end != '\0' || value == 0 || value > 1000000) {
                return "--frames takes a whole number from 1 to 1000000";
            }
            options.frames = static_cast<std::uint32_t>(value);
        } else {
            char* end = nullptr;
            const double value = std::strtod(argv[++i], &end);
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // rejected too; "inf" fails the upper bound.
            if (*end != '\0' || !(value > 0.0 && value <= 3600.0)) {
                return "--seconds takes a number above 0, up to 3600";
            }
            options.seconds = value;
        }
    }
    // Only host and user were given. If the variable is unset, the list stays at two entries and
    // the next test reports it; a password on the command line takes precedence, since the
    // variable is then not read.
    if (options.camera.size() == 2) {
        // The password from the environment, where other users cannot read
        // it as they can a command line.
        if (const char* const password = std::getenv(kPasswordVariable)) {
            options.camera.push_back(password);
        }
    }
    // tryConnection indexes entries 0 to 2 without a check of its own and depends on this test.
    if (!options.camera.empty() && options.camera.size() != 3) {
        return std::string("a connection needs HOST USER PASSWORD, or HOST USER with the password in $") +
               kPasswordVariable + " (an empty password as \"\", one that starts with - after --)";
    }
    return "";
}

// Prints the verdict and returns the exit status, so that a caller can end with a single return
// statement.
int notWell(const std::string& why) {
    std::printf("not well: %s\n", why.c_str());
    return 1;
}

// Runs the connection and prints what came before it judges, so a failed run still shows its
// frames and notifications. Returns 0 or 1 as the exit status. It expects a loaded SDK library
// with no name missing and a camera list of three entries, which main and parse ensure.
int tryConnection(const Options& options, Library sdk) {
    const std::string& host = options.camera[0];
    const std::string& user = options.camera[1];
    std::printf("connection to %s as %s, for %u frames or %g s:\n", host.c_str(), user.c_str(), options.frames,
                options.seconds);
    std::string error;
    const Library stream = loadLibrary(kStreamFile, error);
    if (stream == nullptr) {
        return notWell(std::string(kStreamFile) + " could not be loaded: " + error);
    }
    using Run = int32_t (*)(const char*, const char*, const char*, const CalderixHandlers*, void*);
    // The lookup goes by name alone and cannot check the signature: Run has to match the
    // declaration of calderix_run exactly.
    const auto run = findFunction<Run>(stream, "calderix_run");
    if (run == nullptr) {
        return notWell(libraryPath(stream) + " has no calderix_run: it is older than this calderix-check");
    }
    // A library of the SDK's name that was loaded first is the one
    // CalderixStream takes; one of another name would leave it to look for
    // its own.
    if (loadedLibrary(kSdkFile) != sdk) {
        return notWell("CalderixStream took another SDK library than the one checked; name the checked one " +
                       std::string(kSdkFile));
    }

    // Lives in this stack frame and is handed to the run by address, so the callbacks may use it
    // only until this function returns.
    Seen seen;
    seen.wanted = options.frames;
    // The option is a fractional number of seconds; shouldStop compares in the clock's own ticks,
    // so it is converted once here.
    seen.limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.seconds));
    // The braces zero every member, so a handler not set below is null and not an arbitrary
    // pointer.
    CalderixHandlers handlers{};
    handlers.size = sizeof handlers;
    handlers.onFrame = onFrame;
    handlers.onEvent = onEvent;
    handlers.shouldStop = shouldStop;
    handlers.log = CALDERIX_LOG_NONE;
    // Taken right before the call: the time limit and the reported delay of the first frame
    // therefore include connecting and logging in.
    seen.start = std::chrono::steady_clock::now();
    const int32_t result = run(host.c_str(), user.c_str(), options.camera[2].c_str(), &handlers, &seen);

    // Held until the function returns, while the results are read; nothing called below takes this
    // lock again.
    const std::lock_guard<std::mutex> hold(seen.lock);
    const std::uint32_t frames = seen.frames.load();
    if (frames > 0) {
        std::printf("  %u %s, the first %.2f s after the start", frames, plural(frames, "frame", "frames"),
                    seconds(seen.firstFrame - seen.start));
        if (frames > 1) {
            std::printf(", the last %.2f s after the first\n", seconds(seen.lastFrame - seen.firstFrame));
            // The camera's own clock gives its rate, whatever the network
            // and this machine did to the arrivals.
            const double stamps = static_cast<double>(seen.lastStampUs - seen.firstStampUs) / 1e6;
            // Guards the division below; stamps that stand still or run backwards take the other
            // branch.
            if (stamps > 0.0) {
                // N frames span N - 1 intervals: 4 frames stamped 40 ms apart cover 0.12 s, and 3
                // / 0.12 gives 25.0 frames a second.
                std::printf("  the camera's time stamps: %.2f s from the first to the last, %.1f frames a second\n",
                            stamps, static_cast<double>(frames - 1) / stamps);
            } else {
                std::printf("  the camera's time stamps do not advance\n");
            }
        } else {
            std::printf("\n");
        }
        std::printf("  video: %ux%u%s, ", seen.width, seen.height, seen.sizeChanged ? " (and other sizes)" : "");
        if (seen.yuvFrames == 0) {
            std::printf("BGRA\n");
        } else if (seen.yuvFrames == frames) {
            std::printf("YUV\n");
        } else {
            std::printf("%u frames BGRA, %u YUV\n", frames - seen.yuvFrames, seen.yuvFrames);
        }
        printSensor("left", seen.left);
        printSensor("right", seen.right);
    }
    // Outside the block for frames, so notifications are shown even when no frame came, where they
    // may hold the only clue.
    for (const std::string& notification : seen.firstNotifications) {
        std::printf("  the camera's notification %s\n", notification.c_str());
    }
    // With 5 notifications, 3 are printed and this adds "and 2 more".
    if (seen.notifications > seen.firstNotifications.size()) {
        std::printf("  and %u more\n",
                    seen.notifications - static_cast<std::uint32_t>(seen.firstNotifications.size()));
    }
    // The run's own result is judged before the frame count; otherwise a rejected login would be
    // reported as a camera that sent nothing.
    if (result == CALDERIX_RUN_AUTHENTICATION_FAILED) {
        return notWell("the camera rejected the login of user \"" + user + "\"");
    }
    if (result != CALDERIX_RUN_OK) {
        return notWell("an error ended the connection" + std::string(frames > 0 ? " after the frames above" : "") +
                       ": " + (seen.endText.empty() ? "(no text)" : seen.endText));
    }
    // parse allows no frame limit below 1, so the count cannot have stopped a run without frames.
    if (frames == 0) {
        // The connection ran until its time was up: that time, not the
        // moment the stop was seen, which a busy machine makes later.
        char waited[64];
        std::snprintf(waited, sizeof waited, "%.1f", options.seconds);
        return notWell(std::string("no frame came in ") + waited + " s: is the camera at " + host +
                       " on, and does it serve an MxPEG event stream?");
    }
    // Asks for a range and not for maps: a map without pixels was counted but brought no
    // temperature. One sensor with temperatures is enough.
    if (!seen.left.hasRange && !seen.right.hasRange) {
        return notWell("frames came, but no temperatures");
    }
    // Judged last, so an aborted connection becomes the verdict only when the frames and
    // temperatures were in order.
    if (seen.aborted > 0) {
        return notWell("the SDK reported the connection aborted " + std::to_string(seen.aborted) +
                       (seen.aborted == 1 ? " time" : " times"));
    }
    return 0;
}

}  // namespace

// Goes from the command line to the library, its names, the camera and the verdict. A finding
// about where the library lies is held back to the end so that the later checks still run, while a
// missing library or name ends the check at once. Status 2 is kept for a wrong command line.
int main(int argc, char** argv) {
    Options options;
    bool help = false;
    const std::string wrong = parse(argc, argv, options, help);
    if (!wrong.empty()) {
        std::fprintf(stderr, "calderix-check: %s\n\n", wrong.c_str());
        usage(stderr);
        return 2;
    }
    if (help) {
        usage(stdout);
        return 0;
    }

    std::string error;
    Library sdk = nullptr;
    std::string byName;  // with --sdk: where Calderix would find its SDK; empty: nowhere
    if (options.sdk.empty()) {
        sdk = loadLibrary(kSdkFile, error);
        if (sdk == nullptr) {
            std::printf("SDK library: %s could not be loaded from where Calderix's loader looks (%s):\n  %s\n",
                        kSdkFile, kSearchPlaces, error.c_str());
            return notWell("no SDK library");
        }
    } else {
        // Where Calderix would find one by itself: asked first, since the
        // loader answers a later question by name with the one loaded here.
        byName = pathByName(kSdkFile);
        // A folder is completed with the SDK's file name; anything else is taken as the path of
        // the library itself.
        const std::string path = isFolder(options.sdk) ? options.sdk + "/" + kSdkFile : options.sdk;
        sdk = loadLibraryAt(path, error);
        if (sdk == nullptr) {
            std::printf("SDK library: %s could not be loaded:\n  %s\n", path.c_str(), error.c_str());
            return notWell("no SDK library");
        }
    }
    // Prints the path that the loaded library reports, which shows which of the searched places
    // supplied it.
    std::printf("SDK library: %s\n", libraryPath(sdk).c_str());
    // A host loads Calderix, whose loader looks for the SDK by name: a
    // library found only through --sdk serves this check and no host.
    std::string elsewhere;
    // Nothing of that name was found by the search made before loading. The finding is printed now
    // but becomes the verdict only if the names and the connection pass.
    if (!options.sdk.empty() && byName.empty()) {
        std::printf("  found only through --sdk: Calderix looks for %s by name (%s) and finds none there,\n"
                    "  so a host that loads Calderix would not start (on Windows it ends without a message)\n",
                    kSdkFile, kSearchPlaces);
        elsewhere = "Calderix would not find the SDK library checked: put it where Calderix's loader looks";
    } else if (!options.sdk.empty() && !samePath(byName, libraryPath(sdk))) {
        std::printf("  found only through --sdk: Calderix looks for %s by name (%s) and would load\n  %s\n",
                    kSdkFile, kSearchPlaces, byName.c_str());
        elsewhere = "Calderix would load another SDK library than the one checked";
    }

    const std::size_t count = sizeof kSdkNames / sizeof kSdkNames[0];
    std::vector<const SdkName*> missing;
    for (const SdkName& name : kSdkNames) {
        if (findName(sdk, name.name) == nullptr) {
            // Points into the constant table, which outlives the list.
            missing.push_back(&name);
        }
    }
    // The casts match %u, since size_t can be wider than unsigned.
    std::printf("names Calderix takes from it: %u of %u present\n", static_cast<unsigned>(count - missing.size()),
                static_cast<unsigned>(count));
    for (const SdkName* name : missing) {
        std::printf("  missing: %s\n           %s\n", name->name, name->what);
    }

    using Identity = const char* (*)();
    // The presence of this function is the whole test. It only informs: neither answer changes the
    // exit status.
    const auto identity = findFunction<Identity>(sdk, "calderix_sim_identity");
    if (identity != nullptr) {
        std::printf("camera: Calderix's simulated camera (\"%s\"), not the vendor's SDK\n", identity());
    } else {
        std::printf("camera: not Calderix's simulated camera (no calderix_sim_identity)\n");
    }

    // Stops before the connection, because CalderixStream takes names from the same table and
    // could not be relied on to load.
    if (!missing.empty()) {
        return notWell(std::to_string(missing.size()) + " of the names Calderix takes from the SDK " +
                       (missing.size() == 1 ? "is" : "are") +
                       " missing: a host would fail to load Calderix with this library");
    }
    if (!options.camera.empty()) {
        const int status = tryConnection(options, sdk);
        // A failed connection gives its own verdict and hides the finding about the library's
        // place, which was already printed above.
        if (status != 0) {
            return status;
        }
    }
    // Even with every name present and a good connection, a library that Calderix would not pick
    // by itself makes the status 1.
    if (!elsewhere.empty()) {
        return notWell(elsewhere);
    }
    std::printf("all is well\n");
    return 0;
}
