// The live camera's frames: one loop of the scene (thermal_scene.h), shared
// by every live camera of the process and replayed with fresh time stamps,
// so that a camera at 25 frames a second costs neither the rendering of a
// frame nor buffers of its own.
#ifndef CALDERIX_SIMULATOR_SCENE_LOOP_H
#define CALDERIX_SIMULATOR_SCENE_LOOP_H

#include "thermal_scene.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace calderix {
namespace sim {

class SceneLoop {
public:
    static constexpr std::uint32_t kFrames = ThermalScene::kLoopFrames;
    static constexpr std::uint32_t kVideoWidth = 640;
    static constexpr std::uint32_t kVideoHeight = 480;
    static constexpr std::uint32_t kLeftWidth = 336;
    static constexpr std::uint32_t kLeftHeight = 252;
    static constexpr std::uint32_t kRightWidth = 160;
    static constexpr std::uint32_t kRightHeight = 120;

    struct Frame {
        std::vector<unsigned char> pixels;  // kVideoWidth × kVideoHeight BGRA
        std::vector<float> left;            // kLeftWidth × kLeftHeight °C
        std::vector<float> right;           // kRightWidth × kRightHeight °C
    };

    // The process's loop, made on first use (nothing of it exists before a
    // live camera asks). Whoever holds it keeps it, and the frames it gave,
    // alive: frames may outlive the camera that sent them.
    static std::shared_ptr<SceneLoop> shared();

    // Frame `n` of the endless replay. Each frame of the loop is rendered
    // by the first camera that needs it, under the loop's lock, and never
    // written again, so any number of threads read it at once.
    const Frame& frame(std::uint64_t n);

private:
    std::mutex renderMutex_;
    std::array<std::atomic<bool>, kFrames> rendered_{};
    std::array<Frame, kFrames> frames_;
};

}  // namespace sim
}  // namespace calderix

#endif
