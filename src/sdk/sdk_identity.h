// Which camera SDK this build of Calderix runs on.
#ifndef CALDERIX_SDK_SDK_IDENTITY_H
#define CALDERIX_SDK_SDK_IDENTITY_H

namespace calderix {

// True when the library that gives Calderix the SDK's factory is Calderix's
// simulated camera, false for another (the vendor's).
bool sdkIsSimulated() noexcept;

}  // namespace calderix

#endif
