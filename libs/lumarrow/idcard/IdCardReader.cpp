#include "idcard/IdCardReader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "Base64.h"
#include "FileIo.h"
#include "HolderPortrait.h"
#include "Image.h"
#include "LogTopics.h"
#include "idcard/picture/CardImage.h"
#include "idcard/reader/CardText.h"
#include "system/SystemRoots.h"
#include "torvane/common/Cp936.h"
#include "torvane/common/ElfArchitecture.h"
#include "torvane/common/Folders.h"
#include "torvane/common/Printf.h"

namespace lumarrow {
namespace {

constexpr int kPhotoMaxSide = 640;
constexpr int kJpegQuality = 90;

std::vector<unsigned char> EncodeJpeg(const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    images::EncodeImage("jpg", image, bytes, kJpegQuality);
    return bytes;
}

}  // namespace

ReaderSettings ReaderSettingsOf(const CardReaderConfig& reader) {
    ReaderSettings settings;
    if (reader.port != "auto") settings.port = reader.port;
    settings.usbIds = reader.usbIds.empty() ? DefaultReaderUsbIds() : ParseUsbIds(reader.usbIds);
    settings.usbModules =
        reader.usbModules.empty() ? DefaultUsbModuleIds() : ParseUsbIds(reader.usbModules);
    settings.baud = reader.baud;
    const SystemRoots roots = RootsFromEnvironment();
    settings.sysfs = roots.sysfs;
    settings.dev = roots.dev;
    // Another device tree (tests): libusb would still see the machine's own.
    if (settings.sysfs != "/sys") settings.usbModules.clear();
    return settings;
}

IdCardReader::IdCardReader(const DevicesConfig& devices, Clock& clock, ReaderDevice::Opener opener,
                           ReaderDevice::UsbFinder usbFinder)
    : devices_(devices), clock_(clock) {
    const CardReaderConfig& reader = devices_.idcard.reader;
    if (reader.port != "off") {
        ReaderSettings settings = ReaderSettingsOf(reader);
        if (settings.baud != 0 && !IsSupportedBaud(settings.baud)) {
            common::Log(kIdCardLog) << common::Printf(
                "libLumarrow: [idcard] baud=%d is not a serial rate; trying the "
                "module's rates",
                settings.baud);
            settings.baud = 0;
        }
        device_ = std::make_unique<ReaderDevice>(std::move(settings), clock, std::move(opener),
                                                 std::move(usbFinder));
    }
    decoder_.helper = LibraryDirectory() + "/torvane-photo-decoder";
    decoder_.library = reader.decoder;
    decoder_.function = reader.decoderFunction;
    decoder_.convention = reader.decoderConvention;
    decoder_.init = reader.decoderInit;
    decoder_.flag = reader.decoderFlag;
    decoder_.timeoutMs = reader.decoderTimeoutMs;
    // The maker's decoder is per architecture; the helper's dlopen error would
    // not say so.
    const std::string wrong =
        reader.decoder.empty() ? std::string() : common::WrongArchitecture(reader.decoder);
    if (!wrong.empty())
        common::Log(kIdCardLog) << "libLumarrow: [idcard] decoder=" << wrong
                                << "; card photos cannot be decoded";
}

IdCardReader::~IdCardReader() = default;

void IdCardReader::Clear() {
    read_ = false;
    shown_ = CardRecord();
    programText_ = CardRecord();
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
}

bool IdCardReader::Read() {
    Clear();
    if (device_) {
        RawCard raw;
        switch (device_->Read(raw)) {
            case ReaderOutcome::kCard:
                return ShowRealCard(raw);
            case ReaderOutcome::kNoCard:
            case ReaderOutcome::kFailed:
                return false;
            case ReaderOutcome::kNoReader:
                // The virtual card stands in only while no real reader was
                // ever found in auto mode: a reader that went away must not
                // turn into the sample person.
                if (!device_->EverFound() && devices_.idcard.reader.port == "auto") break;
                return false;
        }
    }
    return ShowVirtualCard();
}

bool IdCardReader::ShowVirtualCard() {
    const SampleCardConfig& sample = devices_.idcard.sample;
    if (!sample.present) return false;
    Show(sample.card);
    cv::Mat portrait = LoadHolderPortrait(devices_);
    const int side = std::max(portrait.cols, portrait.rows);
    if (side > kPhotoMaxSide) {
        const double scale = static_cast<double>(kPhotoMaxSide) / side;
        cv::Mat smaller;
        cv::resize(portrait, smaller, cv::Size(), scale, scale, cv::INTER_AREA);
        SetPhoto(smaller);
    } else {
        SetPhoto(portrait);
    }
    read_ = true;
    return true;
}

bool IdCardReader::ShowRealCard(const RawCard& raw) {
    Show(ParseCardText(raw.text.data()));
    // The same card read again (CompareFace right after ReadIDCard) keeps
    // its decoded photo: the maker's decoder is not run twice for it.
    if (raw.photo.empty() || raw.photo != decodedFrom_) {
        decodedFrom_ = raw.photo;
        decoded_.release();
        std::string why;
        if (!DecodeCardPhoto(decoder_, Decoder(), raw.photo, clock_, decoded_, &why)) {
            decodedFrom_.clear();
            common::Log(kIdCardLog) << "libLumarrow: card read without its photo: " << why;
        }
    }
    if (!decoded_.empty()) SetPhoto(decoded_);
    read_ = true;
    return true;
}

void IdCardReader::Show(const CardRecord& card) {
    shown_ = card;
    for (const NamedCardField& named : kCardFields)
        programText_.*named.field = common::Utf8ToCp936(card.*named.field);
}

void IdCardReader::SetPhoto(const cv::Mat& photo) {
    photo_ = photo;
    photoJpeg_ = EncodeJpeg(photo_);
    EncodeBase64(photoJpeg_.data(), photoJpeg_.size(), photoBase64_);
}

const DecoderChoice& IdCardReader::Decoder() {
    if (!decoderChosen_) {
        decoderChoice_ = ChooseDecoder(decoder_, clock_);
        decoderChosen_ = true;
    }
    return decoderChoice_;
}

std::string IdCardReader::DescribeRealReader() {
    std::string text = device_ ? device_->Describe() : "off (devices.ini [idcard] reader=off)";
    const DecoderChoice& choice = Decoder();
    text += "\n  photo decoder: ";
    if (choice.usable)
        text += std::string(ConventionName(choice.convention)) + " " + choice.function + " (" +
                choice.why + ")";
    else
        text += "none: " + choice.why;
    return text;
}

const std::string& IdCardReader::PhotoPath() {
    if (!read_ || photoWritten_) return photoPath_;
    photoWritten_ = true;
    const std::string folder = common::UserTempFolder();
    if (folder.empty()) return photoPath_;
    if (photoJpeg_.empty()) {
        // No photo for this card: the last holder's must not pass for it.
        unlink((folder + kPhotoFileName).c_str());
        return photoPath_;
    }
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
            common::Log(kIdCardLog) << "libLumarrow: no font with Chinese characters found";
            glyphs_.reset();
            return false;
        }
    }
    front_ = DrawCardFront(*glyphs_, shown_, photo_);
    back_ = DrawCardBack(*glyphs_, shown_);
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
