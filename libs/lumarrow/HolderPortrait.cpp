/*
 * Gives the face scene its holder portrait. The configured photo is tried first (joined to the
 * devices folder when relative), then the built-in JPEG, then a head drawn with OpenCV. Both
 * images are decoded as BGR through the images helpers. The drawing places every shape at
 * fractions of the requested size, so it scales to any size.
 */
#include "HolderPortrait.h"

#include <opencv2/imgproc.hpp>

#include "FileIo.h"
#include "HolderPhoto.h"
#include "Image.h"

namespace lumarrow {

// BGR order, like every colour drawn here.
const cv::Scalar kFaceBackground(222, 214, 205);

cv::Mat DrawPlaceholderPortrait(cv::Size size) {
    cv::Mat img(size, CV_8UC3, kFaceBackground);
    const double w = size.width, h = size.height;
    const cv::Scalar skin(150, 180, 222), hair(35, 40, 50), shirt(120, 80, 60);
    const cv::Scalar eyeWhite(245, 245, 245), iris(60, 50, 40), lips(110, 110, 185);
    // P and S turn fractions of the size into pixels: at 360x480, P(0.5, 0.40) is (180, 192).
    auto P = [&](double x, double y) { return cv::Point(cvRound(x * w), cvRound(y * h)); };
    auto S = [&](double x, double y) { return cv::Size(cvRound(x * w), cvRound(y * h)); };
    // Shoulders and neck.
    cv::ellipse(img, P(0.5, 1.05), S(0.48, 0.22), 0, 180, 360, shirt, cv::FILLED, cv::LINE_AA);
    cv::rectangle(img, P(0.42, 0.62), P(0.58, 0.86), skin, cv::FILLED);
    // Hair behind the head, the face, the ears.
    cv::ellipse(img, P(0.5, 0.40), S(0.25, 0.27), 0, 0, 360, hair, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, P(0.29, 0.45), S(0.035, 0.06), 0, 0, 360, skin, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, P(0.71, 0.45), S(0.035, 0.06), 0, 0, 360, skin, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, P(0.5, 0.46), S(0.21, 0.25), 0, 0, 360, skin, cv::FILLED, cv::LINE_AA);
    cv::ellipse(img, P(0.5, 0.27), S(0.22, 0.10), 0, 180, 360, hair, cv::FILLED, cv::LINE_AA);
    // Brows, eyes, nose, mouth.
    for (double side : {0.41, 0.59}) {
        cv::ellipse(img, P(side, 0.385), S(0.055, 0.02), 0, 200, 340, hair, 3, cv::LINE_AA);
        cv::ellipse(img, P(side, 0.43), S(0.045, 0.022), 0, 0, 360, eyeWhite, cv::FILLED,
                    cv::LINE_AA);
        // The iris radius scales with the width only: 0.018 × 360 gives 6 pixels.
        cv::circle(img, P(side, 0.43), cvRound(0.018 * w), iris, cv::FILLED, cv::LINE_AA);
    }
    cv::line(img, P(0.5, 0.45), P(0.485, 0.53), cv::Scalar(120, 145, 190), 2, cv::LINE_AA);
    cv::line(img, P(0.485, 0.53), P(0.51, 0.535), cv::Scalar(120, 145, 190), 2, cv::LINE_AA);
    cv::ellipse(img, P(0.5, 0.585), S(0.07, 0.025), 0, 0, 180, lips, 3, cv::LINE_AA);
    return img;
}

cv::Mat BuiltInHolderPhoto() {
    // Zero bytes means no photo was built in, and the empty Mat sends the caller on to the
    // drawing.
    if (kHolderPhotoSize == 0) return {};
    return images::DecodeImage(kHolderPhoto, kHolderPhotoSize, images::Colour::kBgr);
}

cv::Mat LoadHolderPortrait(const DevicesConfig& devices) {
    std::string path = StripQuotes(devices.holderPhoto);
    if (!path.empty()) {
        if (path[0] != '/') path = devices.directory + "/" + path;
        // An unreadable or undecodable file falls through to the built-in photo instead of
        // failing.
        cv::Mat photo = images::ReadImage(path, images::Colour::kBgr);
        if (!photo.empty()) return photo;
    }
    cv::Mat builtIn = BuiltInHolderPhoto();
    if (!builtIn.empty()) return builtIn;
    return DrawPlaceholderPortrait(cv::Size(360, 480));
}

}  // namespace lumarrow
