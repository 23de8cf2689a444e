// Standard output of a fuzz target: turned into a temporary file, where the
// library's log can be read back, or thrown away.
#ifndef CALDERIX_FUZZ_STDOUT_FILE_H
#define CALDERIX_FUZZ_STDOUT_FILE_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace calderix {
namespace fuzz {

// Standard output thrown away, for a target that never reads the log.
inline void discardStdout() {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) {
        std::abort();
    }
    close(null);
}

class StdoutFile {
public:
    StdoutFile() {
        std::FILE* const file = std::tmpfile();
        if (file == nullptr || dup2(fileno(file), 1) < 0) {
            std::abort();
        }
    }

    // Empties the file.
    void clear() {
        std::fflush(stdout);
        if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) {
            std::abort();
        }
    }

    // What was written since the last clear.
    std::string contents() {
        std::fflush(stdout);
        std::string text;
        char chunk[4096];
        for (off_t at = 0;; at += static_cast<off_t>(sizeof chunk)) {
            const ssize_t n = pread(1, chunk, sizeof chunk, at);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }
};

}  // namespace fuzz
}  // namespace calderix

#endif
