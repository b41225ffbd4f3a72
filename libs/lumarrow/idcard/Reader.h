// The virtual identity-card reader: the card of devices.ini [idcard], read on
// request, with its holder's photo and the composed pictures of the card.
//
// \context GUI thread only, like every card function of the library.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Config.h"
#include "idcard/Glyphs.h"

namespace lumarrow {

enum class IdField { kName, kSex, kNation, kBirth, kAddress, kNumber, kDepartment, kTerm };

class IdCardReader {
  public:
    // `devices` must outlive the reader.
    explicit IdCardReader(const DevicesConfig& devices);

    // Reads the card on the reader. False when there is none; the reader then
    // describes no card.
    bool Read();

    // The field of the card read last, in CP936; empty before a read.
    const std::string& Field(IdField field) const;

    // The holder's photo as Base64 JPEG; empty without a card.
    const std::string& PhotoBase64() const { return photoBase64_; }
    // Writes the photo to the temporary folder (once per read) and gives the
    // file's path; empty without a card or when it cannot be written.
    const std::string& PhotoPath();

    // Base64 JPEG pictures of the card's front, back and both sides; empty
    // without a card or without a usable font. Drawn once per read.
    const std::string& FrontBase64();
    const std::string& BackBase64();
    const std::string& SheetBase64();

    // The file name of the photo inside the temporary folder.
    static constexpr const char* kPhotoFileName = "torvane_idcard_photo.jpg";

  private:
    bool DrawSides();  // fills front_ and back_; false without a font
    static std::string Base64Jpeg(const cv::Mat& image);

    const DevicesConfig& devices_;
    bool read_ = false;
    std::vector<std::string> fields_;  // CP936, in IdField order
    cv::Mat photo_;                    // BGR
    std::vector<unsigned char> photoJpeg_;
    std::string photoBase64_, photoPath_;
    bool photoWritten_ = false;
    cv::Mat front_, back_;
    std::string frontBase64_, backBase64_, sheetBase64_;
    std::unique_ptr<GlyphPainter> glyphs_;
};

}  // namespace lumarrow
