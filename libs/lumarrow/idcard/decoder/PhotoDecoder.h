// The holder's photo off a card: 1024 bytes in the card's own compressed
// format, which only the reader maker's decoder turns into a picture. The
// decoder (a library named in devices.ini) is never loaded into this
// process: our helper program torvane-photo-decoder loads it, started with
// posix_spawn (never forked from the multi-threaded service) in its own
// process group, with only its socket open, default signal handling, in the
// decoder's folder, and killed whole when it overruns its time.
//
// The decoders come in several shapes (DecoderShapes.h); what they give is
// checked here and turned into the photo by us: a 102x126 24-bit BMP, or
// raw pixels of exactly 38 556 bytes (38 808 with rows padded to four).
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "idcard/decoder/DecoderShapes.h"
#include "idcard/reader/SerialLink.h"

namespace lumarrow {

struct DecoderSettings {
    std::string helper;               // the helper program's path
    std::string library;              // the maker's decoder library; empty: none
    std::string function;             // its function's name; empty: chosen by auto
    std::string convention = "auto";  // auto, buffer-bmp, buffer-raw, buffer-raw-flag, file
    std::string init;                 // a function to call first with the decoder's folder
    int flag = 0;                     // the int argument of buffer-raw-flag and file
    int timeoutMs = 3000;
};

// The convention and function that decoding uses, and why.
struct DecoderChoice {
    bool usable = false;
    DecoderConvention convention = DecoderConvention::kAuto;
    std::string function;
    std::string why;
};

const char* ConventionName(DecoderConvention convention);

// Resolves auto by the names the decoder exports (asked of the helper, so
// the decoder is loaded only there); an explicit convention as given.
DecoderChoice ChooseDecoder(const DecoderSettings& settings, Clock& clock);

// Decodes the photo into 8-bit BGR with a resolved choice. False, with the
// reason, when the decoder fails, crashes, overruns its time or gives
// something that is not the photo.
bool DecodeCardPhoto(const DecoderSettings& settings, const DecoderChoice& choice,
                     const std::vector<std::uint8_t>& compressed, Clock& clock, cv::Mat& photo,
                     std::string* why);

// A 102x126 24-bit BMP of kPhotoBmpSize bytes into 8-bit BGR; false when the
// bytes are not one.
bool ParsePhotoBmp(const std::vector<std::uint8_t>& bmp, cv::Mat& photo);

// Raw pixels of the buffer-raw and buffer-raw-flag shapes into 8-bit BGR:
// rows bottom-up, each pixel red, green, blue, rows of 306 bytes (38 556 in
// all) or padded to 308 (38 808). False for any other size.
bool ParseRawPhoto(const std::vector<std::uint8_t>& raw, cv::Mat& photo);

}  // namespace lumarrow
