/*
 * Works out the picture sizes implied by the crop and resize settings: what the renderer draws,
 * whether a resize pass is needed, and how much scratch one lane's pictures take.
 */
#include "kvq/env_config.hpp"

#include "kvq/machine.hpp"

namespace kvq {

uint64_t EnvConfig::source_width() const {
    // Mask mode keeps the full visible size and paints over the border, so the crop sizes do not
    // shrink the source.
    if (crop_mode == CropMode::Mask) return VISIBLE_FRAME_WIDTH;
    return VISIBLE_FRAME_WIDTH - crop_left - crop_right;
}

uint64_t EnvConfig::source_height() const {
    if (crop_mode == CropMode::Mask) return VISIBLE_FRAME_HEIGHT;
    return VISIBLE_FRAME_HEIGHT - crop_top - crop_bottom;
}

bool EnvConfig::resize_needed() const {
    return resize_width != source_width() || resize_height != source_height();
}

uint64_t EnvConfig::scratch_bytes() const {
    const uint64_t source = source_width() * source_height();
    // Six bytes per source pixel hold the two three-plane pictures that max-pooling compares.
    if (frame_maxpool) return source * 6;
    if (!resize_needed()) return 0;
    return source * channels();
}

} // namespace kvq
