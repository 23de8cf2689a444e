// Kept beside the simulator because its frames cannot report which calls the sink makes into them, in what order.
// Bases for doubles of the SDK's frame objects in tests: the placeholder
// positions, which Calderix never calls, do nothing, so a double states
// only the operations it plays.
#ifndef CALDERIX_TESTS_SUPPORT_SDK_STUBS_H
#define CALDERIX_TESTS_SUPPORT_SDK_STUBS_H

#include "sdk/mxpeg_sdk.h"

namespace calderix {
namespace stubs {

class RawData : public ie::MxPEG::MX_ThermalRawData {
public:
    void reserved1() override {}
    void reserved2() override {}
    void reserved3() override {}
    void reserved7() override {}
    void reserved8() override {}
};

class Image : public ie::MxPEG::MxPEG_Image {
public:
    void reserved3() override {}
    void reserved7() override {}
};

}  // namespace stubs
}  // namespace calderix

#endif
