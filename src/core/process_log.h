// The log's state that the whole process shares: which connection left the
// last line open, and the last connection number given out. It exists once
// per process, in the Calderix library, whichever of Calderix and
// CalderixStream a host loaded first or writes with: Calderix publishes it
// in its image, and CalderixStream, which links to Calderix, finds it there
// (platform/module.h). Read and written under the C runtime's stdout lock,
// which both libraries take.
#ifndef CALDERIX_CORE_PROCESS_LOG_H
#define CALDERIX_CORE_PROCESS_LOG_H

#include <atomic>
#include <cstdint>

namespace calderix {

struct ProcessLog {
    // Held up against what a finder expects, so that a Calderix of another
    // build is not misread.
    std::uint32_t size;
    std::uint32_t version;
    // The connection whose text ended the last write without a line end,
    // 0 when the last write ended its line. Atomic only because
    // ThreadSanitizer does not see the stdout lock.
    std::atomic<std::uint64_t> openLineOwner;
    std::atomic<std::uint64_t> lastConnection;
};

constexpr std::uint32_t kProcessLogVersion = 1;

// The process's one log state. Two definitions, one per library, chosen by
// the build: the state itself (Calderix), or the state found in Calderix
// (CalderixStream, api/process_log_shared.cpp).
ProcessLog& processLog() noexcept;

}  // namespace calderix

#endif
