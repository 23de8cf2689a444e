/*
 * Draws into an RGB buffer in memory and writes it out as a PNG through libpng. Text is drawn as
 * filled squares and a fill goes pixel by pixel through one bounds-checked setter, so shapes that
 * reach past an edge are clipped there. A separate function turns a value from 0 to 1 into a
 * colour for the heat maps.
 */
#include "png_image.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace demo {

namespace {

// 5 × 7 glyphs, one byte a row, the top five bits used.
struct Glyph {
    char c;
    std::uint8_t rows[7];
};

const Glyph kFont[] = {
    {'0', {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70}}, {'1', {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'2', {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}}, {'3', {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}},
    {'4', {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}}, {'5', {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}},
    {'6', {0x30, 0x40, 0x80, 0xF0, 0x88, 0x88, 0x70}}, {'7', {0xF8, 0x08, 0x10, 0x20, 0x40, 0x40, 0x40}},
    {'8', {0x70, 0x88, 0x88, 0x70, 0x88, 0x88, 0x70}}, {'9', {0x70, 0x88, 0x88, 0x78, 0x08, 0x10, 0x60}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x60}}, {'-', {0x00, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x20, 0x20, 0xF8, 0x20, 0x20, 0x00}}, {'C', {0x70, 0x88, 0x80, 0x80, 0x80, 0x88, 0x70}},
    {'*', {0x60, 0x90, 0x90, 0x60, 0x00, 0x00, 0x00}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

}  // namespace

Image::Image(int width, int height, Rgb background)
    : width_(width), height_(height), rgb_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    fill(0, 0, width, height, background);
}

void Image::set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    // Rows lie top down without padding, three bytes a pixel: at width 100, x = 2, y = 1 starts at
    // byte 306. The row pointers in writePng rely on this layout.
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 3;
    rgb_[i] = colour.r;
    rgb_[i + 1] = colour.g;
    rgb_[i + 2] = colour.b;
}

void Image::fill(int x, int y, int w, int h, Rgb colour) {
    for (int yy = y; yy < y + h; ++yy) {
        for (int xx = x; xx < x + w; ++xx) {
            set(xx, yy, colour);
        }
    }
}

void Image::text(int x, int y, const std::string& s, int scale, Rgb colour) {
    for (std::size_t n = 0; n < s.size(); ++n) {
        const Glyph* glyph = std::find_if(std::begin(kFont), std::end(kFont), [&](const Glyph& g) { return g.c == s[n]; });
        if (glyph == std::end(kFont)) {
            // A character without a glyph draws nothing but keeps its place, since the position
            // comes from n.
            continue;
        }
        // Five glyph columns and one empty one: at scale 2 the third character starts 24 pixels
        // in.
        const int left = x + static_cast<int>(n) * 6 * scale;
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                // The top bit is the left column, so 0x88 lights columns 0 and 4.
                if ((glyph->rows[row] & (0x80 >> col)) != 0) {
                    fill(left + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
    }
}

bool Image::writePng(const std::string& path, std::string& error) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // With no handlers given, libpng reports an error by jumping back here, so this branch serves
    // failed creation and every later failure. The jump runs no destructors: create no object that
    // needs one between here and the last libpng call, and leave png, info and file unchanged.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height_; ++y) {
        png_write_row(png, &rgb_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * 3]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

Rgb inferno(double t) {
    // Samples of the inferno colour map at 0, 1/8, …, 1.
    static const double stops[9][3] = {
        {0, 0, 4},      {31, 12, 72},   {85, 15, 109},  {136, 34, 106}, {186, 54, 85},
        {227, 89, 51},  {249, 140, 10}, {249, 201, 50}, {252, 255, 164},
    };
    t = std::clamp(t, 0.0, 1.0) * 8.0;
    // The cap keeps i + 1 inside the table: t = 1 becomes 8.0, so i = 7 and f = 1, exactly the
    // last stop. For t = 0.3, 2.4 gives i = 2 and f = 0.4, and red is 85 + 51 × 0.4, rounded to
    // 105.
    const int i = std::min(static_cast<int>(t), 7);
    const double f = t - i;
    auto mix = [&](int c) { return static_cast<std::uint8_t>(std::lround(stops[i][c] + (stops[i + 1][c] - stops[i][c]) * f)); };
    return {mix(0), mix(1), mix(2)};
}

}  // namespace demo
