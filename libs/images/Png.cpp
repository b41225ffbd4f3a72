#include "Png.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "PixelLimit.h"

namespace images {
namespace {

struct Reading {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* reading = static_cast<Reading*>(png_get_io_ptr(png));
    if (length > reading->size - reading->at) png_error(png, "truncated PNG");
    std::memcpy(out, reading->data + reading->at, length);
    reading->at += length;
}

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void Flush(png_structp) {}

// Warnings (unknown chunks, bad gamma and the like) are not failures.
void IgnoreWarning(png_structp, png_const_charp) {}

// Only objects that exist before setjmp live in these functions, so a
// longjmp from libpng skips no destructor.
bool Decode(png_structp png, png_infop info, Reading& reading, bool grey, cv::Mat& out,
            std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reading, ReadFromMemory);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (!PixelsWithinLimit(width, height) || width > (1u << 16) || height > (1u << 16))
        return false;
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (colour & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    const bool colourFile = (colour & PNG_COLOR_MASK_COLOR) != 0;
    if (grey && colourFile) png_set_rgb_to_gray_fixed(png, 1, 29900, 58700);
    if (!grey && !colourFile) png_set_gray_to_rgb(png);
    if (!grey) png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(width) * (grey ? 1 : 3)) return false;
    out.create(static_cast<int>(height), static_cast<int>(width), grey ? CV_8UC1 : CV_8UC3);
    rows.resize(height);
    for (png_uint_32 row = 0; row < height; ++row) rows[row] = out.ptr(static_cast<int>(row));
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

bool Encode(png_structp png, png_infop info, const cv::Mat& image, std::vector<unsigned char>& out,
            std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, WriteToVector, Flush);
    const int channels = image.channels();
    const int colour = channels == 1   ? PNG_COLOR_TYPE_GRAY
                       : channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, image.cols, image.rows, 8, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    if (channels > 1) png_set_bgr(png);
    rows.resize(image.rows);
    for (int row = 0; row < image.rows; ++row) rows[row] = const_cast<png_bytep>(image.ptr(row));
    png_write_image(png, rows.data());
    png_write_end(png, info);
    return true;
}

}  // namespace

bool LooksLikePng(const unsigned char* data, std::size_t size) {
    return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

bool DecodePng(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out) {
    if (!LooksLikePng(data, size)) return false;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    Reading reading{data, size, 0};
    std::vector<png_bytep> rows;
    cv::Mat pixels;
    const bool ok = info != nullptr && Decode(png, info, reading, grey, pixels, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    if (ok) out = pixels;
    return ok;
}

bool EncodePng(const cv::Mat& image, std::vector<unsigned char>& out) {
    out.clear();
    if (image.empty() || image.depth() != CV_8U || image.channels() == 2 || image.channels() > 4)
        return false;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnoreWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    const bool ok = info != nullptr && Encode(png, info, image, out, rows);
    png_destroy_write_struct(&png, &info);
    if (!ok) out.clear();
    return ok;
}

}  // namespace images
