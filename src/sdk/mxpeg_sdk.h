// Declarations of the camera vendor's EventStreamClientSDK as Calderix uses it.
//
// These classes are the binary contract with the vendor's library: what
// matters is the order of the virtual operations (their slot in the virtual
// table), the argument and result types, and the object sizes. Operations
// that Calderix never calls are declared as pure placeholders (reservedN) so
// that every named operation keeps its slot. The comment on each operation
// names its position, counted after the virtual destructor from 1.
//
// Who calls what: Calderix calls the client (MxPEG_SDK) and reads the frames
// (MxPEG_Image, MX_ThermalRawData) that the client hands it; the client calls
// the four callback interfaces (MxPEG_SinkVideo, MxPEG_SinkAudio,
// MxPEG_AuthorizationHandler, MxPEG_EventNotificationListener), which
// Calderix implements, on a thread of its own choosing.
#ifndef CALDERIX_SDK_MXPEG_SDK_H
#define CALDERIX_SDK_MXPEG_SDK_H

#include <cstdint>
#include <memory>

// MXPEG_SDK_API marks what the SDK library itself defines: the factory and
// the audio-format constructor and destructor. (Microsoft's compiler forbids
// it on a member of a class that carries an export attribute itself, so no
// class does in the MSVC ABI.)
#if defined(_WIN32)
#  if defined(EVENTSTREAMCLIENTSDK_BUILDING)
#    define MXPEG_SDK_API __declspec(dllexport)
#  else
#    define MXPEG_SDK_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define MXPEG_SDK_API __attribute__((visibility("default")))
#else
#  define MXPEG_SDK_API
#endif

// CALDERIX_SDK_CLASS marks the SDK classes whose special members Calderix
// exports as well. On Windows, with every toolchain, the link step fixes the
// set from a module-definition file (sdk/exports.txt for GCC's names,
// sdk/exports_msvc.txt for MSVC's): an export attribute on the class would
// bring along members the export table must not hold (an implicit copy
// constructor, the audio format's table). On ELF the version script fixes
// the set, and the attribute only keeps the members visible to it.
#if defined(CALDERIX_BUILDING) && defined(__GNUC__) && !defined(_WIN32)
#  define CALDERIX_SDK_CLASS __attribute__((visibility("default")))
#else
#  define CALDERIX_SDK_CLASS
#endif

// The audio-format record belongs to the SDK library (its constructor,
// destructor, table and type information live there). With the Itanium ABI
// on Windows (MinGW-w64) the SDK exports the whole class, so that the table
// an inline copy constructor refers to is found there; in the MSVC ABI each
// module that needs the table makes its own, and the SDK exports the two
// members it defines.
#if defined(EVENTSTREAMCLIENTSDK_BUILDING) && defined(_WIN32) && !defined(_MSC_VER)
#  define MXPEG_AUDIOFORMAT_CLASS __declspec(dllexport)
#elif defined(__GNUC__) && !defined(_WIN32)
#  define MXPEG_AUDIOFORMAT_CLASS __attribute__((visibility("default")))
#else
#  define MXPEG_AUDIOFORMAT_CLASS
#endif

// The image mode handed to the factory; Calderix always asks for mode 0.
// A frame's own mode 1 means YUV pixels, every other value BGRA.
enum MxPEG_ImageMode : std::int32_t {
    MxPEG_ImageMode_BGRA = 0,
    MxPEG_ImageMode_YUV = 1,
};

namespace ie {
namespace MxPEG {

enum MxPEG_AudioCodec_T : std::int32_t {
    MxPEG_AudioCodec_None = 0,
};

enum MxPEG_SampleFormat_t : std::int32_t {
    MxPEG_SampleFormat_S16 = 2,
};

// A point in time as the camera reports it: whole seconds and microseconds,
// both signed.
struct MxPEG_Time {
    std::int32_t seconds;
    std::int32_t microseconds;
};

// The selectors of MxPEG_Image::thermalRawData.
constexpr std::int32_t kLeftSensor = 1;
constexpr std::int32_t kRightSensor = 0;
// A frame's imageMode() when its pixels are YUV; every other value means BGRA.
constexpr std::int32_t kImageModeYuv = MxPEG_ImageMode_YUV;

// One thermal sensor's raw data for one frame. Made by the SDK and shared with
// the frame that returns it.
class CALDERIX_SDK_CLASS MX_ThermalRawData {
public:
    MX_ThermalRawData();
    MX_ThermalRawData(const MX_ThermalRawData&);
    MX_ThermalRawData& operator=(const MX_ThermalRawData&);
    virtual ~MX_ThermalRawData();

    virtual void reserved1() = 0;                    // 1
    virtual void reserved2() = 0;                    // 2
    virtual void reserved3() = 0;                    // 3
    // 4: whether absolute temperatures can be computed for this sensor.
    virtual bool hasAdvancedRadiometry() = 0;
    virtual std::uint32_t width() = 0;               // 5: map width in pixels
    virtual std::uint32_t height() = 0;              // 6: map height in pixels
    virtual void reserved7() = 0;                    // 7
    virtual void reserved8() = 0;                    // 8
    // 9: the temperature of column x, row y; Calderix always passes 0 as the
    // third argument, which selects absolute temperatures in degrees Celsius.
    virtual float temperatureAt(std::uint32_t x, std::uint32_t y, std::int32_t mode) = 0;
};

// One video frame. The client hands it to MxPEG_SinkVideo::consumeFrame,
// which owns it from then on.
class CALDERIX_SDK_CLASS MxPEG_Image {
public:
    MxPEG_Image();
    MxPEG_Image(const MxPEG_Image&);
    MxPEG_Image& operator=(const MxPEG_Image&);
    virtual ~MxPEG_Image();

    virtual std::int32_t width() = 0;                // 1
    virtual std::int32_t height() = 0;               // 2
    virtual void reserved3() = 0;                    // 3
    virtual std::uint64_t bufferSize() = 0;          // 4: bytes in pixelData()
    // 5: the frame's pixels, owned by the frame and valid while it lives.
    virtual unsigned char* pixelData() = 0;
    // 6: one thermal sensor's raw data (selector 1: left, 0: right), or an
    // empty pointer when the frame carries no such sensor.
    virtual std::shared_ptr<MX_ThermalRawData> thermalRawData(std::int32_t sensor) = 0;
    virtual void reserved7() = 0;                    // 7
    virtual MxPEG_Time timestamp() = 0;              // 8
    virtual MxPEG_Time recordTime() = 0;             // 9: only .seconds is meaningful
    virtual std::int32_t imageMode() = 0;            // 10: 1 is YUV
};

// One audio frame; note that its destructor is declared last.
class CALDERIX_SDK_CLASS MxPEG_Audio {
public:
    MxPEG_Audio();
    MxPEG_Audio(const MxPEG_Audio&);
    MxPEG_Audio& operator=(const MxPEG_Audio&);

    virtual void reserved1() = 0;                    // 1
    virtual void reserved2() = 0;                    // 2
    virtual void reserved3() = 0;                    // 3
    virtual void reserved4() = 0;                    // 4
    virtual void reserved5() = 0;                    // 5
    virtual void reserved6() = 0;                    // 6
    virtual void reserved7() = 0;                    // 7
    virtual void reserved8() = 0;                    // 8
    virtual ~MxPEG_Audio();
};

// The stream client. Calderix drives it from the thread that called Connect;
// no result of these operations is examined.
class CALDERIX_SDK_CLASS MxPEG_SDK {
public:
    MxPEG_SDK();
    MxPEG_SDK(const MxPEG_SDK&);
    MxPEG_SDK& operator=(const MxPEG_SDK&);
    virtual ~MxPEG_SDK();

    // 1: one pass of the client's work; returns so the host can be asked
    // whether to stop between passes.
    virtual void runIteration() = 0;
    // 2: the stream URL; the text must stay valid for the client's life.
    virtual void setUrl(const char* url) = 0;
    virtual void reserved3() = 0;                    // 3
    virtual void stop(bool flag) = 0;                // 4
    virtual void reserved5() = 0;                    // 5
    virtual void reserved6() = 0;                    // 6
    virtual void reserved7() = 0;                    // 7
    virtual void reserved8() = 0;                    // 8
    virtual void reserved9() = 0;                    // 9
    virtual void reserved10() = 0;                   // 10
    virtual void reserved11() = 0;                   // 11
    virtual void setSwitchA(bool on) = 0;            // 12
    virtual void setSwitchB(bool on) = 0;            // 13
    virtual void reserved14() = 0;                   // 14
    virtual void reserved15() = 0;                   // 15
    virtual void setValue(float value) = 0;          // 16
    virtual void reserved17() = 0;                   // 17
    virtual void reserved18() = 0;                   // 18
    virtual void setSwitchC(bool flag) = 0;          // 19
    virtual void reserved20() = 0;                   // 20
    virtual void start() = 0;                        // 21
    virtual void reserved22() = 0;                   // 22
    virtual void reserved23() = 0;                   // 23
    virtual void reserved24() = 0;                   // 24
    virtual void reserved25() = 0;                   // 25
    virtual void reserved26() = 0;                   // 26
    virtual void reserved27() = 0;                   // 27
    virtual void reserved28() = 0;                   // 28
    virtual void reserved29() = 0;                   // 29
    virtual void reserved30() = 0;                   // 30
    virtual void reserved31() = 0;                   // 31
    virtual void reserved32() = 0;                   // 32
    virtual void reserved33() = 0;                   // 33
    virtual void reserved34() = 0;                   // 34
    virtual void reserved35() = 0;                   // 35
};

// Audio format record: a table pointer and four 32-bit members. The
// constructor and destructor belong to the SDK library.
class MXPEG_AUDIOFORMAT_CLASS MxPEG_AudioFormat {
public:
    MXPEG_SDK_API MxPEG_AudioFormat(MxPEG_AudioCodec_T codec = MxPEG_AudioCodec_T(0),
                                    MxPEG_SampleFormat_t sampleFormat = MxPEG_SampleFormat_t(2),
                                    unsigned int sampleRate = 16000, unsigned int channels = 1);
    MxPEG_AudioFormat(const MxPEG_AudioFormat&) = default;
    // Copies the four members in address order and keeps this object's table.
    MxPEG_AudioFormat& operator=(const MxPEG_AudioFormat&);
    MXPEG_SDK_API virtual ~MxPEG_AudioFormat();

    std::int32_t codec;
    std::int32_t sampleFormat;
    std::uint32_t sampleRate;
    std::uint32_t channels;
};

// MSVC exports a default-constructor closure for MxPEG_AudioFormat
// (??_FMxPEG_AudioFormat@MxPEG@ie@@QEAAXXZ), which a compiler makes only
// where the constructor is defined: in the SDK. Calderix exports this
// function in its place: under the closure's name in the MSVC ABI (an alias
// in the module-definition file), under its own in the Itanium ABI, which
// has no closures. It constructs the object at `where` with the default
// arguments 0, 2, 16000, 1.
CALDERIX_SDK_CLASS void MxPEG_AudioFormat_defaultConstructorClosure(MxPEG_AudioFormat* where);

// Callback interfaces, implemented by Calderix and called by the client.

// Receives every video frame. consumeFrame owns the frame and returns 1.
class MxPEG_SinkVideo {
public:
    virtual ~MxPEG_SinkVideo() = default;
    virtual std::int32_t consumeFrame(std::unique_ptr<MxPEG_Image> frame) = 0;  // 1
};

// Receives audio frames; position 3 owns the frame it is given.
class MxPEG_SinkAudio {
public:
    virtual ~MxPEG_SinkAudio() = default;
    virtual std::int32_t queryAudioA() = 0;                                     // 1
    virtual std::int32_t queryAudioB() = 0;                                     // 2
    virtual std::int32_t consumeAudio(std::unique_ptr<MxPEG_Audio> audio) = 0;  // 3
    virtual std::int64_t queryAudioC() = 0;                                     // 4
};

// Supplies the credentials: positions 1 and 2 copy them into a buffer of
// `size` bytes that the client owns.
class MxPEG_AuthorizationHandler {
public:
    virtual ~MxPEG_AuthorizationHandler() = default;
    virtual bool writeUserName(char* buffer, std::uint64_t size) = 0;  // 1
    virtual bool writePassword(char* buffer, std::uint64_t size) = 0;  // 2
    virtual bool queryFlagA() = 0;                                     // 3
    virtual void logAuthenticationFailed() = 0;                        // 4
    virtual void logConnectionAborted() = 0;                           // 5
    virtual std::int32_t queryNumber() = 0;                            // 6
    virtual bool queryFlagB() = 0;                                     // 7
};

// Receives the camera's notification messages; `text` lives for the call.
class MxPEG_EventNotificationListener {
public:
    virtual ~MxPEG_EventNotificationListener() = default;
    virtual void logMessage(std::int32_t number, const char* text) = 0;  // 1
};

class CALDERIX_SDK_CLASS MxPEG_SDK_Factory {
public:
    // The two assignments are exported, so they are defined out of line.
    MxPEG_SDK_Factory() = default;
    MxPEG_SDK_Factory(const MxPEG_SDK_Factory&) = default;
    MxPEG_SDK_Factory& operator=(const MxPEG_SDK_Factory&);
    MxPEG_SDK_Factory& operator=(MxPEG_SDK_Factory&&);

    // Makes a client that serves the given callback objects; never returns
    // an empty pointer, failures are thrown.
    MXPEG_SDK_API static std::shared_ptr<MxPEG_SDK> create(
        std::shared_ptr<MxPEG_SinkAudio> sinkAudio, std::shared_ptr<MxPEG_SinkVideo> sinkVideo,
        MxPEG_ImageMode imageMode, std::shared_ptr<MxPEG_AuthorizationHandler> authHandler,
        std::shared_ptr<MxPEG_EventNotificationListener> notificationListener);
};

static_assert(sizeof(MxPEG_Time) == 8, "a time record is two 32-bit integers");
static_assert(sizeof(MX_ThermalRawData) == sizeof(void*), "interfaces hold only their table");
static_assert(sizeof(MxPEG_Image) == sizeof(void*), "interfaces hold only their table");
static_assert(sizeof(MxPEG_Audio) == sizeof(void*), "interfaces hold only their table");
static_assert(sizeof(MxPEG_SDK) == sizeof(void*), "interfaces hold only their table");
static_assert(sizeof(MxPEG_AudioFormat) == sizeof(void*) + 16, "table and four 32-bit members");
static_assert(sizeof(MxPEG_ImageMode) == 4, "the image mode is 32 bits");

}  // namespace MxPEG
}  // namespace ie

#endif
