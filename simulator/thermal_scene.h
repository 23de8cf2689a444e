// The live camera's scene: a room near 21 °C, two warm bodies that walk
// across it and a hot spot, seen by two thermal sensors of different
// resolution and rendered as a BGRA picture.
#ifndef CALDERIX_SIMULATOR_THERMAL_SCENE_H
#define CALDERIX_SIMULATOR_THERMAL_SCENE_H

#include <cstdint>
#include <vector>

namespace calderix {
namespace sim {

class ThermalScene {
public:
    // Absolute temperatures in °C of a width × height sensor at time t
    // (seconds), row after row.
    static void render(double t, std::uint32_t width, std::uint32_t height, std::vector<float>& out);
    // A BGRA picture of the same scene, width × height × 4 bytes.
    static void picture(double t, std::uint32_t width, std::uint32_t height,
                        std::vector<unsigned char>& out);
};

}  // namespace sim
}  // namespace calderix

#endif
