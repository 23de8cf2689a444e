// The console log: every message is one line on standard output, built from
// pieces (texts and plain decimal numbers) and ended by a line end that also
// flushes, so a host sees each line as soon as it is written.
#ifndef CALDERIX_COMMON_LOG_LINE_H
#define CALDERIX_COMMON_LOG_LINE_H

#include <iostream>

namespace calderix {

template <typename... Pieces>
void logLine(const Pieces&... pieces) {
    (std::cout << ... << pieces) << std::endl;
}

}  // namespace calderix

#endif
