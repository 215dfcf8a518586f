#pragma once
// PNG files of rendered pictures.
#include <cstdint>
#include <string>
#include <vector>

namespace kvq {

// Gray: one byte per pixel, row-major. The whole PNG file as bytes (empty only
// when memory runs out).
std::vector<uint8_t> encode_png_gray(const uint8_t *pixels, int width, int height);

// Planar RGB (all red, then green, then blue), encoded as interleaved RGB.
std::vector<uint8_t> encode_png_rgb_planar(const uint8_t *planes, int width, int height);

// The same written to a file. Returns false when the file cannot be written.
bool write_png_gray(const std::string &path, const uint8_t *pixels, int width, int height);
bool write_png_rgb_planar(const std::string &path, const uint8_t *planes, int width, int height);

} // namespace kvq
