/*
 * Measures and draws UTF-8 text with one FreeType face. Open sets up the FreeType library once and
 * keeps the first candidate font that maps the character 中. Measure and Draw both run through
 * Walk, which decodes code points, loads each glyph at the requested pixel size, blends its
 * coverage bitmap into the image when one is given, and adds up the advances. Wrap builds lines by
 * measuring ever longer prefixes. Until a face is open, every width is 0 and nothing is drawn.
 */
#include "idcard/picture/GlyphPainter.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace lumarrow {
namespace {

// Decodes one UTF-8 character at `i` and moves past it; malformed bytes give
// U+FFFD one at a time.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    // i moves past the lead byte before any check, so even a malformed byte is consumed and the
    // caller's loop always advances.
    const unsigned char lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    // Under UTF-8, F0-F4 lead four-byte sequences, E0-EF three-byte ones and C2-DF two-byte ones;
    // 80-C1 get no extra bytes and become U+FFFD, and leads above F4 are rejected on the next
    // line.
    std::size_t more = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
    if (more == 0 || lead > 0xF4 || i + more > text.size()) return 0xFFFD;
    // 0x3F >> more keeps the lead's payload bits: 5 bits, 4 bits or 3 bits. For example, 中 is E4
    // B8 AD: 4, then (4<<6)|0x38 = 0x138, then (0x138<<6)|0x2D = 0x4E2D.
    char32_t code = lead & (0x3F >> more);
    for (std::size_t k = 0; k < more; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        // i still points just past the lead, so the bad byte is decoded again as a character of
        // its own.
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (c & 0x3F);
    }
    i += more;
    return code;
}

}  // namespace

std::vector<std::string> SystemCjkFonts() {
    return {
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
        "/usr/share/fonts/truetype/arphic/uming.ttc",
    };
}

// The face is released before the library, since FreeType faces belong to the library they were
// made from.
GlyphPainter::~GlyphPainter() {
    if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

bool GlyphPainter::Open(const std::vector<std::string>& candidates) {
    // The library is set up on the first call only; later Open calls reuse it.
    if (library_ == nullptr) {
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0) return false;
        library_ = library;
    }
    for (const std::string& path : candidates) {
        if (path.empty()) continue;
        FT_Face face = nullptr;
        if (FT_New_Face(static_cast<FT_Library>(library_), path.c_str(), 0, &face) != 0) continue;
        // A font without Chinese glyphs would draw empty boxes.
        if (FT_Get_Char_Index(face, U'中') == 0) {
            FT_Done_Face(face);
            continue;
        }
        // The previous face is released only once a new one has passed the check, so an Open that
        // finds nothing keeps the font already in use.
        if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
        face_ = face;
        path_ = path;
        return true;
    }
    return false;
}

int GlyphPainter::Measure(std::string_view text, int pixelSize) {
    return Walk(nullptr, {}, text, pixelSize, {});
}

int GlyphPainter::Draw(cv::Mat& image, cv::Point origin, std::string_view text, int pixelSize,
                       cv::Scalar colour) {
    return Walk(&image, origin, text, pixelSize, colour);
}

int GlyphPainter::Walk(cv::Mat* image, cv::Point origin, std::string_view text, int pixelSize,
                       cv::Scalar colour) {
    auto face = static_cast<FT_Face>(face_);
    // A width of 0 tells FreeType to use the height for both dimensions.
    if (face == nullptr || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0)
        return 0;
    int pen = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t code = NextCodePoint(text, i);
        // Measuring loads glyphs without rendering a bitmap; a glyph that fails to load is skipped
        // and adds no advance.
        if (FT_Load_Char(face, code, image ? FT_LOAD_RENDER : FT_LOAD_DEFAULT) != 0) continue;
        FT_GlyphSlot slot = face->glyph;
        if (image != nullptr) {
            const FT_Bitmap& bitmap = slot->bitmap;
            // bitmap_left and bitmap_top are offsets from the pen on the baseline, and top counts
            // upward, so it is subtracted from origin.y.
            const int left = origin.x + pen + slot->bitmap_left;
            const int top = origin.y - slot->bitmap_top;
            for (unsigned row = 0; row < bitmap.rows; ++row) {
                const int y = top + static_cast<int>(row);
                if (y < 0 || y >= image->rows) continue;
                // Each bitmap row is pitch bytes apart, with one coverage byte per pixel.
                const unsigned char* cover = bitmap.buffer + row * bitmap.pitch;
                auto* out = image->ptr<cv::Vec3b>(y);
                for (unsigned col = 0; col < bitmap.width; ++col) {
                    const int x = left + static_cast<int>(col);
                    if (x < 0 || x >= image->cols || cover[col] == 0) continue;
                    // Blends by coverage: coverage 128 (a≈0.502) of ink 20 over white 255 gives
                    // about 138.
                    const double a = cover[col] / 255.0;
                    for (int c = 0; c < 3; ++c)
                        out[x][c] = cv::saturate_cast<uchar>(out[x][c] * (1 - a) + colour[c] * a);
                }
            }
        }
        // The advance is 26.6 fixed point; >>6 drops the fraction for each glyph, so the total is
        // a sum of whole pixels with no kerning.
        pen += static_cast<int>(slot->advance.x >> 6);
    }
    return pen;
}

// Adds one character at a time; when the line would grow wider than width, the line is closed and
// the character starts the next one. An empty line always takes the character, so a single glyph
// wider than width still gets a line of its own. Empty text gives no lines.
std::vector<std::string> GlyphPainter::Wrap(std::string_view text, int pixelSize, int width) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        NextCodePoint(text, i);
        std::string candidate = line;
        candidate.append(text.substr(start, i - start));
        if (!line.empty() && Measure(candidate, pixelSize) > width) {
            lines.push_back(line);
            line.assign(text.substr(start, i - start));
        } else {
            line = std::move(candidate);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace lumarrow
