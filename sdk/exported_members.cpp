// Out-of-line special members of the SDK classes that Calderix exports.
// Each one does what the compiler would do for an implicit member: the
// constructors and the destructor set the object's table pointer to their own
// class's table, and the assignments of the data-free classes copy nothing.
#include "mxpeg_sdk.h"

#include <new>

namespace ie {
namespace MxPEG {

MX_ThermalRawData::MX_ThermalRawData() = default;
MX_ThermalRawData::MX_ThermalRawData(const MX_ThermalRawData&) = default;
MX_ThermalRawData& MX_ThermalRawData::operator=(const MX_ThermalRawData&) = default;
MX_ThermalRawData::~MX_ThermalRawData() = default;

MxPEG_Image::MxPEG_Image() = default;
MxPEG_Image::MxPEG_Image(const MxPEG_Image&) = default;
MxPEG_Image& MxPEG_Image::operator=(const MxPEG_Image&) = default;
MxPEG_Image::~MxPEG_Image() = default;

MxPEG_Audio::MxPEG_Audio() = default;
MxPEG_Audio::MxPEG_Audio(const MxPEG_Audio&) = default;
MxPEG_Audio& MxPEG_Audio::operator=(const MxPEG_Audio&) = default;
MxPEG_Audio::~MxPEG_Audio() = default;

MxPEG_SDK::MxPEG_SDK() = default;
MxPEG_SDK::MxPEG_SDK(const MxPEG_SDK&) = default;
MxPEG_SDK& MxPEG_SDK::operator=(const MxPEG_SDK&) = default;
MxPEG_SDK::~MxPEG_SDK() = default;

MxPEG_AudioFormat& MxPEG_AudioFormat::operator=(const MxPEG_AudioFormat& other) {
    codec = other.codec;
    sampleFormat = other.sampleFormat;
    sampleRate = other.sampleRate;
    channels = other.channels;
    return *this;
}

#if !defined(_MSC_VER)
void MxPEG_AudioFormat_defaultConstructorClosure(MxPEG_AudioFormat* where) {
    new (where) MxPEG_AudioFormat(MxPEG_AudioCodec_T(0), MxPEG_SampleFormat_t(2), 16000u, 1u);
}
#endif

MxPEG_SDK_Factory& MxPEG_SDK_Factory::operator=(const MxPEG_SDK_Factory&) = default;
MxPEG_SDK_Factory& MxPEG_SDK_Factory::operator=(MxPEG_SDK_Factory&&) = default;

}  // namespace MxPEG
}  // namespace ie
