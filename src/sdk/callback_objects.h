// The three small objects that serve the client during a connection beside
// the video sink: credentials, a dummy audio sink and a notification logger.
// They answer with fixed values, hold nothing that changes after
// construction, and may be called from any thread while they live.
#ifndef CALDERIX_SDK_CALLBACK_OBJECTS_H
#define CALDERIX_SDK_CALLBACK_OBJECTS_H

#include "core/delivery.h"
#include "core/log_line.h"
#include "sdk/mxpeg_sdk.h"

#include <cstdint>
#include <memory>
#include <string>

namespace calderix {

// Copies `text` into the client's `buffer` of `size` bytes: at most size - 1
// characters, unchanged, then a NUL. Writes nothing when size is 0 or the
// buffer is null.
void copyCredential(const std::string& text, char* buffer, std::uint64_t size);

class AuthorizationHandler : public ie::MxPEG::MxPEG_AuthorizationHandler {
public:
    // `events` (which may be null) must outlive the handler.
    AuthorizationHandler(std::string user, std::string password, Log log = Log(),
                         ConnectionEvents* events = nullptr);
    ~AuthorizationHandler() override;
    AuthorizationHandler(const AuthorizationHandler&) = delete;
    AuthorizationHandler& operator=(const AuthorizationHandler&) = delete;

    bool writeUserName(char* buffer, std::uint64_t size) override;
    bool writePassword(char* buffer, std::uint64_t size) override;
    bool queryFlagA() override;
    void logAuthenticationFailed() override;
    void logConnectionAborted() override;
    std::int32_t queryNumber() override;
    bool queryFlagB() override;

private:
    std::string user;
    std::string password;
    Log log;
    ConnectionEvents* events;
};

class SinkAudio : public ie::MxPEG::MxPEG_SinkAudio {
public:
    explicit SinkAudio(Log log = Log());
    ~SinkAudio() override;
    SinkAudio(const SinkAudio&) = delete;
    SinkAudio& operator=(const SinkAudio&) = delete;

    std::int32_t queryAudioA() override;
    std::int32_t queryAudioB() override;
    // Destroys the frame unread.
    std::int32_t consumeAudio(std::unique_ptr<ie::MxPEG::MxPEG_Audio> audio) override;
    std::int64_t queryAudioC() override;

private:
    Log log;
};

class NotificationListener : public ie::MxPEG::MxPEG_EventNotificationListener {
public:
    // `events` (which may be null) must outlive the listener.
    explicit NotificationListener(Log log = Log(), ConnectionEvents* events = nullptr);
    ~NotificationListener() override;
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

    // Writes "listener got message: <number>: <text>".
    void logMessage(std::int32_t number, const char* text) override;

private:
    Log log;
    ConnectionEvents* events;
};

}  // namespace calderix

#endif
