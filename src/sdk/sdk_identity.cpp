#include "sdk/sdk_identity.h"

#include "platform/module.h"
#include "sdk/mxpeg_sdk.h"

#include <cstring>

namespace calderix {

bool sdkIsSimulated() noexcept {
    // The simulated camera names itself through a function of its own, which
    // the vendor's library does not have; it is looked up in whichever
    // library gives this one the SDK's factory.
    using Identity = const char* (*)();
    const auto factory = &ie::MxPEG::MxPEG_SDK_Factory::create;
    const auto identity = reinterpret_cast<Identity>(
        platform::exportOfModuleOf(reinterpret_cast<const void*>(factory), "calderix_sim_identity"));
    return identity != nullptr && std::strcmp(identity(), "Calderix simulated camera") == 0;
}

}  // namespace calderix
