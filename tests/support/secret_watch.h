// Counts the heap blocks released (by any thread) that still hold a secret,
// while a watch lives: how the tests see that a password was wiped before
// its storage went back to the heap.
#ifndef CALDERIX_TESTS_SUPPORT_SECRET_WATCH_H
#define CALDERIX_TESTS_SUPPORT_SECRET_WATCH_H

#include "counting_new.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

namespace calderix {
namespace test {

class SecretWatch {
public:
    explicit SecretWatch(std::string secret) {
        state().secret = std::move(secret);
        state().found = 0;
        counting_new::watchReleases(look);
    }
    ~SecretWatch() { counting_new::watchReleases(nullptr); }
    SecretWatch(const SecretWatch&) = delete;
    SecretWatch& operator=(const SecretWatch&) = delete;

    int blocksWithSecret() const { return state().found.load(); }

private:
    struct State {
        std::string secret;  // not changed while a watch looks
        std::atomic<int> found{0};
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
