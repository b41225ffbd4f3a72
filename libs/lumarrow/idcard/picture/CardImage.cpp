/*
 * Draws the two sides of a sample identity card and a sheet that holds both, as 8-bit BGR images
 * of kCardWidth x kCardHeight. Each side starts from Blank(), which paints tinted, wave-lined
 * paper inside a rounded-corner mask on white. The holder's fields are then drawn at fixed pixel
 * places through one shared GlyphPainter, with labels in one ink and size and values in another.
 * The front also scales and crops the photo into kCardPhotoArea. DrawCardSheet only pastes sides
 * that are already drawn, so it expects each to be exactly card-sized and 3-channel.
 */
#include "idcard/picture/CardImage.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace lumarrow {
namespace {

// Colours are in OpenCV's BGR order, so the first component is blue and the last is red.
const cv::Scalar kLabelInk(150, 110, 60);  // muted blue
const cv::Scalar kValueInk(20, 20, 20);
const cv::Scalar kSampleInk(60, 60, 200);  // red
// These are pixel sizes passed to GlyphPainter, not baselines or point sizes.
const int kLabelSize = 24;
const int kValueSize = 30;

// The card's paper: a pale blue-green wash with fine guilloche-like waves,
// and rounded corners on white.
cv::Mat Blank() {
    cv::Mat card(kCardHeight, kCardWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::Mat paper(card.size(), CV_8UC3);
    for (int y = 0; y < paper.rows; ++y) {
        // k runs from 0 on the top row to just under 1 on the last, so row 0 is (238,240,226) and
        // the bottom row nears (228,236,234).
        const double k = static_cast<double>(y) / paper.rows;
        paper.row(y).setTo(cv::Scalar(238 - 10 * k, 240 - 4 * k, 226 + 8 * k));
    }
    // Fourteen waves 38 px apart, the first at y=30 and the last at 30+13*38=524, each swinging 9
    // px; adding i to the phase offsets neighbouring waves.
    for (int i = 0; i < 14; ++i) {
        std::vector<cv::Point> wave;
        // Stepping by 8 with <= puts the last point at x=856, so each wave reaches the right edge.
        for (int x = 0; x <= kCardWidth; x += 8)
            wave.emplace_back(x, 30 + i * 38 + static_cast<int>(9 * std::sin(x / 37.0 + i)));
        cv::polylines(paper, wave, false, cv::Scalar(226, 230, 214), 1, cv::LINE_AA);
    }
    // Two overlapping rectangles, one inset r from the sides and one inset r from the top and
    // bottom, plus four radius-r circles at the corners make a rounded rectangle; mask pixels left
    // at 0 stay white.
    cv::Mat mask(card.size(), CV_8U, cv::Scalar(0));
    const int r = 30;
    cv::rectangle(mask, cv::Rect(r, 0, kCardWidth - 2 * r, kCardHeight), 255, cv::FILLED);
    cv::rectangle(mask, cv::Rect(0, r, kCardWidth, kCardHeight - 2 * r), 255, cv::FILLED);
    for (cv::Point c :
         {cv::Point(r, r), cv::Point(kCardWidth - r - 1, r), cv::Point(r, kCardHeight - r - 1),
          cv::Point(kCardWidth - r - 1, kCardHeight - r - 1)})
        cv::circle(mask, c, r, 255, cv::FILLED, cv::LINE_AA);
    // copyTo copies wherever the mask is nonzero, so the anti-aliased circle edges count as fully
    // inside and the corners are not blended.
    paper.copyTo(card, mask);
    return card;
}

void SampleMark(GlyphPainter& glyphs, cv::Mat& card, cv::Point origin) {
    glyphs.Draw(card, origin, "样本 SAMPLE", 26, kSampleInk);
}

// The photo scaled to cover `area` and cut to it, centred.
void PlacePhoto(cv::Mat& card, const cv::Mat& photo, cv::Rect area) {
    // The larger ratio makes the photo cover the area in both directions. For example, 440x600
    // into 220x272 gives ratios 0.5 and 0.453, so scale is 0.5 and the photo becomes 220x300.
    const double scale = std::max(static_cast<double>(area.width) / photo.cols,
                                  static_cast<double>(area.height) / photo.rows);
    cv::Mat scaled;
    // The std::max keeps rounding from leaving the scaled image smaller than the area, which keeps
    // the cut inside it; INTER_AREA is used only when shrinking.
    cv::resize(photo, scaled,
               cv::Size(std::max(area.width, cvRound(photo.cols * scale)),
                        std::max(area.height, cvRound(photo.rows * scale))),
               0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    // The cut is centred on the overflow: for 220x300 it starts at (0, (300-272)/2 = 14).
    const cv::Rect cut((scaled.cols - area.width) / 2, (scaled.rows - area.height) / 2, area.width,
                       area.height);
    scaled(cut).copyTo(card(area));
}

}  // namespace

cv::Mat DrawCardFront(GlyphPainter& glyphs, const CardRecord& fields, const cv::Mat& photo) {
    cv::Mat card = Blank();
    // valueRight keeps the address 20 px left of the photo (580-20=560), so the wrap width is
    // 560-170=390 px.
    const int labelX = 60, valueX = 170, valueRight = kCardPhotoArea.x - 20;
    // Draws a label and its value on one baseline; the sex and nation line is drawn by hand
    // because two pairs share baseline 175.
    auto row = [&](int baseline, const char* label, const std::string& value) {
        glyphs.Draw(card, {labelX, baseline}, label, kLabelSize, kLabelInk);
        glyphs.Draw(card, {valueX, baseline}, value, kValueSize, kValueInk);
    };
    row(110, "姓名", fields.name);
    glyphs.Draw(card, {labelX, 175}, "性别", kLabelSize, kLabelInk);
    glyphs.Draw(card, {valueX, 175}, fields.sex, kValueSize, kValueInk);
    glyphs.Draw(card, {300, 175}, "民族", kLabelSize, kLabelInk);
    glyphs.Draw(card, {370, 175}, fields.nation, kValueSize, kValueInk);
    row(240, "出生", fields.birth);
    glyphs.Draw(card, {labelX, 305}, "住址", kLabelSize, kLabelInk);
    int baseline = 305;
    const std::vector<std::string> lines =
        glyphs.Wrap(fields.address, kValueSize, valueRight - valueX);
    // At most three address lines are drawn, 42 px apart at baselines 305, 347 and 389; any
    // further wrapped lines are dropped.
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i, baseline += 42)
        glyphs.Draw(card, {valueX, baseline}, lines[i], kValueSize, kValueInk);
    glyphs.Draw(card, {labelX, 470}, "公民身份号码", kLabelSize, kLabelInk);
    // The number is drawn larger (34) and starts at x=250 because its label is wider than the
    // others.
    glyphs.Draw(card, {250, 470}, fields.number, 34, kValueInk);
    // A card whose photo could not be decoded keeps the photo's place empty.
    if (!photo.empty()) PlacePhoto(card, photo, kCardPhotoArea);
    // The mark sits 40 px under the photo: br().y is 90+272=362, so its baseline is 402, starting
    // at x=610.
    SampleMark(glyphs, card, {kCardPhotoArea.x + 30, kCardPhotoArea.br().y + 40});
    return card;
}

cv::Mat DrawCardBack(GlyphPainter& glyphs, const CardRecord& fields) {
    cv::Mat card = Blank();
    // A plain seal stands where a real card has its emblem.
    const cv::Point seal(130, 125);
    cv::circle(card, seal, 70, cv::Scalar(40, 40, 190), 4, cv::LINE_AA);
    cv::circle(card, seal, 58, cv::Scalar(40, 40, 190), 1, cv::LINE_AA);
    // The measured width centres the word on the seal (x = 130 - width/2); the +13 drops the
    // baseline so the glyphs sit around the centre.
    const int sealText = glyphs.Measure("样本", 36);
    glyphs.Draw(card, {seal.x - sealText / 2, seal.y + 13}, "样本", 36, cv::Scalar(40, 40, 190));
    glyphs.Draw(card, {250, 110}, "中华人民共和国", 46, kValueInk);
    glyphs.Draw(card, {250, 190}, "居民身份证", 62, kValueInk);
    glyphs.Draw(card, {150, 400}, "签发机关", kLabelSize, kLabelInk);
    glyphs.Draw(card, {290, 400}, fields.department, kValueSize, kValueInk);
    glyphs.Draw(card, {150, 460}, "有效期限", kLabelSize, kLabelInk);
    glyphs.Draw(card, {290, 460}, fields.term, kValueSize, kValueInk);
    SampleMark(glyphs, card, {kCardWidth - 230, 300});
    return card;
}

// The front goes at (40,40) and the back at (40, 2*40+540 = 620) on a 936x1200 sheet; both are
// expected to be kCardWidth x kCardHeight 8-bit BGR, as the Draw functions return.
cv::Mat DrawCardSheet(const cv::Mat& front, const cv::Mat& back) {
    cv::Mat sheet(kSheetHeight, kSheetWidth, CV_8UC3, cv::Scalar(255, 255, 255));
    front.copyTo(sheet(cv::Rect(kSheetMargin, kSheetMargin, kCardWidth, kCardHeight)));
    back.copyTo(
        sheet(cv::Rect(kSheetMargin, 2 * kSheetMargin + kCardHeight, kCardWidth, kCardHeight)));
    return sheet;
}

}  // namespace lumarrow
