// Counts the heap blocks this thread releases that still hold a secret,
// while a watch lives: how the tests see that a password was wiped before
// its storage went back to the heap.
#ifndef CALDERIX_TESTS_SUPPORT_SECRET_WATCH_H
#define CALDERIX_TESTS_SUPPORT_SECRET_WATCH_H

#include "counting_new.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace calderix {
namespace test {

class SecretWatch {
public:
    explicit SecretWatch(std::string secret) {
        state() = State{std::move(secret), 0};
        counting_new::watchReleases(look);
    }
    ~SecretWatch() { counting_new::watchReleases(nullptr); }
    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;

    int blocksWithSecret() const { return state().found; }

private:
    struct State {
        std::string secret;
        int found;
    };
    static State& state() {
        static State current;
        return current;
    }
    static void look(const unsigned char* block, std::size_t size) {
        const std::string& secret = state().secret;
        const auto* const end = block + size;
        if (std::search(block, end, secret.begin(), secret.end()) != end) {
            ++state().found;
        }
    }
};

}  // namespace test
}  // namespace calderix

#endif
