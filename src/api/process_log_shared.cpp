// The process's log state as CalderixStream reaches it: Calderix's, found
// in the library that holds Connect, to which CalderixStream links.
#include "core/process_log.h"

#include "calderix.h"
#include "platform/module.h"

namespace calderix {
namespace {

ProcessLog* find() noexcept {
    auto* const published =
        static_cast<ProcessLog*>(platform::publishedStateOf(reinterpret_cast<const void*>(&Connect)));
    if (published != nullptr && published->size == sizeof(ProcessLog) && published->version == kProcessLogVersion) {
        return published;
    }
    // A Calderix that publishes no state of this form (another build): lines
    // stay whole, but a line it leaves open is not known here.
    static ProcessLog own = {sizeof(ProcessLog), kProcessLogVersion, {0}, {0}};
    return &own;
}

}  // namespace

ProcessLog& processLog() noexcept {
    static ProcessLog* const shared = find();
    return *shared;
}

}  // namespace calderix
