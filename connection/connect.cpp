// Connect: the library's entry point. It assembles a client of the camera SDK
// from the four callback objects, drives it on the calling thread until the
// host asks to stop, and tears everything down again.
#include "calderix.h"

#include "callback_objects.h"
#include "common/log_line.h"
#include "common/wipe.h"
#include "frames/sink_video.h"
#include "sdk/mxpeg_sdk.h"
#include "socket_library.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// glibc's forced unwind carries no exception object, so the handler that
// lets it pass binds its reference to null, which the null check of
// UndefinedBehaviorSanitizer would report.
#define CALDERIX_FORCED_UNWIND_PASSES __attribute__((no_sanitize("null")))
#else
#define CALDERIX_FORCED_UNWIND_PASSES
#endif

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace calderix {
namespace {

// Everything the connection creates is a local here, so that leaving the
// function, normally or by an exception, releases the owners in the reverse
// order of their creation: the client first, the video sink last.
void runConnection(const char* url, const char* user, const char* password,
                   TemperatureMapCallback onTemperatureMap, VideoFrameCallback onVideoFrame,
                   StopRequestedCallback shouldStop) {
    auto* const newSink = new SinkVideo("stream");
    newSink->setCallbacks(onTemperatureMap, onVideoFrame);
    const std::shared_ptr<SinkVideo> sinkVideo(newSink);
    const std::shared_ptr<SinkAudio> sinkAudio(new SinkAudio());
    std::shared_ptr<AuthorizationHandler> authHandler;
    {
        // The user name is copied first, then the password. The handler
        // takes both copies; what is left of the password's is wiped here,
        // also when the handler cannot be made.
        std::string userCopy(user);
        std::string passwordCopy(password);
        const WipeOnExit wipePassword(passwordCopy);
        authHandler.reset(new AuthorizationHandler(std::move(userCopy), std::move(passwordCopy)));
    }
    const std::shared_ptr<NotificationListener> notificationListener(new NotificationListener());

    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        sinkAudio, sinkVideo, MxPEG_ImageMode(0), authHandler, notificationListener);
    client->setUrl(url);
    client->setSwitchC(false);
    client->setSwitchA(true);
    client->setValue(10.0f);
    client->setSwitchB(true);
    client->start();

    do {
        client->runIteration();
    } while (!shouldStop());

    client->stop(false);
    WSACleanup();
}

}  // namespace
}  // namespace calderix

extern "C" CALDERIX_API CALDERIX_FORCED_UNWIND_PASSES std::int32_t Connect(
    const char* host, const char* user, const char* password, TemperatureMapCallback onTemperatureMap,
    VideoFrameCallback onVideoFrame, StopRequestedCallback shouldStop) {
    if (host == nullptr || user == nullptr || password == nullptr || shouldStop == nullptr) {
        calderix::logLine("Connect: host, user, password and shouldStop must not be null");
        return 1;
    }

    char url[256];
    std::memset(url, 0, sizeof url);
    std::snprintf(url, sizeof url, "http://%s/control/eventstream.jpg", host);

    WSADATA wsaData;
    const int started = WSAStartup(0x0202, &wsaData);
    if (started != 0) {
        calderix::logLine("WSAStartup failed: ", started);
        return 1;
    }

    // Nothing crosses this boundary but the result: a host in C, C# or Python
    // cannot catch a C++ exception.
    try {
        calderix::runConnection(url, user, password, onTemperatureMap, onVideoFrame, shouldStop);
        return 0;
    } catch (const std::exception& e) {
        calderix::logText(e.what());
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        // A cancelled thread unwinds through here: it must go on, or the
        // runtime ends the process.
        throw;
#endif
    } catch (...) {
        calderix::logText("connection ended by an unknown exception");
    }
    WSACleanup();
    return 1;
}
