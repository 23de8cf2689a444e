#include "connection_driver.h"

#include "core/wipe.h"
#include "sdk/sink_video.h"
#include "sdk/mxpeg_sdk.h"
#include "platform/socket_library.h"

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
void drive(const char* url, const Connection& connection, Delivery& delivery) {
    auto* const newSink = new SinkVideo("stream", connection.log);
    newSink->setCallbacks(connection.onTemperatureMap, connection.onVideoFrame);
    if (connection.frames != nullptr) {
        newSink->setFrameHandler(*connection.frames);
    }
    const std::shared_ptr<SinkVideo> sinkVideo(newSink);
    const std::shared_ptr<SinkAudio> sinkAudio(new SinkAudio(connection.log));
    std::shared_ptr<AuthorizationHandler> authHandler;
    {
        // The user name is copied first, then the password. The handler
        // takes both copies; what is left of the password's is wiped here,
        // also when the handler cannot be made.
        std::string userCopy(connection.user);
        std::string passwordCopy(connection.password);
        const WipeOnExit wipePassword(passwordCopy);
        authHandler.reset(
            new AuthorizationHandler(std::move(userCopy), std::move(passwordCopy), connection.log, &delivery));
    }
    const std::shared_ptr<NotificationListener> notificationListener(
        new NotificationListener(connection.log, &delivery));

    // Image mode 0: frames as BGRA pixels (1 would be YUV).
    const std::shared_ptr<ie::MxPEG::MxPEG_SDK> client = ie::MxPEG::MxPEG_SDK_Factory::create(
        sinkAudio, sinkVideo, MxPEG_ImageMode(0), authHandler, notificationListener);
    client->setUrl(url);
    // The client's four settings, fixed, in this order. What each selects
    // inside the client is the SDK's own and undocumented to us; these are
    // the values every connection has always run with, and the simulated
    // camera records them as given.
    client->setSwitchC(false);
    client->setSwitchA(true);
    client->setValue(10.0f);
    client->setSwitchB(true);
    client->start();

    do {
        client->runIteration();
    } while (!delivery.shouldStop());

    client->stop(false);
    WSACleanup();
}

}  // namespace

CALDERIX_FORCED_UNWIND_PASSES std::int32_t runConnection(const Connection& connection,
                                                         Delivery& delivery) {
    char url[256];
    std::memset(url, 0, sizeof url);
    std::snprintf(url, sizeof url, "http://%s/control/eventstream.jpg", connection.host);

    WSADATA wsaData;
    const int started = WSAStartup(0x0202, &wsaData);
    if (started != 0) {
        connection.log.line("WSAStartup failed: ", started);
        char text[40];
        std::snprintf(text, sizeof text, "WSAStartup failed: %d", started);
        delivery.failed(text);
        return 1;
    }

    // Nothing crosses this boundary but the result: a host in C, C# or Python
    // cannot catch a C++ exception.
    try {
        drive(url, connection, delivery);
        return 0;
    } catch (const std::exception& e) {
        connection.log.text(e.what());
        delivery.failed(e.what());
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        // A cancelled thread unwinds through here: it must go on, or the
        // runtime ends the process.
        throw;
#endif
    } catch (...) {
        const char* const text = "connection ended by an unknown exception";
        connection.log.text(text);
        delivery.failed(text);
    }
    WSACleanup();
    return 1;
}

}  // namespace calderix
