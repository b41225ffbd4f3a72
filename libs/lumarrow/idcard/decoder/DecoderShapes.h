// The calling conventions of the photo decoders that identity-card reader
// makers ship, and the exported names by which `decoder_convention=auto`
// knows them. Shared by the service and the helper that runs the decoder.
//
// The names and shapes come from public code that calls these decoders:
// - WltRs.h of a public Linux reader driver lists WltToBmp(wlt, bmp) and
//   iDR220S_Dewlt(pwlt, pbmp), which give a whole 38 862-byte BMP, and
//   unpack(char* src, char* dst, int bmpSave) of libwlt2019.so and
//   libwlt-x86-64.so, which gives 102x126x3 raw bytes and wants a maker's
//   code in bmpSave (some builds export it with C++ linkage);
// - ZKTeco's Android SDK (com.zkteco.android.IDReader.WLTService) declares
//   wlt2Bmp(byte[] in, byte[] out) with out of 3*102*126 raw bytes;
// - WltRS's GetBmp(path of a .wlt file, interface) writes a .bmp beside the
//   file, as Windows reader programs call it.
#pragma once

#include <cstddef>

namespace lumarrow {

enum class DecoderConvention {
    kAuto,
    kBufferBmp,      // int f(const unsigned char* in, unsigned char* bmp): a 38 862-byte BMP
    kBufferRaw,      // int f(const unsigned char* in, unsigned char* raw): raw pixels
    kBufferRawFlag,  // int f(const char* in, char* raw, int flag): raw pixels
    kFile,           // int f(const char* wltPath, int flag): writes <name>.bmp beside it
};

struct KnownDecoder {
    const char* symbol;
    DecoderConvention convention;
    const char* source;
};

// In the order auto tries them.
constexpr KnownDecoder kKnownDecoders[] = {
    {"WltToBmp", DecoderConvention::kBufferBmp, "WltToBmp(wlt, bmp), a BMP (WltRs.h)"},
    {"iDR220S_Dewlt", DecoderConvention::kBufferBmp, "iDR220S_Dewlt(wlt, bmp), a BMP (WltRs.h)"},
    {"unpack", DecoderConvention::kBufferRawFlag,
     "unpack(src, dst, flag), raw pixels (WltRs.h: libwlt2019, libwlt-x86-64)"},
    {"_Z6unpackPcS_i", DecoderConvention::kBufferRawFlag,
     "unpack(char*, char*, int) with C++ linkage, raw pixels"},
    {"wlt2Bmp", DecoderConvention::kBufferRaw,
     "wlt2Bmp(in, out), raw pixels (ZKTeco's WLTService)"},
    {"GetBmp", DecoderConvention::kFile, "GetBmp(wlt file, interface), a .bmp beside it (WltRS)"},
};

constexpr std::size_t kCompressedPhotoSize = 1024;
constexpr int kPhotoWidth = 102;
constexpr int kPhotoHeight = 126;
constexpr std::size_t kPhotoBmpSize = 38862;
// Raw pixels: rows of 306 bytes, or of 308 when padded to four bytes.
constexpr std::size_t kPackedRawSize = 102 * 126 * 3;  // 38 556
constexpr std::size_t kPaddedRawSize = 308 * 126;      // 38 808

}  // namespace lumarrow
