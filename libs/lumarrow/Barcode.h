// Every barcode in a picture, read with zxing-cpp in all the formats it knows.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace lumarrow {

// The contents (UTF-8) of the barcodes in the 8-bit BGR or grey `image`, in
// reading order: line by line from the top, left to right within a line.
// Symbols that carry the same content (a page's QR code and its Code 128 of
// the same reference) count once, at the place of the first.
std::vector<std::string> ReadBarcodes(const cv::Mat& image);

// The contents joined by one line feed, in the program's code page; an empty
// text when there are none.
std::string BarcodeResultText(const std::vector<std::string>& contents);

}  // namespace lumarrow
