#include "Pnm.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "Image.h"

namespace images {
namespace {

class Reader {
  public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // The next decimal number of the header or of a plain file, after blanks
    // and comments; false when there is none.
    bool Number(unsigned& value) {
        while (at_ < size_ && (std::isspace(data_[at_]) || data_[at_] == '#')) {
            if (data_[at_] == '#')
                while (at_ < size_ && data_[at_] != '\n') ++at_;
            else
                ++at_;
        }
        if (at_ >= size_ || !std::isdigit(data_[at_])) return false;
        unsigned long number = 0;
        while (at_ < size_ && std::isdigit(data_[at_])) {
            number = number * 10 + (data_[at_++] - '0');
            if (number > 0xFFFFFFu) return false;
        }
        value = static_cast<unsigned>(number);
        return true;
    }
    // A plain bitmap's digits need no blanks between them.
    bool Bit(unsigned& value) {
        while (at_ < size_ && std::isspace(data_[at_])) ++at_;
        if (at_ >= size_ || (data_[at_] != '0' && data_[at_] != '1')) return false;
        value = data_[at_++] - '0';
        return true;
    }
    // Raw data starts after the one blank that ends the header.
    bool StartRaw() { return at_ < size_ && std::isspace(data_[at_++]); }
    bool Byte(unsigned& value) {
        if (at_ >= size_) return false;
        value = data_[at_++];
        return true;
    }
    const unsigned char* here() const { return data_ + at_; }
    std::size_t left() const { return size_ - at_; }

  private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 2;
};

}  // namespace

bool LooksLikePnm(const unsigned char* data, std::size_t size) {
    return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' && std::isspace(data[2]);
}

bool DecodePnm(const unsigned char* data, std::size_t size, bool grey, cv::Mat& out) {
    if (!LooksLikePnm(data, size)) return false;
    const int kind = data[1] - '0';
    const bool bitmap = kind == 1 || kind == 4, raw = kind >= 4;
    const int channels = kind == 3 || kind == 6 ? 3 : 1;
    Reader reader(data, size);
    unsigned width = 0, height = 0, maxval = 1;
    if (!reader.Number(width) || !reader.Number(height) || (!bitmap && !reader.Number(maxval)))
        return false;
    if (!PixelsWithinLimit(width, height) || width > (1u << 16) || height > (1u << 16) ||
        maxval == 0 || maxval > 65535)
        return false;
    if (raw && !reader.StartRaw()) return false;
    cv::Mat pixels(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
    const unsigned bytesPerSample = maxval > 255 ? 2 : 1;
    if (raw && bitmap && reader.left() < std::size_t((width + 7) / 8) * height) return false;
    if (raw && !bitmap && reader.left() < std::size_t(width) * height * channels * bytesPerSample)
        return false;
    for (unsigned y = 0; y < height; ++y) {
        unsigned char* row = pixels.ptr(static_cast<int>(y));
        const unsigned char* rawRow = reader.here() + std::size_t(y) * ((width + 7) / 8);
        for (unsigned i = 0; i < width * channels; ++i) {
            unsigned value = 0;
            if (bitmap) {
                // 1 is black.
                if (raw)
                    value = (rawRow[i / 8] >> (7 - i % 8)) & 1;
                else if (!reader.Bit(value))
                    return false;
                row[i] = value ? 0 : 255;
                continue;
            }
            if (raw) {
                unsigned high = 0, low = 0;
                reader.Byte(high);
                if (bytesPerSample == 2) reader.Byte(low);
                value = bytesPerSample == 2 ? (high << 8) | low : high;
            } else if (!reader.Number(value)) {
                return false;
            }
            row[i] =
                static_cast<unsigned char>((std::min(value, maxval) * 255 + maxval / 2) / maxval);
        }
    }
    if (channels == 3) cv::cvtColor(pixels, pixels, cv::COLOR_RGB2BGR);
    if (grey && channels == 3)
        cv::cvtColor(pixels, out, cv::COLOR_BGR2GRAY);
    else if (!grey && channels == 1)
        cv::cvtColor(pixels, out, cv::COLOR_GRAY2BGR);
    else
        out = pixels;
    return true;
}

}  // namespace images
