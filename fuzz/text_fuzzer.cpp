// Fuzzes the credential copy and the notification line against a simple
// model: arbitrary texts (with embedded NULs and percent signs) and buffer
// sizes, the expected bytes computed independently.
#include "sdk/callback_objects.h"
#include "stdout_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto bufferSize = in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
    const std::string user = in.ConsumeRandomLengthString(400);
    const std::string password = in.ConsumeRandomLengthString(400);
    const std::int32_t number = in.ConsumeIntegral<std::int32_t>();
    std::string message = in.ConsumeRemainingBytesAsString();
    message = message.substr(0, message.find('\0'));

    static calderix::fuzz::StdoutFile captured;
    captured.clear();
    {
        calderix::AuthorizationHandler handler(user, password);
        for (const bool forUser : {true, false}) {
            const std::string& text = forUser ? user : password;
            constexpr char kMarker = '\x5c';
            std::vector<char> buffer(static_cast<std::size_t>(bufferSize) + 8, kMarker);
            const bool result = forUser ? handler.writeUserName(buffer.data(), bufferSize)
                                        : handler.writePassword(buffer.data(), bufferSize);
            // The model: nothing for size 0, else the first min(n, size - 1)
            // bytes and a NUL, and not one byte more.
            std::vector<char> expected(buffer.size(), kMarker);
            if (bufferSize > 0) {
                const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(bufferSize - 1));
                std::memcpy(expected.data(), text.data(), n);
                expected[n] = '\0';
            }
            if (!result || buffer != expected) {
                std::abort();
            }
        }
        calderix::NotificationListener listener;
        captured.clear();
        listener.logMessage(number, message.c_str());
        if (captured.contents() != "listener got message: " + std::to_string(number) + ": " + message + "\n") {
            std::abort();
        }
    }
    return 0;
}
