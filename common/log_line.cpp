#include "log_line.h"

#include <cstdio>
#include <memory>
#include <new>

namespace calderix {
namespace {

// The C runtime's stream lock, which its own fwrite takes on every platform
// Calderix runs on; holding it across the write and the flush keeps a line
// and its flush together.
class StdoutLock {
public:
    StdoutLock() noexcept {
#if defined(_WIN32)
        _lock_file(stdout);
#else
        flockfile(stdout);
#endif
    }
    ~StdoutLock() {
#if defined(_WIN32)
        _unlock_file(stdout);
#else
        funlockfile(stdout);
#endif
    }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

// Room for every fixed line and a frame line with the largest numbers; only
// a long notification or exception text needs more.
constexpr std::size_t kLineRoom = 512;

}  // namespace

void writeLog(const LogPiece* pieces, std::size_t count, bool lineEnd) noexcept {
    std::size_t total = lineEnd ? 1 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
    }

    char room[kLineRoom];
    char* line = room;
    std::unique_ptr<char[]> large;
    if (total > sizeof room) {
        large.reset(new (std::nothrow) char[total]);
        line = large.get();
    }

    const StdoutLock lock;
    if (line == nullptr) {
        // Out of memory for a long line: the pieces one by one, still under
        // the lock, so the line stays whole.
        for (std::size_t i = 0; i < count; ++i) {
            std::fwrite(pieces[i].data(), 1, pieces[i].size(), stdout);
        }
        if (lineEnd) {
            std::fputc('\n', stdout);
        }
    } else {
        char* out = line;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(out, pieces[i].data(), pieces[i].size());
            out += pieces[i].size();
        }
        if (lineEnd) {
            *out = '\n';
        }
        std::fwrite(line, 1, total, stdout);
    }
    std::fflush(stdout);
}

}  // namespace calderix
