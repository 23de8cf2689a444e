// The console log: every message is one line on standard output, built from
// pieces (texts and plain decimal numbers) and ended by a line end that also
// flushes, so a host sees each line as soon as it is written.
//
// A line is composed whole before anything is written, and handed to
// standard output in one write under the stream's lock: with several
// connections in one process, lines may alternate but never mix. A
// connection may instead send its lines to a host function, or nowhere. Numbers are
// formatted here, not by a stream, so nothing a host does to std::cout (its
// base, its locale, its exception mask) changes a byte of the log or a result.
#ifndef CALDERIX_CORE_LOG_LINE_H
#define CALDERIX_CORE_LOG_LINE_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace calderix {

// One piece of a line: a text, or an integer in plain decimal.
class LogPiece {
public:
    LogPiece(const char* text) noexcept : data_(text), size_(std::strlen(text)) {}
    LogPiece(const std::string& text) noexcept : data_(text.data()), size_(text.size()) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    LogPiece(T value) noexcept : data_(digits_) {
        const std::to_chars_result end = std::to_chars(digits_, digits_ + sizeof digits_, value);
        size_ = static_cast<std::size_t>(end.ptr - digits_);
    }
    // A number points into its own object.
    LogPiece(const LogPiece&) = delete;
    LogPiece& operator=(const LogPiece&) = delete;

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    const char* data_;
    std::size_t size_ = 0;
    char digits_[24];  // written only for a number
};

// Where one connection's log goes, and who it is among the connections that
// share standard output. Small and copied by value into each object that
// logs, so that it lives as long as they do.
class Log {
public:
    enum class Target { StandardOutput, Host, None };
    using HostFunction = void (*)(void* context, const char* line);

    // Standard output, as a connection of its own.
    Log() noexcept;
    // `host` receives each line without its line end (Target::Host).
    Log(Target target, HostFunction host, void* context) noexcept;

    template <typename... Pieces>
    void line(const Pieces&... pieces) const noexcept {
        const LogPiece parts[] = {pieces...};
        write(parts, sizeof...(Pieces), true);
    }
    // A text with no line end after it (the message of a caught exception).
    // On standard output the next line of the same connection continues it;
    // the next of another connection starts on a line of its own.
    void text(const char* text) const noexcept {
        const LogPiece part(text);
        write(&part, 1, false);
    }
    void write(const LogPiece* pieces, std::size_t count, bool lineEnd) const noexcept;

    Target target() const noexcept { return target_; }

private:
    Target target_;
    HostFunction host_ = nullptr;
    void* context_ = nullptr;
    std::uint64_t connection_;
};

// Writes the pieces and, with `lineEnd`, a line end, as one write to
// standard output, then flushes it, as the writer `connection` (0: no
// connection in particular). The library's only writer to standard output.
// A failed write is not reported.
void writeLog(const LogPiece* pieces, std::size_t count, bool lineEnd, std::uint64_t connection = 0) noexcept;

template <typename... Pieces>
void logLine(const Pieces&... pieces) noexcept {
    const LogPiece parts[] = {pieces...};
    writeLog(parts, sizeof...(Pieces), true);
}

inline void logText(const char* text) noexcept {
    const LogPiece part(text);
    writeLog(&part, 1, false);
}

}  // namespace calderix

#endif
