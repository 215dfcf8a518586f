#include "png_write.hpp"

#include <cstdio>
#include <png.h>
#include <vector>

namespace kvq {

namespace {

bool write_png(const std::string &path, const std::vector<uint8_t> &rows, int width, int height,
               int colour_type, int channels) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows.data() + size_t(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

} // namespace

bool write_png_gray(const std::string &path, const uint8_t *pixels, int width, int height) {
    std::vector<uint8_t> rows(pixels, pixels + size_t(width) * height);
    return write_png(path, rows, width, height, PNG_COLOR_TYPE_GRAY, 1);
}

bool write_png_rgb_planar(const std::string &path, const uint8_t *planes, int width, int height) {
    const size_t plane = size_t(width) * height;
    std::vector<uint8_t> rows(plane * 3);
    for (size_t i = 0; i < plane; ++i) {
        rows[3 * i] = planes[i];
        rows[3 * i + 1] = planes[plane + i];
        rows[3 * i + 2] = planes[2 * plane + i];
    }
    return write_png(path, rows, width, height, PNG_COLOR_TYPE_RGB, 3);
}

} // namespace kvq
