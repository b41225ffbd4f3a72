#include "torvane/common/ImageHeader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace common {
namespace {

// The bytes at the start of the file, with reads further in on demand.
class Header {
  public:
    Header(const ReadAt& read, std::uint64_t fileSize) : read_(read), fileSize_(fileSize) {
        head_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kHeadSize)));
        head_.resize(read_(0, head_.data(), head_.size()));
    }

    std::uint64_t fileSize() const { return fileSize_; }

    // `size` bytes at `offset`, or false when the file is shorter.
    bool At(std::uint64_t offset, unsigned char* out, std::size_t size) const {
        if (offset + size > fileSize_) return false;
        if (offset + size <= head_.size()) {
            std::memcpy(out, head_.data() + offset, size);
            return true;
        }
        return read_(offset, out, size) == size;
    }

    bool StartsWith(const char* bytes, std::size_t size, std::size_t offset = 0) const {
        return head_.size() >= offset + size &&
               std::memcmp(head_.data() + offset, bytes, size) == 0;
    }

    unsigned Byte(std::size_t offset) const { return offset < head_.size() ? head_[offset] : 0; }
    std::uint32_t Le16(std::size_t o) const { return Byte(o) | Byte(o + 1) << 8; }
    std::uint32_t Be16(std::size_t o) const { return Byte(o) << 8 | Byte(o + 1); }
    std::uint32_t Le32(std::size_t o) const { return Le16(o) | Le16(o + 2) << 16; }
    std::uint32_t Be32(std::size_t o) const { return Be16(o) << 16 | Be16(o + 2); }

  private:
    static constexpr std::size_t kHeadSize = 64 * 1024;
    const ReadAt& read_;
    std::uint64_t fileSize_;
    std::vector<unsigned char> head_;
};

FileHeader Make(FileKind kind, std::uint32_t width = 0, std::uint32_t height = 0) {
    FileHeader header;
    header.kind = kind;
    header.width = width;
    header.height = height;
    return header;
}

bool IsStartOfFrame(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// SOI, then a marker; the size from the first frame header (SOFn) before the
// scan, if one is found within the first megabyte's segments.
FileHeader ProbeJpeg(const Header& h) {
    if (!(h.Byte(0) == 0xFF && h.Byte(1) == 0xD8 && h.Byte(2) == 0xFF)) return {};
    unsigned first = h.Byte(3);
    if (first < 0xC0 || first == 0xFF) return {};
    FileHeader header = Make(FileKind::kJpeg);
    std::uint64_t at = 2;
    for (int segments = 0; segments < 1000 && at < (1u << 20); ++segments) {
        unsigned char mark[9];
        if (!h.At(at, mark, 4)) break;
        if (mark[0] != 0xFF) break;
        unsigned marker = mark[1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        std::uint32_t length = mark[2] << 8 | mark[3];
        if (length < 2) break;
        if (IsStartOfFrame(marker)) {
            if (!h.At(at, mark, 9)) break;
            header.height = mark[5] << 8 | mark[6];
            header.width = mark[7] << 8 | mark[8];
            break;
        }
        at += 2 + length;
    }
    return header;
}

// The signature, then the IHDR chunk that must come first.
FileHeader ProbePng(const Header& h) {
    if (!h.StartsWith("\x89PNG\r\n\x1A\n", 8) || h.Be32(8) != 13 || !h.StartsWith("IHDR", 4, 12))
        return {};
    return Make(FileKind::kPng, h.Be32(16), h.Be32(20));
}

// "BM", a header size that names a known header, and a pixel offset past
// the headers and inside the file. The file-size field is often 0 and is
// not read.
FileHeader ProbeBmp(const Header& h) {
    if (!h.StartsWith("BM", 2)) return {};
    std::uint32_t infoSize = h.Le32(14);
    std::uint32_t pixelOffset = h.Le32(10);
    bool knownInfo = infoSize == 12 || infoSize == 16 || infoSize == 40 || infoSize == 52 ||
                     infoSize == 56 || infoSize == 64 || infoSize == 108 || infoSize == 124;
    if (!knownInfo || pixelOffset < 14 + infoSize || pixelOffset > h.fileSize()) return {};
    if (infoSize == 12) return Make(FileKind::kBmp, h.Le16(18), h.Le16(20));
    auto height = static_cast<std::int32_t>(h.Le32(22));
    auto width = static_cast<std::int32_t>(h.Le32(18));
    if (width <= 0 || height == 0) return {};
    std::uint32_t rows =
        height < 0 ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
    return Make(FileKind::kBmp, static_cast<std::uint32_t>(width), rows);
}

FileHeader ProbeGif(const Header& h) {
    if (!(h.StartsWith("GIF87a", 6) || h.StartsWith("GIF89a", 6)) || h.fileSize() < 13) return {};
    return Make(FileKind::kGif, h.Le16(6), h.Le16(8));
}

// The byte order, 42, and a first directory inside the file with at least
// one entry; the size from its ImageWidth and ImageLength entries.
FileHeader ProbeTiff(const Header& h) {
    bool little = h.StartsWith("II*\0", 4);
    if (!little && !h.StartsWith("MM\0*", 4)) return {};
    auto u16 = [little](const unsigned char* p) -> std::uint32_t {
        return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
    };
    auto u32 = [&](const unsigned char* p) -> std::uint32_t {
        return little ? u16(p) | u16(p + 2) << 16 : u16(p) << 16 | u16(p + 2);
    };
    std::uint32_t ifd = little ? h.Le32(4) : h.Be32(4);
    unsigned char count[2];
    if (ifd < 8 || !h.At(ifd, count, 2)) return {};
    std::uint32_t entries = u16(count);
    if (entries == 0 || ifd + 2 + 12ull * entries > h.fileSize()) return {};
    FileHeader header = Make(FileKind::kTiff);
    for (std::uint32_t i = 0; i < entries && i < 512; ++i) {
        unsigned char entry[12];
        if (!h.At(ifd + 2 + 12ull * i, entry, 12)) return {};
        std::uint32_t tag = u16(entry), type = u16(entry + 2);
        std::uint32_t value = type == 3 ? u16(entry + 8) : type == 4 ? u32(entry + 8) : 0;
        // A tag given twice counts the first time, as libtiff reads it.
        if (tag == 256 && header.width == 0) header.width = value;
        if (tag == 257 && header.height == 0) header.height = value;
    }
    return header;
}

// RIFF, WEBP, then a VP8, VP8L or VP8X chunk, each with its size where it
// keeps it.
FileHeader ProbeWebp(const Header& h) {
    if (!h.StartsWith("RIFF", 4) || !h.StartsWith("WEBP", 4, 8)) return {};
    if (h.StartsWith("VP8X", 4, 12))
        return Make(FileKind::kWebp, (h.Le32(24) & 0xFFFFFF) + 1, (h.Le32(27) & 0xFFFFFF) + 1);
    if (h.StartsWith("VP8L", 4, 12) && h.Byte(20) == 0x2F) {
        std::uint32_t bits = h.Le32(21);
        return Make(FileKind::kWebp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (h.StartsWith("VP8 ", 4, 12) && h.StartsWith("\x9D\x01\x2A", 3, 23))
        return Make(FileKind::kWebp, h.Le16(26) & 0x3FFF, h.Le16(28) & 0x3FFF);
    return {};
}

FileHeader ProbePdf(const Header& h) {
    if (!h.StartsWith("%PDF-", 5) || h.Byte(5) < '1' || h.Byte(5) > '9') return {};
    return Make(FileKind::kPdf);
}

}  // namespace

FileHeader ProbeFile(const ReadAt& read, std::uint64_t fileSize) {
    Header header(read, fileSize);
    for (FileHeader (*probe)(const Header&) :
         {ProbeJpeg, ProbePng, ProbeBmp, ProbeGif, ProbeTiff, ProbeWebp, ProbePdf}) {
        FileHeader found = probe(header);
        if (found.kind != FileKind::kNone) return found;
    }
    return {};
}

FileHeader ProbeBytes(const unsigned char* data, std::size_t size) {
    ReadAt read = [data, size](std::uint64_t offset, unsigned char* out, std::size_t count) {
        if (offset >= size) return std::size_t{0};
        std::size_t n = std::min<std::size_t>(count, size - static_cast<std::size_t>(offset));
        std::memcpy(out, data + offset, n);
        return n;
    };
    return ProbeFile(read, size);
}

}  // namespace common
