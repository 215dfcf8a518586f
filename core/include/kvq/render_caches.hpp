#pragma once
// Caches that the renderers keep inside each Machine. The palette gray cache and
// the dirty mask follow every palette write of the bus; the lookup table and the
// background image are refreshed by the renderers under their own locks.
#include "kvq/rw_lock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace kvq {

inline constexpr int kPlayfieldWidth = 240;
inline constexpr int kPlayfieldRows = 192;
inline constexpr int kPlayfieldFirstRow = 40;
inline constexpr int kPlayfieldBytes = kPlayfieldWidth * kPlayfieldRows; // 46,080

/**
 * The background of the playfield rows over the whole width the scroll can
 * reach (512 source columns, so both nametables side by side), as palette
 * entries: 0 for a transparent pixel, else sub-palette x 4 + pixel. A frame
 * takes its 240 columns at the current scroll and maps entries to gray, so a
 * scroll or palette change costs no drawing; only tiles whose nametable or
 * attribute bytes changed since the canvas was drawn are redrawn.
 */
struct PlayfieldCanvas {
    static constexpr int kWidth = 512;
    // Each canvas row holds its 512 columns and then columns 0..255 again, so
    // that the 240 columns of any scroll are one contiguous run.
    static constexpr int kStride = kWidth + 256;

    // What the entries were drawn from: the nametables, the source row of the
    // first canvas row (it moves with the vertical scroll) and the pattern table
    // half.
    std::array<uint8_t, 2048> vram;
    uint64_t first_row;
    uint8_t pattern_bank;
    std::array<uint8_t, kStride * kPlayfieldRows> entries;

    // The entry of a column (its first copy), which a window starting there reads.
    uint8_t &entry(unsigned col, unsigned row) { return entries[row * kStride + (col % kWidth)]; }
};

struct RenderCaches {
    // Gray level of each palette entry: GRAY_PALETTE[palette[i] & 0x3F].
    std::array<uint8_t, 32> palette_gray;
    // Four sub-tables of 256 words: a byte of four 2-bit pixels -> four gray bytes.
    // Renderers take the Machine by shared reference and refresh these under
    // their locks, hence mutable.
    mutable std::array<uint32_t, 4 * 256> lut;
    mutable RwLock lut_lock;
    // Bit p set: sub-table p of the lookup table is stale.
    mutable std::atomic<uint8_t> dirty{0};

    mutable RwLock background_lock;
    mutable bool background_valid = false;
    // A console made from a cartridge draws on a canvas of its own from the
    // start; a copy (a snapshot, a prepared reset) has none until it first
    // draws, so copies do not carry 100 KB of cache. An assignment keeps the
    // destination's canvas and marks it stale.
    mutable std::unique_ptr<PlayfieldCanvas> canvas;

    RenderCaches() : canvas(std::make_unique<PlayfieldCanvas>()) {
        palette_gray.fill(114);
        lut.fill(0x72727272u);
    }

    // Cloning copies the palette caches and the lookup table (read under its
    // lock); the clone has no background canvas yet.
    RenderCaches(const RenderCaches &other)
        : palette_gray(other.palette_gray),
          dirty(other.dirty.load(std::memory_order_relaxed)) {
        RwLock::ReadGuard guard(other.lut_lock);
        lut = other.lut;
    }
    RenderCaches &operator=(const RenderCaches &other) {
        if (this == &other) return *this;
        palette_gray = other.palette_gray;
        {
            RwLock::ReadGuard guard(other.lut_lock);
            lut = other.lut;
        }
        dirty.store(other.dirty.load(std::memory_order_relaxed), std::memory_order_relaxed);
        RwLock::WriteGuard guard(background_lock);
        background_valid = false;
        return *this;
    }
};

struct Machine;

// Sub-table p of the lookup table from the current palette gray cache. The
// caller holds the lookup table's write lock.
void rebuild_lut_subtable(const RenderCaches &caches, int p);

// Recomputes the palette gray cache from palette RAM, rebuilds the four
// sub-tables and clears the dirty mask.
void rebuild_palette_caches(Machine &m);

// Drops the playfield canvas.
void clear_background_cache(const Machine &m);

} // namespace kvq
