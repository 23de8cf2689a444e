// Small RGB images for the demo's output: drawing, a false-colour palette,
// digits, and writing PNG files with libpng.
#ifndef CALDERIX_DEMO_PNG_IMAGE_H
#define CALDERIX_DEMO_PNG_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Rgb {
    std::uint8_t r, g, b;
};

class Image {
public:
    Image(int width, int height, Rgb background);
    int width() const { return width_; }
    int height() const { return height_; }
    void set(int x, int y, Rgb colour);
    void fill(int x, int y, int w, int h, Rgb colour);
    // Text in a 5 × 7 pixel font scaled by `scale`: digits, '.', '-', '+',
    // ' ', 'C', and '*' drawn as a degree sign.
    void text(int x, int y, const std::string& s, int scale, Rgb colour);
    static int textWidth(const std::string& s, int scale) { return static_cast<int>(s.size()) * 6 * scale; }
    // Returns false and leaves `error` set when the file cannot be written.
    bool writePng(const std::string& path, std::string& error) const;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> rgb_;
};

// A perceptual palette (dark violet to pale yellow, like matplotlib's
// "inferno"); t from 0 (cold) to 1 (hot).
Rgb inferno(double t);

}  // namespace demo

#endif
