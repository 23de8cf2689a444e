// Frames and raw data for the benchmarks. They are defined in their own
// file so that the compiler cannot see through the virtual calls, exactly as
// it cannot with the vendor's SDK.
#ifndef CALDERIX_BENCH_BENCH_DOUBLES_H
#define CALDERIX_BENCH_BENCH_DOUBLES_H

#include "sdk/mxpeg_sdk.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

std::shared_ptr<ie::MxPEG::MX_ThermalRawData> makeRawData(std::uint32_t width, std::uint32_t height);

// A frame with the given sensors (either may be empty) and a BGRA buffer of
// width × height pixels that it does not own.
std::unique_ptr<ie::MxPEG::MxPEG_Image> makeFrame(std::int32_t width, std::int32_t height, unsigned char* pixels,
                                                  std::shared_ptr<ie::MxPEG::MX_ThermalRawData> left,
                                                  std::shared_ptr<ie::MxPEG::MX_ThermalRawData> right);

}  // namespace bench

#endif
