#include "Tiff.h"

#include <dlfcn.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "PixelLimit.h"

namespace images {
namespace {

// libtiff and what it loads (JBIG, LERC, LZMA, deflate, the older libjpeg)
// are loaded only when a TIFF file comes, not with the library.
struct Libtiff {
    decltype(&TIFFSetWarningHandler) setWarningHandler = nullptr;
    decltype(&TIFFSetErrorHandler) setErrorHandler = nullptr;
    decltype(&TIFFClientOpen) clientOpen = nullptr;
    decltype(&TIFFGetField) getField = nullptr;
    decltype(&TIFFReadRGBAImageOriented) readRgbaImageOriented = nullptr;
    decltype(&TIFFClose) close = nullptr;
};

template <typename Function>
bool Resolve(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

// Null when libtiff cannot be loaded. Loaded once and kept.
const Libtiff* LoadLibtiff() {
    static std::once_flag once;
    static Libtiff libtiff;
    static bool loaded = false;
    std::call_once(once, [] {
        void* handle = dlopen(TORVANE_LIBTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        loaded = Resolve(handle, "TIFFSetWarningHandler", libtiff.setWarningHandler) &&
                 Resolve(handle, "TIFFSetErrorHandler", libtiff.setErrorHandler) &&
                 Resolve(handle, "TIFFClientOpen", libtiff.clientOpen) &&
                 Resolve(handle, "TIFFGetField", libtiff.getField) &&
                 Resolve(handle, "TIFFReadRGBAImageOriented", libtiff.readRgbaImageOriented) &&
                 Resolve(handle, "TIFFClose", libtiff.close);
        if (loaded) {
            // Messages about odd tags are not ours to print.
            libtiff.setWarningHandler(nullptr);
            libtiff.setErrorHandler(nullptr);
        }
    });
    return loaded ? &libtiff : nullptr;
}

// libtiff reads from memory through these client procedures.
struct Memory {
    const unsigned char* data;
    toff_t size;
    toff_t at;
};

tsize_t Read(thandle_t handle, tdata_t out, tsize_t length) {
    auto* memory = static_cast<Memory*>(handle);
    const toff_t left = memory->at < memory->size ? memory->size - memory->at : 0;
    const toff_t n = std::min<toff_t>(left, static_cast<toff_t>(length));
    if (n > 0) std::memcpy(out, memory->data + memory->at, n);
    memory->at += n;
    return static_cast<tsize_t>(n);
}
tsize_t Write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    auto* memory = static_cast<Memory*>(handle);
    const toff_t base = whence == SEEK_CUR ? memory->at : whence == SEEK_END ? memory->size : 0;
    memory->at = base + offset;
    return memory->at;
}
int Close(thandle_t) { return 0; }
toff_t Size(thandle_t handle) { return static_cast<Memory*>(handle)->size; }
int Map(thandle_t, tdata_t*, toff_t*) { return 0; }
void Unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

bool LooksLikeTiff(const unsigned char* data, std::size_t size) {
    return size >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
}

bool DecodeTiffRgba(const unsigned char* data, std::size_t size, std::vector<unsigned char>& rgba,
                    int& width, int& height) {
    if (!LooksLikeTiff(data, size)) return false;
    const Libtiff* libtiff = LoadLibtiff();
    if (libtiff == nullptr) return false;
    Memory memory{data, static_cast<toff_t>(size), 0};
    TIFF* tiff =
        libtiff->clientOpen("memory", "rm", &memory, Read, Write, Seek, Close, Size, Map, Unmap);
    if (tiff == nullptr) return false;
    // The size libtiff itself will decode, whatever a first look at the
    // header found (a tag given twice counts once, as libtiff reads it).
    std::uint32_t w = 0, h = 0;
    bool ok = libtiff->getField(tiff, TIFFTAG_IMAGEWIDTH, &w) == 1 &&
              libtiff->getField(tiff, TIFFTAG_IMAGELENGTH, &h) == 1 && PixelsWithinLimit(w, h) &&
              w <= (1u << 16) && h <= (1u << 16);
    if (ok) {
        // ABGR words, which in little- or big-endian memory TIFFGetR and
        // friends pick apart; here they are turned into R, G, B, A bytes.
        std::vector<std::uint32_t> words(std::size_t(w) * h);
        ok = libtiff->readRgbaImageOriented(tiff, w, h, words.data(), ORIENTATION_TOPLEFT, 0) != 0;
        if (ok) {
            rgba.resize(words.size() * 4);
            for (std::size_t i = 0; i < words.size(); ++i) {
                rgba[4 * i] = static_cast<unsigned char>(TIFFGetR(words[i]));
                rgba[4 * i + 1] = static_cast<unsigned char>(TIFFGetG(words[i]));
                rgba[4 * i + 2] = static_cast<unsigned char>(TIFFGetB(words[i]));
                rgba[4 * i + 3] = static_cast<unsigned char>(TIFFGetA(words[i]));
            }
            width = static_cast<int>(w);
            height = static_cast<int>(h);
        }
    }
    libtiff->close(tiff);
    return ok;
}

}  // namespace images
