#include "idcard/Reader.h"

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Base64.h"
#include "Image.h"
#include "Paths.h"
#include "idcard/CardImage.h"
#include "sources/Portrait.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/Folders.h"

namespace lumarrow {
namespace {

const std::string kEmpty;
constexpr int kPhotoMaxSide = 640;
constexpr int kJpegQuality = 90;

std::vector<unsigned char> EncodeJpeg(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    images::EncodeImage("jpg", image, bytes, kJpegQuality);
    return bytes;
}

}  // namespace

IdCardReader::IdCardReader(const DevicesConfig& devices) : devices_(devices) {}

bool IdCardReader::Read() {
    read_ = false;
    fields_.clear();
    photo_.release();
    photoJpeg_.clear();
    photoBase64_.clear();
    photoPath_.clear();
    photoWritten_ = false;
    front_.release();
    back_.release();
    frontBase64_.clear();
    backBase64_.clear();
    sheetBase64_.clear();
    const IdCardConfig& card = devices_.idcard;
    if (!card.present) return false;

    for (const std::string* text : {&card.name, &card.sex, &card.nation, &card.birth, &card.address,
                                    &card.number, &card.department, &card.term})
        fields_.push_back(common::Utf8ToCp936(*text));
    cv::Mat portrait = LoadHolderPortrait(devices_);
    const int side = std::max(portrait.cols, portrait.rows);
    if (side > kPhotoMaxSide) {
        const double scale = static_cast<double>(kPhotoMaxSide) / side;
        cv::resize(portrait, photo_, cv::Size(), scale, scale, cv::INTER_AREA);
    } else {
        photo_ = portrait;
    }
    photoJpeg_ = EncodeJpeg(photo_);
    EncodeBase64(photoJpeg_.data(), photoJpeg_.size(), photoBase64_);
    read_ = true;
    return true;
}

const std::string& IdCardReader::Field(IdField field) const {
    const auto i = static_cast<std::size_t>(field);
    return i < fields_.size() ? fields_[i] : kEmpty;
}

const std::string& IdCardReader::PhotoPath() {
    if (!read_ || photoWritten_) return photoPath_;
    photoWritten_ = true;
    const std::string folder = common::UserTempFolder();
    if (folder.empty()) return photoPath_;
    // Written under an unguessable name first, so that nobody sees half a
    // photo or places a file or link where it is written; only the user may
    // read it.
    const std::string path = folder + kPhotoFileName;
    if (ReplaceFile(path, photoJpeg_.data(), photoJpeg_.size(), 0600)) photoPath_ = path;
    return photoPath_;
}

bool IdCardReader::DrawSides() {
    if (!read_) return false;
    if (!front_.empty()) return true;
    if (!glyphs_) {
        glyphs_ = std::make_unique<GlyphPainter>();
        std::vector<std::string> fonts = SystemCjkFonts();
        fonts.insert(fonts.begin(), StripQuotes(devices_.idcard.font));
        if (!glyphs_->Open(fonts)) {
            std::fprintf(stderr, "libLumarrow: no font with Chinese characters found\n");
            glyphs_.reset();
            return false;
        }
    }
    front_ = DrawCardFront(*glyphs_, devices_.idcard, photo_);
    back_ = DrawCardBack(*glyphs_, devices_.idcard);
    return true;
}

std::string IdCardReader::Base64Jpeg(const cv::Mat& image) {
    std::vector<unsigned char> jpeg = EncodeJpeg(image);
    std::string text;
    EncodeBase64(jpeg.data(), jpeg.size(), text);
    return text;
}

const std::string& IdCardReader::FrontBase64() {
    if (frontBase64_.empty() && DrawSides()) frontBase64_ = Base64Jpeg(front_);
    return frontBase64_;
}

const std::string& IdCardReader::BackBase64() {
    if (backBase64_.empty() && DrawSides()) backBase64_ = Base64Jpeg(back_);
    return backBase64_;
}

const std::string& IdCardReader::SheetBase64() {
    if (sheetBase64_.empty() && DrawSides())
        sheetBase64_ = Base64Jpeg(DrawCardSheet(front_, back_));
    return sheetBase64_;
}

}  // namespace lumarrow
