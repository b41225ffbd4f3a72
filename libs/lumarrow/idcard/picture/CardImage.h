// The composed pictures of an identity card: the side with the photo and the
// holder's fields, the side with the issuing authority and the validity, and
// both on one sheet. Drawn at 10 pixels per millimetre of the 85.6 x 54 mm
// card; every card carries a "样本 SAMPLE" mark, since it stands for no one.
#pragma once

#include <opencv2/core.hpp>

#include "CardRecord.h"
#include "idcard/picture/GlyphPainter.h"

namespace lumarrow {

constexpr int kCardWidth = 856;
constexpr int kCardHeight = 540;
// The sheet with both sides: the front above the back, with a margin of
// kSheetMargin around and between them.
constexpr int kSheetMargin = 40;
constexpr int kSheetWidth = kCardWidth + 2 * kSheetMargin;
constexpr int kSheetHeight = 2 * kCardHeight + 3 * kSheetMargin;

// Where the front side carries the photo.
const cv::Rect kCardPhotoArea(580, 90, 220, 272);

// `fields` are UTF-8; `photo` is 8-bit BGR.
cv::Mat DrawCardFront(GlyphPainter& glyphs, const CardRecord& fields, const cv::Mat& photo);
cv::Mat DrawCardBack(GlyphPainter& glyphs, const CardRecord& fields);
cv::Mat DrawCardSheet(const cv::Mat& front, const cv::Mat& back);

}  // namespace lumarrow
