// Control surface of the simulated camera, for tests and the demo.
//
// Without a script, a connection talks to a live simulated camera: at start
// it asks for the credentials and announces, as notification 0, that it is
// the simulated camera; then each runIteration waits for the next frame
// time and delivers one frame with a BGRA picture and two radiometric
// thermal sensors, now and then an audio frame and a notification. Its
// frames replay a loop of the scene, rendered once per process and shared
// by every live camera. A script replaces that with exactly the frames,
// sizes, failures and credentials a test asks for, delivered without
// waiting.
//
// Scripts and records belong to the thread that calls Connect: the next
// client created on a thread takes the script set on that thread, and its
// record stays readable there after Connect has returned.
#ifndef CALDERIX_SIMULATOR_SIM_CONTROL_H
#define CALDERIX_SIMULATOR_SIM_CONTROL_H

#include "sdk/mxpeg_sdk.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#  if defined(EVENTSTREAMCLIENTSDK_BUILDING)
#    define CALDERIX_SIM_API __declspec(dllexport)
#  else
#    define CALDERIX_SIM_API __declspec(dllimport)
#  endif
#else
#  define CALDERIX_SIM_API __attribute__((visibility("default")))
#endif

namespace calderix {
namespace sim {

// Where a scripted failure is raised.
enum class FailPoint {
    None,
    Factory,
    SetUrl,
    SetSwitchC,
    SetSwitchA,
    SetValue,
    SetSwitchB,
    Start,
    RunIteration,  // the Script::failIteration-th call
    Stop,
};

// What a scripted failure throws.
enum class FailKind {
    Standard,     // std::runtime_error carrying Script::failMessage
    BadAlloc,     // std::bad_alloc
    NonStandard,  // NonStandardFailure, outside the std::exception family
};

struct NonStandardFailure {
    int code;
};

struct SensorSpec {
    std::uint32_t width = 4;
    std::uint32_t height = 3;
    bool radiometric = true;
    // Temperature of column x, row y; when empty, 20 + x / 100 + y.
    std::function<float(std::uint32_t x, std::uint32_t y)> temperature;
};

struct FrameSpec {
    std::int32_t width = 4;
    std::int32_t height = 2;
    // Bytes of the pixel buffer; 0 means width * height * 4.
    std::uint64_t bufferSize = 0;
    std::int32_t imageMode = 0;
    ie::MxPEG::MxPEG_Time timestamp{0, 0};
    ie::MxPEG::MxPEG_Time recordTime{0, 0};
    std::optional<SensorSpec> left;
    std::optional<SensorSpec> right;
    // When set, the frame's pixelData() throws this (Standard: a
    // std::runtime_error saying "simulated failure"), as a frame that cannot
    // be read.
    std::optional<FailKind> pixelDataFailure;
};

// What one call of runIteration delivers, in this order: the frames, the
// audio frames, the notifications, and the report that the connection
// aborted (through the authorization handler, as the SDK reports it).
struct Iteration {
    std::vector<FrameSpec> frames;
    int audioFrames = 0;
    std::vector<std::pair<std::int32_t, std::string>> notifications;
    bool connectionAborted = false;
    // Called on the connection's thread before the iteration delivers
    // anything: a test holds the camera there until the host is ready, or
    // scripts the connection that comes after this one.
    std::function<void()> before = nullptr;
};

// A square of one temperature on a live camera's left map, on some of its
// frames: what a test needs to raise an alarm.
struct HotSpot {
    std::uint32_t x = 0;      // the square's first column and row
    std::uint32_t y = 0;
    std::uint32_t size = 1;   // its side in pixels
    float temperature = 100.0f;
    std::uint64_t from = 1;   // the connection's frames from..to-1 (1: its first) show it
    std::uint64_t to = 0;
};

struct Script {
    // false: the live simulated camera; true: exactly `iterations`, without
    // waiting, then nothing more (each further runIteration waits 1 ms).
    bool scripted = false;
    std::vector<Iteration> iterations;
    // Live camera only.
    double framesPerSecond = 25.0;
    std::optional<HotSpot> hotSpot;
    // Whether a scripted camera announces itself at start, as the live
    // camera always does.
    bool announce = false;

    FailPoint failAt = FailPoint::None;
    FailKind failKind = FailKind::Standard;
    std::string failMessage = "simulated failure";
    int failIteration = 1;

    // Credentials the camera accepts; when unset, any. On a mismatch start()
    // calls logAuthenticationFailed and the connection delivers nothing.
    std::optional<std::string> expectedUser;
    std::optional<std::string> expectedPassword;
    // Size of the buffers the client offers for the credentials.
    std::uint64_t credentialBufferSize = 64;
    // Whether the login is checked, and a rejection reported, on a thread of
    // the client's own while the connection's loop runs, as the vendor's
    // client does; joined when the client stops.
    bool authenticatesOnItsThread = false;
};

// What the client of one connection received and did. A live camera keeps
// only its first 4,096 calls and pixel buffers; the counts are whole.
struct Record {
    // Every call the client received, in order, with its arguments:
    // "create(imageMode=0)", "setUrl", "setSwitchC(false)", "setValue(10)",
    // "start", "runIteration", "stop(false)", "reserved7", ...
    std::vector<std::string> calls;
    std::string url;        // the text setUrl received, read at once
    std::string user;       // what writeUserName wrote, up to its NUL
    std::string password;   // what writePassword wrote, up to its NUL
    // The whole buffer offered for each credential and one byte beyond it,
    // as left by the handler; the client fills them with 0x7f beforehand.
    std::string userBuffer;
    std::string passwordBuffer;
    bool authenticated = false;
    int framesDelivered = 0;
    int framesDestroyed = 0;
    int audioDelivered = 0;
    int audioDestroyed = 0;
    // Calls of a sensor's temperatureAt outside its map, or in a mode other
    // than 0 (absolute degrees Celsius), which Calderix never asks for.
    int strayTemperatureAsks = 0;
    // The pixel buffer of every delivered frame, in order.
    std::vector<const unsigned char*> pixelBuffers;
};

// Faults of a live camera, as a network and a camera have them. A plan
// belongs to a camera host: its times count from the first connection to
// that host in this process, so that a reconnection finds the plan going
// on. Scripted cameras take no plan.
enum class FaultKind {
    Drop,    // runIteration throws: the connection is lost
    Abort,   // the authorization handler's logConnectionAborted, then
             // nothing more on that connection
    Stall,   // no frames for `duration` on the connections open when it
             // comes; a new connection gets frames
    Refuse,  // the camera restarts: the open connections drop, and start()
             // of a new one throws, for `duration`
    Late,    // every connection's frames come late and uneven (each from 0
             // to 3 frame periods after its time), for `duration`
    Login,   // the password changed: open connections report a failed login
             // and get nothing more; every later login is rejected
};

// When a fault comes.
enum class FaultTiming {
    Once,    // `seconds` after the camera's first connection
    Every,   // every `seconds`, the first `seconds` after the first connection
    Random,  // at random times drawn from the plan's seed, each gap from just
             // above 0 to 2 × `seconds`
    Frames,  // on every connection, after `frames` of its frames
};

struct Fault {
    FaultKind kind = FaultKind::Drop;
    FaultTiming timing = FaultTiming::Once;
    double seconds = 0;
    int frames = 0;
    // Stall, Refuse and Late: how long, in seconds (infinity: for ever);
    // the others take none.
    double duration = 0;
};

struct FaultPlan {
    std::vector<Fault> faults;
    // Random times and late frames are drawn from it: the same plan and seed
    // give the same faults.
    std::uint64_t seed = 0;
};

// The environment variable that gives every live camera a plan, read at each
// connection's setUrl: comma-separated entries KIND@T[+D] (once, T seconds
// after the first connection, for D seconds), KIND/P[+D] (every P seconds),
// KIND~P[+D] (at random times, P seconds apart on average), KIND#N[+D] (on
// each connection after N of its frames) and seed=N, KIND one of drop,
// abort, stall, refuse, late, login. D, which stall, refuse and late need
// and the others refuse, may be inf.
constexpr const char* kFaultsVariable = "CALDERIX_SIM_FAULTS";

// The plan `text` gives, in that form; a malformed one throws
// std::invalid_argument whose text names the entry and what is wrong with it.
CALDERIX_SIM_API FaultPlan parseFaultPlan(const std::string& text);
// A fault's entry in that form ("drop/4", "stall@10+30"); a plan's entries
// joined by commas, its seed last when not 0.
CALDERIX_SIM_API std::string describeFault(const Fault& fault);
CALDERIX_SIM_API std::string describeFaultPlan(const FaultPlan& plan);
// Every later live connection to `host` follows `plan` (an empty one: no
// faults), instead of the environment's; std::invalid_argument, naming the
// entry, for a fault that cannot be. clearFaultPlan gives the host back to
// the environment.
CALDERIX_SIM_API void setFaultPlan(const std::string& host, FaultPlan plan);
CALDERIX_SIM_API void clearFaultPlan(const std::string& host);
// What a live camera host did since its first connection: when that was
// (on clockSeconds()'s clock), the connections it took, and the frames its
// connections sent. False for a host no live connection reached.
struct CameraCounts {
    double origin = 0;
    std::uint64_t connections = 0;
    std::uint64_t framesSent = 0;
};
CALDERIX_SIM_API bool cameraCounts(const std::string& host, CameraCounts& counts);
// Forgets every plan set and every host's first connection: the next
// connection to a host is its first again.
CALDERIX_SIM_API void forgetCameras();

// The simulator's clock, which paces the live camera and times its faults.
// The virtual clock starts at 0 and moves only when a camera waits (it jumps
// to the end of the wait at once) or advanceClock moves it, so that a test
// runs a plan of minutes in no time and the same way on any machine. Either
// choice starts the chosen clock afresh and forgets every host's first
// connection (not the plans); choose with no camera connected.
CALDERIX_SIM_API void useVirtualClock(bool on);
// Moves the virtual clock `seconds` on (the real one it leaves alone).
CALDERIX_SIM_API void advanceClock(double seconds);
// Seconds on the simulator's clock (the real one: since some fixed point).
CALDERIX_SIM_API double clockSeconds();

// The next client created on this thread runs `script`.
CALDERIX_SIM_API void scriptNextConnection(Script script);
// The next client, on any thread, whose URL names `host` runs `script` from
// setUrl on (a factory failure cannot be scripted so): for connections that
// run on threads of their own.
CALDERIX_SIM_API void scriptNextConnectionTo(const std::string& host, Script script);
// The record of the most recent client created on this thread.
CALDERIX_SIM_API Record lastRecord();

// One frame as a scripted camera makes it, for code that hands frames to a
// video sink itself (tests, benchmarks, fuzz targets): the simulator's own
// frame, defined in this library, so that the caller's compiler sees
// through none of its virtual calls, as with the vendor's SDK. Its pixels
// are `pixels` when given, a buffer that the frame does not own, which must
// outlive it and of which spec.bufferSize only tells; otherwise a buffer of
// its own, as a scripted camera's frame has. With a `record`, the frame
// counts its destruction and its sensors' stray asks there.
CALDERIX_SIM_API std::unique_ptr<ie::MxPEG::MxPEG_Image> makeFrame(const FrameSpec& spec,
                                                                   unsigned char* pixels = nullptr,
                                                                   std::shared_ptr<Record> record = nullptr);

}  // namespace sim
}  // namespace calderix

// "Calderix simulated camera": the simulated SDK is known by this export,
// which the vendor's library lacks; a host or library looks it up by name
// in whichever EventStreamClientSDK it loaded.
extern "C" CALDERIX_SIM_API const char* calderix_sim_identity(void);

// The same for hosts in other languages, through C: the next connection to
// `host` is the live camera at `framesPerSecond` (0: a camera that sends
// nothing), which fails at its failIteration-th runIteration when that is
// above 0.
extern "C" CALDERIX_SIM_API void calderix_sim_script_host(const char* host, double framesPerSecond,
                                                          int failIteration);
// The next connection to `host` is the live camera at `framesPerSecond`,
// accepting only `expectedUser` and `expectedPassword` (a NULL one: any).
extern "C" CALDERIX_SIM_API void calderix_sim_script_host_login(const char* host, double framesPerSecond,
                                                                const char* expectedUser,
                                                                const char* expectedPassword);

// The next connection to `host` is the live camera at `framesPerSecond`
// with a hot spot: `size` x `size` pixels from column x, row y of the left
// map at `temperature`, on the connection's frames `from` to `to` - 1 (1:
// its first frame).
extern "C" CALDERIX_SIM_API void calderix_sim_script_host_hot_spot(const char* host, double framesPerSecond,
                                                                   std::uint32_t x, std::uint32_t y,
                                                                   std::uint32_t size, float temperature,
                                                                   std::uint64_t from, std::uint64_t to);

// The fault plan of every later live connection to `host`, in the form of
// CALDERIX_SIM_FAULTS ("" : no faults, whatever the environment says; NULL:
// the environment's again). Returns 0, or 1 for a malformed plan, which is
// not taken, with its text (naming the entry) written into `message`, cut to
// `messageSize` bytes with its NUL, when `message` is not NULL.
extern "C" CALDERIX_SIM_API int calderix_sim_set_faults(const char* host, const char* plan, char* message,
                                                       std::size_t messageSize);
// forgetCameras(), useVirtualClock(on != 0), advanceClock(seconds) and
// clockSeconds(), as above.
extern "C" CALDERIX_SIM_API void calderix_sim_forget_cameras(void);
extern "C" CALDERIX_SIM_API void calderix_sim_use_virtual_clock(int on);
extern "C" CALDERIX_SIM_API void calderix_sim_advance_clock(double seconds);
extern "C" CALDERIX_SIM_API double calderix_sim_clock_seconds(void);
// cameraCounts(host), as above: 1 with the host's first connection's time,
// its connections and the frames they sent written where the pointers that
// are not NULL point; 0, nothing written, for a host no live connection
// reached (or a NULL one).
extern "C" CALDERIX_SIM_API int calderix_sim_camera_counts(const char* host, double* origin,
                                                          std::uint64_t* connections, std::uint64_t* framesSent);

#endif
