// The console log: every message is one line on standard output, built from
// pieces (texts and plain decimal numbers) and ended by a line end that also
// flushes, so a host sees each line as soon as it is written.
//
// A line is composed whole before anything is written, and handed to
// standard output in one write under the stream's lock: with several
// connections in one process, lines may alternate but never mix. Numbers are
// formatted here, not by a stream, so nothing a host does to std::cout (its
// base, its locale, its exception mask) changes a byte of the log or a result.
#ifndef CALDERIX_COMMON_LOG_LINE_H
#define CALDERIX_COMMON_LOG_LINE_H

#include <charconv>
#include <cstddef>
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

// Writes the pieces and, with `lineEnd`, a line end, as one write to
// standard output, then flushes it. The library's only writer to standard
// output. A failed write is not reported.
void writeLog(const LogPiece* pieces, std::size_t count, bool lineEnd) noexcept;

template <typename... Pieces>
void logLine(const Pieces&... pieces) noexcept {
    const LogPiece parts[] = {pieces...};
    writeLog(parts, sizeof...(Pieces), true);
}

// A text with no line end after it (the message of a caught exception).
inline void logText(const char* text) noexcept {
    const LogPiece part(text);
    writeLog(&part, 1, false);
}

}  // namespace calderix

#endif
