// Connect: the library's entry point. It checks its arguments and runs one
// connection on the calling thread with the host's three functions.
#include "calderix.h"

#include "core/log_line.h"
#include "sdk/connection_driver.h"

#include <cstdint>

namespace calderix {
namespace {

// The host's stop function; the events are the log's alone.
class HostStop : public Delivery {
public:
    explicit HostStop(StopRequestedCallback stop) noexcept : stop_(stop) {}
    bool shouldStop() override { return stop_(); }
    void failed(const char*) noexcept override {}
    void authenticationFailed() override {}
    void connectionAborted() override {}
    void notification(std::int32_t, const char*) override {}

private:
    StopRequestedCallback stop_;
};

}  // namespace
}  // namespace calderix

extern "C" CALDERIX_API std::int32_t Connect(const char* host, const char* user, const char* password,
                                             TemperatureMapCallback onTemperatureMap,
                                             VideoFrameCallback onVideoFrame, StopRequestedCallback shouldStop) {
    const calderix::Log log;
    if (host == nullptr || user == nullptr || password == nullptr || shouldStop == nullptr) {
        log.line("Connect: host, user, password and shouldStop must not be null");
        return 1;
    }
    calderix::HostStop control(shouldStop);
    calderix::Connection connection{host, user, password, nullptr, onTemperatureMap, onVideoFrame, log};
    return calderix::runConnection(connection, control);
}
