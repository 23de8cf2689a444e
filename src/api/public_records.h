// The core's frame record in its public form, CalderixFrame, for the
// callback API; and the public values the core's own are held to.
#ifndef CALDERIX_API_PUBLIC_RECORDS_H
#define CALDERIX_API_PUBLIC_RECORDS_H

#include "calderix_stream.h"
#include "core/delivery.h"

#include <cstdint>

namespace calderix {

static_assert(static_cast<int>(Sensor::Left) == CALDERIX_SENSOR_LEFT, "sensor values");
static_assert(static_cast<int>(Sensor::Right) == CALDERIX_SENSOR_RIGHT, "sensor values");
static_assert(static_cast<int>(SensorState::Absent) == CALDERIX_SENSOR_ABSENT, "sensor states");
static_assert(static_cast<int>(SensorState::Map) == CALDERIX_SENSOR_MAP, "sensor states");
static_assert(static_cast<int>(SensorState::NoRadiometry) == CALDERIX_SENSOR_NO_RADIOMETRY, "sensor states");

// A frame record and its maps as the public structs, pointing at the same
// pixels and temperatures: valid as long as the record is.
class PublicFrame {
public:
    // With the regions' statistics, `regionCount` regions' at `regions`.
    PublicFrame(const FrameRecord& record, std::uint32_t connection, std::uint32_t regionCount = 0,
                const float* regions = nullptr) noexcept {
        frame_.size = sizeof frame_;
        frame_.connection = connection;
        frame_.number = record.number;
        frame_.cameraTimeUs = record.cameraTimeUs;
        frame_.recordTime = record.recordTime;
        frame_.receivedUs = record.receivedUs;
        frame_.imageMode = record.imageMode;
        frame_.bufferSize = record.bufferSize;
        frame_.width = record.width;
        frame_.height = record.height;
        frame_.pixels = record.pixels;
        frame_.mapCount = record.mapCount;
        for (unsigned i = 0; i < record.mapCount && i < 2; ++i) {
            const MapRecord& map = *record.maps[i];
            maps_[i] = CalderixMap{sizeof(CalderixMap), static_cast<std::int32_t>(map.sensor), map.width, map.height,
                                   map.temperatures};
            frame_.maps[i] = &maps_[i];
        }
        frame_.left = static_cast<std::int32_t>(record.left);
        frame_.right = static_cast<std::int32_t>(record.right);
        frame_.regionCount = regionCount;
        frame_.regions = regionCount > 0 ? regions : nullptr;
    }
    PublicFrame(const PublicFrame&) = delete;
    PublicFrame& operator=(const PublicFrame&) = delete;

    const CalderixFrame& frame() const noexcept { return frame_; }

private:
    CalderixFrame frame_{};
    CalderixMap maps_[2]{};
};

}  // namespace calderix

#endif
