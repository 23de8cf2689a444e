// The members of the SDK's audio-format record and factory that Calderix
// exports beside those of the interfaces (interface_members.cpp).
#include "mxpeg_sdk.h"

#include <new>

namespace ie {
namespace MxPEG {

MxPEG_AudioFormat& MxPEG_AudioFormat::operator=(const MxPEG_AudioFormat& other) {
    codec = other.codec;
    sampleFormat = other.sampleFormat;
    sampleRate = other.sampleRate;
    channels = other.channels;
    return *this;
}

void MxPEG_AudioFormat_defaultConstructorClosure(MxPEG_AudioFormat* where) {
    new (where) MxPEG_AudioFormat(MxPEG_AudioCodec_T(0), MxPEG_SampleFormat_t(2), 16000u, 1u);
}

MxPEG_SDK_Factory& MxPEG_SDK_Factory::operator=(const MxPEG_SDK_Factory&) = default;
MxPEG_SDK_Factory& MxPEG_SDK_Factory::operator=(MxPEG_SDK_Factory&&) = default;

}  // namespace MxPEG
}  // namespace ie
