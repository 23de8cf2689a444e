// Overwrites a secret's characters before its storage goes back to the heap
// or the stack is reused.
#ifndef CALDERIX_CORE_WIPE_H
#define CALDERIX_CORE_WIPE_H

#include <string>

namespace calderix {

// Zeroes every character the string's storage can hold (also what a move
// left behind in a short string's inline buffer) with stores the optimiser
// must keep, and leaves the string empty.
inline void wipe(std::string& text) noexcept {
    text.resize(text.capacity());  // within the capacity: never reallocates
    volatile char* const characters = &text[0];
    for (std::size_t i = 0; i < text.size(); ++i) {
        characters[i] = '\0';
    }
    text.clear();
}

// Wipes a string when the scope it guards ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace calderix

#endif
