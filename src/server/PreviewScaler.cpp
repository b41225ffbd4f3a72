#include "server/PreviewScaler.h"

#include <turbojpeg.h>

#include <array>
#include <cstdlib>
#include <sstream>

namespace server {

namespace {

constexpr int kScaledQuality = 80;
constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<signed char, 256> DigitValues() {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kDigits[i])] = i;
    return values;
}

// The bytes of Base64 text with padding; false on any other character.
bool DecodeBase64(const char* text, std::size_t length, std::vector<unsigned char>& out) {
    static const std::array<signed char, 256> values = DigitValues();
    while (length > 0 && text[length - 1] == '=') --length;
    out.resize(length * 3 / 4);
    std::size_t written = 0;
    unsigned bits = 0;
    int pending = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int value = values[static_cast<unsigned char>(text[i])];
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[written++] = static_cast<unsigned char>(bits >> pending);
        }
    }
    out.resize(written);
    return true;
}

void AppendBase64(const unsigned char* data, std::size_t size, std::string& out) {
    std::size_t at = out.size();
    out.resize(at + (size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out[at++] = kDigits[v >> 18];
        out[at++] = kDigits[(v >> 12) & 63];
        out[at++] = kDigits[(v >> 6) & 63];
        out[at++] = kDigits[v & 63];
    }
    if (i == size) return;
    const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0);
    out[at++] = kDigits[v >> 18];
    out[at++] = kDigits[(v >> 12) & 63];
    out[at++] = i + 1 < size ? kDigits[(v >> 6) & 63] : '=';
    out[at] = '=';
}

}  // namespace

int AskedPreviewWidth(const std::string& resource) {
    std::size_t query = resource.find('?');
    if (query == std::string::npos) return 0;
    std::istringstream parameters(resource.substr(query + 1, resource.find('#') - query - 1));
    std::string parameter;
    const std::string name = "previewWidth=";
    while (std::getline(parameters, parameter, '&')) {
        if (parameter.compare(0, name.size(), name) != 0) continue;
        const std::string digits = parameter.substr(name.size());
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        const int width = std::atoi(digits.c_str());
        return width <= kMaxPreviewWidth ? width : 0;
    }
    return 0;
}

PreviewSize ScaledPreviewSize(int width, int height, int asked) {
    PreviewSize best{width, height};
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor& factor = factors[i];
        if (factor.num >= factor.denom) continue;  // scaling down only
        const int scaledWidth = TJSCALED(width, factor);
        if (scaledWidth >= asked && scaledWidth < best.width)
            best = PreviewSize{scaledWidth, TJSCALED(height, factor)};
    }
    return best;
}

PreviewScaler::PreviewScaler() : decoder_(tjInitDecompress()), encoder_(tjInitCompress()) {}

PreviewScaler::~PreviewScaler() {
    if (decoder_) tjDestroy(decoder_);
    if (encoder_) tjDestroy(encoder_);
    tjFree(scaled_);
}

bool PreviewScaler::Scale(const char* base64Jpeg, std::size_t length, int asked, std::string& out) {
    if (!decoder_ || !encoder_ || !DecodeBase64(base64Jpeg, length, jpeg_)) return false;
    if (!Decode(asked)) return false;
    out.clear();
    AppendBase64(scaled_, scaledSize_, out);
    return true;
}

// Decodes the frame at the preview's scale into its YUV planes and encodes
// those again, without a colour conversion either way.
bool PreviewScaler::Decode(int asked) {
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder_, jpeg_.data(), jpeg_.size(), &width, &height, &subsampling,
                            &colorspace) != 0)
        return false;
    const PreviewSize size = ScaledPreviewSize(width, height, asked);
    if (size.width >= width) return false;
    yuv_.resize(tjBufSizeYUV2(size.width, 1, size.height, subsampling));
    if (tjDecompressToYUV2(decoder_, jpeg_.data(), jpeg_.size(), yuv_.data(), size.width, 1,
                           size.height, 0) != 0)
        return false;
    const unsigned long needed = tjBufSize(size.width, size.height, subsampling);
    if (scaledCapacity_ < needed) {
        tjFree(scaled_);
        scaled_ = tjAlloc(static_cast<int>(needed));
        scaledCapacity_ = scaled_ ? needed : 0;
        if (!scaled_) return false;
    }
    scaledSize_ = scaledCapacity_;
    return tjCompressFromYUV(encoder_, yuv_.data(), size.width, 1, size.height, subsampling,
                             &scaled_, &scaledSize_, kScaledQuality, TJFLAG_NOREALLOC) == 0;
}

}  // namespace server
