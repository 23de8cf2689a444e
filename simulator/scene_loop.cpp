#include "scene_loop.h"

namespace calderix {
namespace sim {

std::shared_ptr<SceneLoop> SceneLoop::shared() {
    // Function statics: made at the first call, not when the library loads.
    // The process keeps the loop until it ends, so that the next camera
    // does not render it again; cameras still running at exit hold their
    // own reference.
    static std::mutex mutex;
    static std::shared_ptr<SceneLoop> loop;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loop) {
        loop = std::make_shared<SceneLoop>();
    }
    return loop;
}

const SceneLoop::Frame& SceneLoop::frame(std::uint64_t n) {
    const auto index = static_cast<std::size_t>(n % kFrames);
    if (!rendered_[index].load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(renderMutex_);
        if (!rendered_[index].load(std::memory_order_relaxed)) {
            Frame& f = frames_[index];
            const auto sceneFrame = static_cast<std::uint32_t>(index);
            ThermalScene::picture(sceneFrame, kVideoWidth, kVideoHeight, f.pixels);
            ThermalScene::render(sceneFrame, kLeftWidth, kLeftHeight, f.left);
            ThermalScene::render(sceneFrame, kRightWidth, kRightHeight, f.right);
            rendered_[index].store(true, std::memory_order_release);
        }
    }
    return frames_[index];
}

}  // namespace sim
}  // namespace calderix
