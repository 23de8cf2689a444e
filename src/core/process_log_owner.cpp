// The process's log state, in the Calderix library, published so that
// CalderixStream finds it without an export.
#include "core/process_log.h"

#include "platform/module.h"

extern "C" {
CALDERIX_PUBLISHED calderix::ProcessLog calderix_process_log = {sizeof(calderix::ProcessLog),
                                                                 calderix::kProcessLogVersion, {0}, {0}};
}
CALDERIX_PUBLISH_STATE(calderix_process_log)

namespace calderix {

ProcessLog& processLog() noexcept {
    return calderix_process_log;
}

}  // namespace calderix
