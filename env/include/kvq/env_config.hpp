#pragma once
/**
 * The validated options of one vector environment and the geometry derived
 * from them. The binding checks every option before an EnvConfig exists, so
 * the environment can trust these values.
 */
#include <cstddef>
#include <cstdint>

namespace kvq {

enum class ResizeAlgorithm : uint8_t { Area = 0, Nearest = 1, Bilinear = 2 };
enum class CropMode : uint8_t { Remove = 0, Mask = 1 };

struct EnvConfig {
    uint64_t num_envs = 1;
    uint64_t worker_threads = 1;
    // A batch over lanes goes to the pool only with worker_threads >= 2 and at
    // least this many lanes.
    uint64_t min_parallel_lanes = 2;
    uint64_t frame_skip = 4;
    uint64_t frame_stack = 4;
    uint64_t noop_reset_max = 0;
    double sticky_action_prob = 0.0;
    uint64_t crop_top = 0;
    uint64_t crop_bottom = 0;
    uint64_t crop_left = 0;
    uint64_t crop_right = 0;
    uint64_t resize_width = 84;
    uint64_t resize_height = 84;
    uint8_t crop_fill = 0;
    ResizeAlgorithm resize_algorithm = ResizeAlgorithm::Area;
    bool grayscale = true;
    bool frame_maxpool = false;
    CropMode crop_mode = CropMode::Remove;

    // Source frame of the resize: the crop window, or the whole visible frame
    // when the border is masked.
    uint64_t source_width() const;
    uint64_t source_height() const;
    uint64_t channels() const { return grayscale ? 1 : 3; }
    // Bytes of one observation frame and of one lane's whole stack.
    uint64_t frame_bytes() const { return resize_width * resize_height * channels(); }
    uint64_t lane_obs_bytes() const { return frame_stack * frame_bytes(); }
    // The source frame already has the observation's size.
    bool resize_needed() const;
    // Bytes of each lane's intermediate frame buffer (before RGB capture).
    uint64_t scratch_bytes() const;
};

// Bytes of one RGB capture half (240 x 224 x 3) and of the capture area.
inline constexpr uint64_t kRgbFrameBytes = 240 * 224 * 3;
inline constexpr uint64_t kCaptureBytes = 2 * kRgbFrameBytes;

} // namespace kvq
