#include "sources/v4l2/Mjpeg.h"

#include <turbojpeg.h>

#include <stdexcept>

namespace lumarrow {
namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4;

// Where the first scan starts (its SOS marker), or `size` when there is none.
// Sets `huffman` when a DHT segment comes before it.
std::size_t FindScan(const unsigned char* data, std::size_t size, bool& huffman) {
    huffman = false;
    std::size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != kMarker) return size;  // not a marker where one must be
        const unsigned char type = data[pos + 1];
        if (type == kMarker) {  // fill byte
            ++pos;
            continue;
        }
        if (type == kSos) return pos;
        if (type == kDht) huffman = true;
        const std::size_t length = (std::size_t(data[pos + 2]) << 8) | data[pos + 3];
        if (length < 2) return size;
        pos += 2 + length;
    }
    return size;
}

// The standard tables as libjpeg writes them: it uses the tables of the JPEG
// standard's annex K unless asked to optimise, so one small colour picture
// encoded with TurboJPEG carries exactly the segment MJPEG leaves out.
std::vector<unsigned char> MakeStandardSegment() {
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) throw std::runtime_error("cannot start the JPEG encoder");
    unsigned char pixels[16 * 16 * 3] = {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed =
        tjCompress2(handle, pixels, 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 75, 0);
    tjDestroy(handle);
    std::vector<unsigned char> segment;
    if (failed == 0) {
        // libjpeg writes the tables as separate DHT segments; merge them into one.
        std::vector<unsigned char> tables;
        std::size_t pos = 2;
        while (pos + 4 <= size && jpeg[pos] == kMarker && jpeg[pos + 1] != kSos) {
            const std::size_t length = (std::size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
            if (jpeg[pos + 1] == kDht)
                tables.insert(tables.end(), jpeg + pos + 4, jpeg + pos + 2 + length);
            pos += 2 + length;
        }
        const std::size_t length = tables.size() + 2;
        segment = {kMarker, kDht, static_cast<unsigned char>(length >> 8),
                   static_cast<unsigned char>(length & 0xFF)};
        segment.insert(segment.end(), tables.begin(), tables.end());
    }
    tjFree(jpeg);
    if (segment.size() <= 4) throw std::runtime_error("no standard Huffman tables");
    return segment;
}

// Just past the first EOI marker from `from` on; 0 when there is none.
std::size_t FindEnd(const unsigned char* data, std::size_t from, std::size_t size) {
    for (std::size_t pos = from; pos + 1 < size; ++pos)
        if (data[pos] == kMarker && data[pos + 1] == kEoi) return pos + 2;
    return 0;
}

}  // namespace

double JpegMeanBrightness(const unsigned char* data, std::size_t size) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return -1;
    double mean = -1;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colorspace) == 0) {
        const int w = (width + 7) / 8, h = (height + 7) / 8;
        std::vector<unsigned char> grey(std::size_t(w) * h);
        if (tjDecompress2(handle, data, static_cast<unsigned long>(size), grey.data(), w, 0, h,
                          TJPF_GRAY, TJFLAG_FASTDCT) == 0) {
            double sum = 0;
            for (unsigned char value : grey) sum += value;
            mean = grey.empty() ? -1 : sum / grey.size();
        }
    }
    tjDestroy(handle);
    return mean;
}

const char* VerdictText(MjpegVerdict verdict) {
    switch (verdict) {
        case MjpegVerdict::kGood:
            return "good";
        case MjpegVerdict::kTooShort:
            return "too short";
        case MjpegVerdict::kNoStart:
            return "no SOI at the start";
        case MjpegVerdict::kNoEnd:
            return "no EOI at the end";
        case MjpegVerdict::kNoScan:
            return "no scan after the headers";
    }
    return "?";
}

const std::vector<unsigned char>& StandardHuffmanSegment() {
    static const std::vector<unsigned char> segment = MakeStandardSegment();
    return segment;
}

bool HasHuffmanTables(const unsigned char* data, std::size_t size) {
    bool huffman = false;
    FindScan(data, size, huffman);
    return huffman;
}

MjpegVerdict TakeMjpeg(const unsigned char* data, std::size_t size, std::size_t minimumSize,
                       MjpegCheck check, std::vector<unsigned char>& out) {
    if (size < minimumSize || size < 4) return MjpegVerdict::kTooShort;
    if (data[0] != kMarker || data[1] != kSoi) return MjpegVerdict::kNoStart;
    std::size_t end = size;
    bool addEnd = false;
    bool huffman = false;
    const std::size_t scan = FindScan(data, size, huffman);
    if (data[end - 2] != kMarker || data[end - 1] != kEoi) {
        if (check == MjpegCheck::kStrict) return MjpegVerdict::kNoEnd;
        if (scan >= size) return MjpegVerdict::kNoScan;
        // Entropy-coded data stuffs every 0xFF it holds, so the first EOI
        // after the scan's start ends the picture; the rest is padding.
        end = FindEnd(data, scan + 2, size);
        if (end == 0) {
            if (check != MjpegCheck::kTolerant) return MjpegVerdict::kNoEnd;
            end = size;
            addEnd = true;  // cut short: close it so that decoders show what came
        }
    }
    if (scan >= end) return MjpegVerdict::kNoScan;
    if (huffman) {
        out.assign(data, data + end);
    } else {
        const std::vector<unsigned char>& tables = StandardHuffmanSegment();
        out.resize(end + tables.size());
        std::copy(data, data + scan, out.begin());
        std::copy(tables.begin(), tables.end(), out.begin() + scan);
        std::copy(data + scan, data + end, out.begin() + scan + tables.size());
    }
    if (addEnd) {
        out.push_back(kMarker);
        out.push_back(kEoi);
    }
    return MjpegVerdict::kGood;
}

}  // namespace lumarrow
