#include "pictures.hpp"

#include "kvq/render.hpp"
#include "png_write.hpp"

#include <cstdio>
#include <vector>

int write_pictures(const kvq::Machine &m, const RunOptions &opt) {
    constexpr int w = kvq::VISIBLE_FRAME_WIDTH;
    constexpr int h = kvq::VISIBLE_FRAME_HEIGHT;
    if (!opt.png.empty()) {
        std::vector<uint8_t> rgb(3 * size_t{w} * h);
        kvq::render_rgb_planar(m, rgb.data(), rgb.size(), 8, 8, w, h, true);
        if (!kvq::write_png_rgb_planar(opt.png, rgb.data(), w, h)) {
            std::fprintf(stderr, "nrom-run: cannot write %s\n", opt.png.c_str());
            return 1;
        }
    }
    if (!opt.png_gray.empty()) {
        std::vector<uint8_t> gray(size_t{w} * h);
        kvq::render_gray(m, gray.data(), gray.size(), 8, 8, w, h);
        if (!kvq::write_png_gray(opt.png_gray, gray.data(), w, h)) {
            std::fprintf(stderr, "nrom-run: cannot write %s\n", opt.png_gray.c_str());
            return 1;
        }
    }
    return 0;
}
