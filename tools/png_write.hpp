#pragma once
// PNG files of rendered pictures.
#include <cstdint>
#include <string>

namespace kvq {

// Gray: one byte per pixel, row-major. Returns false when the file cannot be written.
bool write_png_gray(const std::string &path, const uint8_t *pixels, int width, int height);

// Planar RGB (all red, then green, then blue), written as interleaved RGB.
bool write_png_rgb_planar(const std::string &path, const uint8_t *planes, int width, int height);

} // namespace kvq
