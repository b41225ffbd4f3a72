#include "Barcode.h"

#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "Text.h"

namespace lumarrow {
namespace {

struct Found {
    std::string text;
    int top, bottom, left;
};

constexpr int kMaxSymbols = 32;

// Whether the dark and light pixels of two runs of a binary image agree.
bool SameRun(const cv::Mat& a, const cv::Mat& b) {
    return cv::countNonZero(a != b) * 10 <= static_cast<int>(a.total());
}

// The whole symbol around the place where it was read. A linear code is found
// on some scan lines only: the area grows across the bars for as long as
// each next line shows the same pattern.
cv::Rect SymbolArea(const cv::Mat& binary, cv::Rect found, bool linear) {
    const cv::Rect image(0, 0, binary.cols, binary.rows);
    found &= image;
    if (found.empty()) return found;
    if (!linear) {
        const int pad = 4 + std::max(found.width, found.height) / 10;
        return cv::Rect(found.x - pad, found.y - pad, found.width + 2 * pad,
                        found.height + 2 * pad) &
               image;
    }
    if (found.width >= found.height) {  // bars upright, read along rows
        const cv::Range xs(found.x, found.x + found.width);
        int top = found.y, bottom = found.y + found.height - 1;
        while (top > 0 && SameRun(binary.row(top - 1).colRange(xs), binary.row(top).colRange(xs)))
            --top;
        while (bottom + 1 < binary.rows &&
               SameRun(binary.row(bottom + 1).colRange(xs), binary.row(bottom).colRange(xs)))
            ++bottom;
        return cv::Rect(found.x - 8, top - 2, found.width + 16, bottom - top + 5) & image;
    }
    const cv::Range ys(found.y, found.y + found.height);
    int left = found.x, right = found.x + found.width - 1;
    while (left > 0 && SameRun(binary.col(left - 1).rowRange(ys), binary.col(left).rowRange(ys)))
        --left;
    while (right + 1 < binary.cols &&
           SameRun(binary.col(right + 1).rowRange(ys), binary.col(right).rowRange(ys)))
        ++right;
    return cv::Rect(left - 2, found.y - 8, right - left + 5, found.height + 16) & image;
}

}  // namespace

std::vector<std::string> ReadBarcodes(const cv::Mat& image) {
    cv::Mat grey, binary;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image.clone();
    cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::Any);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    // One symbol per pass, which is then painted over: the library's own
    // search for several symbols can stop the process on a failed assertion
    // when linear codes meet (zxing-cpp 1.4).
    hints.setMaxNumberOfSymbols(1);
    std::vector<Found> found;
    for (int pass = 0; pass < kMaxSymbols; ++pass) {
        const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                                    static_cast<int>(grey.step));
        const ZXing::Results results = ZXing::ReadBarcodes(view, hints);
        if (results.empty() || !results.front().isValid()) break;
        const ZXing::Result& result = results.front();
        const ZXing::Position& p = result.position();
        int top = p[0].y, bottom = p[0].y, left = p[0].x, right = p[0].x;
        for (int i = 1; i < 4; ++i) {
            top = std::min(top, p[i].y);
            bottom = std::max(bottom, p[i].y);
            left = std::min(left, p[i].x);
            right = std::max(right, p[i].x);
        }
        const bool linear =
            ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes).testFlag(result.format());
        const cv::Rect area =
            SymbolArea(binary, cv::Rect(left, top, right - left + 1, bottom - top + 1), linear);
        if (area.empty()) break;  // nothing to paint over: it would be found again
        grey(area).setTo(255);
        binary(area).setTo(255);
        found.push_back({ZXing::TextUtfEncoding::ToUtf8(result.text()), top, bottom, left});
    }
    // Lines: sorted by their top, a symbol joins the line above when it
    // starts before that line's lowest edge; within a line, left to right.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.top < b.top; });
    std::vector<std::vector<Found>> lines;
    int lineBottom = 0;
    for (Found& f : found) {
        if (lines.empty() || f.top > lineBottom) {
            lines.emplace_back();
            lineBottom = f.bottom;
        }
        lineBottom = std::max(lineBottom, f.bottom);
        lines.back().push_back(std::move(f));
    }
    std::vector<std::string> contents;
    for (auto& line : lines) {
        std::stable_sort(line.begin(), line.end(),
                         [](const Found& a, const Found& b) { return a.left < b.left; });
        for (Found& f : line) {
            if (std::find(contents.begin(), contents.end(), f.text) == contents.end())
                contents.push_back(std::move(f.text));
        }
    }
    return contents;
}

std::string BarcodeResultText(const std::vector<std::string>& contents) {
    std::string text;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (i > 0) text += '\n';
        text += contents[i];
    }
    return ToProgramText(text);
}

}  // namespace lumarrow
