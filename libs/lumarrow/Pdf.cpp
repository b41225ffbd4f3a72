#include "Pdf.h"

#include <hpdf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "FileIo.h"
#include "Image.h"
#include "Jpeg.h"

namespace lumarrow {
namespace {

unsigned Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
unsigned long Big32(const unsigned char* p) {
    return (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool LooksLikePng(const std::vector<unsigned char>& file) {
    return file.size() >= 8 && std::memcmp(file.data(), kPngSignature, 8) == 0;
}

Resolution JpegResolution(const std::vector<unsigned char>& file) {
    std::size_t i = 2;  // after SOI
    while (i + 4 <= file.size() && file[i] == 0xFF) {
        const unsigned marker = file[i + 1];
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            i += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // image data: no more headers
        const std::size_t length = Big16(&file[i + 2]);
        const unsigned char* body = &file[i + 4];
        if (marker == 0xE0 && length >= 16 && i + 2 + length <= file.size() &&
            std::memcmp(body, "JFIF\0", 5) == 0) {
            const unsigned units = body[7];
            const double x = Big16(body + 8), y = Big16(body + 10);
            if (units == 1) return {x, y};
            if (units == 2) return {x * 2.54, y * 2.54};
            return {};
        }
        i += 2 + length;
    }
    return {};
}

Resolution PngResolution(const std::vector<unsigned char>& file) {
    std::size_t i = 8;
    while (i + 12 <= file.size()) {
        const unsigned long length = Big32(&file[i]);
        if (length > file.size() - i - 12) break;
        const unsigned char* type = &file[i + 4];
        if (std::memcmp(type, "pHYs", 4) == 0 && length == 9) {
            const unsigned char* body = type + 4;
            if (body[8] == 1) return {Big32(body) * 0.0254, Big32(body + 4) * 0.0254};
            return {};
        }
        if (std::memcmp(type, "IDAT", 4) == 0) break;  // pHYs comes before the data
        i += 12 + length;
    }
    return {};
}

// libharu reports errors through this handler; the document keeps the code.
void NoteError(HPDF_STATUS error, HPDF_STATUS detail, void* data) {
    auto* last = static_cast<HPDF_STATUS*>(data);
    *last = error;
    (void)detail;
}

// Loads one image file into the document; null when it cannot be read.
HPDF_Image LoadImage(HPDF_Doc pdf, const std::string& path, Resolution& dpi) {
    std::vector<unsigned char> file;
    if (!ReadWholeFile(path, file) || file.empty()) return nullptr;
    // A header that claims a huge picture is never decoded.
    if (!images::WithinPixelLimit(file.data(), file.size())) return nullptr;
    HPDF_Image image = nullptr;
    dpi = ImageResolution(file);
    if (images::LooksLikeJpeg(file.data(), file.size())) {
        image = HPDF_LoadJpegImageFromMem(pdf, file.data(), static_cast<HPDF_UINT>(file.size()));
    } else if (LooksLikePng(file)) {
        image = HPDF_LoadPngImageFromMem(pdf, file.data(), static_cast<HPDF_UINT>(file.size()));
    }
    if (image == nullptr) {
        // Another format, or a PNG kind that libharu does not take (16 bits
        // per sample): decoded and handed over as an 8-bit PNG.
        HPDF_ResetError(pdf);
        cv::Mat pixels = images::DecodeImage(file, images::Colour::kBgr);
        std::vector<unsigned char> png;
        if (pixels.empty() || !images::EncodeImage("png", pixels, png)) return nullptr;
        image = HPDF_LoadPngImageFromMem(pdf, png.data(), static_cast<HPDF_UINT>(png.size()));
        if (image == nullptr) HPDF_ResetError(pdf);
    }
    return image;
}

}  // namespace

Resolution ImageResolution(const std::vector<unsigned char>& file) {
    if (images::LooksLikeJpeg(file.data(), file.size())) return JpegResolution(file);
    if (LooksLikePng(file)) return PngResolution(file);
    return {};
}

bool PdfPool::Add(const std::string& path) {
    std::string stripped = StripQuotes(path);
    if (stripped.empty()) return false;
    paths_.push_back(std::move(stripped));
    return true;
}

int PdfPool::Create(const std::string& path) const {
    const std::string target = StripQuotes(path);
    if (target.empty() || paths_.empty()) return 0;
    HPDF_STATUS lastError = HPDF_OK;
    HPDF_Doc pdf = HPDF_New(NoteError, &lastError);
    if (pdf == nullptr) return 0;
    HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
    int pages = 0;
    // An image listed several times is loaded once and drawn on each page.
    std::map<std::string, std::pair<HPDF_Image, Resolution>> loaded;
    for (const std::string& imagePath : paths_) {
        auto found = loaded.find(imagePath);
        if (found == loaded.end()) {
            Resolution dpi;
            HPDF_Image image = LoadImage(pdf, imagePath, dpi);
            found = loaded.emplace(imagePath, std::make_pair(image, dpi)).first;
        }
        HPDF_Image image = found->second.first;
        const Resolution dpi = found->second.second;
        if (image == nullptr) {
            lastError = HPDF_OK;  // this image is left out; the rest goes on
            continue;
        }
        const double xDpi = dpi.x > 0 ? dpi.x : kDefaultDpi;
        const double yDpi = dpi.y > 0 ? dpi.y : kDefaultDpi;
        double width = HPDF_Image_GetWidth(image) * 72.0 / xDpi;
        double height = HPDF_Image_GetHeight(image) * 72.0 / yDpi;
        // PDF pages are 3 to 14400 points on a side: keep the shape within.
        const double shrink = std::min(
            {1.0, HPDF_MAX_PAGE_WIDTH / width, static_cast<double>(HPDF_MAX_PAGE_HEIGHT) / height});
        width = std::max(static_cast<double>(HPDF_MIN_PAGE_WIDTH), width * shrink);
        height = std::max(static_cast<double>(HPDF_MIN_PAGE_HEIGHT), height * shrink);
        HPDF_Page page = HPDF_AddPage(pdf);
        if (page == nullptr) break;
        HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width));
        HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height));
        HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(width),
                            static_cast<HPDF_REAL>(height));
        ++pages;
    }
    // Written beside the target and renamed into place: nobody sees half a
    // PDF, and a link at the target is replaced, not written through (a file
    // the program hands over open, by descriptor name, is written in it). The
    // document goes out from libharu's stream in pieces, not as one more
    // copy of it.
    bool written = pages > 0 && lastError == HPDF_OK && HPDF_SaveToStream(pdf) == HPDF_OK &&
                   ReplaceFileWith(target, 0666, [pdf](int fd) {
                       std::vector<unsigned char> chunk(1 << 20);
                       HPDF_ResetStream(pdf);
                       for (;;) {
                           HPDF_UINT32 size = static_cast<HPDF_UINT32>(chunk.size());
                           const HPDF_STATUS read = HPDF_ReadFromStream(pdf, chunk.data(), &size);
                           if (read != HPDF_OK && read != HPDF_STREAM_EOF) return false;
                           if (!WriteAll(fd, chunk.data(), size)) return false;
                           if (read == HPDF_STREAM_EOF) return true;
                       }
                   });
    HPDF_Free(pdf);
    return written ? pages : 0;
}

}  // namespace lumarrow
