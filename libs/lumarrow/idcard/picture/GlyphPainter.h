// Text in any script drawn into an image with FreeType, from one font file
// (a CJK font, so that the card's Chinese fields can be drawn).
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace lumarrow {

class GlyphPainter {
  public:
    GlyphPainter() = default;
    ~GlyphPainter();
    GlyphPainter(const GlyphPainter&) = delete;
    GlyphPainter& operator=(const GlyphPainter&) = delete;

    // Opens the first of `candidates` that FreeType can use. False when none.
    bool Open(const std::vector<std::string>& candidates);
    const std::string& fontPath() const { return path_; }

    // Width in pixels of the UTF-8 `text` at `pixelSize`.
    int Measure(std::string_view text, int pixelSize);

    // Draws the UTF-8 `text` with its baseline starting at `origin`, blending
    // `colour` over the 8-bit BGR `image` by glyph coverage. Returns the
    // advance in pixels.
    int Draw(cv::Mat& image, cv::Point origin, std::string_view text, int pixelSize,
             cv::Scalar colour);

    // Splits `text` into lines no wider than `width` pixels, breaking between
    // characters (Chinese text has no spaces to break at).
    std::vector<std::string> Wrap(std::string_view text, int pixelSize, int width);

  private:
    int Walk(cv::Mat* image, cv::Point origin, std::string_view text, int pixelSize,
             cv::Scalar colour);

    void* library_ = nullptr;  // FT_Library
    void* face_ = nullptr;     // FT_Face
    std::string path_;
};

// The CJK font files of Debian packages, in the order they are tried.
std::vector<std::string> SystemCjkFonts();

}  // namespace lumarrow
