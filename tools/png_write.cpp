/*
 * Encodes 8-bit gray or planar RGB pixels into a PNG file held in memory, using libpng with a
 * write callback that appends to a vector instead of a FILE. When libpng reports an error, the
 * error handler jumps back into encode, which then returns an empty vector; warnings are dropped.
 * The RGB path first interleaves the three planes into rows. The write_png functions encode first
 * and then store the bytes with stdio, and an empty encoding counts as a failure.
 */
#include "png_write.hpp"

#include <cstdio>
#include <new>
#include <png.h>
#include <utility>

namespace kvq {

namespace {

// The bytes of the file; an allocation failure is noted rather than thrown
// through the library's C frames.
struct Sink {
    std::vector<uint8_t> bytes;
    bool failed = false;
};

// This is libpng's write callback. After one insert has failed it ignores every later chunk, so
// failed stays set and encode discards the whole file.
void append(png_structp png, png_bytep data, png_size_t size) {
    auto *sink = static_cast<Sink *>(png_get_io_ptr(png));
    if (sink->failed)
        return;
    try {
        sink->bytes.insert(sink->bytes.end(), data, data + size);
    } catch (const std::bad_alloc &) {
        sink->failed = true;
    }
}

void no_flush(png_structp) {}

// Failures come back as an empty result, never as text on standard error.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) {
    // The error handler must not return, so it jumps back to the setjmp in encode, which frees the
    // structures and returns an empty vector.
    png_longjmp(png, 1);
}
void quiet_warning(png_structp, png_const_charp) {}

std::vector<uint8_t> encode(const std::vector<uint8_t> &rows, int width, int height,
                            int colour_type, int channels) {
    Sink sink;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // setjmp returns nonzero when quiet_error jumps back here in the middle of encoding; that path
    // and a failed create both free what exists and return an empty vector.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &sink, append, no_flush);
    png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rows.data() + size_t(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (sink.failed)
        return {};
    return std::move(sink.bytes);
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (bytes.empty())
        return false;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

std::vector<uint8_t> encode_png_gray(const uint8_t *pixels, int width, int height) {
    std::vector<uint8_t> rows(pixels, pixels + size_t(width) * height);
    return encode(rows, width, height, PNG_COLOR_TYPE_GRAY, 1);
}

std::vector<uint8_t> encode_png_rgb_planar(const uint8_t *planes, int width, int height) {
    const size_t plane = size_t(width) * height;
    std::vector<uint8_t> rows(plane * 3);
    // Pixel i takes red, green and blue from the same index of planes 0, 1 and 2. With width 2 and
    // height 1, the planes R0 R1 G0 G1 B0 B1 become R0 G0 B0 R1 G1 B1.
    for (size_t i = 0; i < plane; ++i) {
        rows[3 * i] = planes[i];
        rows[3 * i + 1] = planes[plane + i];
        rows[3 * i + 2] = planes[2 * plane + i];
    }
    return encode(rows, width, height, PNG_COLOR_TYPE_RGB, 3);
}

bool write_png_gray(const std::string &path, const uint8_t *pixels, int width, int height) {
    return write_bytes(path, encode_png_gray(pixels, width, height));
}

bool write_png_rgb_planar(const std::string &path, const uint8_t *planes, int width, int height) {
    return write_bytes(path, encode_png_rgb_planar(planes, width, height));
}

} // namespace kvq
