// Out-of-line special members of the four data-free SDK interfaces. Each one
// does what the compiler would do for an implicit member: the constructors
// and the destructor set the object's table pointer to their own class's
// table, and the assignment copies nothing. Calderix exports them; the
// simulated SDK carries its own copy, as the vendor's library does.
#include "mxpeg_sdk.h"

// Clang leaves out the destructor's store of the table pointer when the
// destructor's body is empty, in both ABIs; a statement that may read the
// object keeps it. (GCC keeps it with -fno-lifetime-dse; Microsoft's
// compiler always stores it.)
#if defined(__clang__)
#define CALDERIX_KEEP_TABLE_STORE() __asm__ __volatile__("" : : : "memory")
#else
#define CALDERIX_KEEP_TABLE_STORE()
#endif

namespace ie {
namespace MxPEG {

MX_ThermalRawData::MX_ThermalRawData() = default;
MX_ThermalRawData::MX_ThermalRawData(const MX_ThermalRawData&) = default;
MX_ThermalRawData& MX_ThermalRawData::operator=(const MX_ThermalRawData&) = default;
MX_ThermalRawData::~MX_ThermalRawData() {
    CALDERIX_KEEP_TABLE_STORE();
}

MxPEG_Image::MxPEG_Image() = default;
MxPEG_Image::MxPEG_Image(const MxPEG_Image&) = default;
MxPEG_Image& MxPEG_Image::operator=(const MxPEG_Image&) = default;
MxPEG_Image::~MxPEG_Image() {
    CALDERIX_KEEP_TABLE_STORE();
}

MxPEG_Audio::MxPEG_Audio() = default;
MxPEG_Audio::MxPEG_Audio(const MxPEG_Audio&) = default;
MxPEG_Audio& MxPEG_Audio::operator=(const MxPEG_Audio&) = default;
MxPEG_Audio::~MxPEG_Audio() {
    CALDERIX_KEEP_TABLE_STORE();
}

MxPEG_SDK::MxPEG_SDK() = default;
MxPEG_SDK::MxPEG_SDK(const MxPEG_SDK&) = default;
MxPEG_SDK& MxPEG_SDK::operator=(const MxPEG_SDK&) = default;
MxPEG_SDK::~MxPEG_SDK() {
    CALDERIX_KEEP_TABLE_STORE();
}

}  // namespace MxPEG
}  // namespace ie
