#pragma once
/**
 * The observation pipeline of one environment: what is rendered from a lane's
 * console, where to, and how it becomes a frame of the lane's stack.
 *
 * console -> render (crop window, or whole frame with a painted border; gray
 * or planar RGB) -> scratch (or straight into the slot when no resize is
 * needed) -> resize (area, nearest, bilinear) -> stack slot. With max-pool the
 * last two frames of a step are rendered into the two halves of the scratch
 * buffer (RGB planes, or for gray colour numbers or palette entries, whose
 * gray pool is looked up) and combined before the resize. Built once per environment; reads
 * only the configuration and its resize plans, so workers share it.
 */
#include "kvq/env_config.hpp"
#include "kvq/machine.hpp"
#include "kvq/resize.hpp"

#include <cstddef>
#include <cstdint>

namespace kvq {

struct Profiler;

// Gray max-pool of two pictures of master-palette colour numbers (0..63):
// gray[p] = gray_from_rgb of the per-channel maximum of the colours a[p], b[p].
void pool_colours_gray(const uint8_t *a, const uint8_t *b, uint8_t *gray, size_t n);

// The same for two pictures of palette entries (0..31): entry e of picture a
// has colour colours_a[e], of picture b colours_b[e].
void pool_entries_gray(const uint8_t *a, const uint8_t *b, const uint8_t colours_a[32],
                       const uint8_t colours_b[32], uint8_t *gray, size_t n);

class ObservationPipeline {
  public:
    // `specialised` false keeps every configuration on the general route (the
    // reference that the specialised routes must equal byte for byte).
    explicit ObservationPipeline(const EnvConfig &config, bool specialised = true);

    const EnvConfig &config() const { return config_; }
    const AreaResizePlan &plan() const { return plan_; }

    // The lane's current picture as one observation frame (never max-pooled).
    void build_frame(const Machine &m, uint8_t *scratch, uint8_t *slot, Profiler *prof) const;

    // Max-pool: frame k (1-based) of a step is rendered as a source frame into
    // scratch half (k - 1) mod 2; then the frames run are combined into the
    // slot (nothing is written when no frame ran).
    void render_pool_source(const Machine &m, uint8_t *scratch, uint64_t frame_index,
                            Profiler *prof) const;
    void build_pooled_frame(uint8_t *scratch, uint64_t frames_run, uint8_t *slot,
                            Profiler *prof) const;

    // Drops the oldest frame of a lane's stack: frames 2..n move to 1..n-1.
    void shift_stack(uint8_t *lane_obs, Profiler *prof) const;

    // The same frame written into every slot of a lane's stack (after a reset).
    void fill_stack(const Machine &m, uint8_t *scratch, uint8_t *lane_obs, Profiler *prof) const;

  private:
    enum class Route : uint8_t {
        General,
        // Gray, masked border of 32 rows at the top only, area to 84 x 84: the
        // playfield renderer draws rows 32..223 and the border is constant.
        FusedPlayfield,
    };

    void render_source(const Machine &m, uint8_t *out) const;
    void paint_border(uint8_t *frame, uint64_t planes) const;
    void resize_planes(const uint8_t *src, uint8_t *dst, uint64_t planes) const;
    void resize_gray_from_rgb(const uint8_t *rgb, uint8_t *dst) const;
    // Rows 32..223 of a gray visible frame onto the 84 x 84 slot, the top
    // rows (all border) filled.
    void resize_playfield(const uint8_t *gray, uint8_t *slot) const;
    // Where the playfield pool keeps the colours of scratch half `half`'s entries.
    uint8_t *pool_colours_of(uint8_t *scratch, uint64_t half) const;

    EnvConfig config_;
    AreaResizePlan plan_;
    // Rows 32..223 of the visible frame onto rows 12..83 of the 84 x 84 frame.
    AreaResizePlan playfield_plan_;
    Route route_ = Route::General;
    bool area_240_to_84_ = false;
    uint64_t source_bytes_ = 0; // one plane of the source frame
    bool playfield_pool_ = false;
    bool pooled_playfield_resize_ = false;
};

} // namespace kvq
