/*
 * Renders the console's visible frame into a pixel buffer and encodes it as a PNG. An empty result
 * from the encoder becomes std::bad_alloc, so a caller sees one kind of failure.
 */
#include "pictures.hpp"

#include "kvq/render.hpp"
#include "png_write.hpp"

#include <new>

namespace {

std::vector<uint8_t> encoded(std::vector<uint8_t> file) {
    // The encoder fails only when memory runs out.
    if (file.empty())
        throw std::bad_alloc();
    return file;
}

} // namespace

std::vector<uint8_t> picture_png(const kvq::Machine &m, bool gray) {
    constexpr int w = kvq::VISIBLE_FRAME_WIDTH;
    constexpr int h = kvq::VISIBLE_FRAME_HEIGHT;
    if (gray) {
        std::vector<uint8_t> pixels(size_t{w} * h);
        kvq::render_gray(m, pixels.data(), pixels.size(), 8, 8, w, h);
        return encoded(kvq::encode_png_gray(pixels.data(), w, h));
    }
    // This buffer holds three full planes, red then green then blue, which is the layout
    // encode_png_rgb_planar reads.
    std::vector<uint8_t> rgb(3 * size_t{w} * h);
    kvq::render_rgb_planar(m, rgb.data(), rgb.size(), 8, 8, w, h, true);
    return encoded(kvq::encode_png_rgb_planar(rgb.data(), w, h));
}
