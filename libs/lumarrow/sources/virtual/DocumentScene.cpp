/*
 * Paints a desk and a skewed A4-shaped page once, then serves video frames that copy that still
 * image and stamp a frame counter on it. RenderPage lays out the page in sizes proportional to its
 * width, with 900 pixels as the unit scale. The constructor warps the page onto the desk and maps
 * the page's foot through the same transform to place the counter. Next advances the counter
 * before drawing, while Current redraws the same number.
 */
#include "sources/virtual/DocumentScene.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

namespace lumarrow {
namespace {

// Colours are in OpenCV's BGR order, as is the desk's scalar below.
const cv::Scalar kInk(40, 30, 25);
const cv::Scalar kPaper(246, 248, 248);

// Draws a code of the barcode library, black on the paper, into `area`.
void DrawCode(cv::Mat& page, ZXing::BarcodeFormat format, const std::string& text, cv::Rect area) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(0);
    ZXing::BitMatrix bits = writer.encode(text, area.width, area.height);
    // The writer may give fewer pixels than asked (whole modules); centre it.
    int left = area.x + std::max(0, (area.width - bits.width()) / 2);
    // The spare space is halved with integer division: a 300-pixel area holding a 294-pixel code
    // leaves 3 pixels on each side.
    int top = area.y + std::max(0, (area.height - bits.height()) / 2);
    // Only the black modules are written, so the paper shows between them, and the bounds checks
    // clip a code that would run past the page's edge.
    for (int y = 0; y < bits.height() && top + y < page.rows; ++y) {
        auto* row = page.ptr<cv::Vec3b>(top + y);
        for (int x = 0; x < bits.width() && left + x < page.cols; ++x) {
            if (bits.get(x, y)) row[left + x] = cv::Vec3b(0, 0, 0);
        }
    }
}

void PaintDesk(cv::Mat& desk) {
    // Warm wood: a gentle gradient with darker grain lines.
    for (int y = 0; y < desk.rows; ++y) {
        // The shade runs from 0.85 on the top row to 1.0 on the bottom row, and the two sines add
        // at most ±0.10, so k stays within 0.75 to 1.10 and red reaches at most 132.
        double shade = 0.85 + 0.15 * y / std::max(1, desk.rows - 1);
        double grain = 0.06 * std::sin(y * 0.21) + 0.04 * std::sin(y * 0.047 + 1.3);
        double k = shade + grain;
        desk.row(y).setTo(cv::Scalar(50 * k, 82 * k, 120 * k));
    }
}

}  // namespace

cv::Mat RenderPage(cv::Size pageSize, const std::string& barcode) {
    cv::Mat page(pageSize, CV_8UC3, kPaper);
    const int w = page.cols, h = page.rows;
    const int margin = std::max(4, w / 12);
    const double scale = w / 900.0;
    const int thick = std::max(1, static_cast<int>(std::lround(2 * scale)));
    int y = margin + static_cast<int>(40 * scale);
    cv::putText(page, "TORVANE SAMPLE DOCUMENT", cv::Point(margin, y), cv::FONT_HERSHEY_DUPLEX,
                1.3 * scale, kInk, thick + 1, cv::LINE_AA);
    y += static_cast<int>(30 * scale);
    cv::line(page, cv::Point(margin, y), cv::Point(w - margin, y), kInk, thick);

    static const char* const kLines[] = {
        "Reference: TV-2024-0001        Date: 2024-05-18",
        "Applicant: Sample Person (fictitious)",
        "This page is drawn by the virtual document camera.",
        "Each line of text, the QR code and the barcode below",
        "give the capture, colour, rotation and page tools",
        "something to work on. The counter at the foot of",
        "the page changes with every frame of the video.",
        "Signature: ______________________",
    };
    const double textScale = 0.75 * scale;
    const int lineStep = static_cast<int>(44 * scale);
    y += lineStep;
    for (const char* line : kLines) {
        cv::putText(page, line, cv::Point(margin, y), cv::FONT_HERSHEY_SIMPLEX, textScale, kInk,
                    thick, cv::LINE_AA);
        y += lineStep;
    }

    // QR code on the left, Code 128 on its right, in the lower half; on a
    // narrow page the barcode goes below the QR code, as wide as the text.
    const int codeTop = std::max(y + lineStep / 2, h / 2);
    // For a 900×1273 page the text ends at y=541, so codeTop is 636 and the QR side is min(300,
    // 1273−636−75) = 300. Below 22 pixels, a 21-module QR code cannot get one pixel per module.
    const int qrSide = std::max(0, std::min(w / 3, h - codeTop - margin));
    if (qrSide > 21) {
        DrawCode(page, ZXing::BarcodeFormat::QRCode, barcode,
                 cv::Rect(margin, codeTop, qrSide, qrSide));
    }
    ZXing::MultiFormatWriter code128(ZXing::BarcodeFormat::Code128);
    // Encoding into a 1×1 box gives the code at one pixel per module, which is the narrowest width
    // it can be drawn at.
    const int barMinWidth = code128.setMargin(0).encode(barcode, 1, 1).width();
    cv::Rect bar(margin + qrSide + margin, codeTop, w - 2 * margin - qrSide - margin,
                 std::max(8, qrSide * 2 / 3));
    if (bar.width < barMinWidth) {
        bar = cv::Rect(margin, codeTop + qrSide + lineStep / 2, w - 2 * margin,
                       std::max(8, qrSide / 3));
    }
    // The barcode and its text are left out when neither placement fits on the page.
    if (bar.width >= barMinWidth && bar.y + bar.height < h) {
        DrawCode(page, ZXing::BarcodeFormat::Code128, barcode, bar);
        cv::putText(page, barcode, cv::Point(bar.x, bar.y + bar.height + lineStep * 2 / 3),
                    cv::FONT_HERSHEY_SIMPLEX, textScale, kInk, thick, cv::LINE_AA);
    }
    return page;
}

DocumentScene::DocumentScene(cv::Size size, const std::string& barcode) : scene_(size, CV_8UC3) {
    PaintDesk(scene_);
    // An A4-shaped page, most of the frame's height, a little right of centre.
    const int pageHeight = size.height * 86 / 100;
    const int pageWidth = std::min(size.width * 9 / 10, pageHeight * 1000 / 1414);
    cv::Mat page = RenderPage(cv::Size(pageWidth, pageHeight), barcode);
    const cv::Point2f pageCentre(pageWidth / 2.0f, pageHeight / 2.0f);
    const cv::Point2f sceneCentre(size.width * 0.52f, size.height * 0.5f);
    cv::Mat place = cv::getRotationMatrix2D(pageCentre, kSkewDegrees, 1.0);
    place.at<double>(0, 2) += sceneCentre.x - pageCentre.x;
    place.at<double>(1, 2) += sceneCentre.y - pageCentre.y;
    // BORDER_TRANSPARENT leaves destination pixels outside the warped page untouched, so the
    // painted desk stays visible around it.
    cv::warpAffine(page, scene_, place, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);

    // The counter sits at the foot of the page, upright.
    counterScale_ = pageWidth / 900.0;
    counterThickness_ = std::max(1, static_cast<int>(std::lround(2 * counterScale_)));
    // The foot point goes through the same matrix so the counter lands on the skewed page,
    // although the text itself is drawn unrotated.
    cv::Point2d foot(pageWidth * 0.1, pageHeight * 0.95);
    counterOrigin_ =
        cv::Point(static_cast<int>(place.at<double>(0, 0) * foot.x +
                                   place.at<double>(0, 1) * foot.y + place.at<double>(0, 2)),
                  static_cast<int>(place.at<double>(1, 0) * foot.x +
                                   place.at<double>(1, 1) * foot.y + place.at<double>(1, 2)));
}

bool DocumentScene::Next(Frame& frame) {
    ++counter_;
    Draw(frame);
    return true;
}

void DocumentScene::Current(Frame& frame) { Draw(frame); }

void DocumentScene::Draw(Frame& frame) const {
    frame.kind = Frame::Kind::kPixels;
    scene_.copyTo(frame.pixels);
    char text[48];
    // %06lu zero-pads, so counter 42 reads "Frame 000042". Copying the clean scene first erases
    // the previous number.
    std::snprintf(text, sizeof text, "Frame %06lu", counter_);
    cv::putText(frame.pixels, text, counterOrigin_, cv::FONT_HERSHEY_SIMPLEX, 0.8 * counterScale_,
                kInk, counterThickness_, cv::LINE_AA);
}

}  // namespace lumarrow
