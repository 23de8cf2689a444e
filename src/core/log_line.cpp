#include "log_line.h"

#include "core/process_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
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

// Composes the pieces (and a line end) into `room`, or into a buffer of
// its own when they do not fit; null when memory ran out for that.
char* compose(const LogPiece* pieces, std::size_t count, const char* end, std::size_t total, char* room,
              std::size_t roomSize, std::unique_ptr<char[]>& large) noexcept {
    char* line = room;
    if (total > roomSize) {
        large.reset(new (std::nothrow) char[total]);
        line = large.get();
        if (line == nullptr) {
            return nullptr;
        }
    }
    char* out = line;
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out, pieces[i].data(), pieces[i].size());
        out += pieces[i].size();
    }
    std::memcpy(out, end, std::strlen(end));
    return line;
}

}  // namespace

void writeLog(const LogPiece* pieces, std::size_t count, bool lineEnd, std::uint64_t connection) noexcept {
    std::size_t total = lineEnd ? 1 : 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
    }

    char room[kLineRoom];
    std::unique_ptr<char[]> large;
    char* const line = compose(pieces, count, lineEnd ? "\n" : "", total, room, sizeof room, large);

    ProcessLog& shared = processLog();
    const StdoutLock lock;
    const std::uint64_t owner = shared.openLineOwner.load(std::memory_order_relaxed);
    if (owner != 0 && owner != connection) {
        std::fputc('\n', stdout);
    }
    shared.openLineOwner.store(lineEnd ? 0 : connection, std::memory_order_relaxed);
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
        std::fwrite(line, 1, total, stdout);
    }
    std::fflush(stdout);
}

Log::Log() noexcept : Log(Target::StandardOutput, nullptr, nullptr) {}

Log::Log(Target target, HostFunction host, void* context) noexcept
    : target_(target == Target::Host && host == nullptr ? Target::None : target), host_(host), context_(context),
      connection_(++processLog().lastConnection) {}

void Log::write(const LogPiece* pieces, std::size_t count, bool lineEnd) const noexcept {
    switch (target_) {
    case Target::StandardOutput:
        writeLog(pieces, count, lineEnd, connection_);
        return;
    case Target::None:
        return;
    case Target::Host:
        break;
    }
    // The host gets each text as a line, terminated by a NUL in place of the
    // line end.
    std::size_t total = 1;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size();
    }
    char room[kLineRoom];
    std::unique_ptr<char[]> large;
    char* const line = compose(pieces, count, "", total, room, sizeof room, large);
    if (line == nullptr) {
        return;
    }
    line[total - 1] = '\0';
    try {
        host_(context_, line);
    } catch (...) {
        // A log that fails loses its line, never the connection, whatever
        // the host threw.
    }
}

}  // namespace calderix
