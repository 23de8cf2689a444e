// Sets an environment variable for a test's scope and restores what it was,
// where the simulator reads it: the process's environment (on Windows its
// environment block, not a C runtime's copy).
#ifndef CALDERIX_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H
#define CALDERIX_TESTS_SUPPORT_SCOPED_ENVIRONMENT_H

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <optional>
#include <string>

namespace calderix {
namespace test {

inline std::optional<std::string> environmentValue(const char* name) {
#if defined(_WIN32)
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::string value(size, '\0');
    value.resize(GetEnvironmentVariableA(name, &value[0], size));
    return value;
#else
    const char* const value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

// An unset value removes the variable.
inline void setEnvironmentValue(const char* name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value)
        : name_(name), before_(environmentValue(name)) {
        setEnvironmentValue(name_, value);
    }
    ~ScopedEnvironment() { setEnvironmentValue(name_, before_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    void set(const std::optional<std::string>& value) const { setEnvironmentValue(name_, value); }

private:
    const char* name_;
    std::optional<std::string> before_;
};

}  // namespace test
}  // namespace calderix

#endif
