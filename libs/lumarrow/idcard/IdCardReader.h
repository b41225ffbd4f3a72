// The identity-card reader of the card functions: a real reader on a serial
// port when devices.ini allows one and it answers, else the virtual card of
// devices.ini [idcard]; read on request, with its holder's photo and the
// composed pictures of the card.
//
// \context One thread only, the program's card thread, like every card
// function of the library.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "CardRecord.h"
#include "Config.h"
#include "idcard/decoder/PhotoDecoder.h"
#include "idcard/picture/GlyphPainter.h"
#include "idcard/reader/ReaderDevice.h"

namespace lumarrow {

class IdCardReader {
  public:
    // `devices` and `clock` must outlive the reader. `opener` opens serial
    // ports (tests put a fake reader behind it).
    explicit IdCardReader(const DevicesConfig& devices, Clock& clock = SystemClock(),
                          ReaderDevice::Opener opener = OpenReaderPort,
                          ReaderDevice::UsbFinder usbFinder = FindUsbModules);
    ~IdCardReader();

    // Reads the card on the reader. False when there is none; the reader then
    // describes no card.
    bool Read();

    // The field of the card read last, in CP936; empty before a read.
    const std::string& Field(CardField field) const { return programText_.*field; }

    // The holder's photo as Base64 JPEG; empty without a card, or when the
    // real card's photo could not be decoded.
    const std::string& PhotoBase64() const { return photoBase64_; }
    // Writes the photo to the temporary folder (once per read) and gives the
    // file's path; empty without a photo or when it cannot be written.
    const std::string& PhotoPath();

    // Base64 JPEG pictures of the card's front, back and both sides; empty
    // without a card or without a usable font. Drawn once per read.
    const std::string& FrontBase64();
    const std::string& BackBase64();
    const std::string& SheetBase64();

    // The real reader in use and its module, or why none answers (for
    // `torvane --check`).
    std::string DescribeRealReader();

    // Where the photo decoder helper is (default: beside the library).
    void SetDecoderHelper(std::string path) {
        decoder_.helper = std::move(path);
        decoderChosen_ = false;
    }

    // The file name of the photo inside the temporary folder.
    static constexpr const char* kPhotoFileName = "torvane_idcard_photo.jpg";

  private:
    void Clear();
    void Show(const CardRecord& card);
    bool ShowVirtualCard();
    bool ShowRealCard(const RawCard& raw);
    void SetPhoto(const cv::Mat& photo);
    // The decoder's convention, chosen at the first photo (or --check).
    const DecoderChoice& Decoder();
    bool DrawSides();  // fills front_ and back_; false without a font
    static std::string Base64Jpeg(const cv::Mat& image);

    const DevicesConfig& devices_;
    Clock& clock_;
    std::unique_ptr<ReaderDevice> device_;  // null with reader=off
    DecoderSettings decoder_;
    DecoderChoice decoderChoice_;
    bool decoderChosen_ = false;
    bool read_ = false;
    CardRecord shown_;                       // the card read, UTF-8, as its pictures show it
    CardRecord programText_;                 // the same in CP936, for the card functions
    cv::Mat photo_;                          // BGR; empty when a real card's photo is missing
    std::vector<std::uint8_t> decodedFrom_;  // the compressed photo decoded_ was made from
    cv::Mat decoded_;
    std::vector<unsigned char> photoJpeg_;
    std::string photoBase64_, photoPath_;
    bool photoWritten_ = false;
    cv::Mat front_, back_;
    std::string frontBase64_, backBase64_, sheetBase64_;
    std::unique_ptr<GlyphPainter> glyphs_;
};

// The reader settings devices.ini gives, with the system roots of
// LUMARROW_SYSFS and LUMARROW_DEV.
ReaderSettings ReaderSettingsOf(const CardReaderConfig& reader);

}  // namespace lumarrow
