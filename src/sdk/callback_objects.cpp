#include "callback_objects.h"

#include "core/log_line.h"
#include "core/wipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace calderix {

void copyCredential(const std::string& text, char* buffer, std::uint64_t size) {
    if (size == 0 || buffer == nullptr) {
        return;
    }
    const std::uint64_t count = std::min<std::uint64_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(count));
    buffer[count] = '\0';
}

AuthorizationHandler::AuthorizationHandler(std::string userName, std::string userPassword, Log handlerLog,
                                           ConnectionEvents* connectionEvents)
    : user(std::move(userName)), password(std::move(userPassword)), log(handlerLog), events(connectionEvents) {
    // What the move left in the parameter's inline buffer.
    wipe(userPassword);
    log.line("Creating AuthorizationHandler");
}

AuthorizationHandler::~AuthorizationHandler() {
    log.line("Deleting AuthorizationHandler");
    wipe(password);
}

bool AuthorizationHandler::writeUserName(char* buffer, std::uint64_t size) {
    copyCredential(user, buffer, size);
    return true;
}

bool AuthorizationHandler::writePassword(char* buffer, std::uint64_t size) {
    copyCredential(password, buffer, size);
    return true;
}

// The fixed answers below are what the client asks of every handler; what
// the client does with them is its own and undocumented to us.
bool AuthorizationHandler::queryFlagA() {
    return true;
}

void AuthorizationHandler::logAuthenticationFailed() {
    log.line("Authentication failed");
    if (events != nullptr) {
        events->authenticationFailed();
    }
}

void AuthorizationHandler::logConnectionAborted() {
    log.line("Connection aborted");
    if (events != nullptr) {
        events->connectionAborted();
    }
}

std::int32_t AuthorizationHandler::queryNumber() {
    // Always 3, as the client has always been answered.
    return 3;
}

bool AuthorizationHandler::queryFlagB() {
    return false;
}

SinkAudio::SinkAudio(Log sinkLog) : log(sinkLog) {
    log.line("Creating dummy SinkAudio");
}

SinkAudio::~SinkAudio() {
    log.line("Deleting dummy SinkAudio");
}

// The audio sink's fixed answers to the client's questions about the audio
// it takes (it takes any, and drops it); their meaning is the SDK's own.
std::int32_t SinkAudio::queryAudioA() {
    return 1;
}

std::int32_t SinkAudio::queryAudioB() {
    return 1;
}

std::int32_t SinkAudio::consumeAudio(std::unique_ptr<ie::MxPEG::MxPEG_Audio> audio) {
    audio.reset();
    // 1: the frame was taken, as the video sink answers for its frames.
    return 1;
}

std::int64_t SinkAudio::queryAudioC() {
    return 0;
}

NotificationListener::NotificationListener(Log listenerLog, ConnectionEvents* connectionEvents)
    : log(listenerLog), events(connectionEvents) {
    log.line("Creating NotificationListener");
}

NotificationListener::~NotificationListener() = default;

void NotificationListener::logMessage(std::int32_t number, const char* text) {
    const char* const message = text != nullptr ? text : "";
    log.line("listener got message: ", number, ": ", message);
    if (events != nullptr) {
        events->notification(number, message);
    }
}

}  // namespace calderix
