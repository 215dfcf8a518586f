// The playfield below the status bar, drawn through the background cache: most
// observed frames repeat the previous frame's nametables, palette and scroll, so
// the background is copied instead of drawn and only the sprites are redrawn.
//
// The cache lock and the lookup-table lock are never held together: the key is
// compared under the cache's read lock, the draw runs under the table's lock
// only, and the new image is stored under the cache's write lock.
#include "kvq/render.hpp"

#include "render_rows.hpp"

namespace kvq {

using namespace render_detail;

namespace {

// Visible-frame row of picture row 40, the first playfield row.
constexpr int kPlayfieldFrameRow = kPlayfieldFirstRow - 8;
constexpr int kPlayfieldFirstCol = 8;

void fill_key(const Machine &m, BackgroundKey &key) {
    key.vram = m.ppu.vram;
    std::copy_n(m.caches.palette_gray.begin(), key.palette_gray.size(), key.palette_gray.begin());
    key.first_row = kPlayfieldFirstRow;
    key.row_count = kPlayfieldRows;
    key.scroll_x = scroll_x(m);
    key.scroll_y = m.ppu.scroll_y_px;
    key.ctrl = m.ppu.ctrl;
    key.mask_background = m.ppu.mask & 0x08;
}

bool copy_cached(const Machine &m, const BackgroundKey &key, uint8_t *dst) {
    const RenderCaches &c = m.caches;
    RwLock::ReadGuard guard(c.background_lock);
    check_lock(c.background_lock);
    if (!c.background_valid || !(c.background_key == key))
        return false;
    std::copy_n(c.background_image.begin(), kPlayfieldBytes, dst);
    return true;
}

void draw_playfield(const Machine &m, uint8_t *dst) {
    const RenderCaches &c = m.caches;
    if (!background_on(m)) {
        std::fill_n(dst, kPlayfieldBytes, c.palette_gray[0]);
        return;
    }
    refresh_lookup_table(c);
    RwLock::ReadGuard guard(c.lut_lock);
    check_lock(c.lut_lock);
    const uint64_t first = kPlayfieldFirstRow + uint64_t{m.ppu.scroll_y_px};
    const auto col = static_cast<uint16_t>(kPlayfieldFirstCol + scroll_x(m));
    for (int l = 0; l < kPlayfieldRows; ++l) {
        draw_gray_run(BackgroundRow(m, first + l), col, kPlayfieldWidth, c.lut.data(),
                      dst + l * kPlayfieldWidth);
    }
}

void store_cached(const Machine &m, const BackgroundKey &key, const uint8_t *src) {
    const RenderCaches &c = m.caches;
    RwLock::WriteGuard guard(c.background_lock);
    check_lock(c.background_lock);
    std::copy_n(src, kPlayfieldBytes, c.background_image.begin());
    c.background_key = key;
    c.background_valid = true;
}

} // namespace

void render_playfield_gray(const Machine &m, uint8_t *visible_frame) {
    static_assert(kPlayfieldWidth == VISIBLE_FRAME_WIDTH, "playfield rows are whole frame rows");
    uint8_t *dst = visible_frame + kPlayfieldFrameRow * VISIBLE_FRAME_WIDTH;
    BackgroundKey key;
    fill_key(m, key);
    if (!copy_cached(m, key, dst)) {
        draw_playfield(m, dst);
        store_cached(m, key, dst);
    }
    draw_sprites_gray(m, dst, kPlayfieldBytes, kPlayfieldFirstRow, kPlayfieldFirstCol,
                      kPlayfieldWidth, kPlayfieldRows);
}

} // namespace kvq
