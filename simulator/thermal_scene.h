// The live camera's scene: a room near 21 °C, two warm bodies that pace
// across it and a hot spot, seen by two thermal sensors of different
// resolution and rendered as a BGRA picture. Time is counted in frames of
// 1/25 s; the motion repeats every kLoopFrames frames, so that a loop of
// that many frames replays without a jump.
#ifndef CALDERIX_SIMULATOR_THERMAL_SCENE_H
#define CALDERIX_SIMULATOR_THERMAL_SCENE_H

#include <cstdint>
#include <vector>

namespace calderix {
namespace sim {

class ThermalScene {
public:
    // Two seconds of motion at 25 frames a second.
    static constexpr std::uint32_t kLoopFrames = 50;

    // Absolute temperatures in °C of a width × height sensor at the given
    // frame, row after row. Each frame has its own sensor noise.
    static void render(std::uint32_t frame, std::uint32_t width, std::uint32_t height, std::vector<float>& out);
    // A BGRA picture of the same scene, width × height × 4 bytes.
    static void picture(std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                        std::vector<unsigned char>& out);
};

}  // namespace sim
}  // namespace calderix

#endif
